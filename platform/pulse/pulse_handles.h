// Owners for the libpulse handles, shared by everything that talks to the sound server (the
// endpoint provider of platform/coreaudio, the short-lived connections and the live list watch
// of capture/). A folder of its own, so that both use it without one depending on the other.
//
// A context or stream of a threaded main loop is destroyed only with that loop's lock held;
// MainloopLock holds it for one scope.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

namespace rer {

struct PulseMainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct PulseThreadedMainloopFree {
    void operator()(pa_threaded_mainloop* m) const {
        pa_threaded_mainloop_stop(m);
        pa_threaded_mainloop_free(m);
    }
};
struct PulseContextFree {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct PulseStreamFree {
    void operator()(pa_stream* s) const {
        if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING) {
            pa_stream_disconnect(s);
        }
        pa_stream_unref(s);
    }
};
struct PulseOperationFree {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

using PulseMainloopPtr = std::unique_ptr<pa_mainloop, PulseMainloopFree>;
using PulseThreadedMainloopPtr = std::unique_ptr<pa_threaded_mainloop, PulseThreadedMainloopFree>;
using PulseContextPtr = std::unique_ptr<pa_context, PulseContextFree>;
using PulseStreamPtr = std::unique_ptr<pa_stream, PulseStreamFree>;
using PulseOperationPtr = std::unique_ptr<pa_operation, PulseOperationFree>;

// Holds a threaded main loop's lock for one scope.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

}  // namespace rer
