/*
 * Keeps one process-wide clock function, built empty on first use, that overrides now_ms()
 * whenever it holds a callable.
 */
#include "core/session_clock.h"

#include <utility>

#include "core/event_log.h"

namespace rer {

namespace {
SessionClock& clock_fn() {
    static SessionClock fn;
    return fn;
}
}  // namespace

uint64_t session_now_ms() {
    const SessionClock& fn = clock_fn();
    return fn ? fn() : now_ms();
}

void set_session_clock(SessionClock clock) { clock_fn() = std::move(clock); }

}  // namespace rer
