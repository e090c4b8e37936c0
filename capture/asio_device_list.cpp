#include "capture/asio_device_list.h"

#include <jack/jack.h>

#include "capture/asio_capture.h"
#include "platform/asio/jack_asio_driver.h"

namespace rer {
namespace {

void quiet_jack(const char*) {}

// The JACK server's rate and physical capture ports, which the JACK driver offers as its
// inputs (at least two, as the driver does); false without a server. One short client,
// closed at once; libjack's messages about a missing server are silenced.
bool jack_format(uint32_t* rate, uint16_t* inputs) {
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
    jack_status_t status{};
    jack_client_t* client = jack_client_open("rer_recorder_list", JackNoStartServer, &status);
    if (client == nullptr) return false;
    *rate = jack_get_sample_rate(client);
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
    uint32_t n = 0;
    while (ports != nullptr && ports[n] != nullptr) ++n;
    if (ports != nullptr) jack_free(ports);
    jack_client_close(client);
    *inputs = static_cast<uint16_t>(n < 2 ? 2 : (n > 64 ? 64 : n));
    return true;
}

}  // namespace

std::vector<AudioDeviceInfo> asio_device_list() {
    std::vector<AudioDeviceInfo> list;
    for (const std::string& name : list_asio_drivers()) {
        AudioDeviceInfo d;
        d.id = name;
        d.label = name + " [ASIO]";
        d.backend = kBackendAsio;
        d.sample_rate = 48000;
        d.channels = 2;
        if (name == kJackAsioDriverName) {
            uint32_t rate = 0;
            uint16_t inputs = 0;
            if (jack_format(&rate, &inputs) && rate >= 1) {
                d.sample_rate = rate;
                d.channels = inputs;
            }
        }
        d.is_default = false;
        d.is_loopback = false;
        list.push_back(std::move(d));
    }
    return list;
}

}  // namespace rer
