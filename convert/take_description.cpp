/*
 * Turns the facts of a take into a short key=value text and back, and moves that text to and from
 * disk. Writing formats the struct, stores the text and syncs it; reading loads a bounded number
 * of bytes and runs them through the strict parser. A parsed description can then be mapped to the
 * metadata the converter works with. Both directions lean on one table of speaker positions, in
 * which a row's index is its bit in the channel mask, so the order of its rows must not change.
 */
#include "convert/take_description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "convert/converter.h"
#include "core/file_safety.h"

namespace rer {
namespace {

// The code is the spelling used in the description text; the name is what ends up in the
// converter's channel names.
struct Position {
    const char* code;
    const char* name;
};
// The wave speaker positions in bit order.
constexpr Position kPositions[] = {
    {"FL", "Front Left"},        {"FR", "Front Right"},       {"FC", "Front Center"},
    {"LFE", "LFE"},              {"BL", "Back Left"},         {"BR", "Back Right"},
    {"FLC", "Front Left of Center"}, {"FRC", "Front Right of Center"}, {"BC", "Back Center"},
    {"SL", "Side Left"},         {"SR", "Side Right"},        {"TC", "Top Center"},
    {"TFL", "Top Front Left"},   {"TFC", "Top Front Center"}, {"TFR", "Top Front Right"},
    {"TBL", "Top Back Left"},    {"TBC", "Top Back Center"},  {"TBR", "Top Back Right"},
};
// The table has 18 rows, so shifting 1u by a row index stays well within 32 bits. Mask bits 18 and
// up have no row and are passed over.
constexpr uint32_t kPositionCount = sizeof kPositions / sizeof kPositions[0];

// Accepts a number only if the whole of `s` is decimal digits, with an optional leading minus. The
// limit of 20 characters just admits the lowest int64_t, "-9223372036854775808".
template <typename T>
bool whole_number(std::string_view s, T* out) {
    if (s.empty() || s.size() > 20) return false;
    bool negative = s.front() == '-';
    for (size_t i = negative ? 1 : 0; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    if (negative && s.size() == 1) return false;
    // from_chars checks the range of T, so "70000" into a uint16_t fails instead of wrapping to
    // 4464. For an unsigned T it does not take a minus sign, so "-5" fails here too.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string printable(std::string_view text) {
    std::string out;
    // A line feed in a label would otherwise end its line and let the rest be read as another key.
    // The cast matters where char is signed: bytes of UTF-8 sequences would be negative, compare
    // below 0x20 and turn into blanks.
    for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return out;
}

std::string local_time_text(int64_t unix_ns) {
    const time_t seconds = static_cast<time_t>(unix_ns / 1000000000);
    struct tm tm {};
    // An empty result merely leaves "start_local=" without a value, which the parser accepts
    // because it does not look at that value.
    if (localtime_r(&seconds, &tm) == nullptr) return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %z", &tm);
    return std::string(buffer, n);
}

// "1,2,7" -> {1,2,7}, each in 1..65535; false for anything else.
bool parse_list(std::string_view s, std::vector<uint16_t>* out) {
    out->clear();
    for (;;) {
        const size_t comma = s.find(',');
        uint32_t v = 0;
        // An empty piece is no number, so "1,,2" and "1,2," are refused. The cap of 64 entries
        // equals the highest channel count a description may state.
        if (!whole_number(s.substr(0, comma), &v) || v < 1 || v > 65535 || out->size() >= 64) return false;
        out->push_back(static_cast<uint16_t>(v));
        if (comma == std::string_view::npos) return true;
        s = s.substr(comma + 1);
    }
}

}  // namespace

std::string take_description_path(const std::string& raw_path) { return raw_path + ".take"; }

std::vector<std::string> position_names_of(uint32_t mask) {
    std::vector<std::string> out;
    for (uint32_t b = 0; b < kPositionCount; ++b)
        if (mask & (1u << b)) out.push_back(kPositions[b].code);
    return out;
}

// Nothing is checked here: `d` must already keep the parser's limits, such as one position per
// channel, for the text to be readable again. A mask of 0x3 becomes "FL,FR" and a mask of 0
// becomes "none".
std::string format_take_description(const TakeDescription& d) {
    std::string t = "rer-take 1\n";
    t += "rate=" + std::to_string(d.rate) + "\n";
    t += "channels=" + std::to_string(d.channels) + "\n";
    std::string positions;
    for (const std::string& p : position_names_of(d.channel_mask)) {
        if (!positions.empty()) positions += ',';
        positions += p;
    }
    t += "positions=" + (positions.empty() ? std::string("none") : positions) + "\n";
    // An empty list is left out altogether, since the parser refuses an empty value for this key.
    if (!d.source_channels.empty()) {
        std::string list;
        for (const uint16_t c : d.source_channels) {
            if (!list.empty()) list += ',';
            list += std::to_string(c);
        }
        t += "source_channels=" + list + "\n";
    }
    t += "sample_format=float32\n";
    t += std::string("encoding=") + encoding_name(d.encoding) + "\n";
    if (d.start_unix_ns) {
        t += "start_unix_ns=" + std::to_string(*d.start_unix_ns) + "\n";
        t += "start_local=" + local_time_text(*d.start_unix_ns) + "\n";
    }
    t += "label=" + printable(d.label) + "\n";
    return t;
}

bool parse_take_description(std::string_view text, TakeDescription* out, std::string* error) {
    if (text.size() > kMaxTakeDescriptionBytes) {
        *error = "larger than " + std::to_string(kMaxTakeDescriptionBytes) + " bytes";
        return false;
    }
    // Everything is gathered in a local value and moved to *out only at the end, so a refused text
    // leaves *out as it was.
    TakeDescription d;
    std::vector<std::string> seen;
    std::string positions;
    bool have_rate = false, have_channels = false, have_format = false, have_positions = false;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // Requiring the final line feed catches a text cut off in the middle of a line, where a
        // shortened number could still look valid.
        if (nl == std::string_view::npos) {
            *error = "line " + std::to_string(line_number + 1) + ": not ended by a line feed";
            return false;
        }
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        ++line_number;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        if (line_number == 1) {
            if (line != "rer-take 1") {
                *error = where + "not a take description (\"rer-take 1\" expected)";
                return false;
            }
            continue;
        }
        // The split is at the first '=', so a label may contain more of them: "label=a=b" gives
        // the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            *error = where + "not key=value";
            return false;
        }
        const std::string key(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        for (const std::string& k : seen)
            if (k == key) {
                *error = where + "repeated key '" + key + "'";
                return false;
            }
        seen.push_back(key);
        bool ok = true;
        if (key == "rate") {
            ok = whole_number(value, &d.rate) && d.rate >= 8000 && d.rate <= 384000;
            have_rate = ok;
        } else if (key == "channels") {
            ok = whole_number(value, &d.channels) && d.channels >= 1 && d.channels <= 64;
            have_channels = ok;
        } else if (key == "positions") {
            // Only kept for now: the lines may come in any order, so the channel count to compare
            // with may not be known yet.
            positions = value;
            have_positions = true;
        } else if (key == "source_channels") {
            ok = parse_list(value, &d.source_channels);
        } else if (key == "sample_format") {
            ok = value == "float32";
            have_format = ok;
        } else if (key == "encoding") {
            ok = parse_encoding(value, &d.encoding);
        } else if (key == "start_unix_ns") {
            int64_t ns = 0;
            ok = whole_number(value, &ns);
            if (ok) d.start_unix_ns = ns;
        } else if (key == "start_local") {
            // For people; the time is start_unix_ns.
        } else if (key == "label") {
            d.label = value;
        } else {
            *error = where + "unknown key '" + key + "'";
            return false;
        }
        // The quoted value is cut to 64 bytes and stripped of control characters, which keeps the
        // message short and on one line.
        if (!ok) {
            *error = where + "bad value for " + key + ": '" + printable(value.substr(0, 64)) + "'";
            return false;
        }
    }
    // The other keys may be missing and then keep the defaults of TakeDescription. An empty text,
    // or one with only its first line, also ends here, reported as a missing rate.
    if (!have_rate || !have_channels || !have_format) {
        *error = std::string("missing ") + (!have_rate ? "rate" : !have_channels ? "channels" : "sample_format");
        return false;
    }
    if (have_positions && positions != "none") {
        uint32_t mask = 0;
        uint32_t count = 0;
        int last = -1;
        std::string_view rest = positions;
        for (;;) {
            const size_t comma = rest.find(',');
            const std::string_view code = rest.substr(0, comma);
            int bit = -1;
            for (uint32_t b = 0; b < kPositionCount; ++b)
                if (code == kPositions[b].code) bit = static_cast<int>(b);
            // One comparison covers three cases. An unknown code leaves bit at -1, which is never
            // above `last`; a repeated code equals it; a misplaced one is below it, as in
            // "FL,FC,FR" with bits 0, 2, 1. It also keeps a negative bit from reaching the shift
            // below.
            if (bit <= last) {
                *error = "positions: '" + printable(std::string_view(positions).substr(0, 64)) +
                         "' is not a list of speaker positions in mask order";
                return false;
            }
            last = bit;
            mask |= 1u << bit;
            ++count;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        if (count != d.channels) {
            *error = "positions: " + std::to_string(count) + " for " + std::to_string(d.channels) + " channels";
            return false;
        }
        d.channel_mask = mask;
    }
    if (!d.source_channels.empty() && d.source_channels.size() != d.channels) {
        *error = "source_channels: " + std::to_string(d.source_channels.size()) + " for " + std::to_string(d.channels) +
                 " channels";
        return false;
    }
    *out = std::move(d);
    return true;
}

bool write_take_description(const std::string& path, const TakeDescription& d, std::string* error) {
    const std::string text = format_take_description(d);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, instead of
    // writing to the file it points to.
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    const auto fail = [&](int e) {
        *error = with_reason("Cannot write take description", path, e);
        return false;
    };
    if (fd < 0) return fail(errno);
    if (!write_all(fd, text.data(), text.size()) || ::fsync(fd) != 0) {
        // Taken before close, which may itself change errno.
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    ::close(fd);
    // Comes after the file's own fsync: syncing a file does not by itself commit its name in the
    // folder.
    sync_folder_of(path);
    return true;
}

// Absent leaves *error alone, so that a caller can treat a RAW without a description as an
// ordinary case. *out is filled only when the result is Read.
TakeDescriptionRead read_take_description(const std::string& path, TakeDescription* out, std::string* error) {
    const auto malformed = [&](const std::string& why) {
        *error = "Malformed take description '" + path + "': " + why;
        return TakeDescriptionRead::Malformed;
    };
    // One byte more than a description may hold, so that a longer one is seen as such.
    std::string text;
    int error_number = 0;
    switch (read_small_file(path, kMaxTakeDescriptionBytes + 1, &text, &error_number)) {
        case SmallFileRead::Read:
            break;
        case SmallFileRead::CannotOpen:
            // No such file; or a RAW whose name is already as long as a name can be, beside
            // which no description can exist.
            if (error_number == ENOENT || error_number == ENAMETOOLONG) return TakeDescriptionRead::Absent;
            return malformed(std::strerror(error_number));
        case SmallFileRead::NotRegular:
            return malformed("not a regular file");
        case SmallFileRead::CannotRead:
            return malformed(std::strerror(error_number));
    }
    std::string why;
    if (!parse_take_description(text, out, &why)) return malformed(why);
    return TakeDescriptionRead::Read;
}

TakeMetadata take_metadata_of(const TakeDescription& d) {
    TakeMetadata m;
    m.label = d.label;
    m.start_unix_ns = d.start_unix_ns;
    // One or two channels without positions leave the mask unset. With more channels a mask of 0
    // is passed on explicitly, stating that there are no positions.
    if (d.channels > 2 || d.channel_mask != 0) m.channel_mask = d.channel_mask;
    if (d.channel_mask != 0) {
        // Walking the bits upward gives the names in channel order, because the parser accepts
        // positions only in mask order. Without positions, a take of 4 channels gets "Channel 1"
        // to "Channel 4", while mono and stereo get no names.
        for (uint32_t b = 0; b < kPositionCount; ++b)
            if (d.channel_mask & (1u << b)) m.channel_names.push_back(kPositions[b].name);
    } else if (d.channels > 2) {
        for (uint16_t c = 0; c < d.channels; ++c) m.channel_names.push_back("Channel " + std::to_string(c + 1));
    }
    return m;
}

}  // namespace rer
