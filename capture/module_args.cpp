/*
 * Builds the argument text for a sound server module and reads such a text back into pairs.
 * ModuleArgs appends one pair per call to a text it keeps, and the first refusal stops it: later
 * calls change nothing, so a caller can chain calls and check ok() once before using text().
 * parse_module_args undoes one level of quoting, so a property list nested in a value needs a
 * second pass over that value.
 */
#include "capture/module_args.h"

namespace rer {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

std::optional<std::string> quote_module_value(std::string_view value) {
    // The explicit length 4 keeps the NUL in the searched set; a NUL in a value would end the text
    // early once it is handed on as a C string.
    if (value.find_first_of(std::string_view("'\"\\\0", 4)) != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    out += value;
    out += '\'';
    return out;
}

ModuleArgs& ModuleArgs::add(std::string_view key, std::string_view value) {
    if (!ok()) return *this;
    bool key_ok = !key.empty();
    for (char c : key) key_ok = key_ok && is_key_char(c);
    const std::optional<std::string> quoted = quote_module_value(value);
    if (!key_ok || !quoted) {
        refusal_ = "the name " + std::string(value) + " cannot be passed to the sound server safely";
        return *this;
    }
    if (!text_.empty()) text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += *quoted;
    return *this;
}

ModuleArgs& ModuleArgs::add_properties(std::string_view key, const ModuleArgs& properties) {
    if (!ok()) return *this;
    if (!properties.ok()) {
        refusal_ = properties.refusal();
        return *this;
    }
    bool key_ok = !key.empty();
    for (char c : key) key_ok = key_ok && is_key_char(c);
    if (!key_ok) {
        refusal_ = "the name " + std::string(key) + " cannot be passed to the sound server safely";
        return *this;
    }
    // Adding source_properties with the nested text a='b' gives source_properties="a='b'", after a
    // blank when other pairs are already there.
    if (!text_.empty()) text_ += ' ';
    text_ += key;
    text_ += "=\"";
    text_ += properties.text();  // single quotes only: its values hold no quote characters
    text_ += '"';
    return *this;
}

std::vector<std::pair<std::string, std::string>> parse_module_args(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && is_blank(text[i])) ++i;
        const size_t key_start = i;
        while (i < n && text[i] != '=' && !is_blank(text[i])) ++i;
        if (i >= n || text[i] != '=') break;  // a word without '=' ends what can be read
        std::string key(text.substr(key_start, i - key_start));
        ++i;
        std::string value;
        if (i < n && (text[i] == '\'' || text[i] == '"')) {
            const char quote = text[i++];
            while (i < n && text[i] != quote) {
                // The backslash is skipped and the next character taken as it is, so 'a\'b' yields
                // a'b and does not end at the inner quote.
                if (text[i] == '\\' && i + 1 < n) ++i;
                value += text[i++];
            }
            if (i >= n) break;  // no closing quote
            ++i;
        } else {
            while (i < n && !is_blank(text[i])) value += text[i++];
        }
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

}  // namespace rer
