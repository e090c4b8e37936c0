// RerAudioBackend: the one object through which the recording core starts and stops capture.
//
// It owns the PortAudio input stream, the endpoint capture, the driver capture and the
// SampleNormalizer. Whatever the backend, a captured block goes: backend callback (adapter) ->
// normalizer -> the CaptureCallback given to start().
//
// Threads: start/stop/shutdown/ensure_portaudio/last_error from the GUI thread, serialised on
// the facade mutex. Real-time threads enter only through the adapters: they read `accepting`
// without any lock and take the normalizer's mutex. backend_name() and the drop counters are
// read by the status tick without the mutex. Lock order: facade mutex, then normalizer mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capture/asio_capture.h"
#include "capture/audio_types.h"
#include "capture/sample_normalizer.h"
#include "capture/wasapi_capture.h"

typedef void PaStream;

namespace rer {

// Owns one open PortAudio stream. stop_and_close() stops it first, because the stream callback
// may run until Pa_StopStream returns; close() is for a stream that never started. Both are
// no-ops without a stream and leave none behind; the destructor stops and closes.
class PortAudioStream {
public:
    PortAudioStream() = default;
    ~PortAudioStream() { stop_and_close(); }
    PortAudioStream(const PortAudioStream&) = delete;
    PortAudioStream& operator=(const PortAudioStream&) = delete;

    // Takes a stream Pa_OpenStream has just opened; one still held is stopped and closed first.
    void adopt(PaStream* stream) noexcept;
    PaStream* get() const noexcept { return stream_; }
    explicit operator bool() const noexcept { return stream_ != nullptr; }
    void stop_and_close() noexcept;
    void close() noexcept;

private:
    PaStream* stream_ = nullptr;
};

// PortAudio's input overflow says frames were lost before a block, not how many: the block's
// ADC time past `due_adc` (where the last block ended, negative when unknown) tells it, when
// it is more than half the block's `frames` (ALSA's times jitter by less). 0: not known.
uint64_t overflow_gap_frames(double due_adc, double adc, uint64_t frames, double rate);

class RerAudioBackend {
public:
    struct StartRequest {
        AudioBackend backend = kBackendNone;
        std::string device_id;
        uint32_t sample_rate = 48000;
        uint16_t channels = 2;
        // The ASIO buffer size asked of the driver (0: its preferred size). A PortAudio stream
        // takes the host API's period as its block, sized by the input latency it is opened with.
        uint32_t frames_per_buffer = 0;
        bool loopback = false;
        // Not empty: the source is opened in its own format (source_rate, source_channels:
        // the endpoint's mix format, the PortAudio device's or the driver's inputs) and the
        // take keeps these source channels (0-based) in this order at sample_rate; channels
        // is then their count. A source that opens with fewer channels than the list names
        // fails the start. Empty: the stereo take at sample_rate as ever; a source_rate then
        // says the rate to open the endpoint or driver at (the normalizer resamples from it).
        std::vector<uint16_t> channel_select;
        uint32_t source_rate = 0;
        uint16_t source_channels = 0;
    };

    RerAudioBackend();
    ~RerAudioBackend();
    RerAudioBackend(const RerAudioBackend&) = delete;
    RerAudioBackend& operator=(const RerAudioBackend&) = delete;

    // True when capture runs; false with last_error() set otherwise. A running capture is
    // stopped first. `callback` receives every normalized block on the backend's real-time
    // thread until stop() returns. An endpoint start waits (at most 3 s) for its capture
    // thread to negotiate the format; a thread that fails before that fails the start with
    // its text. A PortAudio id that is not a device index fails with "Invalid PortAudio device".
    bool start(const StartRequest& request, CaptureCallback callback);
    // Ends in idle; after it returns the old callback is never called again.
    void stop();
    // stop(), then terminates PortAudio if this object initialised it. Idempotent.
    void shutdown();
    // Initialises PortAudio once; false with the PortAudio error text in last_error(). Only the
    // PortAudio backend's list and start need it; start() of another backend leaves it alone.
    bool ensure_portaudio();
    // How often a PortAudio stream hands over its audio, in milliseconds (its host API's
    // period, the callback's block), clamped to kPortAudioMinBlockMs..kPortAudioMaxBlockMs;
    // 0 (the default) leaves the stream its usual 0.1 s of input latency, a block of about
    // 33 ms through ALSA. Every block wakes the capture thread and, through ALSA's pulse
    // plugin, more; a front end that shows no live picture (rer-record) asks for fewer,
    // larger blocks. Read at the next PortAudio start. Controlling thread.
    void set_portaudio_block_ms(uint32_t ms);
    uint32_t portaudio_block_ms() const;
    static constexpr uint32_t kPortAudioMinBlockMs = 10;
    static constexpr uint32_t kPortAudioMaxBlockMs = 500;

    // The text of the most recent failure; both take only the error lock, so a real-time
    // thread may call set_last_error at any time.
    std::string last_error() const;
    void set_last_error(const std::string& text);
    std::string backend_name() const;

