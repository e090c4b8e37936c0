/*
 * Converts a take's rate and channel choice between text and TakeFormat, then settles that choice
 * against a concrete source. Texts and messages count channels from 1, while the stored lists
 * count from 0. Each parser writes only its own fields, and only after the whole text has passed,
 * so a failed parse leaves the TakeFormat untouched and fills the error. resolve_take_format comes
 * last and replaces the open choices (rate 0, all channels, empty list) with a real rate and
 * channel indices.
 */
#include "capture/take_format.h"

#include <charconv>

namespace rer {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The whole text as a decimal number without sign, else false.
bool whole_number(std::string_view s, uint64_t* out) {
    s = trimmed(s);
    // Nine digits at most keep the value below 1,000,000,000, so it cannot overflow and later
    // narrows to 32 bits without loss. Leading zeros count towards the nine.
    if (s.empty() || s.size() > 9) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string bad(std::string_view option, std::string_view text, const std::string& why) {
    return "bad value for " + std::string(option) + ": " + std::string(text) + " (" + why + ")";
}

}  // namespace

bool parse_take_rate(std::string_view text, TakeFormat* format, std::string* error, std::string_view option) {
    const std::string_view t = trimmed(text);
    if (t == "device") {
        // Rate 0 stands for the source's own rate until resolve_take_format fills it in.
        format->rate = 0;
        return true;
    }
    uint64_t n = 0;
    if (!whole_number(t, &n) || n < kTakeMinRate || n > kTakeMaxRate) {
        *error = bad(option, text, "allowed: device or 8000 to 384000");
        return false;
    }
    format->rate = static_cast<uint32_t>(n);
    return true;
}

bool parse_take_channels(std::string_view text, TakeFormat* format, std::string* error, std::string_view option) {
    const std::string_view t = trimmed(text);
    // A lone "2" is the default pair, stored as an empty list, and not channel 2; that channel
    // alone is written "2-2".
    if (t == "2") {
        format->all_channels = false;
        format->channel_list.clear();
        return true;
    }
    if (t == "all") {
        format->all_channels = true;
        format->channel_list.clear();
        return true;
    }
    std::vector<uint16_t> list;
    std::string_view rest = t;
    for (;;) {
        const size_t comma = rest.find(',');
        // Without a comma, substr runs to the end of the text. A doubled or trailing comma yields
        // an empty item, which whole_number refuses.
        const std::string_view item = trimmed(rest.substr(0, comma));
        const size_t dash = item.find('-');
        uint64_t first = 0;
        uint64_t last = 0;
        // A single number becomes a range of one. In "1-2-3" the second half is "2-3", whose dash
        // fails the digit check.
        const bool ok = dash == std::string_view::npos
                            ? whole_number(item, &first) && (last = first, true)
                            : whole_number(item.substr(0, dash), &first) && whole_number(item.substr(dash + 1), &last);
        if (!ok || first < 1 || last < first || last > kTakeMaxChannels) {
            *error = bad(option, text, "2, all, or channels 1 to 64 such as 3,1 or 1-8 or 1,2,7-8");
            return false;
        }
        // Checked before the range is appended, so the list never passes the limit. Repeated
        // channels are kept and counted: "1-64,1" is refused at 65.
        if (list.size() + (last - first + 1) > kTakeMaxChannels) {
            *error = bad(option, text, "at most 64 channels");
            return false;
        }
        // The order typed is the order kept: "3,1" gives {2, 0}.
        for (uint64_t c = first; c <= last; ++c) list.push_back(static_cast<uint16_t>(c - 1));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    format->all_channels = false;
    format->channel_list = std::move(list);
    return true;
}

std::string take_rate_entry_error(std::string_view text) {
    TakeFormat f;
    std::string error;
    if (parse_take_rate(text, &f, &error, "Rate")) return {};
    // The parser's message starts with a lower-case "bad"; here it becomes a sentence of its own.
    error[0] = 'B';
    return error;
}

std::string take_channels_entry_error(std::string_view text) {
    TakeFormat f;
    std::string error;
    if (parse_take_channels(text, &f, &error, "Channels")) return {};
    error[0] = 'B';
    return error;
}

// One bad text discards both: a valid rate next to invalid channels still returns the defaults.
TakeFormat take_format_from_texts(std::string_view rate, std::string_view channels) {
    TakeFormat f;
    std::string error;
    if (!parse_take_rate(rate, &f, &error) || !parse_take_channels(channels, &f, &error)) return TakeFormat{};
    return f;
}

std::string take_rate_text(const TakeFormat& format) {
    return format.rate == 0 ? std::string("device") : std::to_string(format.rate);
}

std::string take_channels_text(const TakeFormat& format) {
    if (format.all_channels) return "all";
    if (format.channel_list.empty()) return "2";
    std::string out;
    const auto& l = format.channel_list;
    // Each pass writes one run of ascending neighbours, i to j: {0, 1, 6, 2} becomes "1-2,7,3". A
    // repeated channel starts a new run.
    for (size_t i = 0; i < l.size();) {
        size_t j = i;
        while (j + 1 < l.size() && l[j + 1] == l[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(l[i] + 1);
        if (j > i) {
            out += '-';
            out += std::to_string(l[j] + 1);
        }
        i = j + 1;
    }
    return out;
}

bool resolve_take_format(const TakeFormat& format, uint32_t source_rate, uint16_t source_channels,
                         ResolvedTakeFormat* out, std::string* error) {
    // Written before any check, so out may be partly filled when the result is false.
    out->rate = format.rate != 0 ? format.rate : source_rate;
    if (out->rate < kTakeMinRate || out->rate > kTakeMaxRate) {
        *error = "The source runs at " + std::to_string(source_rate) + " Hz, outside 8000 to 384000 Hz";
        return false;
    }
    out->source_channels.clear();
    if (format.all_channels) {
        if (source_channels == 0 || source_channels > kTakeMaxChannels) {
            *error = "The source has " + std::to_string(source_channels) + " channels; a take holds 1 to 64";
            return false;
        }
        for (uint16_t c = 0; c < source_channels; ++c) out->source_channels.push_back(c);
        return true;
    }
    if (format.channel_list.empty()) {
        out->source_channels = {0, 1};
        return true;
    }
    for (const uint16_t c : format.channel_list) {
        // Indices are 0-based, so one equal to the count is already too high: channel 3 of a
        // two-channel source is index 2 and is refused.
        if (c >= source_channels) {
            *error = "The source has " + std::to_string(source_channels) + " channels; channel " + std::to_string(c + 1) +
                     " was asked for";
            return false;
        }
    }
    out->source_channels = format.channel_list;
    return true;
}

}  // namespace rer
