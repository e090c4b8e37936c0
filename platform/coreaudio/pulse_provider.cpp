#include "platform/coreaudio/pulse_provider.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/pulse_handles.h"

namespace rer::coreaudio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kServerTimeout = std::chrono::seconds(5);
// Packets of about 25 ms, the server's own default fragment: each one wakes this process's
// mainloop, capture thread and analysis once, and 25 ms is inside the 33 ms the window
// repaints at.
constexpr pa_usec_t kFragmentUsec = 25000;
// The most a stream's queue holds, whatever the server says its buffer is.
constexpr size_t kMaxQueueBytes = 16u << 20;

// Callbacks of the mainloop thread fill records that the calling thread reads once the
// operation is done. The mainloop lock already orders the two, but it is taken inside
// libpulse, where the race detector does not look; this mutex makes the same order visible
// to it. Callbacks hold it for their whole body; run() passes through it before and after.
std::mutex g_callback_sync;

void callback_sync_point() { std::lock_guard<std::mutex> lock(g_callback_sync); }

// One connection to the server: its mainloop thread and context.
class PulseLink {
public:
    static std::shared_ptr<PulseLink> connect() {
        auto link = std::shared_ptr<PulseLink>(new PulseLink());
        link->loop_.reset(pa_threaded_mainloop_new());
        if (!link->loop_) return nullptr;
        link->context_.reset(pa_context_new(pa_threaded_mainloop_get_api(link->loop_.get()), "rer endpoint capture"));
        if (!link->context_) return nullptr;
        if (pa_context_connect(link->context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
        if (pa_threaded_mainloop_start(link->loop_.get()) < 0) return nullptr;
        MainloopLock lock(link->loop());
        const bool ready = link->wait([&] {
            const pa_context_state_t st = pa_context_get_state(link->context());
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        if (!ready || !link->ready()) return nullptr;
        return link;
    }

    ~PulseLink() {
        if (loop_ && context_) {
            MainloopLock lock(loop());
            context_.reset();
        }
    }

    pa_threaded_mainloop* loop() const { return loop_.get(); }
    pa_context* context() const { return context_.get(); }

    // Lock held.
    bool ready() const { return pa_context_get_state(context()) == PA_CONTEXT_READY; }

    // Lock held. Polls `done` (lock held) until it holds; false after the timeout.
    template <typename Done>
    bool wait(Done done) {
        const auto deadline = Clock::now() + kServerTimeout;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            pa_threaded_mainloop_unlock(loop());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pa_threaded_mainloop_lock(loop());
        }
        return true;
    }

    // Lock held. Takes `op`, waits until it is done; false when refused, broken or late.
    bool run(pa_operation* raw) {
        PulseOperationPtr op(raw);
        if (!op) return false;
        callback_sync_point();
        struct AfterwardsSync {
            ~AfterwardsSync() { callback_sync_point(); }
        } afterwards;
        const bool done = wait([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING || !ready(); });
        if (!done || pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(op.get());
            return false;
        }
        return pa_operation_get_state(op.get()) == PA_OPERATION_DONE && ready();
    }

private:
    PulseLink() = default;
    PulseThreadedMainloopPtr loop_;  // declared first: destroyed last
    PulseContextPtr context_;
};

struct EndpointRecord {
    std::string name;
    std::string description;
    EDataFlow flow = eCapture;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string record_source;  // the source a capture stream reads: itself, or the sink's monitor
};

struct ListQuery {
    std::vector<EndpointRecord> records;
    bool failed = false;
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    std::lock_guard<std::mutex> sync(g_callback_sync);
    auto* q = static_cast<ListQuery*>(data);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // monitors are reached through their sink
    EndpointRecord r;
    r.name = info->name ? info->name : "";
    r.description = info->description ? info->description : "";
    r.flow = eCapture;
    r.spec = info->sample_spec;
    r.map = info->channel_map;
    r.record_source = r.name;
    q->records.push_back(std::move(r));
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
    std::lock_guard<std::mutex> sync(g_callback_sync);
    auto* q = static_cast<ListQuery*>(data);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !info) return;
    EndpointRecord r;
    r.name = info->name ? info->name : "";
    r.description = info->description ? info->description : "";
    r.flow = eRender;
    r.spec = info->sample_spec;
    r.map = info->channel_map;
    r.record_source = info->monitor_source_name ? info->monitor_source_name : "";
    q->records.push_back(std::move(r));
}

struct Defaults {
    std::string sink;
    std::string source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    std::lock_guard<std::mutex> sync(g_callback_sync);
    auto* d = static_cast<Defaults*>(data);
    if (!info) return;
    d->sink = info->default_sink_name ? info->default_sink_name : "";
    d->source = info->default_source_name ? info->default_source_name : "";
}

// Lock held.
HRESULT list_endpoints(PulseLink& link, EDataFlow flow, std::vector<EndpointRecord>* out) {
    out->clear();
    if (!link.ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (flow == eCapture || flow == eAll) {
        ListQuery q;
        if (!link.run(pa_context_get_source_info_list(link.context(), on_source_info, &q)) || q.failed) return E_FAIL;
        out->insert(out->end(), q.records.begin(), q.records.end());
    }
    if (flow == eRender || flow == eAll) {
        ListQuery q;
        if (!link.run(pa_context_get_sink_info_list(link.context(), on_sink_info, &q)) || q.failed) return E_FAIL;
        out->insert(out->end(), q.records.begin(), q.records.end());
    }
    return S_OK;
}

// The wave speaker bit of a server channel position; 0 for positions without one (mono,
// aux, the top rear centre has one but the server's "top" positions are all mapped).
uint32_t speaker_bit_of(pa_channel_position_t p) {
    switch (p) {
        case PA_CHANNEL_POSITION_FRONT_LEFT: return 0x1;
        case PA_CHANNEL_POSITION_FRONT_RIGHT: return 0x2;
        case PA_CHANNEL_POSITION_FRONT_CENTER: return 0x4;
        case PA_CHANNEL_POSITION_LFE: return 0x8;
        case PA_CHANNEL_POSITION_REAR_LEFT: return 0x10;
        case PA_CHANNEL_POSITION_REAR_RIGHT: return 0x20;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 0x40;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 0x80;
        case PA_CHANNEL_POSITION_REAR_CENTER: return 0x100;
        case PA_CHANNEL_POSITION_SIDE_LEFT: return 0x200;
        case PA_CHANNEL_POSITION_SIDE_RIGHT: return 0x400;
        case PA_CHANNEL_POSITION_TOP_CENTER: return 0x800;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 0x1000;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 0x2000;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 0x4000;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 0x8000;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 0x10000;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 0x20000;
        default: return 0;
    }
}

// The speaker mask of a channel map whose every position has its own wave speaker bit; 0 when
// any has none (aux, mono) or two share one, since a mask then cannot say which is which.
uint32_t speaker_mask_of(const pa_channel_map& map) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < map.channels; ++i) {
        const uint32_t bit = speaker_bit_of(map.map[i]);
        if (bit == 0 || (mask & bit) != 0) return 0;
        mask |= bit;
    }
    return mask;
}

// The map of the same positions in the order of their speaker bits: a stream opened with it
// delivers the channels in the order the mask describes (the server reorders, it does not mix,
// since the positions are the same).
pa_channel_map wave_ordered(const pa_channel_map& map) {
    pa_channel_map out = map;
    std::sort(out.map, out.map + out.channels, [](pa_channel_position_t a, pa_channel_position_t b) {
        return speaker_bit_of(a) < speaker_bit_of(b);
    });
    return out;
}

// The wave format that describes a server sample spec and its positions (the mask as
// speaker_mask_of gives it); formats without a wave equivalent are offered as 32-bit float.
WaveFormatExtensible mix_format_of(const pa_sample_spec& spec, const pa_channel_map& map) {
    const auto ch = static_cast<uint16_t>(spec.channels);
    WaveFormatExtensible f{};
    switch (spec.format) {
        case PA_SAMPLE_U8: f = make_extensible(KSDATAFORMAT_SUBTYPE_PCM, ch, spec.rate, 8, 8); break;
        case PA_SAMPLE_S16LE: f = make_extensible(KSDATAFORMAT_SUBTYPE_PCM, ch, spec.rate, 16, 16); break;
        case PA_SAMPLE_S24LE: f = make_extensible(KSDATAFORMAT_SUBTYPE_PCM, ch, spec.rate, 24, 24); break;
        case PA_SAMPLE_S24_32LE: f = make_extensible(KSDATAFORMAT_SUBTYPE_PCM, ch, spec.rate, 32, 24); break;
        case PA_SAMPLE_S32LE: f = make_extensible(KSDATAFORMAT_SUBTYPE_PCM, ch, spec.rate, 32, 32); break;
        default: f = make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, ch, spec.rate, 32, 32); break;
    }
    if (map.channels == spec.channels && pa_channel_map_valid(&map)) f.channel_mask = speaker_mask_of(map);
    return f;
}

