// libpulse list callbacks that append one record to the five list texts (formats in
// capture/pipewire_server.h); `data` is the PipeWireTexts being filled. Shared by the blocking
// read and the live watch, so both produce the same texts. Called on whatever thread runs the
// loop; they touch nothing but `data`.
#pragma once

#include <pulse/pulseaudio.h>

namespace rer {

void list_text_on_sink(pa_context*, const pa_sink_info* info, int eol, void* data);
void list_text_on_source(pa_context*, const pa_source_info* info, int eol, void* data);
void list_text_on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data);
void list_text_on_server(pa_context*, const pa_server_info* info, void* data);

}  // namespace rer
