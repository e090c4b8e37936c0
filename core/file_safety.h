// Small guards for files and texts that other programs may touch or read while we use them:
// the advisory lock that marks a RAW take as being recorded, the check made before touching a
// RAW file that might be one, the quoting of a path inside a command we suggest, and the plain
// reads and writes of the small files beside a take.
//
// No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rer {

// Takes an exclusive open-file-description lock (OFD, fcntl F_OFD_SETLK) on the whole of the
// file `fd` was opened for writing; the lock lasts until that descriptor (and every duplicate of
// it) is closed, so it ends with the process whatever way it ends. False (errno set) when the
// lock is held elsewhere or the file system refuses it.
bool lock_take_file(int fd);

// Whether another open file description holds the lock of lock_take_file on `path`: a recorder
// (this process or another one) is still writing that take. False when it is not locked, or
// when the file cannot be opened to ask (a missing file is nobody's take). Never blocks: the
// file is opened with O_NONBLOCK, and only a regular file is asked.
bool take_file_in_use(const std::string& path);

// The sentence said when a RAW file is left alone because it is locked.
std::string take_in_use_text(const std::string& path);

// `text` as one word for a POSIX shell: in single quotes, each single quote written as '\''.
// Nothing inside ($(), backticks, $VAR, blanks, line feeds) is interpreted when the command is
// pasted into sh, bash, dash or zsh.
std::string shell_quoted(std::string_view text);

// Writes all `size` bytes, continuing after partial writes and interruptions; false with errno
// set when the descriptor refuses (EIO for a write of nothing).
bool write_all(int fd, const void* data, size_t size);

// The folder part of `path`: "." for a bare name, "/" for a file in the root.
std::string folder_of(const std::string& path);

// Commits the folder holding `path` to disk, so that a file just created there survives a
// crash; best effort (some file systems cannot sync a folder).
void sync_folder_of(const std::string& path);

// Reads at most `max_bytes` of the regular file at `path` into *text. It is opened without
// following a symbolic link and without blocking (a FIFO put in its place cannot hang the
// reader); anything but a regular file is refused. *error_number holds errno for CannotOpen
// and CannotRead.
enum class SmallFileRead { Read, CannotOpen, NotRegular, CannotRead };
SmallFileRead read_small_file(const std::string& path, uint64_t max_bytes, std::string* text, int* error_number);

}  // namespace rer