// The stream sample spec for a wave format. 24 valid bits in 32-bit containers are the high
// bits of a 32-bit sample, which the server delivers as S32LE.
std::optional<pa_sample_spec> stream_spec_of(const WaveFormatEx& f) {
    pa_sample_spec spec{};
    switch (sample_type_of(f)) {
        case SampleType::Pcm8: spec.format = PA_SAMPLE_U8; break;
        case SampleType::Pcm16: spec.format = PA_SAMPLE_S16LE; break;
        case SampleType::Pcm24: spec.format = PA_SAMPLE_S24LE; break;
        case SampleType::Pcm32: spec.format = PA_SAMPLE_S32LE; break;
        case SampleType::Float32: spec.format = PA_SAMPLE_FLOAT32LE; break;
        case SampleType::Unsupported: return std::nullopt;
    }
    spec.rate = f.samples_per_sec;
    spec.channels = static_cast<uint8_t>(f.channels > PA_CHANNELS_MAX ? 0 : f.channels);
    if (!pa_sample_spec_valid(&spec) || f.channels > PA_CHANNELS_MAX) return std::nullopt;
    if (f.block_align != pa_frame_size(&spec)) return std::nullopt;
    return spec;
}

// The stream of one audio client, shared with its capture client.
//
// The server's fragments are taken on the mainloop thread as they arrive (the read
// callback): copied into this state's own queue and dropped from the stream there. The
// capture thread then reads packets from the queue under a plain mutex and never calls into
// libpulse while it streams: a peek or drop from another thread makes libpulse wake its
// mainloop once more for every fragment, and makes the capture thread wait for the mainloop
// lock.
struct StreamState {
    std::shared_ptr<PulseLink> link;
    PulseStreamPtr stream;
    size_t frame_size = 0;
    bool started = false;  // audio client's thread only

