// The millisecond clock the recording session and its front ends read: the elapsed time of a
// running take, its length limit and the window's click debounce.
//
// It is the program's monotonic now_ms() unless a test replaces it (for example with now_ms()
// plus an offset, so that a minute of recording passes at once). Set it only while no other
// thread reads it (a test's set-up and tear-down).
#pragma once

#include <cstdint>
#include <functional>

namespace rer {

using SessionClock = std::function<uint64_t()>;

uint64_t session_now_ms();
// Replaces the clock; an empty function restores now_ms().
void set_session_clock(SessionClock clock);

}  // namespace rer
