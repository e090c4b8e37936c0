// Shared-mode capture of one endpoint (a capture endpoint, or a render endpoint in loopback)
// through our endpoint layer. Runs its own capture thread, converts every packet to
// interleaved 32-bit float and hands it to a FloatBlockCallback.
//
// Control calls (StartById, StartDefault, Stop) from one control thread at a time. Stop()
// returns only when no callback can run any more. Failures after StartById has returned are
// reported through LastError().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/audio_types.h"

namespace rer {

struct RerAudioCaptureConfig {
    uint32_t sample_rate = 0;  // asked for when request_float_format; 0 means 48000
    uint32_t channels = 0;     // asked for when request_float_format; 0 means 1, above 64 means 64
    bool loopback = false;
    bool request_float_format = false;
};

class RerWasapiCapture {
public:
    RerWasapiCapture();
    ~RerWasapiCapture();
    RerWasapiCapture(const RerWasapiCapture&) = delete;
    RerWasapiCapture& operator=(const RerWasapiCapture&) = delete;

    bool StartById(const std::string& id, const RerAudioCaptureConfig& config, FloatBlockCallback callback);
    bool StartDefault(const RerAudioCaptureConfig& config, FloatBlockCallback callback);
    void Stop();
    std::string LastError() const;
    uint32_t SampleRate() const;
    uint16_t Channels() const;

    struct State;  // defined with the capture thread

private:
    std::unique_ptr<State> state_;
};

}  // namespace rer
