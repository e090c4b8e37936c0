#include "capture/audio_backend.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "capture/asio_device_list.h"
#include "capture/portaudio_device_list.h"
#include "capture/wasapi_endpoints.h"
#include "core/event_log.h"

namespace rer {
namespace {

constexpr uint32_t kIdleRate = 48000;
constexpr uint16_t kIdleChannels = 2;

// How long a start waits for the endpoint capture thread to publish its negotiated format.
constexpr auto kWasapiPublishTimeout = std::chrono::milliseconds(3000);
constexpr auto kWasapiPublishPoll = std::chrono::milliseconds(1);
// The input latency a PortAudio stream is opened with unless a block length is asked for, in
// seconds, and the periods an ALSA device's buffer is split into (see start_portaudio).
constexpr double kPortAudioInputLatencyS = 0.1;
constexpr int kPortAudioAlsaPeriods = 2;
// With two periods PortAudio's ALSA host API makes each a third of the input latency it is
// given (about 1,600 frames at 48 kHz for 0.1 s): a block asks for three times its length.
constexpr double kPortAudioLatencyPerBlock = 3.0;

// ALSA prints a diagnostic to standard error for every configured device it cannot open
// while PortAudio probes them (machines without a sound card print dozens). Those are not
// errors of ours: a device that cannot be opened is simply not listed.
// Likewise libjack, which reports "server is not running" on standard error for every probe
// when no JACK server runs; no server only means no JACK devices.
void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack_message(const char*) {}

struct AdapterTexts {
    const char* exception_prefix;
    const char* unknown;
};

AdapterTexts texts_of(RerAudioBackend::Adapter adapter) {
    switch (adapter) {
    case RerAudioBackend::Adapter::PortAudio:
        return {"PortAudio callback exception: ", "PortAudio callback unknown exception"};
    case RerAudioBackend::Adapter::Wasapi:
        return {"WASAPI normalization exception: ", "WASAPI normalization unknown exception"};
    case RerAudioBackend::Adapter::Asio:
        return {"ASIO normalization exception: ", "ASIO normalization unknown exception"};
    }
    return {"", ""};
}

// PortAudio's JACK host API keeps a client of the JACK server open from Pa_Initialize to
// Pa_Terminate. Closing that client after its server died aborts inside some libjack builds
// (PipeWire's), so Pa_Terminate runs only while a JACK server still answers, or when PortAudio
// has no JACK host API. A process at its end loses nothing by leaving PortAudio as it is.
bool portaudio_safe_to_terminate() {
    if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0) return true;
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("rer_recorder_probe", JackNoStartServer, &status);
    if (!probe) return false;
    jack_client_close(probe);
    return true;
}

// PortAudio's callback thread: the stream's input blocks go to the common adapter entry.
int portaudio_stream_callback(const void* input, void* /*output*/, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                              void* user) {
    auto* backend = static_cast<RerAudioBackend*>(user);
    backend->on_portaudio_times(time ? time->inputBufferAdcTime : 0.0, frames,
                                (flags & paInputOverflow) != 0);
    backend->on_backend_block(RerAudioBackend::Adapter::PortAudio, input, frames, backend->pa_channels());
    return paContinue;
}

// PortAudio calls this when the stream has ended: after Pa_StopStream, and also when its own
// thread gave up on the device (the device or the sound server went away). It runs on that
// thread after its last block.
void portaudio_stream_finished(void* user) {
    static_cast<RerAudioBackend*>(user)->on_portaudio_finished();
}

// Parses a device index as std::stoi does (leading blanks and a sign accepted, parsing stops
// at the first non-digit); false for text without a leading number or outside int.
bool parse_device_index(const std::string& text, int& index) {
    try {
        index = std::stoi(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// Sets the normalizer up to turn a backend's blocks (in_rate, in_channels) into the delivered
// form (out_rate, out_channels) and hand them to `output`.
void connect_normalizer(SampleNormalizer& normalizer, const CaptureCallback& output, uint32_t in_rate,
                        uint16_t in_channels, uint32_t out_rate, uint16_t out_channels,
                        const std::vector<uint16_t>& channel_select = {}) {
    NormalizerConfig config;
    config.channel_select = channel_select;
    config.in_sample_rate = in_rate;
    config.in_channels = in_channels;
    config.out_sample_rate = out_rate;
    config.out_channels = out_channels;
    normalizer.configure(config);
    normalizer.set_output(output);
}

// Why a source opened with `channels` channels cannot give the take's channels; empty when it can.
std::string selection_error(const std::vector<uint16_t>& channel_select, uint32_t channels) {
    for (const uint16_t c : channel_select)
        if (c >= channels)
            return "The source opened with " + std::to_string(channels) + " channels; channel " + std::to_string(c + 1) +
                   " was asked for";
    return {};
}

}  // namespace

void PortAudioStream::adopt(PaStream* stream) noexcept {
    stop_and_close();
    stream_ = stream;
}

// Return codes are ignored: a stream that will not stop or close is gone all the same.
// Stopped, not aborted, although the stop waits for the host API's thread to finish waiting
// for its period (up to a block): PortAudio's ALSA host API aborts by cancelling that thread
// (pthread_cancel) at its next cancellation point, which may lie inside ALSA's pulse plugin
// while the plugin holds its mainloop lock (it reads and writes its wake-up pipe under that
// lock), and the cancelled thread then drops the device through the same plugin in its
// cleanup handler. A stop lets the thread leave its loop between periods, outside the plugin.
// The callback never runs once the stop has returned.
void PortAudioStream::stop_and_close() noexcept {
    if (stream_ == nullptr) return;
    Pa_StopStream(stream_);
    close();
}

void PortAudioStream::close() noexcept {
    if (stream_ == nullptr) return;
    Pa_CloseStream(stream_);
    stream_ = nullptr;
}

RerAudioBackend::RerAudioBackend() {
    wasapi_.SetLostHandler([this](const std::string& reason) { notice_capture_lost(reason); });
    asio_.SetLostHandler([this](const std::string& reason) { notice_capture_lost(reason); });
}

RerAudioBackend::~RerAudioBackend() { shutdown(); }

bool RerAudioBackend::start(const StartRequest& request, CaptureCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_.store(false, std::memory_order_release);
    stop_locked();
    // PortAudio is needed only by its own backend: its host APIs hold clients of the sound
    // and JACK servers that the other backends have no use for.
    if (request.backend == kBackendPortAudio && !ensure_portaudio_locked()) return false;
    capture_callback_ = std::move(callback);
    set_last_error(std::string());
    capture_lost_.store(false, std::memory_order_release);
    loss_events_.store(0, std::memory_order_relaxed);
    loss_frames_.store(0, std::memory_order_relaxed);
    set_loss_rates(0, 0);

    bool started = false;
    switch (request.backend) {
    case kBackendWasapi: started = start_wasapi(request); break;
    case kBackendAsio: started = start_asio(request); break;
    case kBackendPortAudio: started = start_portaudio(request); break;
    default:
        set_last_error("Unsupported backend");
        return false;
    }
    if (started) {
        accepting_.store(true, std::memory_order_release);
        return true;
    }
    stop_locked();
    return false;
}

void RerAudioBackend::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
}

void RerAudioBackend::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
    if (pa_initialised_) {
        if (portaudio_safe_to_terminate()) Pa_Terminate();
        else log_message(kLogWarn, true, "PortAudio left open at exit: its JACK server is gone");
        pa_initialised_ = false;
    }
}

bool RerAudioBackend::ensure_portaudio() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ensure_portaudio_locked();
}

