// A wake-up for a thread that drains a ring: the consumer sleeps until the producer says new
// data is there, or until its timeout passes (the idle sleep it used to poll with), instead of
// waking on every timeout.
//
// One consumer thread calls wait_for(); any number of producers call notify(), among them the
// real-time capture thread: notify() is one atomic exchange, plus one write(2) to an eventfd
// only when the consumer is actually asleep (or about to be). A notify that comes while the
// consumer is busy costs nothing and is not lost: the consumer checks its ring after saying it
// is about to sleep, and the eventfd keeps a notify made between that check and the sleep.
// Without an eventfd (creation failed) wait_for() simply sleeps for its timeout.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace rer {

class DataSignal {
public:
    DataSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~DataSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    DataSignal(const DataSignal&) = delete;
    DataSignal& operator=(const DataSignal&) = delete;

    // Producer: new data (or a stop request) is there. Never blocks, allocates nothing.
    void notify() noexcept {
        if (!waiting_.exchange(false, std::memory_order_seq_cst)) return;
        if (fd_ < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }

    // Consumer: returns at once when `ready()` holds, else sleeps until a notify or `timeout_ms`.
    // `ready` is checked after the consumer has announced that it is going to sleep, so a
    // producer that made it true before that check is seen and one after it wakes the consumer.
    template <typename Ready>
    void wait_for(int timeout_ms, Ready ready) {
        waiting_.store(true, std::memory_order_seq_cst);
        if (ready()) {
            waiting_.store(false, std::memory_order_relaxed);
            return;
        }
        ++sleeps_;
        if (fd_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        } else {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) > 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
            }
        }
        waiting_.store(false, std::memory_order_relaxed);
    }

    // How often the consumer went to sleep; consumer thread (tests and benchmarks).
    uint64_t sleeps() const { return sleeps_; }

private:
    int fd_;
    std::atomic<bool> waiting_{false};
    uint64_t sleeps_ = 0;
};

}  // namespace rer
