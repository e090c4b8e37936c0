/*
 * Guards file access with POSIX calls and builds the related paths and messages. The recording
 * side holds a write lock through lock_take_file, and take_file_in_use probes the same whole-file
 * range without taking a lock. Both functions that open a file by name for its content or lock
 * check the type on the open descriptor, so the name cannot change its meaning between check and
 * use.
 */
#include "core/file_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd.h"

namespace rer {

namespace {
struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    lock.l_pid = 0;  // required by OFD locks
    return lock;
}
}  // namespace

bool lock_take_file(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    // F_OFD_SETLK does not wait: a conflicting lock makes it fail at once.
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool take_file_in_use(const std::string& path) {
    // Closing this descriptor leaves a recorder's lock in place even within the same process,
    // because OFD locks belong to the open file description; classic POSIX locks would be dropped.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A read lock would conflict with the recorder's write lock: F_OFD_GETLK reports it.
    struct flock lock = whole_file(F_RDLCK);
    // The call overwrites `lock` with a conflicting lock, or sets only l_type to F_UNLCK when
    // there is none.
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

std::string take_in_use_text(const std::string& path) {
    return path + " is still being recorded (a recorder holds its lock); it is left alone";
}

std::string shell_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, p, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write sets no errno for 0, and retrying could loop forever, so it is turned into an
        // error.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        // After 4 of 10 bytes, the next pass writes the remaining 6 from offset 4.
        p += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Without this case "/a.raw" would give an empty folder name.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_folder_of(const std::string& path) {
    const Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
}

SmallFileRead read_small_file(const std::string& path, uint64_t max_bytes, std::string* text, int* error_number) {
    *error_number = 0;
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        *error_number = errno;
        return SmallFileRead::CannotOpen;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SmallFileRead::NotRegular;
    text->assign(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_bytes)), '\0');
    size_t got = 0;
    // Up to max_bytes even when the file grew since fstat: a caller that reads one byte more
    // than it accepts sees that it is too long.
    for (;;) {
        // A full buffer must grow before the next read, since a read of zero bytes returns 0 and
        // would pass for the end of the file. A 100-byte file with a large limit fills its 100
        // bytes, grows to 4196, reads 0 and stops.
        if (got == text->size()) {
            if (got >= max_bytes) break;
            text->resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, got + 4096)));
        }
        const ssize_t n = ::read(fd.get(), text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error_number = errno;
            // The bytes read before the error stay in *text.
            text->resize(got);
            return SmallFileRead::CannotRead;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the zero padding that no read filled.
    text->resize(got);
    return SmallFileRead::Read;
}

}  // namespace rer
