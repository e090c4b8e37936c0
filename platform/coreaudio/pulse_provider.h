// The real endpoint provider: the sound server (PulseAudio, or PipeWire's pulse server)
// through libpulse.
//
// Capture endpoints are the server's sources that are not monitors, render endpoints its
// sinks; the loopback stream of a sink records the sink's monitor source. Endpoint ids are
// source/sink names, friendly names their descriptions, the default endpoints the server's
// defaults, the mix format the server's sample spec. A packet is one fragment handed over by
// the server (a hole in the stream is a silent packet).
//
// Each enumerator opens its own connection (a threaded mainloop); the devices and clients
// made from it share that connection. No server is autospawned: without a server the
// enumerator cannot be created (AUDCLNT_E_SERVICE_NOT_RUNNING). When the server or the
// endpoint goes away, the calls of a client fail with AUDCLNT_E_DEVICE_INVALIDATED. Every
// wait on the server is bounded (5 s).
#pragma once

#include <memory>

#include "platform/coreaudio/endpoint_api.h"

namespace rer::coreaudio {

std::shared_ptr<EndpointProvider> make_pulse_endpoint_provider();

}  // namespace rer::coreaudio
