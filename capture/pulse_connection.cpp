/*
 * Turns libpulse's asynchronous API into blocking calls: open() starts the connection, and every
 * later wait, for an operation or for a caller's condition, pumps the same main loop through
 * iterate_until(). Callbacks therefore run on the calling thread, inside these calls. One
 * deadline, fixed in open(), covers connecting and all that follows, so a slow connect leaves less
 * time for later requests.
 */
#include "capture/pulse_connection.h"

namespace rer {

template <typename Done>
bool PulseConnection::iterate_until(Done done) {
    // The condition is tested before the deadline, so one that already holds succeeds even when
    // time is up.
    while (!done()) {
        const pa_context_state_t state = pa_context_get_state(context_.get());
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            timed_out_ = true;
            return false;
        }
        // The poll may sleep no longer than the microseconds left, so a silent server cannot hold
        // it past the deadline.
        if (pa_mainloop_prepare(mainloop_.get(), static_cast<int>(left.count())) < 0) return false;
        if (pa_mainloop_poll(mainloop_.get()) < 0) return false;
        if (pa_mainloop_dispatch(mainloop_.get()) < 0) return false;
    }
    return true;
}

std::unique_ptr<PulseConnection> PulseConnection::open(const char* client_name, std::chrono::milliseconds timeout,
                                                       std::string* error) {
    std::unique_ptr<PulseConnection> c(new PulseConnection());
    c->deadline_ = Clock::now() + timeout;
    c->mainloop_.reset(pa_mainloop_new());
    if (!c->mainloop_) {
        if (error) *error = "cannot create the sound server main loop";
        return nullptr;
    }
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(c->mainloop_.get()), client_name);
    if (!ctx) {
        if (error) *error = "cannot create the sound server context";
        return nullptr;
    }
    c->context_.reset(ctx);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error) *error = c->error();
        return nullptr;
    }
    const bool ready = c->iterate_until([&] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; });
    if (!ready) {
        if (error) *error = c->error();
        return nullptr;
    }
    return c;
}

bool PulseConnection::run(pa_operation* op) {
    if (!op) return false;
    PulseOperationPtr owner(op);
    const bool done = iterate_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Once cancelled, the operation's callback is not called any more, so it cannot reach data the
    // caller has since released.
    if (!done) pa_operation_cancel(op);
    // A lost connection cancels its operations, which also ends RUNNING, so only DONE counts as
    // success.
    return done && pa_operation_get_state(op) == PA_OPERATION_DONE;
}

bool PulseConnection::wait_until(const std::function<bool()>& done) { return iterate_until(done); }

std::string PulseConnection::error() const {
    // Tested first, because a timeout here is noticed locally and sets no error in the context.
    if (timed_out_) return "timed out";
    if (!context_) return "no connection";
    return pa_strerror(pa_context_errno(context_.get()));
}

}  // namespace rer
