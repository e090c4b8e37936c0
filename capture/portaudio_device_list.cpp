#include "capture/portaudio_device_list.h"

#include <portaudio.h>

#include <string>
#include <vector>

namespace rer {
namespace {

std::string name_or_unknown(const char* name) {
    return name != nullptr && name[0] != '\0' ? std::string(name) : std::string("Unknown");
}

}  // namespace

// Every PortAudio device with inputs, once per host API that exposes it. A negative device
// count (PortAudio not initialised, or failing) gives an empty list.
std::vector<AudioDeviceInfo> portaudio_device_list() {
    std::vector<AudioDeviceInfo> devices;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return devices;
    const PaDeviceIndex default_input = Pa_GetDefaultInputDevice();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->maxInputChannels <= 0) continue;
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        AudioDeviceInfo d;
        d.id = std::to_string(i);
        d.label = name_or_unknown(host != nullptr ? host->name : nullptr) + " | " + name_or_unknown(info->name);
        d.backend = kBackendPortAudio;
        d.sample_rate = info->defaultSampleRate > 1.0 ? static_cast<uint32_t>(info->defaultSampleRate) : 48000;
        d.channels = static_cast<uint16_t>(info->maxInputChannels);
        d.is_default = i == default_input;
        d.is_loopback = false;
        devices.push_back(std::move(d));
    }
    return devices;
}

}  // namespace rer
