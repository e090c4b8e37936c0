// The clock of a logger's segments and the texts of its options. Pure functions but for the
// local time zone they read; any thread.
//
// A logger splits one continuous take into segments. The first segment ends at the next
// multiple of the split duration since local midnight (or at local midnight, for a duration
// that does not divide the day); every later one is exactly split duration x rate frames long.
// Boundaries are frame counts from the take's first frame, never wall-clock readings, so the
// segments laid end to end are exactly the take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rer {

// A logger's split and the bounds it keeps its folder within.
struct SegmentLimits {
    uint64_t split_seconds = 0;   // 0: the take is one file
    uint64_t keep = 0;            // the newest finished segments kept; 0: no count limit
    uint64_t keep_days = 0;       // finished segments older than this many days go; 0: none
    uint64_t min_free_bytes = 0;  // free space kept by deleting the oldest; 0: none
    bool split() const { return split_seconds != 0; }
};

// Shortest split a logger accepts, in seconds.
inline constexpr uint64_t kMinSplitSeconds = 1;
// Longest: one day.
inline constexpr uint64_t kMaxSplitSeconds = 86400;

// "30s", "15m", "1h", or plain seconds ("90"): whole seconds; nullopt for anything else
// (empty, a fraction, another unit, a negative number, an overflow).
std::optional<uint64_t> parse_duration_seconds(std::string_view text);
// "500M", "2G", "64K", "1T" (powers of 1024, upper or lower case, an optional trailing "B")
// or plain bytes; nullopt for anything else.
std::optional<uint64_t> parse_byte_size(std::string_view text);

// Nanoseconds since local midnight at `unix_ns` (wall clock, as the local clock reads it).
int64_t local_ns_since_midnight(int64_t unix_ns);

// Frames from the frame captured at `unix_ns` to the first segment boundary after it: the
// next multiple of `split_seconds` since local midnight, at most local midnight. At least 1.
uint64_t frames_to_first_boundary(int64_t unix_ns, uint32_t rate, uint64_t split_seconds);

// Wall-clock time of frame `frame` of a take whose frame 0 was captured at `first_unix_ns`.
int64_t frame_unix_ns(int64_t first_unix_ns, uint64_t frame, uint32_t rate);

// "_2026_12_25_06_00_00": the recordings' name suffix for the local time at `unix_ns`.
std::string timestamp_suffix_at(int64_t unix_ns);

// Whether `name` (no folder) is a finished file a logger writes: "Divova" + a timestamp
// suffix + an optional "_N" counter + ".wav" or ".flac".
bool is_logger_file_name(std::string_view name);

// "06:00", "6:00", "23:59": minutes since local midnight; nullopt for anything else.
std::optional<int> parse_clock_time(std::string_view text);
// "06:00" for 360.
std::string clock_time_text(int minutes);

// Where a schedule of --start-at and --stop-at (minutes since local midnight; either may be
// absent) stands at `now_unix_ns`: whether to record now, and when that changes (the next
// local start or stop time, in ns since the epoch; 0 when it never does). With both times the
// schedule is daily: it records from the start time to the stop time (over midnight when the
// stop time is the earlier one) and waits the rest of the day. With the start time alone it
// waits for it and then records for good; with the stop time alone it records until it.
// A local time that a daylight saving change skips falls as many minutes later as the clock
// jumped (02:30 becomes 03:30, as mktime reads it).
// The two times must differ.
struct ScheduleState {
    bool record_now = true;
    int64_t next_change_ns = 0;
};
ScheduleState schedule_at(int64_t now_unix_ns, std::optional<int> start_minutes, std::optional<int> stop_minutes);

// Writer thread hook of a split take (see DiskWriter::set_splitter).
class SegmentSplitter {
public:
    virtual ~SegmentSplitter() = default;
    // The take's frame at which the current segment ends, with `frames_written` frames of the
    // take written so far; UINT64_MAX while it is not known yet (no first frame's time).
    virtual uint64_t boundary_frame(uint64_t frames_written) = 0;
    // Creates the next segment's RAW file (empty, exclusively) and its description, synced,
    // for the take's frames from `first_frame` on. False with *error set when it cannot.
    virtual bool open_next(uint64_t first_frame, std::string* raw_path, std::string* wav_path, std::string* error) = 0;
    // The segment at `raw_path` holding `frames` frames from the take's `first_frame` is
    // closed and committed: it can be converted.
    virtual void closed(const std::string& raw_path, const std::string& wav_path, uint64_t first_frame,
                        uint64_t frames) = 0;
};

}  // namespace rer
