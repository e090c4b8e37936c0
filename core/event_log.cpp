/*
 * Builds event lines and appends them to one log file, which is opened anew for each line.
 * log_message tests the rate limit before formatting, so a dropped message costs little more than
 * a clock read; write_line repeats the test for direct callers such as log_section, then does the
 * file work under the mutex. Forced lines skip both tests but still restart the window, so they
 * also hold back the unforced lines that follow.
 */
#include "core/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "core/fd.h"
#include "core/file_safety.h"

namespace rer {

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds first, then milliseconds: 1 s and 2,999,999 ns give 1,002,999 us, so 1002
    // ms.
    const uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    return us / 1000u;
}

std::string timestamp_suffix() {
    const time_t t = time(nullptr);
    tm local{};
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &local) == nullptr) return "_time";
    char buf[64];
    const size_t n = strftime(buf, sizeof buf, "_%Y_%m_%d_%H_%M_%S", &local);
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (n == 0) return "_time";
    return std::string(buf, n);
}

const char* log_level_name(LogLevel level) {
    switch (level) {
        case kLogDebug: return "DEBUG";
        case kLogInfo: return "INFO";
        case kLogWarn: return "WARN";
        case kLogError: return "ERROR";
        default: return "UNKNOWN";
    }
}

EventLog& EventLog::instance() {
    static EventLog log;
    return log;
}

void EventLog::write_line(LogLevel level, const std::string& text, bool force) {
    // With the last write at 5000, an unforced line at 6999 is dropped and one at 7000 passes.
    if (!force && clock_ms() < last_write_ms_.load() + kLogRateLimitMs) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Never through a symlink, never waiting on a FIFO, and only into a regular file: the log
    // name in the working directory is not trusted to be what it seems.
    const Fd fd(::open(kEventLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        warn_unusable(std::strerror(errno));
        return;
    }
    // The open descriptor is examined, not the name, so the file checked is the file written even
    // if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        warn_unusable("not a regular file");
        return;
    }
    // Appended piece by piece: GCC 12 warns wrongly (restrict) about the chained operator+.
    std::string line;
    // 48 covers everything around the text: a 20-character timestamp, at most 7 for the level and
    // 6 for brackets, separators and line feed make 33.
    line.reserve(text.size() + 48);
    line.append("[").append(timestamp_suffix()).append("] ").append(log_level_name(level)).append(": ");
    line.append(text).append("\n");
    (void)write_all(fd.get(), line.data(), line.size());  // a log that cannot be written is skipped
    last_write_ms_.store(clock_ms());
}

void EventLog::warn_unusable(const char* reason) {
    if (warned_) return;
    warned_ = true;
    std::fprintf(stderr, "Event log %s cannot be used (%s); running without it\n", kEventLogFileName, reason);
}

void log_message(LogLevel level, bool force, const char* format, ...) {
    EventLog& log = EventLog::instance();
    if (!force && log.clock_ms() < log.last_write_ms() + kLogRateLimitMs) return;
    char buf[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // n is the untruncated length and may exceed the buffer, so only its sign is used; a
    // formatting error is negative.
    if (n <= 0) return;
    log.write_line(level, buf, force);
}

void log_section(const std::string& title) {
    EventLog::instance().write_line(kLogInfo, "========== " + title + " " + timestamp_suffix() + " ==========", true);
}

}  // namespace rer
