// Capture from a professional interface through its driver, loaded by name through our
// driver host layer. Opens one or two consecutive inputs and converts every buffer half the
// driver hands over into interleaved 32-bit float for a FloatBlockCallback.
//
// Driver callbacks carry no user pointer, so one capture at a time is reachable from them,
// through current_asio_capture. Stop() returns when no buffer switch is inside the capture
// (or after a 5 s drain timeout, with an error text).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "capture/audio_types.h"

namespace rer {

struct RerAsioCaptureConfig {
    int32_t sample_rate = 48000;       // 0 or less means 48000
    int32_t channels = 2;              // 0 or less means 1
    int32_t frames_per_buffer = 512;   // 0 or less means the driver's preferred size
    int32_t first_channel = 0;
};

class RerAsioCapture {
public:
    RerAsioCapture();
    ~RerAsioCapture();
    RerAsioCapture(const RerAsioCapture&) = delete;
    RerAsioCapture& operator=(const RerAsioCapture&) = delete;

    bool Start(const std::string& name, const RerAsioCaptureConfig& config, FloatBlockCallback callback);
    void Stop();  // the facade takes the control mutex around it (see control_mutex())
    bool LoadDriver(const std::string& name);
    std::string LastError() const;
    int32_t SampleRate() const;
    int32_t Channels() const;

    std::mutex& control_mutex();

    struct State;  // defined with the buffer-switch code

private:
    std::unique_ptr<State> state_;
};

}  // namespace rer