void RerAudioBackend::set_portaudio_block_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    pa_block_ms_ = ms == 0 ? 0 : std::clamp(ms, kPortAudioMinBlockMs, kPortAudioMaxBlockMs);
}

uint32_t RerAudioBackend::portaudio_block_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pa_block_ms_;
}

bool RerAudioBackend::ensure_portaudio_locked() {
    if (pa_initialised_) return true;
    snd_lib_error_set_handler(quiet_alsa_error);
    jack_set_error_function(quiet_jack_message);
    jack_set_info_function(quiet_jack_message);
    const PaError code = Pa_Initialize();
    if (code != paNoError) {
        set_last_error(Pa_GetErrorText(code));
        return false;
    }
    pa_initialised_ = true;
    return true;
}

std::string RerAudioBackend::last_error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_error_;
}

void RerAudioBackend::set_last_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_error_ = text;
}

void RerAudioBackend::notice_capture_lost(const std::string& reason) noexcept {
    // Capture of a source that just went away: seen on a control or service thread of the
    // backend, never on a thread that is still delivering audio.
    log_message(kLogError, true, "Capture lost: %s", reason.c_str());
    report_capture_lost(reason);
}

void RerAudioBackend::on_portaudio_finished() noexcept {
    if (pa_stopping_.load(std::memory_order_acquire)) return;
    if (active_backend_.load() != kBackendPortAudio) return;
    notice_capture_lost("PortAudio input stream ended: the device or the sound server is gone");
}

