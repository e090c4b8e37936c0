/*
 * Each conversion decodes one code point at a time and appends it in the other encoding, through a
 * single loop that takes the decoder and the appender as parameters. A decoder reports malformed
 * input as length 0 and leaves the reaction to the loop, which substitutes or stops. The appenders
 * check nothing themselves: what reaches them has passed a decoder or is the replacement
 * character. No state is kept between calls.
 */
#include "platform/text/utf16.h"

#include <cstddef>
#include <cstdint>

namespace rer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point that starts at text[i] and its length in bytes; 0 when the sequence there is
// malformed.
size_t decode_utf8(std::string_view text, size_t i, char32_t* cp) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    char32_t c = 0;
    // The smallest code point that needs this length. The bytes C0 80 decode to 0, below 0x80, and
    // so are refused as overlong.
    char32_t min = 0;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        c = b0 & 0x1F, len = 2, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        c = b0 & 0x0F, len = 3, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        c = b0 & 0x07, len = 4, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the text
    // would otherwise index past the view.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

// The code point that starts at text[i] and its length in units; 0 for an unpaired surrogate.
size_t decode_utf16(std::u16string_view text, size_t i, char32_t* cp) {
    const char32_t c = text[i];
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate as the
    // last unit fails the length test and falls through to the refusal below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        *cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        return 2;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return 0;
    *cp = c;
    return 1;
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One loop for both directions and both policies: a malformed unit is replaced and skipped,
// or ends the conversion with false.
template <typename In, typename Out, typename Decode, typename Append>
bool convert(In in, Out* out, bool replace, Decode decode, Append append) {
    out->clear();
    // Enough for UTF-8 to UTF-16, which never yields more units than it read bytes. The other
    // direction can need three bytes per unit, and the string then grows.
    out->reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char32_t c = kReplacement;
        size_t len = decode(in, i, &c);
        if (len == 0) {
            if (!replace) return false;
            c = kReplacement;
            // Only one unit is skipped, so decoding resumes inside the bad sequence: E2 82
            // followed by 'A' gives two replacement characters and then the 'A', which is not
            // swallowed.
            len = 1;
        }
        append(*out, c);
        i += len;
    }
    return true;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    convert(text, &out, true, decode_utf8, append_utf16);
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    convert(text, &out, true, decode_utf16, append_utf8);
    return out;
}

std::string utf16_to_utf8(const char16_t* text) {
    // The view's constructor searches for the terminator, so a null pointer must not reach it.
    return text ? utf16_to_utf8(std::u16string_view(text)) : std::string();
}

bool utf8_to_utf16(std::string_view in, std::u16string* out) {
    return convert(in, out, false, decode_utf8, append_utf16);
}

bool utf16_to_utf8(std::u16string_view in, std::string* out) {
    return convert(in, out, false, decode_utf16, append_utf8);
}

}  // namespace rer
