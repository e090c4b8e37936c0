/*
 * Turns the text of options and entries into numbers and settings for a recording start. The
 * entry_error functions are strict: they trim blanks, need the whole text to be a finite number in
 * range, and return a message or an empty string. The from_text functions do not refuse: they take
 * a leading number or fall back to a fixed value, and force the result into range. Their result
 * does not tell whether the text was bad, so a caller that wants to report it has to ask the
 * strict function.
 */
#include "app/start_args.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace rer {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// from_chars on [first, last) with an optional leading '+' (from_chars takes only '-').
std::from_chars_result read_double(const char* first, const char* last, double* value) {
    const char* p = first;
    // A plus followed by a minus is not skipped, so "+-5" fails instead of reading as -5; a lone
    // "+" stays in place and fails too.
    if (p != last && *p == '+' && p + 1 != last && *(p + 1) != '-') ++p;
    std::from_chars_result r = std::from_chars(p, last, *value, std::chars_format::general);
    // Points back at the caller's start, not past a skipped plus, so a failure consumes nothing.
    if (r.ec == std::errc::invalid_argument) r.ptr = first;
    return r;
}
}  // namespace

// Text after the number is ignored: "12abc" gives 12.
double leading_number(std::string_view text) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p != end && is_blank(*p)) ++p;
    double value = 0.0;
    const std::from_chars_result r = read_double(p, end, &value);
    if (r.ec == std::errc::invalid_argument) return 0.0;
    if (r.ec == std::errc::result_out_of_range) {
        // Too large reads as infinite, too small as zero, as strtod gives: the sign of the
        // exponent tells which.
        const std::string_view number(p, static_cast<size_t>(r.ptr - p));
        // from_chars leaves `value` unset on this error, so the result is rebuilt from the text:
        // "1e-999" has a minus after the e and gives zero, "-1e999" has none there and gives
        // negative infinity.
        const size_t e = number.find_first_of("eE");
        const bool underflow = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
        const bool negative = !number.empty() && number[0] == '-';
        if (underflow) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    const char* end = text.data() + text.size();
    double value = 0.0;
    const std::from_chars_result r = read_double(text.data(), end, &value);
    // from_chars itself accepts "inf" and "nan" and stops quietly at trailing text, hence the
    // checks on the value and on the end pointer. It skips no blanks, so callers trim first.
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int64_t> parse_integer(std::string_view text) {
    const char* first = text.data();
    const char* end = text.data() + text.size();
    if (first != end && *first == '+') ++first;
    int64_t value = 0;
    const std::from_chars_result r = std::from_chars(first, end, value, 10);
    if (first == end || r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return value;
}

namespace {
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The message for an entry named `name` whose value must lie in [lo, hi] (lo excluded when
// `lo_open`); "" when it does. The text shown is cut short and kept on one line.
std::string entry_error(const char* name, std::string_view text, double lo, double hi, bool lo_open,
                        const char* range) {
    std::string shown;
    // Without the cast, bytes from 0x80 up, as in UTF-8 text, would compare as negative where char
    // is signed and be blanked.
    for (const char c : text.substr(0, 40)) shown += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    if (text.size() > 40) shown += "...";
    const std::string head = std::string("Bad value for ") + name + ": " + (text.empty() ? "(empty)" : shown);
    const std::optional<double> v = parse_number(trimmed(text));
    if (!v) return head + " (not a number)";
    if ((lo_open ? !(*v > lo) : !(*v >= lo)) || *v > hi) return head + " (allowed: " + range + ")";
    return "";
}
}  // namespace

std::string threshold_entry_error(std::string_view text) {
    return entry_error("Thresh dB", text, -120.0, 0.0, false, "-120 to 0");
}

std::string episode_entry_error(std::string_view text) {
    std::string error = entry_error("Episode Sec", text, 0.0, 3600.0, true, "more than 0 up to 3600");
    // Rounds as episode_ms_from_text does: 0.0004 s gives 0.4 + 0.5 = 0.9, which would truncate to
    // 0 ms, while 0.0006 s gives 1.1 and passes. An empty error means the text parsed, so the
    // dereference is valid.
    if (error.empty() && *parse_number(trimmed(text)) * 1000.0 + 0.5 < 1.0)
        error = "Bad value for Episode Sec: " + std::string(trimmed(text)) + " (below 1 ms)";
    return error;
}

std::string pre_roll_entry_error(std::string_view text) {
    return entry_error("Pre-roll ms", text, 0.0, kMaxVadPreRollMs, false, "0 to 10000");
}

std::string hangover_entry_error(std::string_view text) {
    return entry_error("Hangover ms", text, 0.0, kMaxVadHangoverMs, false, "0 to 60000");
}

namespace {
uint32_t milliseconds_from_text(const std::optional<std::string>& text, uint32_t most) {
    const double ms = text ? leading_number(*text) : 0.0;
    // Written as a negation so that NaN also ends here.
    if (!(ms > 0.0)) return 0;
    // Comes before the cast, because converting infinity or a value too large for uint32_t is
    // undefined.
    if (ms >= most) return most;
    return static_cast<uint32_t>(ms + 0.5);
}
}  // namespace

uint32_t pre_roll_ms_from_text(const std::optional<std::string>& text) {
    return milliseconds_from_text(text, kMaxVadPreRollMs);
}

uint32_t hangover_ms_from_text(const std::optional<std::string>& text) {
    return milliseconds_from_text(text, kMaxVadHangoverMs);
}

std::string kaiser_beta_entry_error(std::string_view text) {
    return entry_error("Kaiser \xCE\xB2", text, 0.0, 30.0, false, "0 to 30");
}

float threshold_from_text(const std::optional<std::string>& text) {
    if (!text) return AnalysisConfig{}.vad_threshold_db;
    const float db = static_cast<float>(leading_number(*text));
    if (std::isnan(db)) return 0.0f;
    // Text without a number reads as 0 and so lands on the upper end, 0 dB.
    if (db >= 0.0f) return 0.0f;
    if (db <= -120.0f) return -120.0f;
    return db;
}

uint32_t episode_ms_from_text(const std::optional<std::string>& text) {
    double seconds = text ? leading_number(*text) : 0.0;
    if (std::isnan(seconds)) return 0;
    // Missing text, text without a number, zero and negative values all become 2 seconds, that is
    // 2000 ms.
    if (seconds <= 0.0) seconds = 2.0;
    if (seconds > 3600.0) seconds = 3600.0;
    return static_cast<uint32_t>(seconds * 1000.0 + 0.5);
}

uint32_t fft_size_from_number(uint64_t n) {
    // Both clamps come before the loop: with n above 2^31, `size` would shift out to 0 and the
    // loop would never end. 1000 becomes 1024, and 5 is raised to 256.
    if (n > kMaxFftSize) n = kMaxFftSize;
    if (n < kMinFftSize) n = kMinFftSize;
    uint32_t size = 1;
    while (size < n) size <<= 1;
    return size > kMaxFftSize ? kMaxFftSize : size;
}

uint32_t fft_size_from_text(const std::optional<std::string>& text) {
    if (!text) return AnalysisConfig{}.fft_size;
    // The leading unsigned decimal digits, as strtoull reads them (blanks and a sign before).
    const char* p = text->data();
    const char* end = p + text->size();
    while (p != end && is_blank(*p)) ++p;
    if (p != end && *p == '+') ++p;
    uint64_t n = 0;
    const std::from_chars_result r = std::from_chars(p, end, n, 10);
    // n is still 0 after an overflow; without this, a huge number would select the smallest size
    // instead of the largest.
    if (r.ec == std::errc::result_out_of_range) n = UINT64_MAX;
    return fft_size_from_number(n);
}

float kaiser_beta_from_text(const std::optional<std::string>& text) {
    if (!text) return AnalysisConfig{}.kaiser_beta;
    const float beta = static_cast<float>(leading_number(*text));
    if (!std::isfinite(beta)) return AnalysisConfig{}.kaiser_beta;
    if (beta >= 30.0f) return 30.0f;
    if (beta <= 0.0f) return 0.0f;
    return beta;
}

}  // namespace rer
