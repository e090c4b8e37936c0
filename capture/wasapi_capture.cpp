#include "capture/wasapi_capture.h"

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "capture/wasapi_packet.h"
#include "platform/coreaudio/endpoint_api.h"

namespace rer {

using namespace coreaudio;

struct RerWasapiCapture::State {
    std::atomic<bool> running{false};
    std::thread thread;
    mutable std::mutex error_mutex;
    std::string error_text;
    std::mutex callback_mutex;
    // Shared so that the capture thread can take its copy under the mutex without
    // allocating; Stop() drops the state's reference, a call in flight keeps its own.
    std::shared_ptr<const FloatBlockCallback> callback;
    std::atomic<uint32_t> negotiated_rate{0};
    std::atomic<uint16_t> negotiated_channels{0};
    std::atomic<uint32_t> negotiated_mask{0};
    // Packets marked as a discontinuity, and the frames their device positions skipped.
    std::atomic<uint64_t> discontinuities{0};
    std::atomic<uint64_t> discontinuity_frames{0};
    // The thread reached its packet loop; Stop asked it to end. A thread that leaves a loop it
    // reached without being asked has lost its endpoint.
    std::atomic<bool> capturing{false};
    std::atomic<bool> stop_requested{false};
    std::function<void(const std::string&)> lost_handler;  // set while no thread runs
    // The stream's packet event, made by StartById for each thread (null when none could be
    // made: the thread then polls) and replaced only while no thread runs. Stop sets it, so a
    // thread waiting for a packet sees the stop at once.
    std::shared_ptr<AudioEvent> packet_event;

    void set_error(const std::string& text) {
        std::lock_guard<std::mutex> lock(error_mutex);
        error_text = text;
    }
    void set_error(const char* prefix, HRESULT hr) { set_error(prefix + hresult_text(hr)); }
};

namespace {

using State = RerWasapiCapture::State;

// Without a packet event the loop polls, sleeping this long while no packet is pending.
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
// With one, it sleeps until the client says a packet is ready. The bound only matters should
// a setting of the event be missed: the packet then waits this long in the server's buffer.
constexpr int kPacketWaitMs = 100;

// Everything one capture thread holds. The destructor is the clean-up, in this order:
// stop the client, leave the scheduling class, free the formats, release the interfaces.
struct Session {
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    TaskMemPtr<WaveFormatEx> mix_format;
    TaskMemPtr<WaveFormatEx> format;
    void* scheduling = nullptr;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (client) client->Stop();
        if (scheduling) AvRevertMmThreadCharacteristics(scheduling);
        format.reset();
        mix_format.reset();
        capture.reset();
        client.reset();
        device.reset();
        enumerator.reset();
    }
};

TaskMemPtr<WaveFormatEx> copy_of(const WaveFormatEx* f) { return TaskMemPtr<WaveFormatEx>(copy_wave_format(f)); }

// The format the stream is opened with; null when no copy could be made.
TaskMemPtr<WaveFormatEx> choose_format(IAudioClient& client, const WaveFormatEx& mix, const RerAudioCaptureConfig& config) {
    if (config.loopback || config.own_format || !config.request_float_format) return copy_of(&mix);

    uint32_t channels = config.channels == 0 ? 1 : config.channels;
    if (channels > 64) channels = 64;
    const uint32_t rate = config.sample_rate == 0 ? 48000 : config.sample_rate;
    WaveFormatExtensible request =
        make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, static_cast<uint16_t>(channels), rate, 32, 32);
    // One channel is front centre, every other count front left + right.
    request.channel_mask = channels == 1 ? SPEAKER_FRONT_CENTER : (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);

    TaskMemPtr<WaveFormatEx> built(static_cast<WaveFormatEx*>(CoTaskMemAlloc(sizeof request)));
    if (!built) return copy_of(&mix);
    std::memcpy(built.get(), &request, sizeof request);

    WaveFormatEx* closest_raw = nullptr;
    const HRESULT hr = client.IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, built.get(), &closest_raw);
    TaskMemPtr<WaveFormatEx> closest(closest_raw);
    if (hr == S_OK) return copy_of(built.get());
    if (closest) return copy_of(closest.get());
    return copy_of(&mix);
}

void deliver(State& state, const float* samples, uint32_t frames, uint32_t channels, double seconds) {
    std::shared_ptr<const FloatBlockCallback> callback;
    {
        std::lock_guard<std::mutex> lock(state.callback_mutex);
        callback = state.callback;
    }
    if (!callback || !*callback || !state.running.load()) return;
    try {
        (*callback)(samples, frames, channels, seconds);
    } catch (const std::exception& e) {
        state.set_error(std::string("WASAPI callback exception: ") + e.what());
    } catch (...) {
        state.set_error("WASAPI callback unknown exception");
    }
}

// Packets are of 10 to 25 ms; the conversion buffer is sized for 100 ms before the
// first one, so that the loop allocates only should a packet be longer still.
constexpr uint32_t kPacketBufferMs = 100;

