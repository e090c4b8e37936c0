#include "ui/ui_clock.h"

#include <utility>

#include "core/event_log.h"

namespace rer {

namespace {
UiClock& current_clock() {
    static UiClock clock;
    return clock;
}
}  // namespace

uint64_t ui_now_ms() {
    const UiClock& clock = current_clock();
    return clock ? clock() : now_ms();
}

void set_ui_clock(UiClock clock) { current_clock() = std::move(clock); }

}  // namespace rer
