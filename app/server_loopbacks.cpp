/*
 * Keeps the last reading of the sound server's lists and creates loopbacks from it. refresh_lists
 * fills lists_; health_check and create work from that copy without asking the server for new
 * lists, so they are only as current as the last refresh. Both raise changed_ when the set of
 * loopbacks changes.
 */
#include "app/server_loopbacks.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "capture/pipewire_server.h"

namespace rer {
namespace {

// The sink-input index of the application entry at `app_index`, or kNoServerIndex.
uint32_t sink_input_of(const std::vector<PwApp>& apps, int32_t app_index) {
    if (app_index < 0 || static_cast<size_t>(app_index) >= apps.size()) return kNoServerIndex;
    const std::string& id = apps[static_cast<size_t>(app_index)].id;
    uint32_t index = kNoServerIndex;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
    // The whole id must be a number: "42" gives 42, while "42x" stops early and is refused.
    if (ec != std::errc() || end != id.data() + id.size()) return kNoServerIndex;
    return index;
}

}  // namespace

void ServerLoopbacks::refresh_lists() {
    PipeWireTexts texts;
    // Without a reading from the watch at hand, the server is asked directly, which may block.
    if (!watch_.take_texts(&texts)) texts = read_pipewire_texts();
    store_lists(parse_pipewire_texts(texts));
}

void ServerLoopbacks::store_lists(PipeWireLists lists) { lists_ = std::move(lists); }

void ServerLoopbacks::health_check() {
    watch_.poll();
    const std::vector<PwSource>& sources = lists_.sources;
    const bool gone = loopbacks_.check_listed([&sources](const std::string& name) {
        return std::any_of(sources.begin(), sources.end(), [&](const PwSource& s) { return s.name == name; });
    });
    if (gone) changed_.store(true);
}

LoopbackOutcome ServerLoopbacks::create(LoopbackMode mode, const std::string& target_sink, int32_t app_index) {
    LoopbackOutcome outcome;
    if (mode == LoopbackMode::kSpecificApp) {
        // An index outside the list is passed on as kNoServerIndex, not refused here.
        outcome = loopbacks_.create_app_loopback(sink_input_of(lists_.apps, app_index));
    } else {
        // The placeholder is not a sink name the server knows; like the default output it
        // falls back to the default sink.
        std::string sink = target_sink;
        if (mode == LoopbackMode::kDefaultOutput || sink == kNoSinksLabel) sink = lists_.default_sink;
        outcome = loopbacks_.create_sink_loopback(sink);
    }
    if (outcome.status == LoopbackOutcome::Status::kCreated) changed_.store(true);
    return outcome;
}

}  // namespace rer
