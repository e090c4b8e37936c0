// The millisecond clock the main window's handlers read: the Start and "Refresh Sources"
// debounce and the elapsed time of a running recording.
//
// It is the program's monotonic now_ms() unless a test replaces it (for example with now_ms()
// plus an offset, so that a minute of recording passes at once). Main thread only.
#pragma once

#include <cstdint>
#include <functional>

namespace rer {

using UiClock = std::function<uint64_t()>;

// Milliseconds from the current clock.
uint64_t ui_now_ms();

// Replaces the clock; an empty function restores now_ms().
void set_ui_clock(UiClock clock);

}  // namespace rer
