// The event of an event-driven capture stream (one initialised with
// AUDCLNT_STREAMFLAGS_EVENTCALLBACK): the provider sets it whenever a packet becomes ready or
// the stream breaks, the capture thread waits on it between packets, and whoever stops the
// capture sets it to end a wait at once.
//
// Auto-reset: a wait that sees the event set consumes it, and settings made while nobody
// waits collapse into one. Set() never blocks and allocates nothing (one write(2) to an
// eventfd), so a provider may call it from its server thread and a test from anywhere.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace rer::coreaudio {

class AudioEvent {
public:
    AudioEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~AudioEvent() {
        if (fd_ >= 0) ::close(fd_);
    }
    AudioEvent(const AudioEvent&) = delete;
    AudioEvent& operator=(const AudioEvent&) = delete;

    // False when no eventfd could be made: the event can then neither be set nor waited on.
    bool valid() const { return fd_ >= 0; }

    void Set() noexcept {
        if (fd_ < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }

    // True when the event was set (and is reset again), false after `timeout_ms` without.
    bool Wait(int timeout_ms) noexcept {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        uint64_t count = 0;
        return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }

private:
    int fd_;
};

}  // namespace rer::coreaudio
