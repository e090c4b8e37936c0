/*
 * Turns the facts of a take into the byte and text bodies of its metadata chunks. set_start_time,
 * make_originator_reference and default_channel_names supply values for TakeFacts; build_bext and
 * build_ixml then write the same facts in binary and in XML, and build_marker_chunks lays out cue
 * points with their labels. The sample rate has to be in the facts before set_start_time runs,
 * since the time reference is counted in samples. Binary numbers go through put_u16 and put_u32,
 * and free text through bext_ascii or xml_escape, depending on the chunk.
 */
#include "convert/take_metadata.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/text/utf16.h"

namespace rer {

namespace {

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A fixed-length text field: the text cut at `size` bytes, the rest NULs.
void put_field(std::vector<uint8_t>& out, const std::string& text, size_t size) {
    // Counts bytes, not characters. A text that fills the field exactly has no NUL after it.
    const size_t n = std::min(text.size(), size);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), size - n, 0);
}

struct tm local_time_of(int64_t unix_ns, int64_t* ns_of_second) {
    int64_t sec = unix_ns / 1000000000;
    int64_t ns = unix_ns % 1000000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
    // gives second 0 and -1, corrected here to second -1 and 999999999.
    if (ns < 0) {
        ns += 1000000000;
        --sec;
    }
    *ns_of_second = ns;
    const time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace

const char* encoding_name(Encoding e) {
    switch (e) {
        case Encoding::Float32: return "float32";
        case Encoding::Pcm24: return "pcm24";
        case Encoding::Pcm16: return "pcm16";
        case Encoding::Flac24: return "flac24";
        case Encoding::Flac16: return "flac16";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers that
    // check switches can report an enumerator left out.
    return "float32";
}

bool parse_encoding(std::string_view text, Encoding* out) {
    // A new encoding must be added to this list as well, or its name will not parse. On no match
    // *out keeps its value.
    for (Encoding e : {Encoding::Float32, Encoding::Pcm24, Encoding::Pcm16, Encoding::Flac24, Encoding::Flac16}) {
        if (text == encoding_name(e)) {
            *out = e;
            return true;
        }
    }
    return false;
}

uint16_t encoding_bits(Encoding e) {
    switch (e) {
        case Encoding::Float32: return 32;
        case Encoding::Pcm24:
        case Encoding::Flac24: return 24;
        case Encoding::Pcm16:
        case Encoding::Flac16: return 16;
    }
    return 32;
}

bool encoding_is_flac(Encoding e) { return e == Encoding::Flac24 || e == Encoding::Flac16; }

const char* encoding_extension(Encoding e) { return encoding_is_flac(e) ? ".flac" : ".wav"; }

int16_t loudness_hundredths(double value) {
    // Tested before the cast, because converting NaN or an infinity to an integer is undefined.
    if (!std::isfinite(value)) return kLoudnessNotSet;
    // -23.456 becomes -2345.6 and is stored as -2346.
    const double h = std::round(value * 100.0);
    // 0x7FFF is the marker of a figure not set: a measured one stops below it.
    return static_cast<int16_t>(std::clamp(h, -32768.0, 32766.0));
}

// Reads facts.sample_rate, which must already be set; with 0 the time reference comes out as 0.
void set_start_time(TakeFacts& facts, int64_t start_unix_ns) {
    int64_t ns = 0;
    const struct tm tm = local_time_of(start_unix_ns, &ns);
    char date[64];
    char time[64];
    // The clamp keeps the year at four digits, so the date is the ten characters that build_bext
    // reserves for it.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", std::clamp(tm.tm_year + 1900, 0, 9999), tm.tm_mon + 1,
                  tm.tm_mday);
    // A leap second, reported as 60, is written as 59, here and in the sum below.
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59));
    facts.date = date;
    facts.time = time;
    const uint64_t seconds = static_cast<uint64_t>(tm.tm_hour) * 3600 + static_cast<uint64_t>(tm.tm_min) * 60 +
                             static_cast<uint64_t>(std::min(tm.tm_sec, 59));
    // Whole seconds and the fraction are scaled apart, so nanoseconds times a 32-bit rate stays
    // within 64 bits. At 48000, 01:00:00.5 gives 172800000 + 24000 = 172824000. The hours are
    // those on the local clock, not the time elapsed since midnight, which differs on a day the
    // clocks change.
    facts.time_reference = seconds * facts.sample_rate +
                           static_cast<uint64_t>(ns) * facts.sample_rate / 1000000000ull;
}