    // Capture loss: a backend whose source stops delivering for good while running (the sound
    // server or JACK server gone, the device removed, the driver shut down) calls
    // report_capture_lost from whatever thread noticed it; the reason becomes last_error().
    // The recording layer polls capture_lost() and ends the take. start() clears it.
    // report_capture_lost takes only the error lock and never throws.
    void report_capture_lost(const std::string& reason) noexcept;
    bool capture_lost() const { return capture_lost_.load(std::memory_order_acquire); }
    // The running capture's published rate (frames per second) and channels: the request's for
    // PortAudio, the capture's own for the endpoint and driver backends; 48000 and 2 while idle.
    uint32_t sample_rate() const;
    uint16_t channels() const;
    // Bytes that never entered the normalizer: those it dropped itself, and (driver backend)
    // the driver cycles the capture could not take, at the driver's format.
    uint64_t norm_in_drop() const { return normalizer_.norm_in_drop_bytes() + capture_drop_bytes(); }
    // Bytes the running capture's source did not hand over (driver cycles skipped while the
    // buffers were rebuilt for a new buffer size); 0 for the other backends and while idle.
    uint64_t capture_drop_bytes() const;
    uint64_t norm_out_drop() const { return normalizer_.norm_out_drop_bytes(); }

    // The device list of one backend (1 PortAudio, 3 endpoints, 4 drivers; others empty).
    // Does not take the facade mutex; PortAudio must be initialised for its list.
    static std::vector<AudioDeviceInfo> enumerate_devices(AudioBackend backend);

    // Which backend a real-time block comes from; selects the texts of a caught error.
    enum class Adapter { PortAudio, Wasapi, Asio };

    // The one real-time entry of every backend's blocks (the PortAudio stream callback and
    // the endpoint and driver lambdas all end here). Called on the backend's real-time thread
    // with `frames` interleaved frames of `channels` 32-bit floats. Drops the block unless the
    // facade is accepting; otherwise pushes frames x channels x 4 bytes into the normalizer
    // (taking only the normalizer's mutex). A failure is stored as the adapter's error text
    // (error lock only) and capture goes on. Never throws, never waits on the facade mutex.
    void on_backend_block(Adapter adapter, const void* data, uint64_t frames, uint32_t channels) noexcept;

    bool accepting() const { return accepting_.load(std::memory_order_acquire); }

    // A loss the source itself reported: PortAudio's input overflow, an endpoint packet marked
    // as a discontinuity, driver cycles the driver skipped (a JACK xrun). `frames` are at the
    // delivered rate; 0 when the source could not say how many went missing. `events` counts
    // the reports folded into it (0: none pending).
    struct SourceLoss {
        enum Kind : uint32_t { Overflow = 0, Discontinuity = 1, DriverSkip = 2 };
        uint32_t events = 0;
        uint64_t frames = 0;
        Kind kind = Overflow;
    };
    // Backend's delivery thread, before the block that follows the loss: `source_frames` at
    // the source's rate. Only atomics; never throws.
    void report_source_loss(SourceLoss::Kind kind, uint64_t source_frames) noexcept;
    // The capture sink, on the same delivery thread: the losses reported since the last call.
    SourceLoss take_source_loss() noexcept;
    // PortAudio's callback thread: one block's input ADC time (seconds, 0 when unknown), its
    // frames, and whether PortAudio flagged an input overflow before it.
    void on_portaudio_times(double adc_seconds, uint64_t frames, bool overflow) noexcept;

    // PortAudio's stream-finished notice (its own thread): a stream that ends without stop()
    // has lost its device.
    void on_portaudio_finished() noexcept;
    SampleNormalizer& normalizer() { return normalizer_; }
    uint16_t pa_channels() const { return pa_channels_; }

private:
    // Writes the event-log ERROR line and raises the capture-lost flag.
    void notice_capture_lost(const std::string& reason) noexcept;
    bool ensure_portaudio_locked();
    void stop_locked();
    void set_loss_rates(uint32_t in, uint32_t out) noexcept {
        loss_in_rate_.store(in, std::memory_order_relaxed);
        loss_out_rate_.store(out, std::memory_order_relaxed);
    }
    bool start_portaudio(const StartRequest& request);
    bool start_wasapi(const StartRequest& request);
    bool start_asio(const StartRequest& request);

    mutable std::mutex mutex_;
    // The error text has its own lock, so a real-time callback storing a text never waits for
    // a stop that holds the facade mutex while it waits for that very callback.
    mutable std::mutex error_mutex_;
    std::string last_error_;
    std::atomic<bool> accepting_{false};
    std::atomic<bool> capture_lost_{false};
    std::atomic<uint32_t> loss_events_{0};
    std::atomic<uint64_t> loss_frames_{0};
    std::atomic<uint32_t> loss_kind_{0};
    // The normalizer's input and output rates, for a source loss's frames.
    std::atomic<uint32_t> loss_in_rate_{0};
    std::atomic<uint32_t> loss_out_rate_{0};
    // PortAudio callback thread: where the next block's first frame is due (ADC seconds).
    double pa_next_adc_ = -1.0;
    bool pa_initialised_ = false;
    std::atomic<bool> pa_stopping_{false};
    std::atomic<AudioBackend> active_backend_{kBackendNone};
    std::atomic<uint32_t> sample_rate_{48000};
    std::atomic<uint16_t> channels_{2};
    SampleNormalizer normalizer_;
    CaptureCallback capture_callback_;
    PortAudioStream pa_stream_;
    uint16_t pa_channels_ = 0;
    uint32_t pa_sample_rate_ = 0;
    uint32_t pa_block_ms_ = 0;
    RerWasapiCapture wasapi_;
    RerAsioCapture asio_;
};

}  // namespace rer
