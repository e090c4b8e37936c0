#include <chrono>

#include "capture/pipewire_server.h"
#include "platform/coreaudio/pulse_handles.h"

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

    static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* data) {
        static_cast<Loop*>(data)->changed.store(true);
    }

    static void on_module(pa_context* c, const pa_module_info* info, int eol, void*) {
        if (eol || !info || !info->name || !info->argument || !is_stale_loopback_module(info->name, info->argument)) return;
        if (pa_operation* op = pa_context_unload_module(c, info->index, nullptr, nullptr)) pa_operation_unref(op);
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
            if (pa_operation* op = pa_context_get_module_info_list(c, on_module, nullptr)) pa_operation_unref(op);
            self->ready.store(true);
            self->changed.store(true);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            if (self->ready.load()) self->changed.store(true);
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
};

PipeWireWatch::PipeWireWatch(std::atomic<bool>& changed) : changed_(changed) {}

PipeWireWatch::~PipeWireWatch() { disconnect(); }

void PipeWireWatch::disconnect() { loop_.reset(); }

bool PipeWireWatch::connected() const { return loop_ && loop_->ready.load() && !loop_->dead.load(); }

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
