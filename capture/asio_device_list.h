// The driver backend's device list, as the window and recording control show and use it.
// Reports no error: a driver that cannot be listed is left out. Does not take the facade
// mutex and does not change the facade.
#pragma once

#include <vector>

#include "capture/audio_types.h"

namespace rer {

// Installed drivers (" [ASIO]" labels).
std::vector<AudioDeviceInfo> asio_device_list();

}  // namespace rer
