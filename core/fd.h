// One POSIX file descriptor, closed when the owner goes away. Any one thread at a time.
#pragma once

#include <unistd.h>

namespace rer {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        close_now();
        fd_ = fd;
    }
    // Closes now; false (errno set) when the close reports a failure of the last writes.
    bool close_now() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace rer
