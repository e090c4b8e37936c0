#include "capture/asio_device_list.h"

#include "capture/asio_capture.h"

namespace rer {

std::vector<AudioDeviceInfo> asio_device_list() {
    std::vector<AudioDeviceInfo> list;
    for (const std::string& name : list_asio_drivers()) {
        AudioDeviceInfo d;
        d.id = name;
        d.label = name + " [ASIO]";
        d.backend = kBackendAsio;
        d.sample_rate = 48000;
        d.channels = 2;
        d.is_default = false;
        d.is_loopback = false;
        list.push_back(std::move(d));
    }
    return list;
}

}  // namespace rer
