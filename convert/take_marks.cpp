/*
 * Stores take markers as text and reads them back. append_take_mark adds one formatted line to a
 * growing file and syncs it, read_take_marks hands the whole text to parse_take_marks, and
 * write_label_file builds a separate, time-sorted text and puts it in place by rename. Labels pass
 * through one_line on the way out and on the way in, so a label cannot break the line and tab
 * structure. No state is kept between calls.
 */
#include "convert/take_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "convert/converter.h"
#include "core/file_safety.h"

namespace rer {
namespace {

// Swaps byte for byte, so the length stays. The unsigned cast matters where char is signed: UTF-8
// bytes from 0x80 up would otherwise compare as negative and be blanked.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return out;
}

// Seconds of `frame` at `rate` with six decimals, rounded to the microsecond, in integers:
// no locale can turn the point into a comma.
std::string seconds_text(uint64_t frame, uint32_t rate) {
    if (rate == 0) return "0.000000";
    // Adding half the rate rounds to nearest: frame 1 at 44100 gives 1022050 / 44100 = 23, so
    // "0.000023". The product needs 128 bits because a large frame times a million overflows 64.
    const unsigned __int128 us = (static_cast<unsigned __int128>(frame) * 1000000u + rate / 2) / rate;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 ".%06" PRIu64, static_cast<uint64_t>(us / 1000000u),
                  static_cast<uint64_t>(us % 1000000u));
    return buffer;
}

}  // namespace

std::string take_marks_path(const std::string& raw_path) { return raw_path + ".marks"; }

std::string label_file_path(const std::string& wav_path) {
    const size_t slash = wav_path.rfind('/');
    const size_t dot = wav_path.rfind('.');
    // A dot in a folder name or at the start of the last component after a slash is no extension:
    // "/a.b/take" becomes "/a.b/take.labels.txt".
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? wav_path.substr(0, dot) : wav_path) + ".labels.txt";
}

std::string format_take_mark(const TakeMarker& marker) {
    return std::to_string(marker.frame) + "\t" + one_line(marker.label) + "\n";
}

std::vector<TakeMarker> parse_take_marks(std::string_view text) {
    std::vector<TakeMarker> out;
    while (!text.empty() && out.size() < kMaxTakeMarks) {
        const size_t end = text.find('\n');
        // A last line without its line feed was cut short: its label may be incomplete.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const size_t tab = line.find('\t');
        // The largest 64-bit number has 20 digits, so a longer first field is refused unparsed.
        if (tab == std::string_view::npos || tab == 0 || tab > 20) continue;
        TakeMarker m;
        const auto r = std::from_chars(line.data(), line.data() + tab, m.frame);
        // The end pointer must reach the tab, otherwise "12x" would pass as 12. Numbers too large
        // for 64 bits fail through ec.
        if (r.ec != std::errc() || r.ptr != line.data() + tab) continue;
        m.label = one_line(line.substr(tab + 1));
        out.push_back(std::move(m));
    }
    return out;
}

bool append_take_mark(const std::string& path, const TakeMarker& marker, std::string* error) {
    const int fd = ::open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = with_reason("Cannot write markers", path, errno);
        return false;
    }
    struct stat st {};
    // Taken before the write, after which the size would no longer be zero.
    const bool created = ::fstat(fd, &st) == 0 && st.st_size == 0;
    const std::string line = format_take_mark(marker);
    if (!write_all(fd, line.data(), line.size()) || ::fdatasync(fd) != 0) {
        *error = with_reason("Cannot write markers", path, errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    // Syncing a file does not cover its folder entry; later appends leave that entry alone.
    if (created) sync_folder_of(path);
    return true;
}

std::vector<TakeMarker> read_take_marks(const std::string& path) {
    std::string text;
    int error_number = 0;
    if (read_small_file(path, kMaxTakeMarksBytes, &text, &error_number) != SmallFileRead::Read) return {};
    return parse_take_marks(text);
}

std::string format_label_file(const std::vector<TakeMarker>& markers, uint32_t sample_rate) {
    std::vector<const TakeMarker*> sorted;
    sorted.reserve(markers.size());
    for (const TakeMarker& m : markers) sorted.push_back(&m);
    // Markers on the same frame keep the order they were given in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TakeMarker* a, const TakeMarker* b) { return a->frame < b->frame; });
    std::string out;
    for (const TakeMarker* m : sorted) {
        const std::string at = seconds_text(m->frame, sample_rate);
        out += at + "\t" + at + "\t" + one_line(m->label) + "\n";
    }
    return out;
}

bool write_label_file(const std::string& path, const std::vector<TakeMarker>& markers, uint32_t sample_rate,
                      std::string* error) {
    const std::string temp = path + ".part";
    const auto fail = [&](int e) {
        *error = with_reason("Cannot write label file", path, e);
        ::unlink(temp.c_str());
        return false;
    };
    const int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Returns without fail(): nothing was opened, so whatever stands at the temporary name is not
    // unlinked.
    if (fd < 0) {
        *error = with_reason("Cannot write label file", path, errno);
        return false;
    }
    const std::string text = format_label_file(markers, sample_rate);
    // Synced before the rename, so that after a crash the final name cannot stand for data that
    // never reached the disk.
    if (!write_all(fd, text.data(), text.size()) || ::fsync(fd) != 0) {
        // Saved first, as close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    sync_folder_of(path);
    return true;
}

}  // namespace rer
