#include "dsp/calibration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rer {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r'; }

void skip_separators(const char*& p, const char* end) {
    while (p < end && is_separator(*p)) ++p;
}

// A number at p (an optional '+' is allowed, which from_chars does not take); advances p.
std::optional<double> read_number(const char*& p, const char* end) {
    const char* start = p;
    if (start < end && *start == '+') ++start;
    double value = 0.0;
    const auto [next, ec] = std::from_chars(start, end, value);
    if (ec != std::errc() || next == start) return std::nullopt;
    p = next;
    return value;
}

bool begins_with_number(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
    if (i < line.size() && line[i] == '.') ++i;
    return i < line.size() && line[i] >= '0' && line[i] <= '9';
}

// "Sens Factor" followed by '=' or ':' and a number in dB, anywhere in the line.
std::optional<double> sens_factor_in(std::string_view line) {
    static constexpr std::string_view kKey = "sens factor";
    if (line.size() < kKey.size()) return std::nullopt;
    for (size_t i = 0; i + kKey.size() <= line.size(); ++i) {
        bool same = true;
        for (size_t k = 0; k < kKey.size() && same; ++k) {
            same = std::tolower(static_cast<unsigned char>(line[i + k])) == kKey[k];
        }
        if (!same) continue;
        const char* p = line.data() + i + kKey.size();
        const char* end = line.data() + line.size();
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p >= end || (*p != '=' && *p != ':')) return std::nullopt;
        ++p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const std::optional<double> value = read_number(p, end);
        if (value && std::isfinite(*value)) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<MicCalibration> MicCalibration::parse(std::string_view text, std::string& error) {
    MicCalibration cal;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        ++line_number;
        if (!begins_with_number(line)) {
            if (!cal.sens_factor_db_) cal.sens_factor_db_ = sens_factor_in(line);
            continue;
        }
        const char* p = line.data();
        const char* end = line.data() + line.size();
        skip_separators(p, end);
        const std::optional<double> hz = read_number(p, end);
        skip_separators(p, end);
        const std::optional<double> gain = read_number(p, end);
        skip_separators(p, end);
        std::optional<double> phase;
        if (p < end) phase = read_number(p, end);
        if (!hz || !gain || !std::isfinite(*hz) || *hz <= 0.0 || !std::isfinite(*gain) ||
            (phase && !std::isfinite(*phase))) {
            error = "line " + std::to_string(line_number) + " is not a row of frequency (Hz, above 0) and gain (dB)";
            return std::nullopt;
        }
        cal.points_.push_back({*hz, *gain, phase.value_or(0.0)});
    }
    if (cal.points_.empty()) {
        error = "no rows of frequency and gain";
        return std::nullopt;
    }
    std::stable_sort(cal.points_.begin(), cal.points_.end(),
                     [](const MicCalPoint& a, const MicCalPoint& b) { return a.hz < b.hz; });
    return cal;
}

std::optional<MicCalibration> MicCalibration::load(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        error = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        ::close(fd);
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return parse(text, error);
}

double MicCalibration::response_db(double hz) const {
    if (points_.empty()) return 0.0;
    if (!(hz > points_.front().hz)) return points_.front().gain_db;
    if (hz >= points_.back().hz) return points_.back().gain_db;
    const auto upper = std::upper_bound(points_.begin(), points_.end(), hz,
                                        [](double f, const MicCalPoint& p) { return f < p.hz; });
    const MicCalPoint& b = *upper;
    const MicCalPoint& a = *(upper - 1);
    if (b.hz <= a.hz) return b.gain_db;
    const double t = std::log(hz / a.hz) / std::log(b.hz / a.hz);
    return a.gain_db + t * (b.gain_db - a.gain_db);
}

double MicCalibration::correction_db(double hz) const { return std::min(kMaxBoostDb, -response_db(hz)); }

double MicCalibration::correction_gain(double hz) const { return std::pow(10.0, correction_db(hz) / 20.0); }

}  // namespace rer
