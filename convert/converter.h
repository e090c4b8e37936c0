// RAW to WAV/RF64/FLAC conversion of a finished recording.
//
// The RAW file holds interleaved little-endian 32-bit floats. The output is one of the
// encodings of take_metadata.h: 32-bit float WAV (the RAW's bytes unchanged behind the header),
// 24- or 16-bit PCM WAV, or 24- or 16-bit FLAC. A WAV whose RIFF size would not fit 32 bits is
// written as RF64 (ds64 first). Unless metadata is turned off, every WAV carries a Broadcast
// WAV `bext` chunk (version 2, with the take's R 128 loudness: as the take metadata gives it,
// or measured while copying), an
// iXML chunk and, for a take with markers, `cue ` and `LIST`/`adtl` chunks; a FLAC file
// carries the same facts as Vorbis comments. Without metadata a float WAV is exactly the
// classic 56-byte header (fmt, fact, data) or the 92-byte RF64 one. The RAW file is only read,
// never changed or removed.
//
// Markers: those of TakeMetadata::markers and those of the marks file beside the RAW
// (convert/take_marks.h). A WAV with metadata carries those within its frames (and at 32-bit
// positions) as cue points; a FLAC file carries none (its cue sheet is made for CD tracks and
// indices, and no common reader takes labels from it). Whatever the encoding and the metadata
// choice, a take with markers also gets the label file beside its file (label_file_path),
// written after the file itself; a failure to write it fails the conversion with its text,
// the converted file staying in place.
//
// Threads: any one thread per call; no shared state. Call it only after the disk writer has
// been stopped and the RAW file closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/take_metadata.h"
#include "core/disk_writer.h"
#include "core/op_result.h"
#include "dsp/loudness.h"
#include "platform/text/utf16.h"

