/*
 * Turns libpulse's answers into text records: a list callback runs once per object and once more
 * to end the list, adding to the PipeWireTexts behind `data`. Sinks and sources share one record
 * format, while a sink input adds to two texts at once. The lists only append, so a fresh read has
 * to start from empty texts.
 */
#include "capture/pulse_list_texts.h"

#include <string>

namespace rer {
namespace {

void append_record(std::string& text, uint32_t index, const char* name) {
    text += std::to_string(index);
    text += '\t';
    text += list_safe_text(name ? name : "");
    text += '\n';
}

}  // namespace

void list_text_on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    // eol is nonzero at the end of the list and on an error; neither call carries an entry.
    if (eol || !info) return;
    append_record(static_cast<PipeWireTexts*>(data)->sinks, info->index, info->name);
}

void list_text_on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol || !info) return;
    append_record(static_cast<PipeWireTexts*>(data)->sources, info->index, info->name);
}

void list_text_on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol || !info) return;
    auto* texts = static_cast<PipeWireTexts*>(data);
    std::string& block = texts->sink_inputs;
    block += "Sink Input #" + std::to_string(info->index) + "\n";
    if (const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) {
        block += "\t\tapplication.name = \"" + list_safe_text(app) + "\"\n";
    }
    const char* media = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_NAME);
    // A stream without a media name property falls back to its own name; with neither, the line is
    // left out.
    if (!media) media = info->name;
    if (media) block += "\t\tmedia.name = \"" + list_safe_text(media) + "\"\n";
    // Input 7 playing on sink 2 adds "7", a tab and "2", linking the block above to its sink by
    // index.
    texts->apps += std::to_string(info->index) + "\t" + std::to_string(info->sink) + "\n";
}

void list_text_on_server(pa_context*, const pa_server_info* info, void* data) {
    if (info && info->default_sink_name) {
        static_cast<PipeWireTexts*>(data)->default_sink = list_safe_text(info->default_sink_name);
    }
}

std::string list_safe_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as control
        // characters below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            // High digit first: 0x1b gives 1, then 11, which is written as \x1b.
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace rer
