/*
 * Turns a logger's state into one line of JSON and swaps a file's contents for a given text. The
 * two public functions share no state: a caller formats first, then passes the text on with the
 * path.
 */
#include "core/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/file_safety.h"

namespace rer {

namespace {
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed and be escaped as control characters; as it is they pass unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}
}  // namespace

std::string format_status_json(const LoggerStatus& s) {
    // NaN and infinities have no JSON form, so they become -120 too.
    const double level = std::isfinite(s.level_dbfs) && s.level_dbfs > -120.0 ? s.level_dbfs : -120.0;
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ", \"level_dbfs\": %.1f, \"frames_lost\": %llu, \"free_bytes\": %lld, \"segments_finished\": %llu}\n",
                  level, static_cast<unsigned long long>(s.frames_lost), static_cast<long long>(s.free_bytes),
                  static_cast<unsigned long long>(s.segments_finished));
    return "{\"state\": " + json_string(s.state) + ", \"segment\": " + json_string(s.segment) + numbers;
}

bool replace_file_atomically(const std::string& path, const std::string& text, std::string* error) {
    const size_t slash = path.rfind('/');
    // Keeps the slash: "/run/a.json" gives "/run/" and "a.json", so the temporary shares the
    // target's file system, which rename() needs.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + name + ".XXXXXX";
    // mkostemp() overwrites the X's in place, hence a writable, terminated copy.
    std::vector<char> buf(temp.begin(), temp.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    auto failed = [&](int error_number) {
        *error = "Cannot write status file '" + path + "': " + std::strerror(error_number);
        return false;
    };
    if (fd < 0) return failed(errno);
    temp.assign(buf.data());
    if (!write_all(fd, text.data(), text.size())) {
        // Saved first, since close() and unlink() may change errno.
        const int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(e);
    }
    ::fchmod(fd, 0644);
    // A failed close() skips the rename, leaving the previous file in place.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return failed(e);
    }
    return true;
}

}  // namespace rer