void RerAudioBackend::report_capture_lost(const std::string& reason) noexcept {
    try {
        set_last_error(reason);
    } catch (...) {
    }
    capture_lost_.store(true, std::memory_order_release);
}

std::string RerAudioBackend::backend_name() const { return backend_name_of(active_backend_.load()); }

uint64_t RerAudioBackend::capture_drop_bytes() const {
    if (active_backend_.load() != kBackendAsio) return 0;
    return asio_.DroppedFrames() * static_cast<uint64_t>(channels_.load()) * sizeof(float);
}

void RerAudioBackend::report_source_loss(SourceLoss::Kind kind, uint64_t source_frames) noexcept {
    const uint32_t in = loss_in_rate_.load(std::memory_order_relaxed);
    const uint32_t out = loss_out_rate_.load(std::memory_order_relaxed);
    const uint64_t frames = in == 0 || out == 0 || in == out
                                ? source_frames
                                : static_cast<uint64_t>(static_cast<unsigned __int128>(source_frames) * out / in);
    loss_kind_.store(kind, std::memory_order_relaxed);
    loss_frames_.fetch_add(frames, std::memory_order_relaxed);
    loss_events_.fetch_add(1, std::memory_order_release);
}

RerAudioBackend::SourceLoss RerAudioBackend::take_source_loss() noexcept {
    SourceLoss loss;
    if (loss_events_.load(std::memory_order_acquire) == 0) return loss;
    loss.events = loss_events_.exchange(0, std::memory_order_acq_rel);
    loss.frames = loss_frames_.exchange(0, std::memory_order_relaxed);
    loss.kind = static_cast<SourceLoss::Kind>(loss_kind_.load(std::memory_order_relaxed));
    return loss;
}

uint64_t overflow_gap_frames(double due_adc, double adc, uint64_t frames, double rate) {
    if (due_adc < 0.0 || adc <= 0.0 || rate <= 0.0) return 0;
    const double gap = (adc - due_adc) * rate;
    return gap > 0.5 * static_cast<double>(frames) ? static_cast<uint64_t>(gap + 0.5) : 0;
}

void RerAudioBackend::on_portaudio_times(double adc_seconds, uint64_t frames, bool overflow) noexcept {
    const double rate = pa_sample_rate_;
    if (overflow) report_source_loss(SourceLoss::Overflow, overflow_gap_frames(pa_next_adc_, adc_seconds, frames, rate));
    pa_next_adc_ = adc_seconds > 0.0 && rate > 0.0 ? adc_seconds + static_cast<double>(frames) / rate : -1.0;
}

uint32_t RerAudioBackend::sample_rate() const { return sample_rate_.load(); }

uint16_t RerAudioBackend::channels() const { return channels_.load(); }

void RerAudioBackend::on_backend_block(Adapter adapter, const void* data, uint64_t frames, uint32_t channels) noexcept {
    if (!accepting_.load(std::memory_order_acquire) || data == nullptr || frames == 0 || channels == 0) return;
    try {
        normalizer_.push(data, frames * channels * sizeof(float));
    } catch (const std::exception& e) {
        try {
            set_last_error(std::string(texts_of(adapter).exception_prefix) + e.what());
        } catch (...) {
            // No memory for the text: the block is lost either way, capture goes on.
        }
    } catch (...) {
        try {
            set_last_error(texts_of(adapter).unknown);
        } catch (...) {
        }
    }
}

