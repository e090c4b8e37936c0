/*
 * Turns the sound server's list texts into vectors of records that own their strings, so the
 * result does not depend on the input staying alive. parse_pipewire_texts hands one text to each
 * list parser, and each walks its text through for_each_line. Sinks, sources and apps are single
 * tab-separated rows, while a sink input spans several lines and needs state carried from one line
 * to the next. Nothing is kept between calls, so the parsers do not depend on each other's order.
 */
#include "app/pipewire_lists.h"

#include <glib.h>

#include <utility>

#include "capture/pipewire_server.h"

namespace rer {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Calls fn for every line of text, split at line feeds (a final line without one included).
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    size_t start = 0;
    // A line feed at the very end leaves start at text.size(), so no extra empty line follows:
    // "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            fn(text.substr(start));
            return;
        }
        fn(text.substr(start, end - start));
        start = end + 1;
    }
}

bool contains_lowercase(const std::string& name, const char* needle) {
    // Folds ASCII letters only, whatever the locale, so the needle must already be lower case. The
    // copy is freed after the search because the view points into it.
    gchar* lower = g_ascii_strdown(name.c_str(), static_cast<gssize>(name.size()));
    const bool found = std::string_view(lower).find(needle) != std::string_view::npos;
    g_free(lower);
    return found;
}

// Value of a "key = value" property line: trimmed text after the first '=', without one
// leading and one trailing double quote.
std::string property_value(std::string_view line) {
    const size_t eq = line.find('=');
    // Later equals signs stay in the value, and a line without one gives an empty string. Trimming
    // comes before the quotes are removed, so blanks inside them survive.
    std::string value = trim_spaces(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    // Tested for empty again: a lone quote was already erased as the leading one.
    if (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.emplace_back(line.substr(start));
            return fields;
        }
        fields.emplace_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::string trim_spaces(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::vector<PwSink> parse_pw_sinks(std::string_view text) {
    std::vector<PwSink> sinks;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        std::vector<std::string> f = split_tabs(line);
        // Fields past the second are ignored: "41\tspk\tx" gives id "41" and name "spk".
        if (f.size() >= 2) sinks.push_back(PwSink{std::move(f[0]), std::move(f[1])});
    });
    return sinks;
}

std::vector<PwSource> parse_pw_sources(std::string_view text) {
    std::vector<PwSource> sources;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        std::vector<std::string> f = split_tabs(line);
        if (f.size() < 2) return;
        PwSource source;
        source.id = std::move(f[0]);
        source.name = std::move(f[1]);
        sources.push_back(std::move(source));
    });
    for (PwSource& source : sources) {
        // The two flags are independent, so one name can set both.
        source.is_monitor = contains_lowercase(source.name, "monitor");
        source.is_loopback = contains_lowercase(source.name, "loopback");
    }
    return sources;
}

std::vector<PwSinkInput> parse_pw_sink_inputs(std::string_view text) {
    static constexpr std::string_view kBlock = "Sink Input #";
    static constexpr std::string_view kApplication = "application.name = ";
    static constexpr std::string_view kMedia = "media.name = ";
    std::vector<PwSinkInput> inputs;
    PwSinkInput current;
    bool open = false;
    for_each_line(text, [&](std::string_view raw) {
        const std::string line = trim_spaces(raw);
        if (starts_with(line, kBlock)) {
            // A block is stored only once the next header shows it has ended; one without an index
            // is dropped.
            if (open && !current.index.empty()) inputs.push_back(std::move(current));
            // Starts from a blank record, so a block lacking a name does not inherit the previous
            // one's.
            current = PwSinkInput{};
            current.index = trim_spaces(std::string_view(line).substr(kBlock.size()));
            open = true;
            return;
        }
        // Properties ahead of the first header belong to no block.
        if (!open) return;
        if (starts_with(line, kApplication)) {
            current.application_name = property_value(line);
        } else if (starts_with(line, kMedia)) {
            current.media_name = property_value(line);
        }
    });
    // The last block has no header after it, so it is stored here.
    if (open && !current.index.empty()) inputs.push_back(std::move(current));
    return inputs;
}

std::vector<PwApp> parse_pw_apps(std::string_view text) {
    std::vector<PwApp> apps;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        std::vector<std::string> f = split_tabs(line);
        if (f.size() >= 2) apps.push_back(PwApp{std::move(f[0]), std::move(f[1])});
    });
    return apps;
}

PipeWireLists parse_pipewire_texts(const PipeWireTexts& texts) {
    PipeWireLists lists;
    lists.sinks = parse_pw_sinks(texts.sinks);
    lists.sources = parse_pw_sources(texts.sources);
    lists.sink_inputs = parse_pw_sink_inputs(texts.sink_inputs);
    lists.apps = parse_pw_apps(texts.apps);
    // Keeps a trailing line feed out of the sink name; blank text gives an empty name.
    lists.default_sink = trim_spaces(texts.default_sink);
    return lists;
}

}  // namespace rer
