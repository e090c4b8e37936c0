#include <algorithm>
#include <charconv>

#include "app/app_model.h"

namespace rer {
namespace {

// The sink-input index of the application entry at `app_index`, or kNoServerIndex.
uint32_t sink_input_of(const std::vector<PwApp>& apps, int32_t app_index) {
    if (app_index < 0 || static_cast<size_t>(app_index) >= apps.size()) return kNoServerIndex;
    const std::string& id = apps[static_cast<size_t>(app_index)].id;
    uint32_t index = kNoServerIndex;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
    if (ec != std::errc() || end != id.data() + id.size()) return kNoServerIndex;
    return index;
}

}  // namespace

void AppModel::health_check_loopback() {
    pw_watch.poll();
    const bool gone = pw_loopbacks.check_listed([this](const std::string& name) {
        return std::any_of(pw_sources.begin(), pw_sources.end(), [&](const PwSource& s) { return s.name == name; });
    });
    if (gone) sinks_changed.store(true);
}

LoopbackOutcome AppModel::create_pw_loopback(LoopbackMode mode, const std::string& target_sink, int32_t app_index) {
    LoopbackOutcome outcome;
    if (mode == LoopbackMode::kSpecificApp) {
        outcome = pw_loopbacks.create_app_loopback(sink_input_of(pw_apps, app_index));
    } else {
        // The placeholder is not a sink name the server knows; like the default output it
        // falls back to the model's default sink.
        std::string sink = target_sink;
        if (mode == LoopbackMode::kDefaultOutput || sink == kNoSinksLabel) sink = default_sink;
        outcome = pw_loopbacks.create_sink_loopback(sink);
    }
    if (outcome.status == LoopbackOutcome::Status::kCreated) {
        sinks_changed.store(true);
        if (!recording.load()) refresh_devices();
    }
    return outcome;
}

}  // namespace rer
