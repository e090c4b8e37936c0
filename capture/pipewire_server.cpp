#include "capture/pipewire_server.h"

#include <chrono>

#include "capture/pulse_connection.h"
#include "capture/pulse_list_texts.h"

namespace rer {
namespace {

constexpr std::chrono::milliseconds kReadTimeout{2000};

}  // namespace

PipeWireTexts read_pipewire_texts() {
    std::string error;
    auto conn = PulseConnection::open("rer-recorder lists", kReadTimeout, &error);
    if (!conn) return {};
    PipeWireTexts texts;
    pa_context* c = conn->context();
    // Any failed query means the server went away or hung: report nothing rather than a
    // partial picture.
    if (!conn->run(pa_context_get_sink_info_list(c, list_text_on_sink, &texts)) ||
        !conn->run(pa_context_get_source_info_list(c, list_text_on_source, &texts)) ||
        !conn->run(pa_context_get_sink_input_info_list(c, list_text_on_sink_input, &texts)) ||
        !conn->run(pa_context_get_server_info(c, list_text_on_server, &texts))) {
        return {};
    }
    return texts;
}

}  // namespace rer
