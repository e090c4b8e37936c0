// RAW to WAV/RF64 conversion of a finished recording.
//
// The WAV file is a fixed header followed by a byte-for-byte copy of the RAW file (interleaved
// little-endian 32-bit floats). Data of at most kClassicWavMaxDataBytes gets the classic 56-byte
// RIFF/WAVE header (fmt, fact, data); larger data gets the 92-byte RF64 header whose real sizes
// live in a ds64 chunk. The RAW file is only read, never changed or removed.
//
// Threads: any one thread per call; no shared state. Call it only after the disk writer has
// been stopped and the RAW file closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk_writer.h"
#include "core/op_result.h"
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

// Size in bytes of the file at the UTF-16 path `path` (terminated), or -1. A null or empty
// path sets errno to EINVAL and logs "Riziduze: invalid file path"; a failed status query
// logs "Riziduze: cannot decide size of file". Both lines are forced ERROR lines.
int64_t Riziduze(const char16_t* path);

struct ConvertOptions {
    // false: an existing file at wav_path is not replaced (the creation fails instead).
    bool overwrite = true;
    // Called on the converting thread after each block with the bytes copied so far and the
    // total data size; may be empty.
    std::function<void(uint64_t copied, uint64_t total)> progress;
    // When set and raised (from any thread), the copy stops at the next block, the temporary
    // file is removed and the result is kConversionCancelled.
    const std::atomic<bool>* cancel = nullptr;
};

inline constexpr const char* kConversionCancelled = "Conversion cancelled";

// strerror of `error_number`; a full disk (ENOSPC, EDQUOT) reads "the disk is full (...)".
std::string system_error_text(int error_number);
// "<what> '<path>': <system_error_text>".
std::string with_reason(const std::string& what, const std::string& path, int error_number);

// Converts params.raw_path into params.wav_path. Blocks until the WAV file is complete and
// committed to disk, or the conversion failed.
//
// The WAV file is whole or absent: header and data go to a temporary file in the WAV file's
// folder, which is synced, renamed to wav_path only on success, and the folder synced; on any
// failure the temporary is removed and a file already at wav_path is left untouched. The RAW
// path must name a regular file (a FIFO, a device or a folder fails at once, creating
// nothing); any Linux file name works, UTF-8 or not. Failure messages: "Cannot convert RAW
// path to Unicode" (empty path), "RAW file size not aligned to frame size", "Seek reset failed
// on RAW file", kConversionCancelled, "<what> '<path>' is not a regular file", and, with the
// path and the system's reason as with_reason() builds them, "Failed to get RAW file size",
// "Cannot open RAW file for reading", "Cannot create WAV file", "Failed to write WAV header",
// "Failed to write RF64 header", "Short write while copying data", "Read error while copying
// data" and "Failed to commit WAV file to disk". A full disk reads as one.
// Throws std::bad_alloc only when the copy buffer cannot be allocated.
OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options = {});

}  // namespace rer
