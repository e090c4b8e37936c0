// The endpoints of one direction as the endpoint layer presents them, for the device list.
// Runs on the calling thread (the GUI thread), with its own apartment and enumerator; never
// touches a running capture. Reports no error: what cannot be read is left out or falls back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/audio_types.h"
#include "platform/coreaudio/endpoint_api.h"

namespace rer {

struct WasapiEndpoint {
    std::string id;            // endpoint id (UTF-8)
    std::string name;          // friendly name, or the id when it has none
    int32_t channels = 2;      // mix format's channel count; 2 when unreadable
    int32_t sample_rate = 48000;  // mix format's rate; 48000 when unreadable
    uint32_t channel_mask = 0;    // mix format's speaker positions as a wave mask; 0 for none
    bool is_default = false;   // the default console endpoint of its direction
    bool is_loopback = false;  // the caller's flag
};

// Active endpoints of `flow` (eCapture or eRender) in enumeration order; empty when the
// apartment, the enumerator or the collection fails.
std::vector<WasapiEndpoint> list_wasapi_endpoints(coreaudio::EDataFlow flow, bool is_loopback);

// The endpoint backend's device list, as the window and recording control show and use it:
// capture endpoints, then render endpoints offered for loopback ("[Loopback] " + name). Does
// not take the facade mutex and does not change the facade.
std::vector<AudioDeviceInfo> wasapi_device_list();

}  // namespace rer
