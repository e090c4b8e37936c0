#include "capture/asio_capture.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <semaphore>
#include <thread>

#include "core/event_log.h"
#include "platform/asio/asio_host.h"

namespace rer {

struct RerAsioCapture::State {
    std::atomic<bool> running{false};

    mutable std::mutex error_mutex;
    std::string error_text;

    // Written by Start/Stop and, for the rate, by the driver's thread.
    std::atomic<int32_t> published_rate{0};
    std::atomic<int32_t> published_channels{0};

    std::mutex control_mutex;

    // Guards everything down to the conversion buffer; the buffer switch holds it while it converts.
    std::mutex state_mutex;

    // Shared so that a buffer switch takes its copy under the mutex without allocating; Stop
    // drops the state's reference, a buffer switch in flight keeps its own.
    std::mutex callback_mutex;
    std::shared_ptr<const FloatBlockCallback> callback;

    RerAsioCaptureConfig active_config;
    int32_t buffer_size = 0;
    std::vector<ASIOBufferInfo> buffer_infos;
    std::vector<ASIOChannelInfo> channel_infos;
    ASIOCallbacks callbacks{};
    std::vector<float> conversion;
    uint64_t frame_total = 0;

    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    // Buffer switches inside the capture. The last one out wakes a waiting drain through the
    // process-wide switch_left, never through the state, which Stop may free once it reads 0.
    std::atomic<int32_t> in_flight{0};

    // Control thread only.
    bool driver_initialised = false;
    bool buffers_created = false;
    std::string driver_name;

    // Conversion buffers handed to a callback that outlived the drain: it may still read them.
    std::vector<std::vector<float>> retired_conversion;

    // Requests the driver makes through asioMessage, on its own threads (atomics only there);
    // served by the service thread.
    std::atomic<int32_t> size_change_to{0};  // > 0: the driver's new buffer size in frames
    std::atomic<bool> reset_requested{false};
    std::atomic<uint64_t> dropped_frames{0};
    std::atomic<uint32_t> rebuilds{0};
    // Sample position the next timed buffer switch should carry; -1 until the first one
    // (state mutex).
    int64_t next_position = -1;

    std::thread service;
    std::atomic<bool> service_quit{false};
    std::function<void(const std::string&)> lost_handler;

