// Types shared by the capture backends, the recording core and the windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rer {

// Capture backend; plain 32-bit values, fixed.
using AudioBackend = int32_t;
inline constexpr AudioBackend kBackendNone = 0;      // idle; shown as "Auto" in the window
inline constexpr AudioBackend kBackendPortAudio = 1;
inline constexpr AudioBackend kBackendPipeWire = 2;  // named for the window only; never started
inline constexpr AudioBackend kBackendWasapi = 3;
inline constexpr AudioBackend kBackendAsio = 4;

// "None", "PortAudio", "PipeWire", "WASAPI", "ASIO"; any other value is "None".
const char* backend_name_of(AudioBackend backend);

// One delivered block: interleaved little-endian 32-bit floats in [-1, 1], `bytes` =
// frames x channels x 4, described by `sample_rate` and `channels`. Called on the backend's
// real-time thread with the normalizer's mutex held; the data is valid only during the call.
using CaptureCallback = std::function<void(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels)>;

// One block from the endpoint or driver capture: `frames` interleaved frames of `channels`
// 32-bit floats, valid only during the call; `stream_seconds` is the stream time.
using FloatBlockCallback = std::function<void(const float* samples, uint32_t frames, uint32_t channels, double stream_seconds)>;

// One selectable capture source.
struct AudioDeviceInfo {
    std::string id;        // PortAudio: device index in decimal; endpoint: endpoint id; driver: driver name
    std::string label;     // text shown in the device list
    AudioBackend backend = kBackendNone;  // 1, 3 or 4
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
    // The channels' speaker positions as a wave channel mask (channel k holds the k-th set
    // bit); 0 where the source names none.
    uint32_t channel_mask = 0;
    bool is_default = false;
    bool is_loopback = false;
};

}  // namespace rer
