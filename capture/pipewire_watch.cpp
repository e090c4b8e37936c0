#include "capture/pipewire_watch.h"

#include <chrono>
#include <mutex>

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
        // A failed query means the server went away or hung: nothing rather than a partial picture.
        publish(read_failed ? PipeWireTexts{} : std::move(building));
        if (reread) read_lists(c);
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
