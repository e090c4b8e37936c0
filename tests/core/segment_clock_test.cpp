// The logger's clock and texts: option values, where the first boundary falls in local time
// (daylight saving changes included), and which names are a logger's finished files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/segment_clock.h"

namespace rer {
namespace {

TEST(SegmentClock, DurationsAndSizesReadAsTheOptionsWriteThem) {
    struct Case {
        const char* text;
        std::optional<uint64_t> seconds;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"30s", 30, std::nullopt},  {"15m", 900, 15ull << 20},  {"1h", 3600, std::nullopt},
        {"90", 90, 90},             {"0", 0, 0},                 {"500M", std::nullopt, 500ull << 20},
        {"2G", std::nullopt, 2ull << 30}, {"2g", std::nullopt, 2ull << 30}, {"64KB", std::nullopt, 64ull << 10},
        {"", std::nullopt, std::nullopt}, {"1.5h", std::nullopt, std::nullopt}, {"-5", std::nullopt, std::nullopt},
        {"s", std::nullopt, std::nullopt}, {"10 m", std::nullopt, std::nullopt}, {"3d", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt}, {"999999999999999999h", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_duration_seconds(c.text), c.seconds) << c.text;
        EXPECT_EQ(parse_byte_size(c.text), c.bytes) << c.text;
    }
}

// The local zone for one test.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (had_) ::setenv("TZ", old_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

int64_t unix_ns_of(int year, int month, int day, int hour, int minute, int second, int64_t extra_ns, int dst) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    return static_cast<int64_t>(mktime(&t)) * 1000000000 + extra_ns;
}

TEST(SegmentClock, FirstBoundaryIsTheNextMultipleSinceLocalMidnight) {
    ZoneGuard zone("Europe/Berlin");
    struct Case {
        int64_t at_ns;
        uint32_t rate;
        uint64_t split;
        uint64_t frames;
    };
    const Case cases[] = {
        // 10:07:30.25 local with 15 min: 7 min 29.75 s to 10:15.
        {unix_ns_of(2026, 6, 1, 10, 7, 30, 250000000, -1), 48000, 900, 449750ull * 48},
        // On a boundary exactly: the first segment is a whole split.
        {unix_ns_of(2026, 6, 1, 10, 15, 0, 0, -1), 48000, 900, 900ull * 48000},
        // 20 s splits at 23:59:50: ten seconds to midnight.
        {unix_ns_of(2026, 6, 1, 23, 59, 50, 0, -1), 44100, 20, 10ull * 44100},
        // 7 min does not divide the day: the last multiple before midnight is 23:55, the one
        // after would be past it, so the segment ends at midnight.
        {unix_ns_of(2026, 6, 1, 23, 56, 0, 0, -1), 48000, 420, 240ull * 48000},
        // Rounded to the nearest frame.
        {unix_ns_of(2026, 6, 1, 10, 0, 0, 999999990, -1), 48000, 1, 1},
        // The night summer time ends (the clock goes 03:00 back to 02:00): at the second
        // 02:50 the local clock reads 02:50, and an hour's split ends at its 03:00.
        {unix_ns_of(2026, 10, 25, 2, 50, 0, 0, 0), 48000, 3600, 600ull * 48000},
        // The night summer time starts (02:00 becomes 03:00): 01:50 to the next hour is 10 min.
        {unix_ns_of(2026, 3, 29, 1, 50, 0, 0, 0), 48000, 3600, 600ull * 48000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frames_to_first_boundary(c.at_ns, c.rate, c.split), c.frames) << c.at_ns;
    }
}

TEST(SegmentClock, LaterFramesAreDatedFromTheFirstFrameAndTheRate) {
    const int64_t first = 1798190000123456789;
    EXPECT_EQ(frame_unix_ns(first, 48000 * 3600ull, 48000), first + 3600ll * 1000000000);
    EXPECT_EQ(frame_unix_ns(first, 1, 48000), first + 20833);
    // Weeks of frames at a high rate do not overflow.
    EXPECT_EQ(frame_unix_ns(first, 384000ull * 86400 * 60, 384000), first + 86400ll * 60 * 1000000000);
}