    void set_error(std::string text) {
        std::lock_guard lock(error_mutex);
        error_text = std::move(text);
    }
};

namespace {

using State = RerAsioCapture::State;

// The capture the driver callbacks serve; written only by Start and Stop.
std::atomic<State*> current_asio_capture{nullptr};

constexpr auto kDrainTimeout = std::chrono::milliseconds(5000);

int32_t nearest_rate(double rate) { return static_cast<int32_t>(std::lround(rate)); }

// The sample types read here are little-endian, as this host is.
static_assert(std::endian::native == std::endian::little);

// Converts `frames` samples of one channel into every `stride`-th float of `out`. The stride is
// a template argument for the usual one and two channels, so that the loops vectorise.
template <uint32_t kFixedStride>
void convert_channel_strided(ASIOSampleType type, const void* buffer, uint32_t frames, float* out, uint32_t any_stride) {
    const uint32_t stride = kFixedStride ? kFixedStride : any_stride;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    switch (type) {
        case ASIOSTInt16LSB:
            for (uint32_t f = 0; f < frames; ++f) {
                int16_t v;
                std::memcpy(&v, bytes + 2 * f, sizeof v);
                out[f * stride] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            return;
        case ASIOSTInt24LSB:
            for (uint32_t f = 0; f < frames; ++f) {
                const uint8_t* p = bytes + 3 * f;
                // The 24 bits go to the top of a 32-bit word; the arithmetic shift keeps the sign.
                const auto top = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                                      (static_cast<uint32_t>(p[2]) << 24));
                const int32_t v = top >> 8;
                out[f * stride] = static_cast<float>(v) * (1.0f / 8388608.0f);
            }
            return;
        case ASIOSTInt32LSB:
        case ASIOSTInt32LSB16:
        case ASIOSTInt32LSB18:
        case ASIOSTInt32LSB20:
        case ASIOSTInt32LSB24:
            for (uint32_t f = 0; f < frames; ++f) {
                int32_t v;
                std::memcpy(&v, bytes + 4 * f, sizeof v);
                out[f * stride] = static_cast<float>(v) * (1.0f / 2147483648.0f);
            }
            return;
        case ASIOSTFloat32LSB:
            for (uint32_t f = 0; f < frames; ++f) {
                float v;
                std::memcpy(&v, bytes + 4 * f, sizeof v);
                out[f * stride] = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
            }
            return;
        default:
            for (uint32_t f = 0; f < frames; ++f) out[f * stride] = 0.0f;
            return;
    }
}

void convert_channel(ASIOSampleType type, const void* buffer, uint32_t frames, float* out, uint32_t stride) {
    if (stride == 2) convert_channel_strided<2>(type, buffer, frames, out, stride);
    else if (stride == 1) convert_channel_strided<1>(type, buffer, frames, out, stride);
    else convert_channel_strided<0>(type, buffer, frames, out, stride);
}

// Drains waiting for buffer switches to leave, and the wake-up those switches post. Both are
// process-wide and never destroyed: the last switch out of a capture posts after its decrement
// of in_flight, when Stop (and then the destructor) may already have freed the capture's state.
// A switch posts only while a drain waits, so a running capture makes no system call here.
std::atomic<int32_t> drains_waiting{0};
std::counting_semaphore<> switch_left{0};

// Counts one buffer switch inside the capture for its whole run: two atomic operations on the
// way in and out, no lock.
class InFlight {
public:
    explicit InFlight(State* s) : s_(s) { s_->in_flight.fetch_add(1, std::memory_order_seq_cst); }
    ~InFlight() {
        // seq_cst with the drain's announcement: either the drain sees in_flight at 0, or this
        // switch sees the drain waiting and wakes it.
        if (s_->in_flight.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            drains_waiting.load(std::memory_order_seq_cst) != 0) {
            switch_left.release();
        }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    State* s_;
};

bool delivering(const State& s) {
    return !s.stopping.load(std::memory_order_acquire) && s.running.load(std::memory_order_acquire) &&
           s.started.load(std::memory_order_acquire);
}

// The driver's thread: converts buffer half `index` and hands it to the callback. Allocates
// nothing and makes no system call; takes the state mutex to convert and the callback mutex to
// copy the callback's pointer (both held by the control thread only for short updates at start,
// stop and rebuild).
void run_buffer_switch(int32_t index, const ASIOTime* time) noexcept {
    State* c = current_asio_capture.load(std::memory_order_acquire);
    if (!c) return;
    InFlight in_flight(c);
    try {
        if (!delivering(*c)) return;
        const float* samples = nullptr;
        uint32_t frames = 0;
        uint32_t channels = 0;
        double stream_seconds = 0.0;
        {
            std::lock_guard lock(c->state_mutex);
            if (!delivering(*c)) return;
            const int32_t opened = c->active_config.channels;
            const int32_t size = c->buffer_size;
            if (opened <= 0 || size <= 0) return;
            if (c->buffer_infos.size() < static_cast<size_t>(opened) || c->channel_infos.size() < static_cast<size_t>(opened)) return;
            if (c->conversion.size() < static_cast<size_t>(size) * static_cast<size_t>(opened)) return;
            if (index != 0 && index != 1) return;
            for (int32_t j = 0; j < opened; ++j) {
                if (!c->buffer_infos[static_cast<size_t>(j)].buffers[index]) return;  // the whole block is dropped
            }
            frames = static_cast<uint32_t>(size);
            channels = static_cast<uint32_t>(opened);
            // A timed buffer switch says where its block starts; a jump forward means the driver
            // skipped cycles (or a rebuild took a while): those frames never reach us.
            if (time && (time->timeInfo.flags & kSamplePositionValid)) {
                const int64_t position = time->timeInfo.samplePosition;
                if (c->next_position >= 0 && position > c->next_position) {
                    c->dropped_frames.fetch_add(static_cast<uint64_t>(position - c->next_position), std::memory_order_acq_rel);
                }
                c->next_position = position + size;
            }
            for (uint32_t j = 0; j < channels; ++j) {
                convert_channel(c->channel_infos[j].type, c->buffer_infos[j].buffers[index], frames, c->conversion.data() + j, channels);
            }
            c->frame_total += frames;
            const int32_t rate = c->active_config.sample_rate > 0 ? c->active_config.sample_rate : 48000;
            stream_seconds = static_cast<double>(c->frame_total) / static_cast<double>(rate);
            samples = c->conversion.data();
        }
        std::shared_ptr<const FloatBlockCallback> callback;
        {
            std::lock_guard lock(c->callback_mutex);
            callback = c->callback;
        }
        if (callback && *callback) (*callback)(samples, frames, channels, stream_seconds);
    } catch (const std::exception& e) {
        c->set_error(std::string("ASIO callback exception: ") + e.what());
    } catch (...) {
        c->set_error("ASIO callback unknown exception");
    }
}

void on_buffer_switch(int32_t index, ASIOBool /*direct_process*/) { run_buffer_switch(index, nullptr); }

ASIOTime* on_buffer_switch_time_info(ASIOTime* params, int32_t index, ASIOBool /*direct_process*/) {
    run_buffer_switch(index, params);
    return nullptr;
}

void on_sample_rate_did_change(ASIOSampleRate rate) {
    State* c = current_asio_capture.load(std::memory_order_acquire);
    if (c) c->published_rate.store(nearest_rate(rate), std::memory_order_release);
}

// Called on the driver's threads (a real-time one among them): only atomics are touched; the
// service thread does the work.
int32_t on_asio_message(int32_t selector, int32_t value, void* /*message*/, double* /*opt*/) {
    State* c = current_asio_capture.load(std::memory_order_acquire);
    switch (selector) {
        case kAsioSelectorSupported:
            return 1;
        case kAsioEngineVersion:
            return 2;
        case kAsioSupportsTimeInfo:
            return 1;  // the sample positions show cycles the driver skipped
        case kAsioBufferSizeChange:
            if (!c || value <= 0) return 0;
            c->size_change_to.store(value, std::memory_order_release);
            return 1;
        case kAsioResetRequest:
            if (!c) return 0;
            c->reset_requested.store(true, std::memory_order_release);
            return 1;
        default:
            return 0;  // resync and latency notices need nothing of us
    }
}

// Buffer size for `wanted` frames within the driver's limits: the preferred size when 0 or less,
// raised to the minimum, lowered to a positive maximum.
int32_t buffer_size_for(int32_t wanted, int32_t min_size, int32_t max_size, int32_t preferred) {
    int32_t size = wanted > 0 ? wanted : preferred;
    if (size < min_size) size = min_size;
    if (max_size > 0 && size > max_size) size = max_size;
    return size;
}

// Waits (at most the drain timeout) until no buffer switch is inside; false on timeout. A
// wake-up posted for another capture's drain, or left over from an earlier one, only makes
// this one look again.
bool drain(State& s) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
    drains_waiting.fetch_add(1, std::memory_order_seq_cst);
    bool drained = true;
    while (s.in_flight.load(std::memory_order_seq_cst) != 0) {
        if (!switch_left.try_acquire_until(deadline)) {
            drained = s.in_flight.load(std::memory_order_seq_cst) == 0;
            break;
        }
    }
    drains_waiting.fetch_sub(1, std::memory_order_seq_cst);
    return drained;
}

// Releases the arrays and returns to the idle values; caller holds the state mutex.
// `keep_conversion`: a callback that outlived the drain may still read the conversion buffer.
void free_locked(State& s, bool keep_conversion) {
    s.buffer_infos.clear();
    s.buffer_infos.shrink_to_fit();
    s.channel_infos.clear();
    s.channel_infos.shrink_to_fit();
    if (keep_conversion) s.retired_conversion.push_back(std::move(s.conversion));
    s.conversion = std::vector<float>();
    s.active_config = RerAsioCaptureConfig{48000, 2, 512, 0};
    s.buffer_size = 0;
    s.frame_total = 0;
    s.started.store(false, std::memory_order_release);
    s.buffers_created = false;
    s.published_rate.store(0, std::memory_order_release);
    s.published_channels.store(0, std::memory_order_release);
}

// "ASIOInit failed", with the driver's own reason when it gave one.
std::string init_failure_text(const ASIODriverInfo& info) {
    std::string text = "ASIOInit failed";
    const size_t n = strnlen(info.errorMessage, sizeof info.errorMessage);
    if (n > 0) text += ": " + std::string(info.errorMessage, n);
    return text;
}

// Serves one reset or buffer-size change: stops the driver, disposes the buffers, (for a
// reset) initialises the driver again, and creates the buffers at the driver's size now and
// starts again. The caller holds the control mutex, on the service thread. False, with the
// reason, when the capture could not be brought back; it then delivers nothing more.
bool rebuild_locked(State& s, bool reset, std::string* why) {
    s.running.store(false, std::memory_order_release);
    if (s.buffers_created) {
        try {
            static_cast<void>(ASIOStop());
        } catch (...) {
        }
    }
    const bool drained = drain(s);
    {
        std::lock_guard lock(s.state_mutex);
        if (s.buffers_created) {
            try {
                static_cast<void>(ASIODisposeBuffers());
            } catch (...) {
            }
            s.buffers_created = false;
        }
        s.started.store(false, std::memory_order_release);
        if (!drained) s.retired_conversion.push_back(std::move(s.conversion));
    }
    if (reset) {
        ASIODriverInfo info{};
        info.asioVersion = 2;
        if (ASIOInit(&info) != ASE_OK) {
            *why = init_failure_text(info);
            return false;
        }
    }
    int32_t min_size = 0, max_size = 0, preferred = 0, granularity = 0;
    if (ASIOGetBufferSize(&min_size, &max_size, &preferred, &granularity) != ASE_OK) {
        *why = "ASIOGetBufferSize failed";
        return false;
    }
    const int32_t opened = s.active_config.channels;
    {
        std::lock_guard lock(s.state_mutex);
        // The wanted size of the start is kept; the driver's limits decide, as at the start.
        const int32_t size = buffer_size_for(s.active_config.frames_per_buffer, min_size, max_size, preferred);
        s.buffer_size = size;
        s.conversion.assign(static_cast<size_t>(size > 0 ? size : 0) * static_cast<size_t>(opened), 0.0f);
        for (ASIOBufferInfo& b : s.buffer_infos) b.buffers[0] = b.buffers[1] = nullptr;
    }
    if (ASIOCreateBuffers(s.buffer_infos.data(), opened, s.buffer_size, &s.callbacks) != ASE_OK) {
        *why = "ASIOCreateBuffers failed";
        return false;
    }
    s.buffers_created = true;
    for (ASIOChannelInfo& info : s.channel_infos) {
        if (ASIOGetChannelInfo(&info) != ASE_OK) {
            *why = "ASIOGetChannelInfo failed";
            return false;
        }
    }
    s.started.store(true, std::memory_order_release);
    s.running.store(true, std::memory_order_release);
    if (ASIOStart() != ASE_OK) {
        s.running.store(false, std::memory_order_release);
        *why = "ASIOStart failed";
        return false;
    }
    return true;
}

constexpr auto kServicePoll = std::chrono::milliseconds(10);

// The service thread of a started capture: waits for the driver's requests and serves them
// under the control mutex. It never blocks on that mutex, so a Stop that holds it and joins
// this thread cannot deadlock.
void service_main(State* s) {
    uint64_t logged_drops = 0;
    while (!s->service_quit.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(kServicePoll);
        const uint64_t drops = s->dropped_frames.load(std::memory_order_acquire);
        const bool reset = s->reset_requested.load(std::memory_order_acquire);
        const int32_t size = s->size_change_to.load(std::memory_order_acquire);
        if (!reset && size == 0) {
            if (drops != logged_drops) {
                log_message(kLogWarn, false, "ASIO capture: %llu frames not delivered by the driver",
                            static_cast<unsigned long long>(drops));
                logged_drops = drops;
            }
            continue;
        }
        std::unique_lock control(s->control_mutex, std::defer_lock);
        while (!control.try_lock()) {
            if (s->service_quit.load(std::memory_order_acquire)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (s->service_quit.load(std::memory_order_acquire)) return;
        s->reset_requested.store(false, std::memory_order_release);
        s->size_change_to.store(0, std::memory_order_release);
        std::string why;
        if (rebuild_locked(*s, reset, &why)) {
            s->rebuilds.fetch_add(1, std::memory_order_acq_rel);
            log_message(kLogWarn, true, "ASIO %s: buffers rebuilt at %d frames, %llu frames not delivered so far",
                        reset ? "driver reset" : "buffer size changed", s->buffer_size,
                        static_cast<unsigned long long>(s->dropped_frames.load(std::memory_order_acquire)));
            logged_drops = s->dropped_frames.load(std::memory_order_acquire);
            continue;
        }
        const std::string reason = "ASIO capture lost: " + why;
        s->set_error(reason);
        if (s->lost_handler) s->lost_handler(reason);
        return;  // nothing more to serve until the next start
    }
}

// Ends the service thread; the caller holds the control mutex.
void stop_service(State& s) {
    s.service_quit.store(true, std::memory_order_release);
    if (s.service.joinable()) s.service.join();
    s.service_quit.store(false, std::memory_order_release);
    s.reset_requested.store(false, std::memory_order_release);
    s.size_change_to.store(0, std::memory_order_release);
}

// What the driver answered before anything is allocated.
struct Negotiated {
    int32_t opened = 0;  // input channels to open
    int32_t rate = 0;    // the driver's rate, as the nearest integer
    int32_t min_size = 0;
    int32_t max_size = 0;
    int32_t preferred = 0;
};

// Asks the driver for its inputs, buffer sizes and rate, and sets the wanted rate when the
// driver can run at it. False with the reason stored; nothing is allocated yet.
bool negotiate(State& s, const RerAsioCaptureConfig& config, Negotiated* out) {
    int32_t inputs = 0;
    int32_t outputs = 0;
    if (ASIOGetChannels(&inputs, &outputs) != ASE_OK) {
        s.set_error("ASIOGetChannels failed");
        return false;
    }
    if (inputs <= 0) {
        s.set_error("ASIO driver has no input channels");
        return false;
    }
    if (config.first_channel < 0 || config.first_channel >= inputs) {
        s.set_error("ASIO first input channel is out of range");
        return false;
    }
    const int32_t wanted_channels = config.channels > 0 ? config.channels : 1;
    out->opened = std::min(wanted_channels, inputs - config.first_channel);

    int32_t granularity = 0;  // not used
    if (ASIOGetBufferSize(&out->min_size, &out->max_size, &out->preferred, &granularity) != ASE_OK) {
        s.set_error("ASIOGetBufferSize failed");
        return false;
    }

    const int32_t wanted_rate = config.sample_rate > 0 ? config.sample_rate : 48000;
    if (ASIOCanSampleRate(static_cast<double>(wanted_rate)) == ASE_OK) {
        static_cast<void>(ASIOSetSampleRate(static_cast<double>(wanted_rate)));
    }
    ASIOSampleRate actual = 0.0;
    if (ASIOGetSampleRate(&actual) != ASE_OK || actual <= 1.0) actual = static_cast<double>(wanted_rate);
    out->rate = nearest_rate(actual);
    return true;
}

// Sizes the arrays and the conversion buffer for the negotiated channels and buffer size (the
// buffer switch only ever uses these), fills in the callbacks record and publishes the format.
void allocate(State& s, const RerAsioCaptureConfig& config, const Negotiated& n) {
    {
        std::lock_guard lock(s.state_mutex);
        s.active_config = config;
        s.active_config.channels = n.opened;
        s.active_config.sample_rate = n.rate;
        const int32_t size = buffer_size_for(config.frames_per_buffer, n.min_size, n.max_size, n.preferred);
        s.buffer_size = size;
        s.next_position = -1;
        s.conversion.assign(static_cast<size_t>(size > 0 ? size : 0) * static_cast<size_t>(n.opened), 0.0f);
        s.buffer_infos.assign(static_cast<size_t>(n.opened), ASIOBufferInfo{});
        s.channel_infos.assign(static_cast<size_t>(n.opened), ASIOChannelInfo{});
        for (int32_t i = 0; i < n.opened; ++i) {
            s.buffer_infos[static_cast<size_t>(i)].isInput = ASIOTrue;
            s.buffer_infos[static_cast<size_t>(i)].channelNum = config.first_channel + i;
            s.channel_infos[static_cast<size_t>(i)].channel = config.first_channel + i;
            s.channel_infos[static_cast<size_t>(i)].isInput = ASIOTrue;
        }
        s.callbacks.bufferSwitch = &on_buffer_switch;
        s.callbacks.sampleRateDidChange = &on_sample_rate_did_change;
        s.callbacks.asioMessage = &on_asio_message;
        s.callbacks.bufferSwitchTimeInfo = &on_buffer_switch_time_info;
    }
    s.published_channels.store(n.opened, std::memory_order_release);
    s.published_rate.store(n.rate, std::memory_order_release);
    s.stopping.store(false, std::memory_order_release);
    // in_flight is not reset: it counts callbacks really inside, including one that outlived
    // an earlier drain.
}

// Makes this capture the one the driver's callbacks serve, creates the driver's buffers, reads
// the channels' sample types and starts the driver. False with the reason stored; when the
// buffers were created (buffers_created), the caller stops the capture to dispose them.
bool start_driver(State& s) {
    const int32_t opened = s.active_config.channels;
    current_asio_capture.store(&s, std::memory_order_release);

    if (ASIOCreateBuffers(s.buffer_infos.data(), opened, s.buffer_size, &s.callbacks) != ASE_OK) {
        current_asio_capture.store(nullptr, std::memory_order_release);
        s.set_error("ASIOCreateBuffers failed");
        std::lock_guard lock(s.state_mutex);
        free_locked(s, false);
        return false;
    }
    s.buffers_created = true;

    for (ASIOChannelInfo& info : s.channel_infos) {
        if (ASIOGetChannelInfo(&info) != ASE_OK) {
            s.set_error("ASIOGetChannelInfo failed");
            return false;
        }
    }

    s.dropped_frames.store(0, std::memory_order_release);
    s.rebuilds.store(0, std::memory_order_release);
    s.started.store(true, std::memory_order_release);
    s.running.store(true, std::memory_order_release);
    if (ASIOStart() != ASE_OK) {
        s.set_error("ASIOStart failed");
        return false;
    }
    return true;
}

}  // namespace

RerAsioCapture::RerAsioCapture() : state_(std::make_unique<State>()) {}

RerAsioCapture::~RerAsioCapture() {
    {
        std::lock_guard lock(state_->control_mutex);
        Stop();
    }
    if (state_->in_flight.load(std::memory_order_seq_cst) != 0) {
        // A callback that outlived the drain is still inside: it will touch the state once more
        // when it leaves, so the state is left behind rather than freed under it.
        static_cast<void>(state_.release());
    }
}

std::mutex& RerAsioCapture::control_mutex() { return state_->control_mutex; }

std::string RerAsioCapture::LastError() const {
    std::lock_guard lock(state_->error_mutex);
    return state_->error_text;
}

int32_t RerAsioCapture::SampleRate() const { return state_->published_rate.load(std::memory_order_acquire); }

int32_t RerAsioCapture::Channels() const { return state_->published_channels.load(std::memory_order_acquire); }

uint64_t RerAsioCapture::DroppedFrames() const { return state_->dropped_frames.load(std::memory_order_acquire); }

uint32_t RerAsioCapture::Rebuilds() const { return state_->rebuilds.load(std::memory_order_acquire); }

void RerAsioCapture::SetLostHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard control(state_->control_mutex);
    state_->lost_handler = std::move(handler);
}

bool RerAsioCapture::LoadDriver(const std::string& name) {
    State& s = *state_;
    if (s.driver_initialised) {
        if (name == s.driver_name) return true;
        s.set_error("ASIO driver switch requires application restart for this build");
        return false;
    }
    if (!asio_driver_list().load_driver(name)) {
        s.set_error("ASIO loadDriver failed");
        return false;
    }
    s.driver_name = name;
    ASIODriverInfo info{};
    info.asioVersion = 2;
    if (ASIOInit(&info) == ASE_OK) {
        s.driver_initialised = true;
        return true;
    }
    s.set_error(init_failure_text(info));
    s.driver_name.clear();
    return false;
}

bool RerAsioCapture::Start(const std::string& name, const RerAsioCaptureConfig& config, FloatBlockCallback callback) {
    State& s = *state_;
    std::lock_guard control(s.control_mutex);
    Stop();
    if (!LoadDriver(name)) return false;
    auto shared = std::make_shared<const FloatBlockCallback>(std::move(callback));
    {
        std::lock_guard lock(s.callback_mutex);
        s.callback = std::move(shared);
    }
    Negotiated negotiated;
    if (!negotiate(s, config, &negotiated)) return false;
    allocate(s, config, negotiated);
    if (start_driver(s)) {
        s.service = std::thread(service_main, &s);
        return true;
    }
    if (s.buffers_created) Stop();
    return false;
}

void RerAsioCapture::Stop() {
    State& s = *state_;
    stop_service(s);
    s.stopping.store(true, std::memory_order_release);
    s.running.store(false, std::memory_order_release);
    // Held until the drain is over, so that the callable is normally destroyed here and not
    // on the driver's thread by the last buffer switch that copied it.
    std::shared_ptr<const FloatBlockCallback> callback;
    {
        std::lock_guard lock(s.callback_mutex);
        callback = std::move(s.callback);
    }

    if (s.driver_initialised && s.buffers_created) {
        try {
            static_cast<void>(ASIOStop());
        } catch (const std::exception& e) {
            s.set_error(std::string("ASIOStop exception: ") + e.what());
        } catch (...) {
            s.set_error("ASIOStop raised an unknown exception");
        }
    }

    const bool drain_timed_out = !drain(s);
    if (drain_timed_out) s.set_error("ASIO callback drain timeout during stop");

    {
        std::lock_guard lock(s.state_mutex);
        if (s.buffers_created) {
            try {
                static_cast<void>(ASIODisposeBuffers());
            } catch (const std::exception& e) {
                s.set_error(std::string("ASIODisposeBuffers exception: ") + e.what());
            } catch (...) {
                s.set_error("ASIODisposeBuffers unknown exception");
            }
            s.buffers_created = false;
            s.started.store(false, std::memory_order_release);
        }
        free_locked(s, drain_timed_out);
    }

    State* self = &s;  // another capture object's stop leaves this one reachable
    current_asio_capture.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    s.stopping.store(false, std::memory_order_release);
}

std::vector<std::string> list_asio_drivers() {
    char slots[AsioDriverList::kMaxDrivers][AsioDriverList::kNameSlotBytes] = {};
    char* names[AsioDriverList::kMaxDrivers];
    for (int32_t i = 0; i < AsioDriverList::kMaxDrivers; ++i) names[i] = slots[i];
    const int32_t count = asio_driver_list().get_driver_names(names, AsioDriverList::kMaxDrivers);
    std::vector<std::string> result;
    for (int32_t i = 0; i < count; ++i) {
        slots[i][AsioDriverList::kNameSlotBytes - 1] = '\0';
        if (slots[i][0] != '\0') result.emplace_back(slots[i]);
    }
    return result;
}

}  // namespace rer
