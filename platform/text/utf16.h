// UTF-8 <-> UTF-16, the one codec of the system's boundary texts (endpoint ids and names,
// wide file paths). Two policies over the same decoding: the lenient forms turn each
// malformed unit into U+FFFD, the checked forms refuse the whole text. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace rer {

// Lenient: malformed input becomes U+FFFD; an empty input gives an empty result.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
// A terminated UTF-16 text (nullptr reads as empty).
std::string utf16_to_utf8(const char16_t* text);

// Checked: false on malformed input (an invalid, overlong, truncated or surrogate sequence,
// an unpaired surrogate); *out then holds the part before it.
bool utf8_to_utf16(std::string_view in, std::u16string* out);
bool utf16_to_utf8(std::u16string_view in, std::string* out);

}  // namespace rer
