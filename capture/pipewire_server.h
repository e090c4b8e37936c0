// The sound server's lists as the five texts the window's list parser reads, read once
// through libpulse, so it works with PulseAudio and with PipeWire's pulse server alike. No call
// ever autospawns a server. The live watch of the lists is in capture/pipewire_watch.h, the
// loopbacks this program creates in capture/pipewire_loopback.h.
//
// Text formats (one record per line, fields separated by tabs):
//   sinks        "index\tname"
//   sources      "index\tname"
//   sink_inputs  blocks beginning "Sink Input #<index>", with "application.name = \"...\""
//                and "media.name = \"...\"" property lines
//   apps         "sink-input index\tsink index"
//   default_sink the default sink's name
// With no sound server every text is empty.
#pragma once

#include <string>

namespace rer {

struct PipeWireTexts {
    std::string sinks;
    std::string sources;
    std::string sink_inputs;
    std::string apps;
    std::string default_sink;
};

// Reads the five texts from the sound server; all empty when no server answers within about
// two seconds or the server fails a query. Blocking; any thread.
PipeWireTexts read_pipewire_texts();

}  // namespace rer