void packet_loop(State& state, IAudioCaptureClient& capture, const WaveFormatEx& format, AudioEvent* event) {
    uint64_t frame_total = 0;
    constexpr uint64_t kNoPosition = ~uint64_t{0};
    uint64_t next_position = kNoPosition;  // device position just past the last packet
    const uint32_t channels = format.channels;
    const double rate = format.samples_per_sec != 0 ? format.samples_per_sec : 48000.0;
    std::vector<float> buffer(static_cast<size_t>(rate) * kPacketBufferMs / 1000 * channels);
    const bool float_packets = coreaudio::sample_type_of(format) == SampleType::Float32;

    while (state.running.load()) {
        uint32_t pending = 0;
        HRESULT hr = capture.GetNextPacketSize(&pending);
        if (Failed(hr)) {
            state.set_error("GetNextPacketSize failed: ", hr);
            break;
        }
        if (pending == 0) {
            if (event != nullptr) {
                event->Wait(kPacketWaitMs);
            } else {
                std::this_thread::sleep_for(kIdleSleep);  // resumes by itself when interrupted
            }
            continue;
        }
        while (pending != 0 && state.running.load()) {
            uint8_t* data = nullptr;
            uint32_t frames = 0;
            uint32_t flags = 0;
            uint64_t device_position = 0;
            uint64_t qpc_position = 0;
            hr = capture.GetBuffer(&data, &frames, &flags, &device_position, &qpc_position);
            if (Failed(hr)) {
                state.set_error("GetBuffer failed: ", hr);
                state.running.store(false);
                break;
            }
            // A discontinuity: frames before this packet were lost. The device position of
            // the packet's first frame says how many, when it runs ahead of the last packet's end.
            if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
                if (next_position != kNoPosition && device_position > next_position)
                    state.discontinuity_frames.fetch_add(device_position - next_position, std::memory_order_relaxed);
                state.discontinuities.fetch_add(1, std::memory_order_release);
            }
            next_position = device_position + frames;
            const size_t samples = static_cast<size_t>(frames) * channels;
            const float* block = nullptr;
            if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data && float_packets &&
                reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
                // Float already: delivered where it lies, valid until ReleaseBuffer below.
                block = reinterpret_cast<const float*>(data);
            } else {
                if (buffer.size() < samples) buffer.resize(samples);  // grows only for a larger packet
                if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data) {
                    std::fill_n(buffer.begin(), samples, 0.0f);
                } else {
                    convert_endpoint_packet(format, data, frames, buffer.data());
                }
                block = buffer.data();
            }
            frame_total += frames;
            deliver(state, block, frames, channels, static_cast<double>(frame_total) / rate);
            capture.ReleaseBuffer(frames);

            hr = capture.GetNextPacketSize(&pending);
            if (Failed(hr)) {
                state.set_error("GetNextPacketSize failed: ", hr);
                state.running.store(false);
                break;
            }
        }
    }
}

// Steps up to the packet loop; every failure stores its text and returns to the clean-up.
void run_capture(State& state, const std::string& id, const RerAudioCaptureConfig& config) {
    AudioEvent* const event = state.packet_event.get();
    Session s;
    HRESULT hr = CoCreateDeviceEnumerator(CLSCTX_ALL, s.enumerator.put());
    if (Failed(hr) || !s.enumerator) return state.set_error("MMDeviceEnumerator create failed: ", hr);

    const std::u16string wide_id = utf8_to_utf16(id);
    if (wide_id.empty()) return state.set_error("Device id conversion failed");

    hr = s.enumerator->GetDevice(wide_id.c_str(), s.device.put());
    if (Failed(hr) || !s.device) return state.set_error("GetDevice failed: ", hr);

    hr = s.device->Activate(CLSCTX_ALL, s.client.put());
    if (Failed(hr) || !s.client) return state.set_error("Activate(IAudioClient) failed: ", hr);

    WaveFormatEx* mix = nullptr;
    hr = s.client->GetMixFormat(&mix);
    s.mix_format.reset(mix);
    if (Failed(hr) || !s.mix_format) return state.set_error("GetMixFormat failed: ", hr);

    s.format = choose_format(*s.client, *s.mix_format, config);
    if (!s.format) return state.set_error("Failed to choose WASAPI capture format");

    // Event-driven: the thread sleeps until a packet is ready instead of polling every 2 ms.
    uint32_t flags = config.loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
    if (event) flags |= AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, s.format.get(), nullptr);
    if (Failed(hr)) return state.set_error("IAudioClient::Initialize failed: ", hr);
    if (event) {
        hr = s.client->SetEventHandle(state.packet_event);
        if (Failed(hr)) return state.set_error("IAudioClient::SetEventHandle failed: ", hr);
    }

    hr = s.client->GetService(s.capture.put());
    if (Failed(hr) || !s.capture) return state.set_error("GetService(IAudioCaptureClient) failed: ", hr);

    state.negotiated_mask.store(s.format->extra_size >= kExtensibleExtraSize
                                    ? reinterpret_cast<const WaveFormatExtensible*>(s.format.get())->channel_mask
                                    : 0);
    state.negotiated_rate.store(s.format->samples_per_sec);
    state.negotiated_channels.store(s.format->channels);

    uint32_t task_index = 0;
    s.scheduling = AvSetMmThreadCharacteristicsW(u"Pro Audio", &task_index);  // refusal ignored

    hr = s.client->Start();
    if (Failed(hr)) return state.set_error("IAudioClient::Start failed: ", hr);

    state.capturing.store(true);
    packet_loop(state, *s.capture, *s.format, event);
}

