// libpulse list callbacks that append one record to the five list texts (formats in
// capture/pipewire_server.h); `data` is the PipeWireTexts being filled. Shared by the blocking
// read and the live watch, so both produce the same texts. Called on whatever thread runs the
// loop; they touch nothing but `data`.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>
#include <string_view>

#include "capture/pipewire_server.h"

namespace rer {

// A server-provided name as it goes into a list text (and into any other one-record-per-line
// output): tab, line feed and carriage return as \t, \n and \r, other control characters as
// \xHH, so a name can never split a record or a line. Every other byte is kept.
std::string list_safe_text(std::string_view text);

void list_text_on_sink(pa_context*, const pa_sink_info* info, int eol, void* data);
void list_text_on_source(pa_context*, const pa_source_info* info, int eol, void* data);
void list_text_on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data);
void list_text_on_server(pa_context*, const pa_server_info* info, void* data);

}  // namespace rer