    // The queue: a ring of whole and partial frames as the server sent them, as long as the
    // stream's own buffer (what libpulse would hold before the server drops); holes in the
    // stream arrive as silence. Mainloop thread writes, capture thread reads. Its storage is
    // not touched up front (the kernel backs a page at its first write), and a read that
    // leaves less than a packet moves the rest to the front: a queue the capture thread keeps
    // up with holds a few packets' pages, not the seconds of the stream's buffer.
    std::mutex queue_mutex;
    std::unique_ptr<uint8_t[]> queue;
    size_t queue_size = 0;
    size_t queue_head = 0;  // read position
    size_t queue_bytes = 0;
    bool overflowed = false;  // bytes were lost since the last packet: a discontinuity
    // Where the first loss not yet handed out lies (queue bytes from queue_head) and the frames
    // lost there: the packet that starts there is marked, and its device position skips them.
    size_t loss_at = 0;
    uint64_t lost_frames = 0;
    bool broken = false;      // the stream left the ready state, or the server went away

    // The packet handed out (capture thread only; packet_in_queue also under the queue mutex,
    // which the mainloop reads): frames taken from the queue, kept until ReleaseBuffer with its
    // frame count.
    std::vector<uint8_t> packet;
    // Where the current packet's frames are: in the queue itself when they lie there in one
    // piece (no copy; the queue gives their bytes up only at ReleaseBuffer, so the mainloop
    // never writes over them), else copied into `packet`.
    const uint8_t* packet_data = nullptr;
    size_t packet_in_queue = 0;  // bytes of the queue the packet holds; 0 when copied
    uint32_t packet_frames = 0;
    uint32_t packet_flags = 0;
    bool have_packet = false;
    bool packet_out = false;
    uint64_t position = 0;
    uint32_t max_packet_frames = 1;

    // An event-driven stream: set when a fragment arrives or the stream breaks. Read on the
    // mainloop thread, hence atomic; `event` keeps it alive.
    bool event_driven = false;
    std::shared_ptr<AudioEvent> event;
    std::atomic<AudioEvent*> event_to_set{nullptr};

