// The live watch of the sound server's lists (texts in capture/pipewire_server.h), through
// libpulse on a threaded main loop of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/pipewire_server.h"

namespace rer {

// Follows the server's lists: whenever its sinks, sources, sink inputs or default devices
// change, it reads the five texts again on its own threaded main loop (one thread of its own,
// while connected), keeps them for take_texts() and then raises the flag. The main thread only
// ever copies finished texts, so following the server never blocks it. A second connection on
// the same loop follows the server's change events alone, to catch a default sink that the
// first connection was never told of; while the server reports no change, neither asks
// anything. Each time it connects it also unloads, without waiting, the modules an earlier run
// of this program left behind when it was killed (is_stale_loopback_module), so loopbacks
// never outlive the program by more than until its next start.
//
// Threads: construct, poll() and destroy on one thread (the main thread). The flag is set from
// the watch's thread; it must outlive the watch. Never fails: without a server it just stays
// disconnected and tries again on later polls.
class PipeWireWatch {
public:
    explicit PipeWireWatch(std::atomic<bool>& changed);
    ~PipeWireWatch();
    PipeWireWatch(const PipeWireWatch&) = delete;
    PipeWireWatch& operator=(const PipeWireWatch&) = delete;

    // Connects when not connected, at most once per two seconds; cheap otherwise. Losing or
    // gaining the connection raises the flag too, so the lists empty or fill.
    void poll();
    bool connected() const;
    // The texts read since the last call, if any (main thread). Losing the connection hands
    // over empty texts once.
    bool take_texts(PipeWireTexts* texts);

    struct Loop;  // the threaded main loop and its context

private:
    void disconnect();

    std::atomic<bool>& changed_;
    std::unique_ptr<Loop> loop_;
    int64_t last_attempt_ms_ = -1;
};

}  // namespace rer
