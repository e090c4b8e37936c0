// The device list of each backend, as the window and recording control show and use them.
// None of these reports an error: whatever fails leaves an entry or the whole list out.
// They do not take the facade mutex and do not change the facade.
#pragma once

#include <vector>

#include "capture/audio_types.h"

namespace rer {

// PortAudio input devices, labelled "host API | device". PortAudio must be initialised.
std::vector<AudioDeviceInfo> portaudio_device_list();

// Capture endpoints, then render endpoints offered for loopback ("[Loopback] " + name).
std::vector<AudioDeviceInfo> wasapi_device_list();

// Installed drivers (" [ASIO]" labels).
std::vector<AudioDeviceInfo> asio_device_list();

}  // namespace rer
