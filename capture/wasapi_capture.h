// Shared-mode capture of one endpoint (a capture endpoint, or a render endpoint in loopback)
// through our endpoint layer. Runs its own capture thread, converts every packet to
// interleaved 32-bit float and hands it to a FloatBlockCallback.
//
// Control calls (StartById, StartDefault, Stop) from one control thread at a time. Stop()
// returns only when no callback can run any more. Failures after StartById has returned are
// reported through LastError(): a fixed prefix, for failed calls followed by hresult_text()
// of the code (platform/coreaudio/hresult.h). The error text is kept across starts.
//
// The endpoints come from the process-wide provider of the endpoint layer (the sound server
// unless a test has set another one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/audio_types.h"

namespace rer {

struct RerAudioCaptureConfig {
    uint32_t sample_rate = 0;  // asked for when request_float_format; 0 means 48000
    uint32_t channels = 0;     // asked for when request_float_format; 0 means 1, above 64 means 64
    bool loopback = false;
    bool request_float_format = false;
    // The endpoint's own format (its mix format: rate, channels and positions) whatever
    // request_float_format says, as for a loopback.
    bool own_format = false;
};

class RerWasapiCapture {
public:
    RerWasapiCapture();
    ~RerWasapiCapture();
    RerWasapiCapture(const RerWasapiCapture&) = delete;
    RerWasapiCapture& operator=(const RerWasapiCapture&) = delete;

    // Stops any earlier capture, then starts the capture thread on endpoint `id` (UTF-8).
    // True once the thread runs; what fails later is in LastError(). The callback runs on the
    // capture thread with frames of SampleRate()/Channels().
    bool StartById(const std::string& id, const RerAudioCaptureConfig& config, FloatBlockCallback callback);
    // Looks up the default endpoint (render when config.loopback, else capture) on the calling
    // thread and starts it; false, with LastError() set, when the lookup fails.
    bool StartDefault(const RerAudioCaptureConfig& config, FloatBlockCallback callback);
    // Ends the capture and joins the thread; safe when nothing runs.
    void Stop();
    std::string LastError() const;
    // The format the thread opened the endpoint with; 0 until it has published it (any thread).
    uint32_t SampleRate() const;
    uint16_t Channels() const;
    // The speaker positions of the opened format as a wave channel mask (channel k holds the
    // k-th set bit); 0 when the format names none. Published with SampleRate().
    uint32_t ChannelMask() const;
    // Packets the endpoint marked as a discontinuity since the start, and the frames their
    // device positions skipped (frames lost before them; a packet whose position did not jump
    // adds none). Counted on the capture thread before the packet is delivered.
    uint64_t Discontinuities() const;
    uint64_t DiscontinuityFrames() const;
    // True from StartById until Stop, or until the capture thread has ended (on a failure).
    bool Running() const;
    // Called on the capture thread, with the thread's failure text, when a capture that had
    // started delivering ends without Stop() (the server connection or the stream died).
    // Stops any capture first; it stays for the object's life. It must not call Start or Stop.
    void SetLostHandler(std::function<void(const std::string&)> handler);

    struct State;  // defined with the capture thread

private:
    std::unique_ptr<State> state_;
};

}  // namespace rer
