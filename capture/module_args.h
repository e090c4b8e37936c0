// Module arguments for the sound server (the text of pa_context_load_module), built so that a
// value read from the server (a sink name, a description) can never add arguments of its own.
//
// Both pulse servers split an argument text into key=value pairs at blanks, and take a value
// in 'single' or "double" quotes as it stands up to the closing quote. Their escapes differ:
// PulseAudio removes a backslash before any character, PipeWire 0.3 keeps it in the value; and
// PipeWire's pulse modules hand names on to modules of their own inside quotes again, where a
// quote in a name breaks the configuration (the module loads and never carries sound). So a
// value is put in single quotes and never escaped, and a value holding a quote character or a
// backslash cannot be passed safely and is refused. A property list nested in a value has its
// own values single-quoted and goes in double quotes as a whole.
//
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rer {

// `value` in single quotes, or nothing when it holds a quote character or a backslash.
std::optional<std::string> quote_module_value(std::string_view value);

// Collects key=value pairs. Keys are ours (letters, digits, '_', '.', '-'); a value that cannot
// be quoted refuses the whole text, and refusal() names it.
class ModuleArgs {
public:
    ModuleArgs& add(std::string_view key, std::string_view value);
    // key="<the text of `properties`>"; a refusal inside `properties` refuses this text too.
    ModuleArgs& add_properties(std::string_view key, const ModuleArgs& properties);
    bool ok() const { return refusal_.empty(); }
    // The argument text; meaningful only when ok().
    const std::string& text() const { return text_; }
    // "the name <value> cannot be passed to the sound server safely" for the first refused value.
    const std::string& refusal() const { return refusal_; }

private:
    std::string text_;
    std::string refusal_;
};

// key=value pairs of an argument text (or of a property list in the same syntax), as the
// servers read them: quoted values up to their closing quote, unquoted ones up to a blank, a
// backslash inside quotes taking the next character as it is. Malformed rest is dropped.
std::vector<std::pair<std::string, std::string>> parse_module_args(std::string_view text);

}  // namespace rer
