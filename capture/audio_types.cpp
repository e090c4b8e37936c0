/*
 * Turns a backend number into static literal text, so callers never free it or check for null.
 */
#include "capture/audio_types.h"

namespace rer {

const char* backend_name_of(AudioBackend backend) {
    switch (backend) {
    case kBackendPortAudio: return "PortAudio";
    case kBackendPipeWire: return "PipeWire";
    case kBackendWasapi: return "WASAPI";
    case kBackendAsio: return "ASIO";
    default: return "None";
    }
}

}  // namespace rer
