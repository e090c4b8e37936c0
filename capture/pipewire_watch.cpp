#include "capture/pipewire_watch.h"

#include <chrono>
#include <mutex>
#include <string>

#include "capture/pipewire_loopback.h"
#include "capture/pulse_list_texts.h"
#include "platform/pulse/pulse_handles.h"

namespace rer {
namespace {

constexpr int64_t kRetryMs = 2000;

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// One connection attempt: the loop, its context and what the loop thread learnt.
struct PipeWireWatch::Loop {
    explicit Loop(std::atomic<bool>& flag) : changed(flag) {}
    ~Loop() {
        if (!mainloop) return;
        if (context) {
            MainloopLock lock(mainloop);
            drop_probe();
            drop_watcher();
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
        if (started) pa_threaded_mainloop_stop(mainloop);
        if (context) pa_context_unref(context);
        pa_threaded_mainloop_free(mainloop);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Loop thread: something changed; read the lists again (once more after the read in
    // flight, when one is).
    static void on_event(pa_context* c, pa_subscription_event_type_t, uint32_t, void* data) {
        static_cast<Loop*>(data)->read_lists(c);
    }

    // Loop thread. Asks for the four lists at once; each answer fills `building`, the last one
    // publishes the texts and raises the flag.
    void read_lists(pa_context* c) {
        if (outstanding > 0) {
            reread = true;
            return;
        }
        building = PipeWireTexts{};
        read_failed = false;
        reread = false;
        outstanding = 4;
        const auto issued = [&](pa_operation* op) {
            if (op) {
                pa_operation_unref(op);
            } else {
                read_failed = true;
                --outstanding;
            }
        };
        issued(pa_context_get_sink_info_list(c, on_sinks, this));
        issued(pa_context_get_source_info_list(c, on_sources, this));
        issued(pa_context_get_sink_input_info_list(c, on_sink_inputs, this));
        issued(pa_context_get_server_info(c, on_server_info, this));
        if (outstanding == 0) finish_read(c);
    }

    void one_answered(pa_context* c, int eol) {
        if (eol < 0) read_failed = true;
        if (--outstanding == 0) finish_read(c);
    }

    void finish_read(pa_context* c) {
        if (!read_failed) {
            // The probe's default stands until this connection itself reports another one.
            if (building.default_sink != connection_default) {
                connection_default = building.default_sink;
                probed_default.clear();
            } else if (!probed_default.empty()) {
                building.default_sink = probed_default;
            }
            published_default = building.default_sink;
        }
        // A failed query means the server went away or hung: nothing rather than a partial picture.
        publish(read_failed ? PipeWireTexts{} : std::move(building));
        if (reread) read_lists(c);
    }

    // pipewire-pulse (0.3.65 at least) now and then leaves a long-lived connection with a
    // stale default sink and never sends it the change: under load, about one connection in a
    // hundred keeps the sink that was the default when it connected. A second long-lived
    // connection (the watcher) follows only the server's own change events; when it reports
    // another default than was published, a short connection (the probe) asks the server once
    // more, and when the two agree the lists are read again with their default. Nothing is
    // asked while the server reports no change.
    static void on_watcher_state(pa_context* c, void* data) {
        auto* self = static_cast<Loop*>(data);
        if (pa_context_get_state(c) != PA_CONTEXT_READY) return;  // an ended watcher is let go with the loop
        pa_context_set_subscribe_callback(c, on_watcher_event, self);
        pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
    }

    static void on_watcher_event(pa_context* c, pa_subscription_event_type_t, uint32_t, void* data) {
        if (pa_operation* op = pa_context_get_server_info(c, on_watcher_info, data)) pa_operation_unref(op);
    }

    static void on_watcher_info(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Loop*>(data);
        if (self->dead.load() || info == nullptr || info->default_sink_name == nullptr) return;
        std::string seen = list_safe_text(info->default_sink_name);
        if (seen.empty() || seen == self->published_default) return;
        self->watcher_default = std::move(seen);
        self->start_probe();
    }

    // Loop thread, outside the probe's own callbacks.
    void start_probe() {
        if (probe != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(probe))) return;  // one is under way
        drop_probe();  // the last one, ended
        probe = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "rer-recorder watch probe");
        if (probe == nullptr) return;
        pa_context_set_state_callback(probe, on_probe_state, this);
        if (pa_context_connect(probe, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) drop_probe();
    }

    static void on_probe_state(pa_context* c, void* data) {
        auto* self = static_cast<Loop*>(data);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            if (pa_operation* op = pa_context_get_server_info(c, on_probe_info, self)) {
                pa_operation_unref(op);
            } else {
                pa_context_disconnect(c);
            }
            break;
        default:
            break;  // an ended probe is let go at the next start or with the loop
        }
    }

    static void on_probe_info(pa_context* c, const pa_server_info* info, void* data) {
        auto* self = static_cast<Loop*>(data);
        std::string seen;
        if (info && info->default_sink_name) seen = list_safe_text(info->default_sink_name);
        pa_context_disconnect(c);
        // The probe and the watcher must agree, so that one connection hit by the same fault
        // cannot replace a right default with a wrong one.
        const bool confirmed = !seen.empty() && seen == self->watcher_default;
        if (self->dead.load() || !confirmed || seen == self->published_default) return;
        self->probed_default = std::move(seen);
        self->read_lists(self->context);
    }

    // Loop thread or under the loop's lock; never inside one of the probe's own callbacks.
    void drop_probe() {
        if (probe == nullptr) return;
        pa_context* c = probe;
        probe = nullptr;
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
    }

    // Under the loop's lock (the destructor).
    void drop_watcher() {
        if (watcher == nullptr) return;
        pa_context_set_state_callback(watcher, nullptr, nullptr);
        pa_context_set_subscribe_callback(watcher, nullptr, nullptr);
        pa_context_disconnect(watcher);
        pa_context_unref(watcher);
        watcher = nullptr;
    }

    void publish(PipeWireTexts texts) {
        {
            std::lock_guard<std::mutex> lock(texts_mutex);
            published = std::move(texts);
            fresh = true;
        }
        changed.store(true);
    }

    static void on_sinks(pa_context* c, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Loop*>(data);
        if (eol) return self->one_answered(c, eol);
        list_text_on_sink(c, info, eol, &self->building);
    }
    static void on_sources(pa_context* c, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<Loop*>(data);
        if (eol) return self->one_answered(c, eol);
        list_text_on_source(c, info, eol, &self->building);
    }
    static void on_sink_inputs(pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<Loop*>(data);
        if (eol) return self->one_answered(c, eol);
        list_text_on_sink_input(c, info, eol, &self->building);
    }
    static void on_server_info(pa_context* c, const pa_server_info* info, void* data) {
        auto* self = static_cast<Loop*>(data);
        list_text_on_server(c, info, &self->building);
        self->one_answered(c, info ? 1 : -1);
    }

    static void on_state(pa_context* c, void* data) {
        auto* self = static_cast<Loop*>(data);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(c, on_event, self);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
            if (pa_operation* op = pa_context_get_module_info_list(c, unload_stale_loopback_module, nullptr)) pa_operation_unref(op);
            self->ready.store(true);
            self->read_lists(c);
            if (self->watcher == nullptr) {
                pa_mainloop_api* api = pa_threaded_mainloop_get_api(self->mainloop);
                self->watcher = pa_context_new(api, "rer-recorder watch defaults");
                if (self->watcher != nullptr) {
                    pa_context_set_state_callback(self->watcher, on_watcher_state, self);
                    if (pa_context_connect(self->watcher, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                        pa_context_set_state_callback(self->watcher, nullptr, nullptr);
                        pa_context_unref(self->watcher);
                        self->watcher = nullptr;
                    }
                }
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            if (self->ready.load()) self->publish(PipeWireTexts{});  // the lists empty
            self->dead.store(true);
            break;
        default:
            break;
        }
    }

    std::atomic<bool>& changed;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    bool started = false;
    std::atomic<bool> ready{false};
    std::atomic<bool> dead{false};

    // Loop thread only.
    PipeWireTexts building;
    int outstanding = 0;
    bool read_failed = false;
    bool reread = false;
    pa_context* watcher = nullptr;       // the second connection, following server changes only
    pa_context* probe = nullptr;         // the probe's connection while one is made
    std::string connection_default;      // the default this connection last reported
    std::string probed_default;          // a newer default the watcher and a probe saw ("" when none)
    std::string watcher_default;         // what the watcher last saw that differed
    std::string published_default;       // the default of the last texts published

    // The last texts read, handed to the main thread.
    std::mutex texts_mutex;
    PipeWireTexts published;
    bool fresh = false;
};

PipeWireWatch::PipeWireWatch(std::atomic<bool>& changed) : changed_(changed) {}

PipeWireWatch::~PipeWireWatch() { disconnect(); }

void PipeWireWatch::disconnect() { loop_.reset(); }

bool PipeWireWatch::connected() const { return loop_ && loop_->ready.load() && !loop_->dead.load(); }

bool PipeWireWatch::take_texts(PipeWireTexts* texts) {
    if (!loop_) return false;
    std::lock_guard<std::mutex> lock(loop_->texts_mutex);
    if (!loop_->fresh) return false;
    *texts = std::move(loop_->published);
    loop_->fresh = false;
    return true;
}

void PipeWireWatch::poll() {
    if (loop_ && !loop_->dead.load()) return;
    const int64_t now = steady_ms();
    if (last_attempt_ms_ >= 0 && now - last_attempt_ms_ < kRetryMs) return;
    last_attempt_ms_ = now;
    disconnect();

    auto loop = std::make_unique<Loop>(changed_);
    loop->mainloop = pa_threaded_mainloop_new();
    if (!loop->mainloop) return;
    loop->context = pa_context_new(pa_threaded_mainloop_get_api(loop->mainloop), "rer-recorder watch");
    if (!loop->context) return;
    pa_context_set_state_callback(loop->context, Loop::on_state, loop.get());
    if (pa_threaded_mainloop_start(loop->mainloop) < 0) return;
    loop->started = true;
    {
        MainloopLock lock(loop->mainloop);
        if (pa_context_connect(loop->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    }
    loop_ = std::move(loop);
}

}  // namespace rer
