#include "core/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace rer {

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    return us / 1000u;
}

std::string timestamp_suffix() {
    const time_t t = time(nullptr);
    tm local{};
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &local) == nullptr) return "_time";
    char buf[64];
    const size_t n = strftime(buf, sizeof buf, "_%Y_%m_%d_%H_%M_%S", &local);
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
    if (!force && now_ms() < last_write_ms_.load() + kLogRateLimitMs) return;
    std::lock_guard<std::mutex> lock(mutex_);
    FILE* f = std::fopen(kEventLogFileName, "a");
    if (f == nullptr) return;
    const std::string stamp = timestamp_suffix();
    std::fprintf(f, "[%s] %s: %s\n", stamp.c_str(), log_level_name(level), text.c_str());
    std::fflush(f);
    std::fclose(f);
    last_write_ms_.store(now_ms());
}

void log_message(LogLevel level, bool force, const char* format, ...) {
    EventLog& log = EventLog::instance();
    if (!force && now_ms() < log.last_write_ms() + kLogRateLimitMs) return;
    char buf[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n <= 0) return;
    log.write_line(level, buf, force);
}

void log_section(const std::string& title) {
    EventLog::instance().write_line(kLogInfo, "========== " + title + " " + timestamp_suffix() + " ==========", true);
}

}  // namespace rer