void capture_thread(State* state, std::string id, RerAudioCaptureConfig config) {
    pthread_setname_np(pthread_self(), "rer-capture");
    ComApartment com;
    if (!com.ok()) {
        state->set_error("CoInitializeEx failed in WASAPI thread");
        state->running.store(false);
        return;
    }
    try {
        run_capture(*state, id, config);
    } catch (const std::exception& e) {
        state->set_error(std::string("WASAPI thread exception: ") + e.what());
    } catch (...) {
        state->set_error("WASAPI thread unknown exception");
    }
    state->running.store(false);
    if (state->capturing.load() && !state->stop_requested.load() && state->lost_handler) {
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(state->error_mutex);
            reason = state->error_text;
        }
        try {
            state->lost_handler(reason.empty() ? std::string("WASAPI capture ended") : reason);
        } catch (...) {
            // The handler's failure cannot be reported anywhere better than its own reason.
        }
    }
}

}  // namespace

RerWasapiCapture::RerWasapiCapture() : state_(std::make_unique<State>()) {}

RerWasapiCapture::~RerWasapiCapture() { Stop(); }

bool RerWasapiCapture::StartById(const std::string& id, const RerAudioCaptureConfig& config,
                                 FloatBlockCallback callback) {
    Stop();
    {
        auto shared = std::make_shared<const FloatBlockCallback>(std::move(callback));
        std::lock_guard<std::mutex> lock(state_->callback_mutex);
        state_->callback = std::move(shared);
    }
    state_->running.store(true);
    state_->capturing.store(false);
    state_->stop_requested.store(false);
    state_->negotiated_rate.store(0);
    state_->discontinuities.store(0);
    state_->discontinuity_frames.store(0);
    state_->negotiated_channels.store(0);
    state_->negotiated_mask.store(0);
    try {
        auto event = std::make_shared<AudioEvent>();
        state_->packet_event = event->valid() ? std::move(event) : nullptr;
        state_->thread = std::thread(capture_thread, state_.get(), id, config);
    } catch (const std::exception& e) {
        // No thread could be made: nothing runs, so the start cannot be reported as running.
        state_->running.store(false);
        state_->set_error(std::string("WASAPI thread exception: ") + e.what());
        return false;
    }
    return true;
}

bool RerWasapiCapture::StartDefault(const RerAudioCaptureConfig& config, FloatBlockCallback callback) {
    std::string id;
    {
        ComApartment com;
        if (!com.ok()) {
            state_->set_error("CoInitializeEx failed");
            return false;
        }
        ComPtr<IMMDeviceEnumerator> enumerator;
        HRESULT hr = CoCreateDeviceEnumerator(CLSCTX_ALL, enumerator.put());
        if (Failed(hr) || !enumerator) {
            state_->set_error("MMDeviceEnumerator create failed: ", hr);
            return false;
        }
        ComPtr<IMMDevice> device;
        hr = enumerator->GetDefaultAudioEndpoint(config.loopback ? eRender : eCapture, eConsole, device.put());
        if (Failed(hr) || !device) {
            state_->set_error("GetDefaultAudioEndpoint failed: ", hr);
            return false;
        }
        char16_t* wide_id = nullptr;
        hr = device->GetId(&wide_id);
        const TaskMemPtr<char16_t> owned_id(wide_id);
        if (Succeeded(hr)) id = utf16_to_utf8(owned_id.get());
    }
    StartById(id, config, std::move(callback));
    return true;
}

void RerWasapiCapture::Stop() {
    state_->stop_requested.store(true);
    state_->running.store(false);
    if (state_->packet_event) state_->packet_event->Set();
    {
        std::lock_guard<std::mutex> lock(state_->callback_mutex);
        state_->callback.reset();
    }
    if (state_->thread.joinable()) state_->thread.join();
}

std::string RerWasapiCapture::LastError() const {
    std::lock_guard<std::mutex> lock(state_->error_mutex);
    return state_->error_text;
}

uint32_t RerWasapiCapture::SampleRate() const { return state_->negotiated_rate.load(); }

uint16_t RerWasapiCapture::Channels() const { return state_->negotiated_channels.load(); }

uint32_t RerWasapiCapture::ChannelMask() const { return state_->negotiated_mask.load(); }

uint64_t RerWasapiCapture::Discontinuities() const {
    return state_->discontinuities.load(std::memory_order_acquire);
}

uint64_t RerWasapiCapture::DiscontinuityFrames() const {
    return state_->discontinuity_frames.load(std::memory_order_relaxed);
}

bool RerWasapiCapture::Running() const { return state_->running.load(); }

void RerWasapiCapture::SetLostHandler(std::function<void(const std::string&)> handler) {
    Stop();
    state_->lost_handler = std::move(handler);
}

}  // namespace rer