// The caller holds the facade mutex. Every step runs even when an earlier one throws.
void RerAudioBackend::stop_locked() {
    accepting_.store(false, std::memory_order_release);

    const AudioBackend active = active_backend_.load();
    if (active == kBackendWasapi) {
        try {
            wasapi_.Stop();
        } catch (...) {
            set_last_error("WASAPI Stop threw during shutdown");
        }
    } else if (active == kBackendAsio) {
        try {
            std::lock_guard<std::mutex> control(asio_.control_mutex());
            asio_.Stop();
        } catch (...) {
            set_last_error("ASIO Stop threw during shutdown");
        }
    }

    if (pa_stream_) {
        pa_stopping_.store(true, std::memory_order_release);
        pa_stream_.stop_and_close();
        pa_stopping_.store(false, std::memory_order_release);
    }

    // No callback runs any more: what the normalizer still holds (the resampler's last
    // milliseconds) goes to the recording before the output is disconnected.
    try {
        normalizer_.flush();
    } catch (...) {
        set_last_error("Normalizer flush threw during shutdown");
    }
    // set_output waits for a block in progress; after it no block reaches the old callback.
    normalizer_.set_output(CaptureCallback{});
    normalizer_.reset();
    capture_callback_ = nullptr;

    active_backend_.store(kBackendNone);
    sample_rate_.store(kIdleRate);
    channels_.store(kIdleChannels);
    pa_channels_ = 0;
    pa_sample_rate_ = 0;
}

bool RerAudioBackend::start_portaudio(const StartRequest& request) {
    if (request.device_id.empty()) {
        set_last_error("PortAudio device id is empty");
        return false;
    }
    int index = paNoDevice;
    if (!parse_device_index(request.device_id, index)) {
        set_last_error("Invalid PortAudio device");
        return false;
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) {
        set_last_error("Invalid PortAudio device");
        return false;
    }

    const bool own_format = !request.channel_select.empty();
    int channels = info->maxInputChannels;
    if (channels <= 0) channels = 1;
    if (channels > (own_format ? 64 : 2)) channels = own_format ? 64 : 2;
    pa_channels_ = static_cast<uint16_t>(channels);
    if (own_format) {
        if (const std::string why = selection_error(request.channel_select, pa_channels_); !why.empty()) {
            set_last_error(why);
            return false;
        }
    }

    PaStreamParameters input{};
    input.device = index;
    input.channelCount = channels;
    input.sampleFormat = paFloat32;
    // A recorder needs no low latency: the meters show at the display's rate, and the disk
    // writer and the analysis take blocks of many milliseconds. The device's high latency, at
    // least 0.1 s or the asked block's share, gives larger periods, so the host API's thread
    // wakes a few dozen times a second or fewer instead of every few ms. (ALSA's pulse plugin's
    // mainloop thread wakes for each packet the sound server sends, whatever the period.)
    const double latency_s = pa_block_ms_ == 0 ? kPortAudioInputLatencyS
                                                : kPortAudioLatencyPerBlock * static_cast<double>(pa_block_ms_) / 1000.0;
    input.suggestedLatency = std::max(latency_s, info->defaultHighInputLatency > 0
                                                           ? info->defaultHighInputLatency
                                                           : info->defaultLowInputLatency);
    input.hostApiSpecificStreamInfo = nullptr;

    // The requested rate when the device takes it, its own default rate otherwise. A device's
    // default is not the rate its audio runs at: ALSA's pulse plugin reports 44,100 Hz whatever
    // the server runs, so a stream opened there has the server resample 48 to 44.1 kHz and the
    // normalizer resample back. Opened at the requested rate, the plugin's stream runs at the
    // server's rate (or the server alone resamples), and a hardware device that offers the
    // rate needs no resampling at all.
    const bool requested_supported =
        request.sample_rate != 0 &&
        Pa_IsFormatSupported(&input, nullptr, static_cast<double>(request.sample_rate)) == paFormatIsSupported;
    pa_sample_rate_ = requested_supported ? request.sample_rate
                      : info->defaultSampleRate > 1.0 ? static_cast<uint32_t>(info->defaultSampleRate)
                                                      : request.sample_rate;

    connect_normalizer(normalizer_, capture_callback_, pa_sample_rate_, pa_channels_, request.sample_rate,
                       request.channels, request.channel_select);
    set_loss_rates(pa_sample_rate_, request.sample_rate);
    pa_next_adc_ = -1.0;

    // PortAudio splits an ALSA buffer in four periods by default. Each period wakes its thread
    // once and, through ALSA's pulse plugin, the plugin's mainloop thread and the sound
    // server's client once or twice more: two periods of the same buffer halve those wake-ups.
    // The callback runs once a period (about 33 ms by default, the rate the window repaints
    // its waveform at when it records through PortAudio), well within the buffer.
    if (const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi); api != nullptr && api->type == paALSA) {
        PaAlsa_SetNumPeriods(kPortAudioAlsaPeriods);
    }

    PaStream* opened = nullptr;
    // The callback's block is the host API's period (no PortAudio-side re-blocking, which would
    // add a copy and, for a block smaller than the period, more callbacks per wake-up).
    PaError code = Pa_OpenStream(&opened, &input, nullptr, static_cast<double>(pa_sample_rate_),
                                 paFramesPerBufferUnspecified, paNoFlag, portaudio_stream_callback, this);
    if (code != paNoError) {
        set_last_error(Pa_GetErrorText(code));
        return false;
    }
    pa_stream_.adopt(opened);
    Pa_SetStreamFinishedCallback(pa_stream_.get(), portaudio_stream_finished);
    code = Pa_StartStream(pa_stream_.get());
    if (code != paNoError) {
        set_last_error(Pa_GetErrorText(code));
        pa_stream_.close();
        return false;
    }

    active_backend_.store(kBackendPortAudio);
    sample_rate_.store(request.sample_rate);
    channels_.store(request.channels);
    return true;
}

