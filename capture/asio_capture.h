// Capture from a professional interface through its driver, loaded by name through our
// driver host layer. Opens one or two consecutive inputs and converts every buffer half the
// driver hands over into interleaved 32-bit float for a FloatBlockCallback.
//
// Driver callbacks carry no user pointer, so one capture at a time is reachable from them,
// through current_asio_capture. Stop() returns when no buffer switch is inside the capture
// (or after a 5 s drain timeout, with an error text).
//
// While started, a service thread of the capture serves what the driver asks for through its
// messages: a buffer-size change (the driver's period changed) rebuilds the buffers at the
// driver's new size and starts again; a reset request (the driver lost its device or server)
// re-initialises the driver and rebuilds. Frames the driver skipped meanwhile (seen as gaps in
// the sample positions of its timed buffer switches) are counted in DroppedFrames(). When a
// rebuild fails the capture has stopped delivering for good: the lost handler is called with
// the reason, on the service thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    // Control thread. Loads the driver `name` (only the first name a capture object loads can be
    // used for its life), opens the inputs and starts the driver; `callback` then runs on the
    // driver's thread once per buffer half. False with LastError() set on failure.
    bool Start(const std::string& name, const RerAsioCaptureConfig& config, FloatBlockCallback callback);
    // Control thread, with control_mutex() held. Returns when no buffer switch is inside the
    // capture, or after 5000 ms of waiting (then LastError() names the timeout). The driver
    // stays loaded.
    void Stop();
    bool LoadDriver(const std::string& name);
    std::string LastError() const;
    int32_t SampleRate() const;  // the driver's rate in Hz, 0 when not started
    int32_t Channels() const;    // opened input channels, 0 when not started
    // Frames the driver did not hand over since the start (cycles it skipped, and the time a
    // rebuild took); any thread.
    uint64_t DroppedFrames() const;
    // How often the buffers were rebuilt since the start; any thread.
    uint32_t Rebuilds() const;

    // Called on the capture's service thread, with the reason, when the capture stops
    // delivering for good (a reset or buffer-size change that could not be served). Set it
    // while no capture runs; it stays for the object's life. It must not call Start or Stop.
    void SetLostHandler(std::function<void(const std::string&)> handler);

    // Serialises Start and the facade's calls of Stop.
    std::mutex& control_mutex();

    struct State;  // defined with the buffer-switch code; stays at one address while started

private:
    std::unique_ptr<State> state_;
};

// Names of the installed drivers (at most 64, each at most 31 bytes), in the driver list's order.
// Does not load a driver. Any thread; never fails (no drivers: empty).
std::vector<std::string> list_asio_drivers();

}  // namespace rer