std::string make_originator_reference(int64_t start_unix_ns) {
    int64_t ns = 0;
    const struct tm tm = local_time_of(start_unix_ns, &ns);
    uint8_t random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No entropy to be had: the time to the nanosecond and the process still tell takes apart.
        const uint64_t mix = static_cast<uint64_t>(ns) ^ (static_cast<uint64_t>(::getpid()) << 30);
        // The nanoseconds fit in the low 30 bits and the process id starts at bit 30, so the two
        // do not overlap. Six bytes take 48 bits, which leaves room for the low 18 bits of the id.
        for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(mix >> (8 * i));
    }
    char text[96];
    // 3 letters, 14 digits of time and 12 hex digits make 29 characters, within the 32-byte bext
    // field.
    std::snprintf(text, sizeof text, "RER%04d%02d%02d%02d%02d%02d%02x%02x%02x%02x%02x%02x",
                  std::clamp(tm.tm_year + 1900, 0, 9999), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  std::min(tm.tm_sec, 59), random[0], random[1], random[2], random[3], random[4], random[5]);
    return text;
}

std::vector<std::string> default_channel_names(uint16_t channels) {
    if (channels == 1) return {"Mono"};
    if (channels == 2) return {"Left", "Right"};
    std::vector<std::string> names;
    for (uint16_t c = 0; c < channels; ++c) names.push_back("Channel " + std::to_string(c + 1));
    return names;
}

std::string bext_ascii(std::string_view text) {
    std::string out;
    // True while inside a run of bytes from 0x80 up, so continuation bytes add nothing: "é" (C3
    // A9) gives one '?', and a second "é" gives another because its lead byte starts a new
    // character.
    bool in_sequence = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // One '?' per multi-byte character: its lead byte, or a stray continuation byte.
            if (c >= 0xC0 || !in_sequence) out += '?';
            in_sequence = true;
            continue;
        }
        in_sequence = false;
        out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
    return out;
}

