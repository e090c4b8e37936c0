// What a converted take says about itself, and the file encodings it can be written in.
//
// TakeMetadata is the converter's input record beside the RAW file: the recording session, a
// take description written beside the RAW, or rer-convert fill what they know; whatever is left
// empty the converter derives (see each field). The chunk builders below turn it into the
// Broadcast WAV `bext` chunk (version 2), the iXML chunk and the `cue ` / `LIST`-`adtl` marker
// chunks. They are pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rer {

// Sample encodings of the output file. Float32 is the RAW's own samples; the integer and FLAC
// encodings round each float to the nearest step and clip at full scale.
enum class Encoding { Float32, Pcm24, Pcm16, Flac24, Flac16 };

// "float32", "pcm24", "pcm16", "flac24", "flac16".
const char* encoding_name(Encoding e);
// The reverse of encoding_name(); false for any other text.
bool parse_encoding(std::string_view text, Encoding* out);
// Bits per sample in the file: 32, 24, 16, 24, 16.
uint16_t encoding_bits(Encoding e);
bool encoding_is_flac(Encoding e);
// ".flac" for the FLAC encodings, ".wav" otherwise.
const char* encoding_extension(Encoding e);

// Loudness of the take by EBU R 128 as the bext chunk stores it: hundredths of LUFS, LU and
// dBTP; kLoudnessNotSet where the figure was not measured (nothing above the gate, or less
// audio than its window).
inline constexpr int16_t kLoudnessNotSet = 0x7FFF;
struct LoudnessFields {
    int16_t loudness_value = kLoudnessNotSet;          // integrated, LUFS x 100
    int16_t loudness_range = kLoudnessNotSet;          // LU x 100
    int16_t max_true_peak_level = kLoudnessNotSet;     // dBTP x 100
    int16_t max_momentary_loudness = kLoudnessNotSet;  // LUFS x 100
    int16_t max_short_term_loudness = kLoudnessNotSet; // LUFS x 100
};
// A figure in its unit to the stored hundredths: rounded, clamped to the 16-bit range; a
// non-finite figure (-inf for silence) is kLoudnessNotSet.
int16_t loudness_hundredths(double value);

// A marker of the take: a position in frames from the first frame and its label (UTF-8).
struct TakeMarker {
    uint64_t frame = 0;
    std::string label;
};

struct TakeMetadata {
    // The source's label as the user saw it (UTF-8): the bext Description, the iXML note.
    std::string label;
    // Wall-clock time of the first frame in nanoseconds since the Unix epoch. Unset: the RAW
    // file's modification time minus the duration of the audio it holds (the RAW is written up
    // to the last frame, so its time is the end of the take).
    std::optional<int64_t> start_unix_ns;
    // One name per channel (UTF-8). Empty: from the channel positions ("Mono"; "Left",
    // "Right"; "Channel N" beyond two channels).
    std::vector<std::string> channel_names;
    // The channels' speaker positions as a wave channel mask, written in the extensible fmt
    // chunk (more than two channels, or 24-bit PCM). Unset: front centre for one channel, front
    // left and right for two, none (0) beyond.
    std::optional<uint32_t> channel_mask;
    // Markers, in any order; each becomes a cue point with a label.
    std::vector<TakeMarker> markers;
    // The bext OriginatorReference (at most 32 ASCII characters). Empty: a fresh one, unique
    // per take (the start time and 48 random bits).
    std::string originator_reference;
    // The take's loudness as its recorder measured it. Unset: the converter measures the RAW
    // while it copies (which costs more than the copy of a float take itself).
    std::optional<LoudnessFields> loudness;
};


inline constexpr const char* kOriginator = "Rer Production Recorder";

// The facts every metadata chunk repeats, resolved once per conversion.
struct TakeFacts {
    std::string description;           // the label
    std::string originator_reference;  // <= 32 ASCII characters
    std::string date;                  // "YYYY-MM-DD", local time of the first frame
    std::string time;                  // "HH:MM:SS"
    uint64_t time_reference = 0;       // samples since local midnight of the first frame
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    Encoding encoding = Encoding::Float32;
    std::vector<std::string> channel_names;  // exactly `channels` names
    std::string note;                        // the iXML NOTE
};

// Fills date, time and time_reference from the first frame's wall-clock time.
void set_start_time(TakeFacts& facts, int64_t start_unix_ns);
// A fresh OriginatorReference: "RER", the start time (YYYYMMDDhhmmss) and 12 random hex digits.
std::string make_originator_reference(int64_t start_unix_ns);
// The default channel names for `channels` channels.
std::vector<std::string> default_channel_names(uint16_t channels);

// Chunk bodies (without the 8-byte chunk header), each of an even size (a NUL or a newline
// added) so that no pad byte follows them. `bext`: 602 bytes and the CodingHistory line; the
// loudness fields at kBextLoudnessOffset. Text fields are ASCII: other bytes of the
// label read '?', control characters a space; a longer text is cut at the field's length.
inline constexpr size_t kBextLoudnessOffset = 412;
std::vector<uint8_t> build_bext(const TakeFacts& facts, const LoudnessFields& loudness);
// The CodingHistory line, "A=PCM,F=48000,W=24,M=stereo,T=Rer Production Recorder\r\n".
std::string coding_history(const TakeFacts& facts);
// The BWFXML document (UTF-8; every text escaped, malformed UTF-8 replaced).
std::string build_ixml(const TakeFacts& facts);
// `cue ` and `LIST`/`adtl` bodies for the markers within [0, frames) whose frame fits 32
// bits, ordered by frame; ids 1, 2, ... `left_out` counts the others. Both empty without one.
struct MarkerChunks {
    std::vector<uint8_t> cue;
    std::vector<uint8_t> adtl;
    size_t left_out = 0;
};
MarkerChunks build_marker_chunks(const std::vector<TakeMarker>& markers, uint64_t frames);

// Text escaped for XML character data and attribute values: & < > " ' as entities, characters
// XML 1.0 cannot hold (most C0 controls) as spaces, malformed UTF-8 as U+FFFD.
std::string xml_escape(std::string_view text);
// Text as the bext chunk's ASCII fields hold it (see build_bext), not cut.
std::string bext_ascii(std::string_view text);

}  // namespace rer
