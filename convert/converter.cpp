#include "convert/converter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/event_log.h"

namespace rer {

namespace {

void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// fmt (16 bytes, IEEE float, 32 bits per sample, no extension) and fact chunks.
void put_fmt_and_fact(std::vector<uint8_t>& out, uint16_t channels, uint32_t sample_rate, uint16_t bytes_per_frame,
                      uint32_t fact_frames) {
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 3);
    put_u16(out, channels);
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * static_cast<uint32_t>(bytes_per_frame));
    put_u16(out, bytes_per_frame);
    put_u16(out, 32);
    put_tag(out, "fact");
    put_u32(out, 4);
    put_u32(out, fact_frames);
}


// Writes all `size` bytes, continuing after partial writes and interruptions; false with
// errno set when the descriptor refuses.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary output: ".<name>.XXXXXX.part" in the final file's folder (so the rename
// stays on one file system). Removed when released unless it was committed.
class TempFile {
public:
    ~TempFile() {
        fd_.close_now();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool create(const std::string& final_path) {
        std::string name = folder_of(final_path) + "/." + base_name_of(final_path) + ".XXXXXX.part";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        const int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
        if (fd < 0) return false;
        path_ = buf.data();
        fd_.reset(fd);
        ::fchmod(fd, 0644);  // mkstemp makes it private; a recording is an ordinary file
        return true;
    }

    int fd() const { return fd_.get(); }
    bool close_fd() { return fd_.close_now(); }

    // Renames the closed temporary to `final_path` (replacing a file there only when
    // `replace`) and commits the folder entry. False with errno set; the temporary is then
    // still removed by the destructor.
    bool commit(const std::string& final_path, bool replace) {
        if (replace) {
            if (::rename(path_.c_str(), final_path.c_str()) != 0) return false;
        } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) return false;
            // A file system without the no-replace rename: a hard link fails on an existing name.
            if (::link(path_.c_str(), final_path.c_str()) != 0) return false;
            ::unlink(path_.c_str());
        }
        path_.clear();
        // The new name must survive a crash too: commit the folder (best effort, some file
        // systems cannot sync a folder).
        Fd dir(::open(folder_of(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) ::fsync(dir.get());
        return true;
    }

private:
    Fd fd_;
    std::string path_;
};

}  // namespace

std::string system_error_text(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT) return "the disk is full (" + std::string(std::strerror(error_number)) + ")";
    return std::strerror(error_number);
}

std::string with_reason(const std::string& what, const std::string& path, int error_number) {
    return what + " '" + path + "': " + system_error_text(error_number);
}

namespace {
std::string not_regular(const std::string& what, const std::string& path) {
    return what + " '" + path + "' is not a regular file";
}

}  // namespace

std::vector<uint8_t> build_wav_header(uint64_t data_size, uint16_t channels, uint32_t sample_rate,
                                      uint16_t bytes_per_frame) {
    const uint64_t frames = bytes_per_frame == 0 ? 0 : data_size / bytes_per_frame;
    std::vector<uint8_t> h;
    if (data_size <= kClassicWavMaxDataBytes) {
        h.reserve(kClassicWavHeaderBytes);
        put_tag(h, "RIFF");
        put_u32(h, static_cast<uint32_t>(data_size + kClassicWavHeaderBytes - 8));
        put_tag(h, "WAVE");
        put_fmt_and_fact(h, channels, sample_rate, bytes_per_frame, static_cast<uint32_t>(frames));
        put_tag(h, "data");
        put_u32(h, static_cast<uint32_t>(data_size));
    } else {
        h.reserve(kRf64HeaderBytes);
        put_tag(h, "RF64");
        put_u32(h, 0xFFFFFFFFu);
        put_tag(h, "WAVE");
        put_tag(h, "ds64");
        put_u32(h, 28);
        put_u64(h, data_size + kRf64HeaderBytes - 8);
        put_u64(h, data_size);
        put_u64(h, frames);
        put_u32(h, 0);
        put_fmt_and_fact(h, channels, sample_rate, bytes_per_frame, static_cast<uint32_t>(frames));
        put_tag(h, "data");
        put_u32(h, 0xFFFFFFFFu);
    }
    return h;
}

