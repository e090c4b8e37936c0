// The sound server's side of the sources: its lists (sinks, sources, sink inputs, applications,
// default sink), the live watch that follows them, and the loopbacks this program creates.
//
// Threads: main thread only, but for the change flag, which the watch raises from its own
// thread and the main thread takes (take_changed). Every call may block on the server for at
// most a few seconds (creating a loopback, a re-read without the watch's texts at hand).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pipewire_lists.h"
#include "capture/pipewire_loopback.h"
#include "capture/pipewire_watch.h"

namespace rer {

class ServerLoopbacks {
public:
    ServerLoopbacks() = default;
    // Unloads every module this object loaded (newest first).
    ~ServerLoopbacks() = default;
    ServerLoopbacks(const ServerLoopbacks&) = delete;
    ServerLoopbacks& operator=(const ServerLoopbacks&) = delete;

    // Re-reads the server's lists (the watch's reading when it has one ready, so the main
    // thread need not wait for the server); never fails.
    void refresh_lists();
    // Replaces the lists with `lists`.
    void store_lists(PipeWireLists lists);
    const PipeWireLists& lists() const { return lists_; }

    // Keeps the watch connected and, when a loopback source this program created is no longer
    // listed in the sources by its exact name, forgets it and raises the change flag.
    void health_check();
    // The change flag (any change of sinks, sources and sink inputs, a loopback made or gone),
    // cleared by the call.
    bool take_changed() { return changed_.exchange(false); }

    // A loopback for "Create PW Loopback": by `mode`, of `target_sink` (the placeholder and the
    // default output mode mean the default sink) or of the application at `app_index` of the
    // lists' applications. Raises the change flag when one was created.
    LoopbackOutcome create(LoopbackMode mode, const std::string& target_sink, int32_t app_index);
    // Names of the sources of the loopbacks still alive, oldest first.
    std::vector<std::string> loopback_sources() const { return loopbacks_.source_names(); }

private:
    PipeWireLists lists_;               // main thread
    std::atomic<bool> changed_{false};  // raised by the watch's thread and the main thread
    PipeWireWatch watch_{changed_};     // main thread; its own thread raises changed_
    PipeWireLoopbacks loopbacks_;       // main thread
};

}  // namespace rer