    ~StreamState() {
        if (stream) {
            MainloopLock lock(link->loop());
            pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
            pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
            stream.reset();
        }
    }

    // Lock held.
    bool healthy() const { return link->ready() && pa_stream_get_state(stream.get()) == PA_STREAM_READY; }

    // Lock held. Sizes the queue and the packet for the stream as opened.
    void size_for(const pa_sample_spec& spec) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream.get());
        const size_t two_seconds = pa_usec_to_bytes(2 * PA_USEC_PER_SEC, &spec);
        const size_t length = attr != nullptr && attr->maxlength != static_cast<uint32_t>(-1)
                                  ? std::max<size_t>(std::min<size_t>(attr->maxlength, kMaxQueueBytes), two_seconds)
                                  : two_seconds;
        queue_size = std::max(frame_size, length - length % frame_size);
        queue.reset(new uint8_t[queue_size]);  // default-initialised: no page touched here
        queue_head = queue_bytes = 0;
        const size_t fragment = attr != nullptr && attr->fragsize != static_cast<uint32_t>(-1)
                                    ? attr->fragsize
                                    : pa_usec_to_bytes(kFragmentUsec, &spec);
        max_packet_frames = static_cast<uint32_t>(std::max<size_t>(1, fragment / frame_size));
        packet.assign(static_cast<size_t>(max_packet_frames) * frame_size, 0);
    }

    void wake() {
        if (AudioEvent* e = event_to_set.load(std::memory_order_acquire)) e->Set();
    }

    // Mainloop thread. The capture thread is woken once a whole packet is queued: a server
    // hands a wide stream over in many pieces per fragment (32 channels at 192 kHz: a dozen
    // memory blocks of 64 KiB each), and a wake-up for each cost more than the copying. A
    // smaller rest waits for the next piece, or for the capture thread's bounded wait.
    static void on_readable(pa_stream* s, size_t, void* data) {
        auto* self = static_cast<StreamState*>(data);
        self->take_fragments(s);
        if (self->packet_queued()) self->wake();
    }
    bool packet_queued() {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // The packet out (held in the queue) is not waiting.
        return queue_bytes - packet_in_queue >= static_cast<size_t>(max_packet_frames) * frame_size || overflowed;
    }
    static void on_state(pa_stream* s, void* data) {
        auto* self = static_cast<StreamState*>(data);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
            std::lock_guard<std::mutex> lock(self->queue_mutex);
            self->broken = true;
        }
        self->wake();
    }

    void take_fragments(pa_stream* s) {
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            push(static_cast<const uint8_t*>(data), bytes);
            pa_stream_drop(s);
        }
    }

    // Appends `bytes` (zeros for a null `data`); what does not fit is lost and marked.
    void push(const uint8_t* data, size_t bytes) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (queue_size == 0) return;
        const size_t room = queue_size - queue_bytes;
        if (bytes > room) {
            const size_t kept = room - room % frame_size;
            if (!overflowed) loss_at = queue_bytes + kept;
            overflowed = true;
            lost_frames += (bytes - kept) / frame_size;
            bytes = kept;
        }
        size_t tail = (queue_head + queue_bytes) % queue_size;
        size_t done = 0;
        while (done < bytes) {
            const size_t piece = std::min(bytes - done, queue_size - tail);
            if (data) {
                std::memcpy(queue.get() + tail, data + done, piece);
            } else {
                std::memset(queue.get() + tail, 0, piece);
            }
            done += piece;
            tail = (tail + piece) % queue_size;
        }
        queue_bytes += bytes;
    }

    // Capture thread. Makes the next queued frames the current packet when none is.
    HRESULT fetch() {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (broken) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (have_packet) return S_OK;
        size_t frames = std::min<size_t>(queue_bytes / frame_size, max_packet_frames);
        // A packet ends where audio was lost, so the next one starts there.
        if (overflowed && loss_at >= frame_size) frames = std::min(frames, loss_at / frame_size);
        if (frames == 0) return S_OK;
        const size_t used = frames * frame_size;
        if (queue_head + used <= queue_size) {
            packet_data = queue.get() + queue_head;
            packet_in_queue = used;
        } else {
            size_t done = 0;
            while (done < used) {
                const size_t piece = std::min(used - done, queue_size - queue_head);
                std::memcpy(packet.data() + done, queue.get() + queue_head, piece);
                done += piece;
                queue_head = (queue_head + piece) % queue_size;
            }
            queue_bytes -= used;
            compact();
            packet_data = packet.data();
            packet_in_queue = 0;
        }
        packet_frames = static_cast<uint32_t>(frames);
        packet_flags = 0;
        if (overflowed && loss_at < frame_size) {
            packet_flags = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
            loss_at = 0;
            position += lost_frames;
            lost_frames = 0;
            overflowed = false;
        } else if (overflowed && packet_in_queue == 0) {
            loss_at -= used;
        }
        have_packet = true;
        return S_OK;
    }

    // Capture thread, at ReleaseBuffer of the whole packet: a packet held in the queue gives its
    // bytes up (a loss noted meanwhile lies after them).
    void consume_packet() {
        if (packet_in_queue == 0) return;
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue_head = (queue_head + packet_in_queue) % queue_size;
        queue_bytes -= packet_in_queue;
        if (overflowed) loss_at -= packet_in_queue;
        packet_in_queue = 0;
        compact();
    }

    // Queue mutex held. Less than a packet left, in one piece: moved to the front, so the
    // writes start over there rather than lapping the whole queue.
    void compact() {
        if (queue_head != 0 && queue_bytes < packet.size() && queue_head + queue_bytes <= queue_size) {
            if (queue_bytes > 0) std::memmove(queue.get(), queue.get() + queue_head, queue_bytes);
            queue_head = 0;
        }
    }
};