bool RerAudioBackend::start_wasapi(const StartRequest& request) {
    RerAudioCaptureConfig config;
    config.sample_rate = request.source_rate != 0 ? request.source_rate : request.sample_rate;
    config.channels = request.channels;
    config.loopback = request.loopback;
    config.request_float_format = true;
    config.own_format = !request.channel_select.empty();

    // The capture counts its discontinuities before it delivers the packet after one.
    FloatBlockCallback adapter = [this, seen = uint64_t{0}, seen_frames = uint64_t{0}](
                                     const float* samples, uint32_t frames, uint32_t channels, double) mutable {
        if (const uint64_t n = wasapi_.Discontinuities(); n != seen) {
            const uint64_t lost = wasapi_.DiscontinuityFrames();
            report_source_loss(SourceLoss::Discontinuity, lost - seen_frames);
            seen = n;
            seen_frames = lost;
        }
        on_backend_block(Adapter::Wasapi, samples, frames, channels);
    };

    // The capture keeps its last error across starts; a text that was already there does not
    // mean that this start failed.
    const std::string earlier_error = wasapi_.LastError();
    const bool started = request.device_id.empty() ? wasapi_.StartDefault(config, std::move(adapter))
                                                   : wasapi_.StartById(request.device_id, config, std::move(adapter));
    if (!started) {
        set_last_error(wasapi_.LastError());
        return false;
    }

    // The capture thread negotiates the format after StartById has returned. Wait (bounded)
    // until it has published it, or until it has failed before doing so: a thread that could
    // not open the endpoint must make this start fail rather than report a silent capture.
    const auto deadline = std::chrono::steady_clock::now() + kWasapiPublishTimeout;
    bool published = false;
    for (;;) {
        published = wasapi_.SampleRate() != 0 && wasapi_.Channels() != 0;
        if (published) break;
        if (!wasapi_.Running()) break;  // the thread ended without publishing: it failed
        const std::string error = wasapi_.LastError();
        if (!error.empty() && error != earlier_error) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kWasapiPublishPoll);
    }
    if (!published && wasapi_.SampleRate() == 0) {
        // A repeated failure leaves the same text as before, so an ended thread counts too.
        const std::string error = wasapi_.LastError();
        const bool failed = !wasapi_.Running() || (!error.empty() && error != earlier_error);
        if (failed) {
            wasapi_.Stop();
            set_last_error(error.empty() ? "WASAPI capture ended before it started" : error);
            return false;
        }
    }

    const uint32_t in_rate = wasapi_.SampleRate() != 0 ? wasapi_.SampleRate() : request.sample_rate;
    const uint16_t in_channels = wasapi_.Channels() != 0 ? wasapi_.Channels() : request.channels;

    if (const std::string why = selection_error(request.channel_select, in_channels); !why.empty()) {
        wasapi_.Stop();
        set_last_error(why);
        return false;
    }
    connect_normalizer(normalizer_, capture_callback_, in_rate, in_channels, request.sample_rate, request.channels,
                       request.channel_select);
    set_loss_rates(in_rate, request.sample_rate);

    active_backend_.store(kBackendWasapi);
    sample_rate_.store(in_rate);
    channels_.store(in_channels);
    return true;
}

