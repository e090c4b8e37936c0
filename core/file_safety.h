// Small guards for files and texts that other programs may touch or read while we use them:
// the advisory lock that marks a RAW take as being recorded, the check made before touching a
// RAW file that might be one, and the quoting of a path inside a command we suggest.
//
// No state; any thread.
#pragma once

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

}  // namespace rer
