// The PortAudio backend's device list, as the window and recording control show and use it.
// Reports no error: whatever fails leaves an entry or the whole list out. Does not take the
// facade mutex and does not change the facade.
#pragma once

#include <vector>

#include "capture/audio_types.h"

namespace rer {

// PortAudio input devices, labelled "host API | device". PortAudio must be initialised.
std::vector<AudioDeviceInfo> portaudio_device_list();

}  // namespace rer