bool RerAudioBackend::start_asio(const StartRequest& request) {
    if (request.device_id.empty()) {
        set_last_error("ASIO driver name is empty");
        return false;
    }
    RerAsioCaptureConfig config;
    config.sample_rate = request.sample_rate != 0 ? static_cast<int32_t>(request.sample_rate) : 48000;
    config.channels = request.channels == 0 ? 1 : (request.channels > 2 ? 2 : request.channels);
    if (!request.channel_select.empty()) {
        // As many driver inputs as the take reaches, from the first, at the driver's own rate.
        config.channels = 1 + *std::max_element(request.channel_select.begin(), request.channel_select.end());
    }
    if (request.source_rate != 0) config.sample_rate = static_cast<int32_t>(request.source_rate);
    config.frames_per_buffer = request.frames_per_buffer != 0 ? static_cast<int32_t>(request.frames_per_buffer) : 512;
    config.first_channel = 0;

    // The capture counts the frames its driver skipped (gaps in the sample positions: a JACK
    // xrun, a rebuild) before it delivers the block after them.
    FloatBlockCallback adapter = [this, seen = uint64_t{0}](const float* samples, uint32_t frames, uint32_t channels,
                                                            double) mutable {
        if (const uint64_t n = asio_.DroppedFrames(); n != seen) {
            if (n > seen) report_source_loss(SourceLoss::DriverSkip, n - seen);
            seen = n;
        }
        on_backend_block(Adapter::Asio, samples, frames, channels);
    };
    if (!asio_.Start(request.device_id, config, std::move(adapter))) {
        set_last_error(asio_.LastError());
        return false;
    }

    const uint32_t in_rate = asio_.SampleRate() > 0 ? static_cast<uint32_t>(asio_.SampleRate())
                                                    : static_cast<uint32_t>(config.sample_rate);
    const uint16_t in_channels = asio_.Channels() > 0 ? static_cast<uint16_t>(asio_.Channels())
                                                      : static_cast<uint16_t>(config.channels);

    if (const std::string why = selection_error(request.channel_select, in_channels); !why.empty()) {
        asio_.Stop();
        set_last_error(why);
        return false;
    }
    connect_normalizer(normalizer_, capture_callback_, in_rate, in_channels,
                       request.sample_rate != 0 ? request.sample_rate : in_rate,
                       request.channels != 0 ? request.channels : in_channels, request.channel_select);
    set_loss_rates(in_rate, request.sample_rate != 0 ? request.sample_rate : in_rate);

    active_backend_.store(kBackendAsio);
    sample_rate_.store(in_rate);
    channels_.store(in_channels);
    return true;
}

std::vector<AudioDeviceInfo> RerAudioBackend::enumerate_devices(AudioBackend backend) {
    switch (backend) {
    case kBackendPortAudio: return portaudio_device_list();
    case kBackendWasapi: return wasapi_device_list();
    case kBackendAsio: return asio_device_list();
    default: return {};
    }
}

}  // namespace rer