std::string xml_escape(std::string_view text) {
    // Through UTF-16 and back: every malformed sequence becomes U+FFFD.
    const std::string clean = utf16_to_utf8(utf8_to_utf16(text));
    std::string out;
    out.reserve(clean.size());
    // Going byte by byte is enough: in UTF-8 the markup characters do not occur inside a
    // multi-byte sequence.
    for (size_t i = 0; i < clean.size(); ++i) {
        const char c = clean[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out += ' ';
                } else if (c == '\xEF' && i + 2 < clean.size() && clean[i + 1] == '\xBF' &&
                           (clean[i + 2] == '\xBE' || clean[i + 2] == '\xBF')) {
                    out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF are not XML characters
                    // Skips the two continuation bytes; the loop's own step passes the lead byte.
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string coding_history(const TakeFacts& facts) {
    const char* mode = facts.channels == 1 ? "mono" : facts.channels == 2 ? "stereo" : "multichannel";
    // The FLAC encodings are also described as PCM here, with their bit depth in W.
    std::string line = "A=PCM,F=" + number(facts.sample_rate) + ",W=" + number(encoding_bits(facts.encoding)) +
                       ",M=" + mode + ",T=" + kOriginator;
    if (facts.encoding == Encoding::Float32) line += "; 32-bit float";
    return line + "\r\n";
}

// The order and widths of the fields are the format. The texts take 256 + 32 + 32 + 10 + 8 = 338
// bytes, the time reference 8, the version 2 and the UMID 64, which puts the loudness fields at
// 412 (kBextLoudnessOffset). Their 10 bytes and the 180 reserved ones bring the fixed part to 602.
// A change of any width moves everything behind it.
std::vector<uint8_t> build_bext(const TakeFacts& facts, const LoudnessFields& loudness) {
    std::vector<uint8_t> b;
    b.reserve(700);
    put_field(b, bext_ascii(facts.description), 256);
    put_field(b, kOriginator, 32);
    put_field(b, bext_ascii(facts.originator_reference), 32);
    put_field(b, facts.date, 10);
    put_field(b, facts.time, 8);
    // The 64-bit count is stored as two halves, low one first.
    put_u32(b, static_cast<uint32_t>(facts.time_reference));
    put_u32(b, static_cast<uint32_t>(facts.time_reference >> 32));
    put_u16(b, 2);               // version 2: with the loudness fields
    b.insert(b.end(), 64, 0);    // UMID: none
    for (int16_t v : {loudness.loudness_value, loudness.loudness_range, loudness.max_true_peak_level,
                      loudness.max_momentary_loudness, loudness.max_short_term_loudness})
        put_u16(b, static_cast<uint16_t>(v));
    b.insert(b.end(), 180, 0);   // reserved
    const std::string history = coding_history(facts);
    b.insert(b.end(), history.begin(), history.end());
    // An even size, so that the chunk needs no pad byte: libsndfile's RF64 reader, for one,
    // loses its way after an odd-sized chunk.
    if (b.size() % 2 != 0) b.push_back(0);
    return b;
}

std::string build_ixml(const TakeFacts& facts) {
    const std::string rate = number(facts.sample_rate);
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<BWFXML>\n";
    x += "  <IXML_VERSION>2.10</IXML_VERSION>\n";
    x += "  <NOTE>" + xml_escape(facts.note) + "</NOTE>\n";
    x += "  <SPEED>\n";
    x += "    <FILE_SAMPLE_RATE>" + rate + "</FILE_SAMPLE_RATE>\n";
    x += "    <AUDIO_BIT_DEPTH>" + number(encoding_bits(facts.encoding)) + "</AUDIO_BIT_DEPTH>\n";
    x += "    <DIGITIZER_SAMPLE_RATE>" + rate + "</DIGITIZER_SAMPLE_RATE>\n";
    // The sample count is split into 32-bit halves: 5000000000 is written as HI 1 and LO
    // 705032704.
    x += "    <TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>" + number(facts.time_reference >> 32) +
         "</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>\n";
    x += "    <TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>" + number(facts.time_reference & 0xFFFFFFFFu) +
         "</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>\n";
    x += "    <TIMESTAMP_SAMPLE_RATE>" + rate + "</TIMESTAMP_SAMPLE_RATE>\n";
    x += "  </SPEED>\n";
    x += "  <TRACK_LIST>\n";
    x += "    <TRACK_COUNT>" + number(facts.channels) + "</TRACK_COUNT>\n";
    for (uint16_t c = 0; c < facts.channels; ++c) {
        const std::string index = number(c + 1u);
        // With fewer names than channels the remaining tracks get an empty NAME instead of a read
        // past the vector's end.
        const std::string name = c < facts.channel_names.size() ? facts.channel_names[c] : "";
        x += "    <TRACK>\n";
        x += "      <CHANNEL_INDEX>" + index + "</CHANNEL_INDEX>\n";
        x += "      <INTERLEAVE_INDEX>" + index + "</INTERLEAVE_INDEX>\n";
        x += "      <NAME>" + xml_escape(name) + "</NAME>\n";
        x += "    </TRACK>\n";
    }
    x += "  </TRACK_LIST>\n";
    x += "  <BEXT>\n";
    // Carries the whole label in UTF-8, where the bext field holds at most 256 bytes of ASCII.
    x += "    <BWF_DESCRIPTION>" + xml_escape(facts.description) + "</BWF_DESCRIPTION>\n";
    x += std::string("    <BWF_ORIGINATOR>") + kOriginator + "</BWF_ORIGINATOR>\n";
    x += "    <BWF_ORIGINATOR_REFERENCE>" + xml_escape(facts.originator_reference) + "</BWF_ORIGINATOR_REFERENCE>\n";
    // Date and time go in unescaped: set_start_time writes only digits, '-' and ':' into them.
    x += "    <BWF_ORIGINATION_DATE>" + facts.date + "</BWF_ORIGINATION_DATE>\n";
    x += "    <BWF_ORIGINATION_TIME>" + facts.time + "</BWF_ORIGINATION_TIME>\n";
    x += "    <BWF_TIME_REFERENCE_LOW>" + number(facts.time_reference & 0xFFFFFFFFu) + "</BWF_TIME_REFERENCE_LOW>\n";
    x += "    <BWF_TIME_REFERENCE_HIGH>" + number(facts.time_reference >> 32) + "</BWF_TIME_REFERENCE_HIGH>\n";
    x += "    <BWF_VERSION>2</BWF_VERSION>\n";
    x += "  </BEXT>\n";
    x += "</BWFXML>\n";
    // A line feed after the root element is still well-formed XML; a NUL would not be.
    if (x.size() % 2 != 0) x += '\n';  // even, as the bext chunk (see build_bext)
    return x;
}

MarkerChunks build_marker_chunks(const std::vector<TakeMarker>& markers, uint64_t frames) {
    MarkerChunks out;
    std::vector<const TakeMarker*> kept;
    for (const TakeMarker& m : markers) {
        // Cue positions are 32-bit fields, so a later frame would wrap to a wrong place. A marker
        // at exactly `frames` lies past the last frame and is left out too.
        if (m.frame < frames && m.frame <= 0xFFFFFFFFull) {
            kept.push_back(&m);
        } else {
            ++out.left_out;
        }
    }
    // Both bodies stay empty, without even a zero count, while left_out still tells how many
    // markers were dropped.
    if (kept.empty()) return out;
    std::stable_sort(kept.begin(), kept.end(), [](const TakeMarker* a, const TakeMarker* b) { return a->frame < b->frame; });
    // The count comes first, followed by 24 bytes per cue point, so the body is 4 + 24 x count
    // bytes long.
    put_u32(out.cue, static_cast<uint32_t>(kept.size()));
    const uint8_t adtl_tag[4] = {'a', 'd', 't', 'l'};
    out.adtl.insert(out.adtl.end(), adtl_tag, adtl_tag + 4);
    for (size_t i = 0; i < kept.size(); ++i) {
        // Numbered after sorting, so ids rise with time and do not follow the caller's order.
        const auto id = static_cast<uint32_t>(i + 1);
        const auto frame = static_cast<uint32_t>(kept[i]->frame);
        put_u32(out.cue, id);
        put_u32(out.cue, frame);  // position in play order
        const uint8_t data_tag[4] = {'d', 'a', 't', 'a'};
        out.cue.insert(out.cue.end(), data_tag, data_tag + 4);
        put_u32(out.cue, 0);  // chunk start
        put_u32(out.cue, 0);  // block start
        put_u32(out.cue, frame);  // sample offset
        // labl: the cue id and the label, NUL-terminated, padded to an even size.
        const std::string text = bext_ascii(kept[i]->label);
        const uint8_t labl_tag[4] = {'l', 'a', 'b', 'l'};
        out.adtl.insert(out.adtl.end(), labl_tag, labl_tag + 4);
        // The size covers the id, the text and its NUL but not the pad byte: "Take" gives 4 + 4 +
        // 1 = 9 and is followed by a pad, "abc" gives 8 and needs none.
        put_u32(out.adtl, static_cast<uint32_t>(4 + text.size() + 1));
        // The same id as in the cue list; it ties the label to its point.
        put_u32(out.adtl, id);
        out.adtl.insert(out.adtl.end(), text.begin(), text.end());
        out.adtl.push_back(0);
        if ((text.size() + 1) % 2 != 0) out.adtl.push_back(0);
    }
    return out;
}

}  // namespace rer
