// The parser of the sound server's five list texts (formats in capture/pipewire_server.h).
//
// Every parser is a pure function: malformed lines are skipped, nothing fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/pipewire_types.h"

namespace rer {

struct PipeWireTexts;

// Fields between tab characters: n tabs give n + 1 fields, adjacent tabs empty fields.
std::vector<std::string> split_tabs(std::string_view line);
// Without leading and trailing blanks, tabs, line feeds, vertical tabs, form feeds and CRs.
std::string trim_spaces(std::string_view text);

// "id\tname..." lines.
std::vector<PwSink> parse_pw_sinks(std::string_view text);
// "id\tname..." lines; monitor/loopback flags from the lower-cased name.
std::vector<PwSource> parse_pw_sources(std::string_view text);
// "Sink Input #<index>" blocks with application.name / media.name property lines.
std::vector<PwSinkInput> parse_pw_sink_inputs(std::string_view text);
// "id\tsink..." lines.
std::vector<PwApp> parse_pw_apps(std::string_view text);

struct PipeWireLists {
    std::vector<PwSink> sinks;
    std::vector<PwSource> sources;
    std::vector<PwSinkInput> sink_inputs;
    std::vector<PwApp> apps;
    std::string default_sink;
};
PipeWireLists parse_pipewire_texts(const PipeWireTexts& texts);

}  // namespace rer
