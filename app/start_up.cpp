/*
 * Fills the source catalogue, device lists before the sound server's; only the full refresh can
 * yield a failure, since the narrower read reports nothing back.
 */
#include "app/start_up.h"

#include "core/event_log.h"

namespace rer {

OpResult start_up(SourceCatalogue& sources, const StartUpPlan& plan) {
    OpResult result = OpResult::success();
    if (plan.every_list) {
        result = sources.refresh_devices();
        if (!result.ok) log_message(kLogError, true, "Device refresh failed: %s", result.error().c_str());
    } else {
        sources.read_lists_for(plan.backend);
    }
    if (plan.server_lists) sources.refresh_pipewire_lists();
    return result;
}

}  // namespace rer