namespace rer {

// Largest data size that still fits the classic header (RIFF size = data + 48 < 2^32).
inline constexpr uint64_t kClassicWavMaxDataBytes = 0xFFFFFF7Full;
inline constexpr size_t kClassicWavHeaderBytes = 56;
inline constexpr size_t kRf64HeaderBytes = 92;
// Size of the buffer the data is streamed through.
inline constexpr size_t kConvertCopyBufferBytes = 1u << 20;

// The header for `data_size` bytes of audio: 56 bytes (classic) when data_size <=
// kClassicWavMaxDataBytes, else 92 bytes (RF64). Frame count = data_size / bytes_per_frame
// (0 when bytes_per_frame is 0). Byte rate is sample_rate x bytes_per_frame in 32 bits.
std::vector<uint8_t> build_wav_header(uint64_t data_size, uint16_t channels, uint32_t sample_rate,
                                      uint16_t bytes_per_frame);

// A WAV header in any encoding, with chunks between fmt (and fact) and data. Float samples
// without metadata chunks get the plain 16-byte fmt of format 3 at any channel count (the
// layout above); 24-bit PCM, and any encoding with metadata and more than two channels, get
// WAVE_FORMAT_EXTENSIBLE (40 bytes). fact (the frame count) for float and extensible formats. The file
// is RF64 when its RIFF size would leave the classic layout's margin (data_size +
// header <= kClassicWavMaxDataBytes + kClassicWavHeaderBytes, pad byte included); an odd data
// size is followed by one pad byte that the RIFF size counts.
struct WavChunk {
    char tag[5];
    std::vector<uint8_t> body;
};
struct WavHeader {
    std::vector<uint8_t> bytes;
    bool rf64 = false;
    // Offset in the file of each chunk body given, in order.
    std::vector<size_t> chunk_body_offsets;
};
// `channel_mask` is the extensible fmt chunk's speaker mask (unset: as TakeMetadata says).
WavHeader build_wav_header(uint64_t data_size, uint16_t channels, uint32_t sample_rate, Encoding encoding,
                           const std::vector<WavChunk>& chunks, std::optional<uint32_t> channel_mask = std::nullopt);

// Size in bytes of the file at the UTF-16 path `path` (terminated), or -1. A null or empty
// path sets errno to EINVAL and logs "Riziduze: invalid file path"; a failed status query
// logs "Riziduze: cannot decide size of file". Both lines are forced ERROR lines.
int64_t Riziduze(const char16_t* path);

struct ConvertOptions {
    // false: an existing file at wav_path is not replaced (the creation fails instead).
    bool overwrite = true;
    // Called on the converting thread after each block with the bytes of the RAW read so far
    // and the RAW bytes to convert; may be empty.
    std::function<void(uint64_t copied, uint64_t total)> progress;
    // When set and raised (from any thread), the copy stops at the next block, the temporary
    // file is removed and the result is kConversionCancelled.
    const std::atomic<bool>* cancel = nullptr;
    // The output's sample encoding. wav_path is used as given whatever the encoding.
    Encoding encoding = Encoding::Float32;
    // false: no bext, iXML or marker chunks, no Vorbis comments, no loudness measurement.
    bool metadata = true;
    // What is known of the take; see TakeMetadata for what is derived when a field is empty.
    TakeMetadata take;
};

// What a conversion did, beyond its success.
struct ConvertReport {
    uint64_t frames = 0;           // frames written
    uint64_t ragged_bytes = 0;     // bytes at the end of the RAW that were not a whole frame (left out)
    uint64_t clipped_samples = 0;  // integer encodings: samples beyond full scale, clipped
    bool rf64 = false;             // the WAV was written as RF64
    // The first frame's time used, and whether it came from the RAW's modification time.
    int64_t start_unix_ns = 0;
    bool start_from_file_time = false;
    std::string originator_reference;
    LoudnessFields loudness;       // as stored (metadata on)
    size_t markers_left_out = 0;   // beyond the end, or beyond 32-bit frame positions
};
inline constexpr const char* kConversionCancelled = "Conversion cancelled";

// strerror of `error_number`; a full disk (ENOSPC, EDQUOT) reads "the disk is full (...)".
std::string system_error_text(int error_number);
// "<what> '<path>': <system_error_text>".
std::string with_reason(const std::string& what, const std::string& path, int error_number);

// Why a WAV or FLAC header cannot describe `channels` channels at `sample_rate` in `encoding`
// (block align beyond 16 bits, byte rate beyond 32 bits, FLAC's own limits), or empty when it
// can. Zero rates and channel counts are refused too.
std::string format_limits_error(uint32_t sample_rate, uint16_t channels, Encoding encoding);

// Removes temporaries that an earlier conversion into `folder` left behind (a killed process):
// our ".<name>.XXXXXX.part" files that no live conversion holds locked and that were not
// written to for kStaleTemporarySeconds. Returns how many went. Called by every conversion.
inline constexpr int kStaleTemporarySeconds = 10;
size_t remove_stale_temporaries(const std::string& folder);

// Converts params.raw_path into params.wav_path. Blocks until the output file is complete and
// committed to disk, or the conversion failed.
//
// The output is whole or absent: header and data go to a temporary file in its folder, which
// is synced, renamed to wav_path only on success, and the folder synced; on any failure the
// temporary is removed and a file already at wav_path is left untouched. The RAW path must
// name a regular file (a FIFO, a device or a folder fails at once, creating nothing); any
// Linux file name works, UTF-8 or not, up to the longest name the folder allows. A RAW whose
// size is not a whole number of frames is converted up to its last whole frame; the rest is
// counted in ConvertReport::ragged_bytes. Failure messages: "Cannot convert RAW path to
// Unicode" (empty path), "RAW file size not aligned to frame size" (zero channels or frame
// size, or a frame size other than channels x 4), "Seek reset failed on RAW file",
// kConversionCancelled, "<what> '<path>' is not a regular file", "Cannot write <encoding>:
// <format_limits_error>", and, with the path and the system's reason as with_reason() builds
// them, "Failed to get RAW file size", "Cannot open RAW file for reading", "Cannot create WAV
// file", "Failed to write WAV header", "Failed to write RF64 header", "Short write while
// copying data", "Read error while copying data" and "Failed to commit WAV file to disk"; FLAC
// failures read "FLAC encoder failed '<path>': <reason>". A full disk reads as one.
// Throws std::bad_alloc only when the copy buffers cannot be allocated.
OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options, ConvertReport& report);
OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options = {});

}  // namespace rer
