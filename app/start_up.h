// The start-up both front ends share, once the source catalogue and the recording session over
// it exist (the session brings the engine; PortAudio is set up through its capture): the device
// lists and, for the window, the sound server's lists.
//
// Controlling thread; may block for a moment on the drivers and the sound server.
#pragma once

#include "app/source_catalogue.h"
#include "capture/audio_types.h"
#include "core/op_result.h"

namespace rer {

struct StartUpPlan {
    // Every device list (the window; rer-record --list and its PortAudio takes). Otherwise only
    // the lists a start with `backend` uses (SourceCatalogue::read_lists_for), so an endpoint
    // or driver take never sets PortAudio up.
    bool every_list = true;
    AudioBackend backend = kBackendNone;
    // The sound server's sources, sinks and applications too (the window's lists).
    bool server_lists = true;
};

// Reads the lists of `plan`. A failed device refresh is logged as an ERROR line ("Device
// refresh failed: ...") and returned; the server's lists are read whatever happened.
OpResult start_up(SourceCatalogue& sources, const StartUpPlan& plan);

}  // namespace rer
