// A short-lived, blocking connection to the sound server (PulseAudio, or PipeWire's pulse
// server) through libpulse: its own pa_mainloop, run only inside the calls below.
//
// Contract: one object is used by one thread at a time (any thread). Every wait is bounded by
// the deadline given to open(); after it has passed, every call fails with "timed out". No
// server is ever autospawned. Callback data handed to the libpulse calls must outlive run().
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/pulse/pulse_handles.h"

namespace rer {

class PulseConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the default server (PULSE_SERVER or the user's runtime socket). Returns
    // nullptr and sets *error when no server answers before `timeout` has passed.
    static std::unique_ptr<PulseConnection> open(const char* client_name, std::chrono::milliseconds timeout,
                                                 std::string* error);

    pa_context* context() const { return context_.get(); }

    // Takes ownership of `op` and runs the loop until it is done. False when `op` is null
    // (the call was refused at once), the connection broke or the deadline passed; then
    // error() says why.
    bool run(pa_operation* op);
    // Runs the loop until `done` holds (answers to requests made without an operation to
    // wait on). False when the connection broke or the deadline passed.
    bool wait_until(const std::function<bool()>& done);

    // The server's (or the connection's) last error as text.
    std::string error() const;

private:
    PulseConnection() = default;
    // Runs the loop until done() holds; false on deadline or broken connection.
    template <typename Done>
    bool iterate_until(Done done);

    // Declared first so that it is destroyed last: the context refers to its loop.
    PulseMainloopPtr mainloop_;
    PulseContextPtr context_;
    Clock::time_point deadline_;
    bool timed_out_ = false;
};

}  // namespace rer
