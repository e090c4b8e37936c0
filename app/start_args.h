// The one argument record of a recording start, and the conversions that both front ends (the
// main window's entries and rer-record's options) use to fill it.
//
// Every number is read with std::from_chars, so a start reads the same in every locale (the
// window runs under the user's LC_NUMERIC, which gtk_init sets; "8.6" must not read as 8).
// No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/audio_types.h"
#include "convert/take_metadata.h"
#include "capture/take_format.h"
#include "core/segment_clock.h"
#include "dsp/audio_processor.h"

namespace rer {

struct StartArgs {
    int32_t device_index = -1;
    AudioBackend backend = kBackendNone;
    int32_t pw_source_index = -1;
    // The take's analysis settings (FFT, window, voice-activity gate). Its sample_rate and
    // channels are not read: the engine runs at the rate and channels the capture delivers.
    AnalysisConfig analysis;
    int32_t minutes = 1;
    // When not 0, the take's length in milliseconds in place of `minutes` (rer-record's
    // --seconds).
    uint64_t length_ms = 0;
    // The take's file: its sample encoding, and whether it carries the bext / iXML chunks (or
    // FLAC's Vorbis comments). false writes the plain fmt, fact, data layout.
    Encoding encoding = Encoding::Float32;
    bool metadata = true;
    // The take's rate and channels (rer-record's --rate/--channels, the window's Format row);
    // the default is the 48 kHz stereo take.
    TakeFormat format;
    // A logger's take: split on the clock into segments, each converted as it closes, the
    // folder kept within the limits. Not split by default.
    SegmentLimits segments;
    // Monitoring keeps the last this many seconds in memory (0 to kMaxPreRecordSeconds; 0:
    // nothing kept), and a take started from the monitor begins with them.
    uint32_t pre_record_seconds = 0;
};
inline constexpr uint32_t kMaxPreRecordSeconds = 300;

inline constexpr uint32_t kMinFftSize = 256;
inline constexpr uint32_t kMaxFftSize = 1048576;

// The number at the start of `text` (after blanks, with an optional sign; "inf" and "nan"
// included), in C notation whatever the locale; 0 when the text starts with no number.
double leading_number(std::string_view text);
// The whole text as a finite number in C notation; nullopt for anything else (empty, trailing
// characters, inf, nan, out of range).
std::optional<double> parse_number(std::string_view text);
// The whole text as a decimal integer; nullopt for anything else.
std::optional<int64_t> parse_integer(std::string_view text);

// The window's entry rules; nullopt stands for "the toolkit gave no text at all", which
// reads as AnalysisConfig's default.
float threshold_from_text(const std::optional<std::string>& text);
uint32_t episode_ms_from_text(const std::optional<std::string>& text);
uint32_t fft_size_from_text(const std::optional<std::string>& text);
float kaiser_beta_from_text(const std::optional<std::string>& text);
// Why the window refuses the text of an entry, as rer-record refuses the option of the same
// value: "Bad value for Thresh dB: abc (not a number)"; empty when it takes it. The text is
// the whole number in C notation (blanks around it allowed), finite and in the option's range:
// Thresh dB -120..0, Episode Sec more than 0 (at least 1 ms) up to 3600, Kaiser beta 0..30.
std::string threshold_entry_error(std::string_view text);
std::string episode_entry_error(std::string_view text);
std::string kaiser_beta_entry_error(std::string_view text);
inline bool threshold_entry_valid(std::string_view text) { return threshold_entry_error(text).empty(); }
inline bool episode_entry_valid(std::string_view text) { return episode_entry_error(text).empty(); }
inline bool kaiser_beta_entry_valid(std::string_view text) { return kaiser_beta_entry_error(text).empty(); }
// The gate's "Pre-roll ms" (0 to kMaxVadPreRollMs) and "Hangover ms" (0 to kMaxVadHangoverMs)
// entries: the same rules; a text that is no number reads as 0, one beyond the range as its end.
std::string pre_roll_entry_error(std::string_view text);
std::string hangover_entry_error(std::string_view text);
inline bool pre_roll_entry_valid(std::string_view text) { return pre_roll_entry_error(text).empty(); }
inline bool hangover_entry_valid(std::string_view text) { return hangover_entry_error(text).empty(); }
uint32_t pre_roll_ms_from_text(const std::optional<std::string>& text);
uint32_t hangover_ms_from_text(const std::optional<std::string>& text);

// 256 ... 1048576 raised to the next power of two.
uint32_t fft_size_from_number(uint64_t n);

}  // namespace rer
