// The format of a take as the user chooses it: its rate and which of the source's channels it
// keeps, in which order. One parser for every front end (rer-record's --rate/--channels, the
// window's Format row and its settings), so both accept and refuse the same texts.
//
// Rate: "48000" (the default), "device" (the source's own rate) or a whole number of Hz from
// 8000 to 384000 (the source resampled to it). Channels: "2" (the default: a stereo take, the
// source mixed by the server or the backend as ever), "all" (every channel of the source) or a
// list of the source's channels, 1-based, in the order wanted: "3,1", "1-8", "1,2,7-8"; at
// most 64 channels in all. A list of one channel 2 is written "2-2", since "2" is the default.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rer {

inline constexpr uint32_t kTakeMinRate = 8000;
inline constexpr uint32_t kTakeMaxRate = 384000;
inline constexpr uint16_t kTakeMaxChannels = 64;
inline constexpr uint32_t kDefaultTakeRate = 48000;

struct TakeFormat {
    // 0: the source's own rate ("device"); else the take's rate in Hz.
    uint32_t rate = kDefaultTakeRate;
    // Neither all nor a list: the default stereo take.
    bool all_channels = false;
    // The source's channels (0-based), in the take's order; empty unless a list was given.
    std::vector<uint16_t> channel_list;

    // The take exactly as without any choice: 48 kHz stereo through the default path.
    bool is_default() const { return rate == kDefaultTakeRate && !all_channels && channel_list.empty(); }
    bool operator==(const TakeFormat& o) const {
        return rate == o.rate && all_channels == o.all_channels && channel_list == o.channel_list;
    }
};

// Reads a rate or channels text into `format` (only its own fields); false with *error set
// ("bad value for --rate: 7000 (allowed: device or 8000 to 384000)") otherwise. `option` names
// the option or entry in the text. Blanks around the text and around list items are allowed.
bool parse_take_rate(std::string_view text, TakeFormat* format, std::string* error, std::string_view option = "--rate");
bool parse_take_channels(std::string_view text, TakeFormat* format, std::string* error,
                         std::string_view option = "--channels");

// The window's Format row: why it refuses the text of its Rate or Channels entry, as
// rer-record refuses the option ("Bad value for Rate: 7000 (allowed: ...)"); empty when it
// takes it. The _valid forms for the remembered settings.
std::string take_rate_entry_error(std::string_view text);
std::string take_channels_entry_error(std::string_view text);
inline bool take_rate_entry_valid(std::string_view text) { return take_rate_entry_error(text).empty(); }
inline bool take_channels_entry_valid(std::string_view text) { return take_channels_entry_error(text).empty(); }
// Both entries' texts as a format; the default take for a text either entry refuses.
TakeFormat take_format_from_texts(std::string_view rate, std::string_view channels);

// The texts that parse back to the same format: "48000"/"device"/"96000"; "2"/"all"/"3,1,5-8".
std::string take_rate_text(const TakeFormat& format);
std::string take_channels_text(const TakeFormat& format);

// The format resolved against a source of `source_rate` Hz and `source_channels` channels:
// the take's rate, and the source channels (0-based) it keeps in order. False with *error set
// when a listed channel is beyond the source ("the source has 2 channels; channel 5 was
// asked for") or the source has more than 64 channels for "all".
struct ResolvedTakeFormat {
    uint32_t rate = kDefaultTakeRate;
    std::vector<uint16_t> source_channels;
};
bool resolve_take_format(const TakeFormat& format, uint32_t source_rate, uint16_t source_channels,
                         ResolvedTakeFormat* out, std::string* error);

}  // namespace rer
