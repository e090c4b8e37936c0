#include "ui/ui_clock.h"

#include <utility>

#include "core/session_clock.h"

namespace rer {

// The window reads the recording session's clock, so a test that moves one moves both.
uint64_t ui_now_ms() { return session_now_ms(); }

void set_ui_clock(UiClock clock) { set_session_clock(std::move(clock)); }

}  // namespace rer