class PulseCaptureClient : public RefCounted<IAudioCaptureClient> {
public:
    explicit PulseCaptureClient(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}

    HRESULT GetNextPacketSize(uint32_t* frames) override {
        if (!frames) return E_POINTER;
        *frames = 0;
        const HRESULT hr = s_->fetch();
        if (Failed(hr)) return hr;
        *frames = s_->have_packet ? s_->packet_frames : 0;
        return S_OK;
    }

    HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* device_position,
                      uint64_t* qpc_position) override {
        if (!data || !frames || !flags) return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (s_->packet_out) return AUDCLNT_E_OUT_OF_ORDER;
        const HRESULT hr = s_->fetch();
        if (Failed(hr)) return hr;
        if (!s_->have_packet) return AUDCLNT_S_BUFFER_EMPTY;
        *data = const_cast<uint8_t*>(s_->packet_data);
        *frames = s_->packet_frames;
        *flags = s_->packet_flags;
        if (device_position) *device_position = s_->position;
        if (qpc_position) {
            const auto now = Clock::now().time_since_epoch();
            *qpc_position = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
        }
        s_->packet_out = true;
        return S_OK;
    }

    HRESULT ReleaseBuffer(uint32_t frames) override {
        if (!s_->packet_out) return AUDCLNT_E_OUT_OF_ORDER;
        if (frames != 0 && frames != s_->packet_frames) return AUDCLNT_E_INVALID_SIZE;
        s_->packet_out = false;
        if (frames == 0) return S_OK;  // kept for the next GetBuffer
        s_->position += frames;
        s_->consume_packet();
        s_->have_packet = false;
        return S_OK;
    }

private:
    std::shared_ptr<StreamState> s_;
};

class PulseAudioClient : public RefCounted<IAudioClient> {
public:
    PulseAudioClient(std::shared_ptr<PulseLink> link, EndpointRecord record)
        : link_(std::move(link)), record_(std::move(record)) {}

    HRESULT GetMixFormat(WaveFormatEx** format) override {
        if (!format) return E_POINTER;
        const WaveFormatExtensible mix = mix_format_of(record_.spec, record_.map);
        *format = copy_wave_format(&mix.format);
        return *format ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WaveFormatEx* format, WaveFormatEx** closest) override {
        if (closest) *closest = nullptr;
        if (!format) return E_POINTER;
        if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (sample_type_of(*format) == SampleType::Float32 && format->channels == record_.spec.channels &&
            format->samples_per_sec == record_.spec.rate) {
            return S_OK;
        }
        if (!closest) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const WaveFormatExtensible mix = mix_format_of(record_.spec, record_.map);
        *closest = copy_wave_format(&mix.format);
        return *closest ? S_FALSE : E_OUTOFMEMORY;
    }