int64_t Riziduze(const char16_t* path) {
    if (path == nullptr || path[0] == u'\0') {
        errno = EINVAL;
        log_message(kLogError, true, "Riziduze: invalid file path");
        return -1;
    }
    std::string narrow;
    struct stat st {};
    if (!utf16_to_utf8(path, &narrow) || ::stat(narrow.c_str(), &st) != 0) {
        log_message(kLogError, true, "Riziduze: cannot decide size of file");
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options) {
    if (params.raw_path.empty()) return OpResult::failure("Cannot convert RAW path to Unicode");
    const std::string& raw_path = params.raw_path;
    const std::string& wav_path = params.wav_path;

    // The size query: through Riziduze for names that have a UTF-16 form (it logs its own
    // failures); any other valid Linux name is asked directly.
    struct stat st {};
    std::u16string wide_path;
    if (utf8_to_utf16(raw_path, &wide_path) && !wide_path.empty()) {
        if (Riziduze(wide_path.c_str()) < 0 || ::stat(raw_path.c_str(), &st) != 0)
            return OpResult::failure(with_reason("Failed to get RAW file size", raw_path, errno));
    } else if (::stat(raw_path.c_str(), &st) != 0) {
        const int e = errno;
        log_message(kLogError, true, "Riziduze: cannot decide size of file");
        return OpResult::failure(with_reason("Failed to get RAW file size", raw_path, e));
    }
    // A FIFO would block the open or the reads forever, a device has no end, a folder no
    // samples: only a regular file is a RAW recording. Nothing is created for them.
    if (!S_ISREG(st.st_mode)) return OpResult::failure(not_regular("RAW file", raw_path));

    // O_NONBLOCK: should the name have been swapped for a FIFO since the check, the open
    // does not wait for a writer; the check on the open descriptor below then refuses it.
    Fd raw(::open(raw_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!raw) return OpResult::failure(with_reason("Cannot open RAW file for reading", raw_path, errno));
    if (::fstat(raw.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return OpResult::failure(not_regular("RAW file", raw_path));
    const int flags = ::fcntl(raw.get(), F_GETFL);
    if (flags >= 0) ::fcntl(raw.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (::lseek(raw.get(), 0, SEEK_SET) != 0) return OpResult::failure("Seek reset failed on RAW file");
    const auto data_size = static_cast<uint64_t>(st.st_size);
    if (params.channels == 0 || params.bytes_per_frame == 0 || data_size % params.bytes_per_frame != 0)
        return OpResult::failure("RAW file size not aligned to frame size");
    posix_fadvise(raw.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // The output name may already exist only as a regular file: renaming over a device or a
    // FIFO would replace that node.
    struct stat out_st {};
    if (::lstat(wav_path.c_str(), &out_st) == 0) {
        if (!S_ISREG(out_st.st_mode)) return OpResult::failure(not_regular("WAV file", wav_path));
        if (!options.overwrite) return OpResult::failure(with_reason("Cannot create WAV file", wav_path, EEXIST));
    }

    // Everything is written to a temporary file next to the final one; only a complete,
    // committed file is renamed to the final name, so a failure or a kill never leaves a WAV
    // that claims more than it holds, and an old file stays untouched until then.
    TempFile temp;
    if (!temp.create(wav_path)) return OpResult::failure(with_reason("Cannot create WAV file", wav_path, errno));

    const std::vector<uint8_t> header =
        build_wav_header(data_size, params.channels, params.sample_rate, params.bytes_per_frame);
    if (!write_all(temp.fd(), header.data(), header.size()))
        return OpResult::failure(with_reason(header.size() == kRf64HeaderBytes ? "Failed to write RF64 header"
                                                                                : "Failed to write WAV header",
                                             wav_path, errno));

    // Only the measured size is copied, so the data always matches what the header states.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kConvertCopyBufferBytes]());
    uint64_t copied = 0;
    while (copied < data_size) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed))
            return OpResult::failure(kConversionCancelled);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kConvertCopyBufferBytes, data_size - copied));
        ssize_t got = 0;
        do {
            got = ::read(raw.get(), buffer.get(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return OpResult::failure(with_reason("Read error while copying data", raw_path, errno));
        if (got == 0) break;
        if (!write_all(temp.fd(), buffer.get(), static_cast<size_t>(got)))
            return OpResult::failure(with_reason("Short write while copying data", wav_path, errno));
        copied += static_cast<uint64_t>(got);
        if (options.progress) options.progress(copied, data_size);
    }
    if (copied != data_size)
        return OpResult::failure("Read error while copying data from '" + raw_path + "': the file became shorter");

    if (::fsync(temp.fd()) != 0)
        return OpResult::failure(with_reason("Failed to commit WAV file to disk", wav_path, errno));
    if (!temp.close_fd()) return OpResult::failure(with_reason("Failed to commit WAV file to disk", wav_path, errno));
    if (!temp.commit(wav_path, options.overwrite))
        return OpResult::failure(with_reason("Cannot create WAV file", wav_path, errno));
    return OpResult::success();
}

}  // namespace rer
