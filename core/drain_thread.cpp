#include "core/drain_thread.h"

#include <system_error>

namespace rer {

DrainThread::~DrainThread() {
    if (thread_.joinable()) thread_.join();
}

bool DrainThread::start(ByteRing* ring, std::function<void()> body) {
    if (running_.load()) return false;
    ring_ = ring;
    stop_requested_.store(false);
    running_.store(true);
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        // No thread: nothing will ever drain the ring, so do not pretend to run.
        running_.store(false);
        return false;
    }
    return true;
}

void DrainThread::stop(std::mutex& control, const std::function<void()>& after_join) {
    {
        std::lock_guard<std::mutex> lock(control);
        if (!running_.load()) return;
        stop_requested_.store(true);
    }
    signal_.notify();  // a sleeping thread sees the request now
    if (thread_.joinable()) thread_.join();
    if (after_join) after_join();
    running_.store(false);
}

}  // namespace rer