    HRESULT Initialize(AUDCLNT_SHAREMODE mode, uint32_t stream_flags, int64_t, int64_t, const WaveFormatEx* format,
                       const Guid*) override {
        if (state_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format) return E_POINTER;
        if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const bool loopback = (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
        // Only capture streams exist here: a capture endpoint directly, a render endpoint
        // through its monitor.
        if (loopback != (record_.flow == eRender)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        const std::optional<pa_sample_spec> spec = stream_spec_of(*format);
        if (!spec) return AUDCLNT_E_UNSUPPORTED_FORMAT;

        pa_channel_map map;
        if (spec->channels == record_.spec.channels && pa_channel_map_valid(&record_.map)) {
            // A format that names the endpoint's own positions (its mix format's mask) gets
            // them in the order of that mask; one without a mask gets the server's order.
            const uint32_t asked = format->extra_size >= kExtensibleExtraSize
                                       ? reinterpret_cast<const WaveFormatExtensible*>(format)->channel_mask
                                       : 0;
            const uint32_t own = speaker_mask_of(record_.map);
            map = own != 0 && asked == own ? wave_ordered(record_.map) : record_.map;
        } else {
            pa_channel_map_init_extend(&map, spec->channels, PA_CHANNEL_MAP_DEFAULT);
        }

        auto state = std::make_shared<StreamState>();
        state->link = link_;
        state->frame_size = pa_frame_size(&*spec);
        MainloopLock lock(link_->loop());
        if (!link_->ready()) return AUDCLNT_E_DEVICE_INVALIDATED;
        state->stream.reset(pa_stream_new(link_->context(), "rer endpoint capture", &*spec, &map));
        if (!state->stream) return E_FAIL;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &*spec));
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
        state->event_driven = (stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        // The state outlives the callbacks: it clears them before it lets go of the stream.
        pa_stream_set_read_callback(state->stream.get(), &StreamState::on_readable, state.get());
        pa_stream_set_state_callback(state->stream.get(), &StreamState::on_state, state.get());
        if (pa_stream_connect_record(state->stream.get(), record_.record_source.c_str(), &attr, flags) < 0) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        pa_stream* s = state->stream.get();
        link_->wait([&] {
            const pa_stream_state_t st = pa_stream_get_state(s);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st) || !link_->ready();
        });
        if (pa_stream_get_state(s) != PA_STREAM_READY) return AUDCLNT_E_DEVICE_INVALIDATED;
        state->size_for(*spec);
        state_ = std::move(state);
        return S_OK;
    }

    HRESULT GetService(IAudioCaptureClient** capture) override {
        if (!capture) return E_POINTER;
        *capture = nullptr;
        if (!state_) return AUDCLNT_E_NOT_INITIALIZED;
        *capture = new PulseCaptureClient(state_);
        return S_OK;
    }

