// Process-wide, append-only event log and the two clock helpers the whole program shares.
//
// The log is deliberately sparse: unforced lines closer than 2000 ms to the previously written
// line are dropped, forced lines always go through. Every line opens, appends to, flushes and
// closes "DivOVA_SrcSel.log" in the current working directory, so the file may be moved or
// deleted between lines. Any thread may log; no real-time path does. The file is opened without
// following a symlink and without waiting on a FIFO, and written only when it is a regular file;
// otherwise the line is dropped and stderr says once that the program runs without a log.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace rer {

// Levels: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR; any other value is written as "UNKNOWN".
using LogLevel = int32_t;
inline constexpr LogLevel kLogDebug = 0;
inline constexpr LogLevel kLogInfo = 1;
inline constexpr LogLevel kLogWarn = 2;
inline constexpr LogLevel kLogError = 3;

inline constexpr const char* kEventLogFileName = "DivOVA_SrcSel.log";
inline constexpr uint64_t kLogRateLimitMs = 2000;

// Monotonic milliseconds (the monotonic microsecond clock divided by 1000, truncated).
uint64_t now_ms();

// Local time as "_%Y_%m_%d_%H_%M_%S", or "_time" when it cannot be formatted.
std::string timestamp_suffix();

// Name of a level as written in a line.
const char* log_level_name(LogLevel level);

class EventLog {
public:
    // The process-wide log, created on first use (thread-safe).
    static EventLog& instance();

    // Writes one line "[timestamp] LEVEL: text". Returns quietly when rate-limited or when the
    // text is empty; when the file cannot be used the rate-limit window is kept and stderr says
    // so the first time.
    void write_line(LogLevel level, const std::string& text, bool force);

    // Clock reading of the last written line (0 before the first); for tests.
    uint64_t last_write_ms() const { return last_write_ms_.load(); }

    // The clock the rate limit reads: now_ms() unless a test puts its own in (nullptr gives
    // now_ms() back). Set it only while no other thread logs.
    using Clock = uint64_t (*)();
    void set_clock_for_tests(Clock clock) { clock_.store(clock != nullptr ? clock : &now_ms); }
    uint64_t clock_ms() const { return clock_.load()(); }

    // Forgets the last write, so the next unforced line is written; for tests only.
    void reset_rate_limit_for_tests() { last_write_ms_.store(0); }
    // Lets the next unusable-log warning be printed again; for tests only.
    void reset_warning_for_tests() {
        std::lock_guard<std::mutex> lock(mutex_);
        warned_ = false;
    }

private:
    EventLog() = default;
    // Says once per process on stderr that the log cannot be written; under mutex_.
    void warn_unusable(const char* reason);

    std::mutex mutex_;
    bool warned_ = false;
    std::atomic<uint64_t> last_write_ms_{0};
    std::atomic<Clock> clock_{&now_ms};
};

// printf-style formatting into 2048 bytes (longer texts are cut to 2047 characters), then one
// line. `force` bypasses the rate limit. An empty text is not written.
void log_message(LogLevel level, bool force, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "========== " + title + " " + timestamp_suffix() + " ==========", INFO, always forced.
void log_section(const std::string& title);

}  // namespace rer
