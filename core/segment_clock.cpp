/*
 * Turns option texts into numbers, and wall-clock times into segment boundaries, file names and
 * schedule decisions. The parsers read their numbers through digits(), and those with units pass
 * the result on to scaled(), so bad text and overflow both come back as nullopt. Times are
 * nanoseconds since the epoch, broken into local fields by localtime_r() and turned back by
 * mktime(). Nothing is kept between calls.
 */
#include "core/segment_clock.h"

#include <cstdio>
#include <ctime>

namespace rer {

namespace {
constexpr int64_t kNsPerSecond = 1000000000;

// Takes plain digits alone, with no sign or space. The limit of 18 digits keeps n below 10^18, so
// the loop cannot overflow.
std::optional<uint64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// Passes an absent n on. The limit is checked by division, because the product itself would wrap
// unnoticed.
std::optional<uint64_t> scaled(std::optional<uint64_t> n, uint64_t unit) {
    if (!n || (unit != 0 && *n > UINT64_MAX / unit)) return std::nullopt;
    return *n * unit;
}
}  // namespace

std::optional<uint64_t> parse_duration_seconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t unit = 1;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        default: return digits(text);
    }
    return scaled(digits(text.substr(0, text.size() - 1)), unit);
}

std::optional<uint64_t> parse_byte_size(std::string_view text) {
    // Dropped before the unit is read: "2GB" becomes "2G", and "500B" plain 500.
    if (!text.empty() && (text.back() == 'B' || text.back() == 'b')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    uint64_t unit = 1;
    switch (text.back()) {
        case 'k': case 'K': unit = uint64_t{1} << 10; break;
        case 'm': case 'M': unit = uint64_t{1} << 20; break;
        case 'g': case 'G': unit = uint64_t{1} << 30; break;
        case 't': case 'T': unit = uint64_t{1} << 40; break;
        default: return digits(text);
    }
    return scaled(digits(text.substr(0, text.size() - 1)), unit);
}

int64_t local_ns_since_midnight(int64_t unix_ns) {
    const time_t t = static_cast<time_t>(unix_ns / kNsPerSecond);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    // Built from the clock's fields, not from elapsed time, so 06:00 gives 6 hours even on a day
    // with a daylight saving change.
    const int64_t seconds = int64_t{local.tm_hour} * 3600 + int64_t{local.tm_min} * 60 + local.tm_sec;
    return seconds * kNsPerSecond + unix_ns % kNsPerSecond;
}

uint64_t frames_to_first_boundary(int64_t unix_ns, uint32_t rate, uint64_t split_seconds) {
    const int64_t since = local_ns_since_midnight(unix_ns);
    const int64_t split_ns = static_cast<int64_t>(split_seconds) * kNsPerSecond;
    const int64_t day_ns = int64_t{86400} * kNsPerSecond;
    // The + 1 puts the boundary strictly ahead: at 06:10 with 3600 s, 22200 / 3600 + 1 = 7 gives
    // 07:00, and at 07:00 sharp the result is 08:00. A split of 7 h at 22:00 would give 28:00,
    // which the cap below turns into midnight.
    int64_t next = split_ns <= 0 ? day_ns : (since / split_ns + 1) * split_ns;
    if (next > day_ns) next = day_ns;
    const int64_t ahead_ns = next - since;
    // Rounded to the nearest frame: the boundary frame is the one captured closest to it.
    const uint64_t frames =
        static_cast<uint64_t>((static_cast<__int128>(ahead_ns) * rate + kNsPerSecond / 2) / kNsPerSecond);
    // Less than half a frame ahead rounds to 0, which would make an empty first segment.
    return frames == 0 ? 1 : frames;
}

int64_t frame_unix_ns(int64_t first_unix_ns, uint64_t frame, uint32_t rate) {
    if (rate == 0) return first_unix_ns;
    // Multiplied before dividing, so the rounding error does not grow with the take. The product
    // outgrows 63 bits after about 53 hours at 48000 Hz, hence __int128.
    return first_unix_ns + static_cast<int64_t>(static_cast<__int128>(frame) * kNsPerSecond / rate);
}

std::string timestamp_suffix_at(int64_t unix_ns) {
    const time_t t = static_cast<time_t>(unix_ns / kNsPerSecond);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return "_time";
    char buf[64];
    const size_t n = strftime(buf, sizeof buf, "_%Y_%m_%d_%H_%M_%S", &local);
    return n == 0 ? std::string("_time") : std::string(buf, n);
}

bool is_logger_file_name(std::string_view name) {
    constexpr std::string_view kPrefix = "Divova";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    name.remove_prefix(kPrefix.size());
    std::string_view ext;
    for (const std::string_view e : {std::string_view(".wav"), std::string_view(".flac")}) {
        if (name.size() > e.size() && name.substr(name.size() - e.size()) == e) ext = e;
    }
    if (ext.empty()) return false;
    name.remove_suffix(ext.size());
    // "_YYYY_MM_DD_HH_MM_SS": six groups of digits (4, 2, 2, 2, 2, 2), each after '_'.
    for (const size_t width : {4, 2, 2, 2, 2, 2}) {
        if (name.size() < width + 1 || name[0] != '_') return false;
        if (!digits(name.substr(1, width))) return false;
        name.remove_prefix(width + 1);
    }
    if (name.empty()) return true;
    return name[0] == '_' && digits(name.substr(1)).has_value();
}

std::optional<int> parse_clock_time(std::string_view text) {
    const size_t colon = text.find(':');
    // The length test forces two minute digits: "6:00" has its colon at 1 and 4 characters, while
    // "6:5" has 3 and is refused.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
    const std::optional<uint64_t> hours = digits(text.substr(0, colon));
    const std::optional<uint64_t> minutes = digits(text.substr(colon + 1));
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    return static_cast<int>(*hours * 60 + *minutes);
}

std::string clock_time_text(int minutes) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60 % 24, minutes % 60);
    return buf;
}