    HRESULT SetEventHandle(std::shared_ptr<AudioEvent> event) override {
        if (!event) return E_INVALIDARG;
        if (!state_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!state_->event_driven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        state_->event = std::move(event);
        state_->event_to_set.store(state_->event.get(), std::memory_order_release);
        state_->event->Set();  // whatever arrived before is a packet to fetch too
        return S_OK;
    }

    HRESULT Start() override {
        if (!state_) return AUDCLNT_E_NOT_INITIALIZED;
        if (state_->started) return AUDCLNT_E_NOT_STOPPED;
        if (state_->event_driven && !state_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        const HRESULT hr = cork(false);
        if (Succeeded(hr)) state_->started = true;
        return hr;
    }

    HRESULT Stop() override {
        if (!state_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!state_->started) return S_FALSE;
        state_->started = false;
        return cork(true);
    }

private:
    HRESULT cork(bool paused) {
        MainloopLock lock(link_->loop());
        if (!state_->healthy()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!link_->run(pa_stream_cork(state_->stream.get(), paused ? 1 : 0, nullptr, nullptr))) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return S_OK;
    }

    std::shared_ptr<PulseLink> link_;
    EndpointRecord record_;
    std::shared_ptr<StreamState> state_;
};

class PulsePropertyStore : public RefCounted<IPropertyStore> {
public:
    explicit PulsePropertyStore(std::string description) : description_(std::move(description)) {}

    HRESULT GetValue(PropertyKey key, PropVariant* value) override {
        if (!value) return E_POINTER;
        *value = PropVariant{};
        if (key != PKEY_Device_FriendlyName) return S_OK;
        value->pwszVal = co_task_mem_u16(utf8_to_utf16(description_));
        if (!value->pwszVal) return E_OUTOFMEMORY;
        value->vt = VT_LPWSTR;
        return S_OK;
    }

private:
    std::string description_;
};

class PulseDevice : public RefCounted<IMMDevice> {
public:
    PulseDevice(std::shared_ptr<PulseLink> link, EndpointRecord record)
        : link_(std::move(link)), record_(std::move(record)) {}

    HRESULT GetId(char16_t** id) override {
        if (!id) return E_POINTER;
        *id = co_task_mem_u16(utf8_to_utf16(record_.name));
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetState(uint32_t* state) override {
        if (!state) return E_POINTER;
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }
    HRESULT OpenPropertyStore(uint32_t, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = new PulsePropertyStore(record_.description);
        return S_OK;
    }
    HRESULT Activate(uint32_t, IAudioClient** client) override {
        if (!client) return E_POINTER;
        *client = new PulseAudioClient(link_, record_);
        return S_OK;
    }

private:
    std::shared_ptr<PulseLink> link_;
    EndpointRecord record_;
};

class PulseCollection : public RefCounted<IMMDeviceCollection> {
public:
    PulseCollection(std::shared_ptr<PulseLink> link, std::vector<EndpointRecord> records)
        : link_(std::move(link)), records_(std::move(records)) {}

    HRESULT GetCount(uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<uint32_t>(records_.size());
        return S_OK;
    }
    HRESULT Item(uint32_t index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (index >= records_.size()) return E_INVALIDARG;
        *device = new PulseDevice(link_, records_[index]);
        return S_OK;
    }

private:
    std::shared_ptr<PulseLink> link_;
    std::vector<EndpointRecord> records_;
};

class PulseEnumerator : public RefCounted<IMMDeviceEnumerator> {
public:
    explicit PulseEnumerator(std::shared_ptr<PulseLink> link) : link_(std::move(link)) {}

    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (flow != eRender && flow != eCapture) return E_INVALIDARG;
        std::vector<EndpointRecord> records;
        Defaults defaults;
        {
            MainloopLock lock(link_->loop());
            if (!link_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
            if (!link_->run(pa_context_get_server_info(link_->context(), on_server_info, &defaults))) return E_FAIL;
            const HRESULT hr = list_endpoints(*link_, flow, &records);
            if (Failed(hr)) return hr;
        }
        // A default source that is a monitor is not a capture endpoint: no default then.
        const std::string& name = flow == eRender ? defaults.sink : defaults.source;
        return make_device(records, name, device);
    }

    HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t state_mask, IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        std::vector<EndpointRecord> records;
        if (state_mask & DEVICE_STATE_ACTIVE) {
            MainloopLock lock(link_->loop());
            const HRESULT hr = list_endpoints(*link_, flow, &records);
            if (Failed(hr)) return hr;
        }
        *devices = new PulseCollection(link_, std::move(records));
        return S_OK;
    }

    HRESULT GetDevice(const char16_t* id, IMMDevice** device) override {
        if (!id || !device) return E_POINTER;
        *device = nullptr;
        std::vector<EndpointRecord> records;
        {
            MainloopLock lock(link_->loop());
            const HRESULT hr = list_endpoints(*link_, eAll, &records);
            if (Failed(hr)) return hr;
        }
        return make_device(records, utf16_to_utf8(id), device);
    }

private:
    HRESULT make_device(const std::vector<EndpointRecord>& records, const std::string& name, IMMDevice** device) {
        if (name.empty()) return E_NOTFOUND;
        for (const EndpointRecord& r : records) {
            if (r.name == name) {
                *device = new PulseDevice(link_, r);
                return S_OK;
            }
        }
        return E_NOTFOUND;
    }

    std::shared_ptr<PulseLink> link_;
};

class PulseProvider : public EndpointProvider {
public:
    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        std::shared_ptr<PulseLink> link = PulseLink::connect();
        if (!link) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        *enumerator = new PulseEnumerator(std::move(link));
        return S_OK;
    }
};

}  // namespace

std::shared_ptr<EndpointProvider> make_pulse_endpoint_provider() { return std::make_shared<PulseProvider>(); }

}  // namespace rer::coreaudio