TEST(SegmentClock, OnlyTheLoggersOwnNamesAreItsFiles) {
    struct Case {
        const char* name;
        bool ours;
    };
    const Case cases[] = {
        {"Divova_2026_12_25_06_00_00.wav", true},
        {"Divova_2026_12_25_06_00_00.flac", true},
        {"Divova_2026_12_25_06_00_00_2.wav", true},
        {"Divova_2026_12_25_06_00_00.raw", false},
        {"Divova_2026_12_25_06_00_00.raw.take", false},
        {"Divova_2026_12_25_06_00.wav", false},
        {"Divova_2026_12_25_06_00_0x.wav", false},
        {"Divova_2026_12_25_06_00_00_.wav", false},
        {"Divova_2026_12_25_06_00_00.wav.bak", false},
        {"my_Divova_2026_12_25_06_00_00.wav", false},
        {".Divova_2026_12_25_06_00_00.wav.Ab12Cd.part", false},
        {"Divova_2026_12_25_06_00_00_slm.csv", false},
        {"Divova.wav", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_logger_file_name(c.name), c.ours) << c.name;
}

}  // namespace
}  // namespace rer

namespace rer {
namespace {

TEST(SegmentClock, ScheduleWaitsAndRecordsByTheLocalClock) {
    ZoneGuard zone("Europe/Berlin");
    EXPECT_EQ(parse_clock_time("06:00"), 360);
    EXPECT_EQ(parse_clock_time("6:05"), 365);
    EXPECT_EQ(parse_clock_time("23:59"), 1439);
    for (const char* bad : {"24:00", "06:60", "0600", "06:0", ":30", "06:00:00", "-1:00", ""})
        EXPECT_EQ(parse_clock_time(bad), std::nullopt) << bad;
    EXPECT_EQ(clock_time_text(360), "06:00");

    const auto at = [](int month, int day, int hour, int minute, int dst = -1) {
        return unix_ns_of(2026, month, day, hour, minute, 0, 0, dst);
    };
    struct Case {
        const char* what;
        int64_t now;
        std::optional<int> start;
        std::optional<int> stop;
        bool record_now;
        int64_t next_change;
    };
    const Case cases[] = {
        {"before a daily window", at(6, 1, 5, 59), 360, 1080, false, at(6, 1, 6, 0)},
        {"at its start", at(6, 1, 6, 0), 360, 1080, true, at(6, 1, 18, 0)},
        {"inside it", at(6, 1, 12, 0), 360, 1080, true, at(6, 1, 18, 0)},
        {"at its stop", at(6, 1, 18, 0), 360, 1080, false, at(6, 2, 6, 0)},
        {"over midnight, before it", at(6, 1, 21, 0), 1320, 120, false, at(6, 1, 22, 0)},
        {"over midnight, after midnight", at(6, 2, 1, 0), 1320, 120, true, at(6, 2, 2, 0)},
        {"start only, ahead", at(6, 1, 5, 0), 360, std::nullopt, false, at(6, 1, 6, 0)},
        {"start only, in its minute", at(6, 1, 6, 0) + 30000000000, 360, std::nullopt, true, 0},
        {"start only, passed: tomorrow", at(6, 1, 7, 0), 360, std::nullopt, false, at(6, 2, 6, 0)},
        {"stop only", at(6, 1, 7, 0), std::nullopt, 360, true, at(6, 2, 6, 0)},
        // 02:30 does not exist the night summer time starts: the start falls an hour on, 03:30.
        {"start in the skipped hour", at(3, 29, 1, 0, 0), 150, 300, false, at(3, 29, 3, 30, 1)},
        // The night it ends, a window of the small hours is an hour longer by the clock.
        {"window over the repeated hour", at(10, 25, 1, 30, 1), 60, 240, true, at(10, 25, 4, 0, 0)},
    };
    for (const Case& c : cases) {
        const ScheduleState s = schedule_at(c.now, c.start, c.stop);
        EXPECT_EQ(s.record_now, c.record_now) << c.what;
        EXPECT_EQ(s.next_change_ns, c.next_change) << c.what;
    }
}

}  // namespace
}  // namespace rer