namespace {
// The first moment at or after `now_ns` whose local clock reads `minutes` past midnight.
int64_t next_local_time(int64_t now_ns, int minutes) {
    const time_t now = static_cast<time_t>(now_ns / kNsPerSecond);
    tm day{};
    if (localtime_r(&now, &day) == nullptr) return 0;
    for (int add = 0; add < 3; ++add) {
        tm t = day;
        t.tm_mday += add;
        t.tm_hour = minutes / 60;
        t.tm_min = minutes % 60;
        t.tm_sec = 0;
        // Lets mktime() find out whether daylight saving applies on that date; today's flag could
        // shift the result by an hour.
        t.tm_isdst = -1;
        const time_t at = mktime(&t);
        // The strict comparison passes over a moment equal to now_ns, so at the stop time itself
        // schedule_at() already sees the next day's stop.
        if (at != static_cast<time_t>(-1) && int64_t{at} * kNsPerSecond > now_ns) return int64_t{at} * kNsPerSecond;
    }
    return 0;
}
}  // namespace

ScheduleState schedule_at(int64_t now_ns, std::optional<int> start, std::optional<int> stop) {
    ScheduleState state;
    if (!start && !stop) return state;
    if (!stop) {
        // Waits for the start time, unless it is that minute now.
        const int64_t next_start = next_local_time(now_ns, *start);
        // Asked from a minute back, the search finds a start within the last 60 s: at 06:00:30 a
        // 06:00 start is found and recording begins, at 06:01:00 it no longer is.
        const bool on_it = next_local_time(now_ns - 60 * kNsPerSecond, *start) <= now_ns;
        state.record_now = on_it;
        state.next_change_ns = on_it ? 0 : next_start;
        return state;
    }
    const int64_t next_stop = next_local_time(now_ns, *stop);
    if (!start) {
        state.next_change_ns = next_stop;
        return state;
    }
    // Between a start and the stop after it when the next start comes after the next stop.
    const int64_t next_start = next_local_time(now_ns, *start);
    // Start 22:00, stop 06:00: at 23:00 the stop comes first (7 h against 23 h), so it records; at
    // noon the start comes first, so it waits.
    state.record_now = next_start > next_stop;
    state.next_change_ns = state.record_now ? next_stop : next_start;
    return state;
}

}  // namespace rer
