// The converter's files as readers no one here wrote see them: libsndfile (its library and
// sndfile-metadata-get), ffprobe, mediainfo, sox, flac/metaflac, and a chunk walker with
// Python's XML parser for iXML and the marker chunks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "convert/converter.h"
#include "convert/take_marks.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

using test::shell_quote;

// Runs a shell command and returns what it printed. A caller that passes no status learns nothing
// of a failing command here; the failure shows later, as a missing key or an unexpected text.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    const int s = test::run_command(command, &out);
    if (status != nullptr) *status = s;
    return out;
}

// Writes the samples as raw 4-byte floats in the machine's own byte order. The tail goes after the
// last float, so a few bytes there make a file that ends inside a frame. The stream closes on
// return, so the data has left its buffer before a converter opens the file.
void write_floats(const std::string& path, const std::vector<float>& v, const std::string& tail = "") {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    f << tail;
}

// Interleaved tone with the same value in each channel of a frame. 997 shares no factor with
// 48000, so at that rate a full second passes before a sample value pattern repeats, and the
// samples come very close to the true peak.
std::vector<float> sine(uint32_t rate, uint16_t channels, double seconds, double amplitude) {
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c)
            v[i * channels + c] = static_cast<float>(amplitude * std::sin(2 * M_PI * 997.0 * double(i) / rate));
    return v;
}

// The seed is fixed by the caller, so a failing comparison can be repeated with the same samples.
// Values lie from -1 up to, but not including, +1.
std::vector<float> noise(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& s : v) s = dist(rng);
    return v;
}

// The last field is the size of a frame in bytes: 4 per float sample, so 2 channels give 8. It has
// to follow the channel count, which is why the tests set both through this helper.
RecordingParams params_for(const std::string& raw, const std::string& out, uint16_t channels = 2,
                           uint32_t rate = 48000) {
    return RecordingParams{raw, out, rate, channels, static_cast<uint16_t>(channels * 4)};
}

// "key : value" lines (sndfile-metadata-get, sox --i) as a map, keys and values trimmed.
std::map<std::string, std::string> colon_fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first colon, so a value with colons of its own, such as 09:26:53, stays
        // whole. Lines without a colon are dropped.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto trim = [](std::string s) {
            // For a blank string find_first_not_of gives npos, which erases everything; the next
            // line then computes npos + 1 = 0 and erases from the start of an empty string, which
            // is allowed.
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        // emplace keeps the first of two equal keys. A key that was not printed makes the callers'
        // at() throw, which fails the test in place of comparing an empty text.
        out.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

// The chunk walker's lines.
std::vector<std::string> riff_lines(const std::string& wav) {
    // The script's error output is merged into its lines, so a Python traceback appears in the
    // failure message. The check is an EXPECT because ASSERT needs a function that returns void.
    int status = 0;
    const std::string out =
        run("python3 " + shell_quote(std::string(RER_SOURCE_DIR) + "/tests/convert/riff_chunks.py") + " " +
                shell_quote(wav) + " 2>&1",
            &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Picks one kind of line from the walker's output and strips the prefix. File order is kept, and
// the tests rely on that when they compare chunk and marker sequences. A line shorter than the
// prefix simply does not match.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

// The output options drop the section wrapper and the key, leaving the bare value; the line end is
// then stripped. A tag that is not in the file gives an empty string.
std::string ffprobe_tag(const std::string& file, const std::string& tag) {
    std::string out = run("ffprobe -v error -show_entries format_tags=" + tag + " -of default=nw=1:nk=1 " +
                          shell_quote(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// 2026-03-14 09:26:53.5 local time, as nanoseconds since the epoch.
int64_t fixed_start_ns() {
    // Built through mktime as local time, so the expected date and time texts hold in whatever
    // time zone the test runs. The month counts from 0, and tm_isdst = -1 lets the library decide
    // on daylight saving.
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = 9;
    tm.tm_min = 26;
    tm.tm_sec = 53;
    tm.tm_isdst = -1;
    // The cast to 64 bits comes before the multiplication. The added half second shows up as half
    // a rate in the expected time reference, so a start rounded to whole seconds would be noticed.
    return static_cast<int64_t>(mktime(&tm)) * 1000000000 + 500000000;
}

// GoogleTest builds a new fixture object for each test and each table row, so every one works in
// its own temporary folder and file names can repeat between tests.
class ConverterFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    test::TempDir dir_;
};

// One row of the encoding table: what to convert, and how two independent readers should describe
// the result. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct EncodingCase {
    const char* name;
    Encoding encoding;
    uint16_t channels;
    uint32_t rate;
    const char* sox_encoding;  // sox --i "Sample Encoding"
    int libsndfile_subformat;
};

// Adds a table parameter to the existing fixture. WithParamInterface is used since TestWithParam
// would bring in a second testing::Test base.
class ConverterEncodings : public ConverterFiles, public ::testing::WithParamInterface<EncodingCase> {};

// Every encoding: the samples within one step of the float RAW, the format as sox sees it,
// the start time as ffprobe sees it, and FLAC's own check.
TEST_P(ConverterEncodings, ReadersAgreeOnSamplesFormatAndTime) {
    const EncodingCase c = GetParam();
    const uint64_t frames = 150001;  // more than one copy block, ending on a partial one
    // The seed depends on channels and rate, so rows that share both, such as the 48 kHz stereo
    // ones, convert the same noise.
    std::vector<float> samples = noise(frames * c.channels, c.channels * 31 + c.rate);
    for (float& v : samples) v *= 0.999f;  // none within half a 16-bit step of full scale
    write_floats(path("t.raw"), samples);
    const std::string out = path(std::string("t") + encoding_extension(c.encoding));
    ConvertOptions options;
    options.encoding = c.encoding;
    options.take.start_unix_ns = fixed_start_ns();
    options.take.label = "Desk";
    ConvertReport report;
    const OpResult r = convert_raw_to_wav(params_for(path("t.raw"), out, c.channels, c.rate), options, report);
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(report.frames, frames);
    EXPECT_EQ(report.clipped_samples, 0u);  // noise strictly within full scale
    EXPECT_FALSE(report.start_from_file_time);

    SF_INFO info{};
    SNDFILE* sf = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.libsndfile_subformat);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.samplerate, static_cast<int>(c.rate));
    // This must stop the test on a mismatch: the buffer below is sized from the samples written,
    // while the read asks for the number of frames the file claims.
    ASSERT_EQ(static_cast<uint64_t>(info.frames), frames);
    std::vector<double> back(samples.size());
    // Integers read back as their value over full scale, with no normalisation of their own.
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    ASSERT_EQ(sf_readf_double(sf, back.data(), info.frames), info.frames);
    sf_close(sf);
    const int bits = encoding_bits(c.encoding);
    // An integer of n bits has 2^(n-1) steps between 0 and full scale, so one step is 2^(1-n): for
    // 16 bits 2^-15, about 0.0000305. Float32 gets 0 because its samples must come back unchanged.
    const double step = c.encoding == Encoding::Float32 ? 0.0 : std::ldexp(1.0, 1 - bits);
    double worst = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) worst = std::max(worst, std::fabs(back[i] - samples[i]));
    // Rounding to nearest is off by half a step at most. The 1e-12 covers the arithmetic in
    // double; truncation, which can be off by almost a whole step, would fail here.
    EXPECT_LE(worst, step / 2 + 1e-12) << "rounded to the nearest step";

    const auto sox = colon_fields(run("sox --i " + shell_quote(out)));
    EXPECT_EQ(sox.at("Precision"), c.encoding == Encoding::Float32 ? "25-bit" : std::to_string(bits) + "-bit");
    EXPECT_EQ(sox.at("Sample Encoding"), c.sox_encoding);
    EXPECT_EQ(sox.at("Channels"), std::to_string(c.channels));
    // The line also holds the duration in other units, so the sample count is searched for within
    // it. sox counts samples per channel here, which equals the frame count.
    EXPECT_NE(sox.at("Duration").find(std::to_string(frames) + " samples"), std::string::npos) << sox.at("Duration");

    // 09:26:53.5 is 34,013.5 s after midnight.
    const uint64_t time_reference = 34013ull * c.rate + c.rate / 2;
    // The time reference counts frames since local midnight. At 44100 Hz that is 34013 * 44100 +
    // 22050 = 1499995350; the rates in the table are even, so the half second is a whole number of
    // frames. The tag differs in letter case between FLAC and WAV.
    const std::string tag = encoding_is_flac(c.encoding) ? "TIME_REFERENCE" : "time_reference";
    EXPECT_EQ(ffprobe_tag(out, tag), std::to_string(time_reference));
    if (encoding_is_flac(c.encoding)) {
        int status = 0;
        // flac -t decodes the whole file and checks it against its stored checksums; -s keeps it
        // quiet, so what is printed belongs to a failure.
        const std::string test_out = run("flac -t -s " + shell_quote(out) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << test_out;
        const std::string tags = run("metaflac --export-tags-to=- " + shell_quote(out));
        // The last two entries end at the equals sign: the loudness figures of the noise are not
        // known beforehand, so only the presence of the tags is checked.
        for (const char* expected : {"ENCODER=Rer Production Recorder", "DATE=2026-03-14", "ORIGINATION_TIME=09:26:53",
                                     "DESCRIPTION=Desk", "LOUDNESS_VALUE=", "MAX_TRUE_PEAK_LEVEL="})
            EXPECT_NE(tags.find(expected), std::string::npos) << expected << " in\n" << tags;
    } else {
        const auto bext = colon_fields(run("sndfile-metadata-get --bext-description --bext-orig-date --bext-orig-time " +
                                           shell_quote(out)));
        EXPECT_EQ(bext.at("Description"), "Desk");
        EXPECT_EQ(bext.at("Origination date"), "2026-03-14");
        EXPECT_EQ(bext.at("Origination time"), "09:26:53");
    }
}

// The mono 24-bit row has 150001 * 3 = 450003 bytes of sample data. RIFF chunks start on even
// offsets, so this odd size is the case where the data chunk needs a pad byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ConverterEncodings,
    ::testing::Values(
        EncodingCase{"Float32Stereo", Encoding::Float32, 2, 48000, "32-bit Floating Point PCM", SF_FORMAT_FLOAT},
        EncodingCase{"Float32SixChannels", Encoding::Float32, 6, 48000, "32-bit Floating Point PCM", SF_FORMAT_FLOAT},
        EncodingCase{"Pcm24Stereo", Encoding::Pcm24, 2, 48000, "24-bit Signed Integer PCM", SF_FORMAT_PCM_24},
        EncodingCase{"Pcm24MonoOddDataSize", Encoding::Pcm24, 1, 44100, "24-bit Signed Integer PCM", SF_FORMAT_PCM_24},
        EncodingCase{"Pcm16Stereo", Encoding::Pcm16, 2, 96000, "16-bit Signed Integer PCM", SF_FORMAT_PCM_16},
        EncodingCase{"Flac24Stereo", Encoding::Flac24, 2, 48000, "24-bit FLAC", SF_FORMAT_PCM_24},
        EncodingCase{"Flac16EightChannels", Encoding::Flac16, 8, 96000, "16-bit FLAC", SF_FORMAT_PCM_16}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

// Samples beyond full scale are clipped and counted; +1.0 is one step beyond the largest
// integer, -1.0 is the smallest; NaN is silence, not a clip.
struct ClipCase {
    Encoding encoding;
    uint64_t clipped;
};

class ConverterClipping : public ConverterFiles, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(ConverterClipping, CountsAndClipsSamplesBeyondFullScale) {
    const ClipCase c = GetParam();
    // The order matters: the expected values further down are listed in the same order, one for
    // each sample.
    const std::vector<float> samples = {1.0f, -1.0f, 1.5f, -1.5f, 0.99999f, NAN, INFINITY, -INFINITY, 0.5f, 0.0f};
    write_floats(path("c.raw"), samples);
    const std::string out = path(std::string("c") + encoding_extension(c.encoding));
    ConvertOptions options;
    options.encoding = c.encoding;
    ConvertReport report;
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("c.raw"), out, 1), options, report).ok);
    EXPECT_EQ(report.clipped_samples, c.clipped);
    // Float can hold values beyond full scale, so for it the count of 0 is the whole check; the
    // integer limits below have no meaning there.
    if (c.encoding == Encoding::Float32) return;
    SF_INFO info{};
    SNDFILE* sf = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<int> back(samples.size());
    ASSERT_EQ(sf_readf_int(sf, back.data(), info.frames), static_cast<sf_count_t>(samples.size()));
    sf_close(sf);
    // libsndfile reads any depth left-aligned in 32 bits.
    const int shift = 32 - encoding_bits(c.encoding);
    // For 24 bits the shift is 8 and max is 2^23 - 1 = 8388607; for 16 bits the shift is 16 and
    // max is 32767. The negative side reaches one step further, to -max - 1.
    const int max = static_cast<int>((1u << (31 - shift)) - 1), min = -max - 1;
    // In 16 bits 0.99999 * 32768 is about 32767.67, which rounds to 32768 and is clipped to max.
    // In 24 bits it scales to 8388524, well inside the range, so it is rounded and not clipped.
    const int near_full = encoding_bits(c.encoding) == 16 ? max : static_cast<int>(std::lrint(double(0.99999f) * (max + 1.0)));
    // NaN gives 0, and 0.5 gives exactly half of full scale: 16384 in 16 bits, 4194304 in 24.
    const std::vector<int> expected = {max, min, max, min, near_full, 0, max, min, (max + 1) / 2, 0};
    // Shifting right brings the left-aligned value back to its own depth and keeps the sign, so
    // -1.0 compares as -32768 or -8388608.
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(back[i] >> shift, expected[i]) << "sample " << i;
}

// No name function is given, so the rows appear in test names by index: /2 is Pcm16, /4 is Flac16.
INSTANTIATE_TEST_SUITE_P(Table, ConverterClipping,
                         ::testing::Values(ClipCase{Encoding::Float32, 0},
                                           ClipCase{Encoding::Pcm24, 4 + 1},   // 1.0, ±1.5, ±inf
                                           ClipCase{Encoding::Pcm16, 5 + 1},   // and 0.99999 rounds up to 32768
                                           ClipCase{Encoding::Flac24, 5},
                                           ClipCase{Encoding::Flac16, 6}));

// The bext loudness fields against the closed form of a 997 Hz sine on both channels (its
// loudness and true peak equal its peak level in dBFS), and what is not measurable.
struct LoudnessCase {
    const char* name;
    // Peak level on both channels at once: 0.5 is 20 log10(0.5) = -6.02 dBFS. A sine's mean square
    // lies 3 dB below its peak, and summing two equal channels adds those 3 dB back, which is why
    // loudness and peak agree. One channel alone would read 3 dB lower.
    double amplitude;
    double seconds;
    // sndfile-metadata-get's figures: integrated, range, true peak, max momentary, max short-term.
    double value, range, true_peak, momentary, short_term;
};

constexpr double kNotSet = 327.67;  // 0x7FFF: a figure that was not measured

class ConverterLoudness : public ConverterFiles, public ::testing::WithParamInterface<LoudnessCase> {};

TEST_P(ConverterLoudness, BextHoldsTheTakesR128Figures) {
    const LoudnessCase c = GetParam();
    write_floats(path("l.raw"), sine(48000, 2, c.seconds, c.amplitude));
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("l.raw"), path("l.wav"))).ok);
    const auto f = colon_fields(run("sndfile-metadata-get --bext-loudness-value --bext-loudness-range "
                                    "--bext-max-truepeak --bext-max-momentary --bext-max-shortterm " +
                                    shell_quote(path("l.wav"))));
    const auto expect = [](const std::string& text, double expected) {
        // The exact comparison works because the table uses this very constant. The fields count
        // in hundredths, so 0x7FFF = 32767 prints as 327.67, and the text must match it exactly.
        if (expected == kNotSet) {
            EXPECT_EQ(text, "327.67");
        } else {
            // Stored figures have two decimals, so -6.0206 becomes -6.02. The tolerance allows a
            // deviation of one hundredth but not of two.
            EXPECT_NEAR(std::stod(text), expected, 0.015) << text;
        }
    };
    expect(f.at("Loudness value"), c.value);
    expect(f.at("Loudness range"), c.range);
    expect(f.at("Max. true peak level"), c.true_peak);
    expect(f.at("Max. momentary level"), c.momentary);
    expect(f.at("Max. short term level"), c.short_term);
    // mediainfo reads the same fields, and knows 0x7FFF as "not set".
    const std::string mi = run("mediainfo --Inform='Audio;%LoudnessValue%' " + shell_quote(path("l.wav")));
    // An unset loudness is an empty line in mediainfo. Otherwise its first line must be the same
    // text that sndfile-metadata-get printed, so two readers are compared with each other here and
    // not only with the table.
    EXPECT_EQ(mi.substr(0, mi.find('\n')), c.value == kNotSet ? "" : f.at("Loudness value"));
}

// A steady tone has a loudness range of 0. In the one-second row the tone outlasts the 400 ms
// momentary window, so that figure stays at -20, while the short-term one drops by 4.77 to -24.77.
INSTANTIATE_TEST_SUITE_P(
    Table, ConverterLoudness,
    ::testing::Values(
        LoudnessCase{"HalfScaleFiveSeconds", 0.5, 5.0, -6.02, 0.0, -6.02, -6.02, -6.02},
        // The short-term window is 3 s: one second of tone in it reads 10 log10(1/3) lower.
        LoudnessCase{"TenthScaleOneSecond", 0.1, 1.0, -20.0, 0.0, -20.0, -20.0, -24.77},
        LoudnessCase{"Silence", 0.0, 4.0, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet}),
    [](const ::testing::TestParamInfo<LoudnessCase>& info) { return std::string(info.param.name); });

TEST_F(ConverterFiles, LoudnessTheRecorderMeasuredIsStoredAsGiven) {
    write_floats(path("g.raw"), sine(48000, 2, 1.0, 0.5));  // would measure -6.02
    ConvertOptions options;
    // Hundredths, in the order loudness, range, true peak, momentary, short-term: -2300 is read
    // back as -23.00. The five values differ, so two swapped fields would show.
    options.take.loudness = LoudnessFields{-2300, 450, -110, -1800, -2000};
    ConvertReport report;
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("g.raw"), path("g.wav")), options, report).ok);
    EXPECT_EQ(report.loudness.loudness_value, -2300);
    const auto f = colon_fields(run("sndfile-metadata-get --bext-loudness-value --bext-loudness-range "
                                    "--bext-max-truepeak --bext-max-momentary --bext-max-shortterm " +
                                    shell_quote(path("g.wav"))));
    EXPECT_EQ(f.at("Loudness value"), "-23.00");
    EXPECT_EQ(f.at("Loudness range"), "4.50");
    EXPECT_EQ(f.at("Max. true peak level"), "-1.10");
    EXPECT_EQ(f.at("Max. momentary level"), "-18.00");
    EXPECT_EQ(f.at("Max. short term level"), "-20.00");
}

TEST_F(ConverterFiles, BextAndIxmlCarryTheTakesFactsEscaped) {
    write_floats(path("x.raw"), noise(4800 * 2, 5));
    ConvertOptions options;
    // Puts the hard cases in one label: XML markup and quotes, a control character that XML 1.0
    // forbids, a byte that is not valid UTF-8, and a valid two-byte character. The iXML and bext
    // checks below expect different results from it.
    options.take.label = "Mic <\"A\"> & 'B' \x01\xFF caf\xC3\xA9";
    options.take.start_unix_ns = fixed_start_ns();
    options.take.channel_names = {"Boom & <L>", "Lav"};
    ConvertReport report;
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("x.raw"), path("x.wav")), options, report).ok);
    const std::vector<std::string> lines = riff_lines(path("x.wav"));
    const std::vector<std::string> chunks = with_prefix(lines, "chunk ");
    // Stops the test if the list is too short, as the lines below index into it.
    ASSERT_GE(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].substr(0, 4), "fmt ");
    EXPECT_EQ(chunks[2].substr(0, 4), "bext");
    EXPECT_EQ(chunks[3].substr(0, 4), "iXML");
    EXPECT_EQ(chunks.back().substr(0, 4), "data");
    // No chunk before the data needs a pad byte: some readers (libsndfile's RF64) lose their
    // way after one.
    for (const std::string& chunk : chunks) EXPECT_EQ(std::stoull(chunk.substr(5)) % 2, 0u) << chunk;
    const std::vector<std::string> ixml = with_prefix(lines, "ixml ");
    // Compares whole lines, so a value with extra or missing characters does not pass.
    auto has = [&](const std::string& line) { return std::find(ixml.begin(), ixml.end(), line) != ixml.end(); };
    EXPECT_TRUE(has("root=BWFXML"));
    // The XML parser has already undone the escaping, so the markup characters appear as typed.
    // The control character has become a space, giving two in a row; the invalid byte has become
    // U+FFFD, written here as its three UTF-8 bytes; the accented letter is unchanged.
    EXPECT_TRUE(has("NOTE=Recorded from Mic <\"A\"> & 'B'  \xEF\xBF\xBD caf\xC3\xA9"));
    EXPECT_TRUE(has("SPEED/FILE_SAMPLE_RATE=48000"));
    EXPECT_TRUE(has("SPEED/AUDIO_BIT_DEPTH=32"));
    // 34013 * 48000 + 24000 = 1632648000 is below 2^32, so the low half holds the complete count.
    EXPECT_TRUE(has("SPEED/TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO=" + std::to_string(34013ull * 48000 + 24000)));
    EXPECT_TRUE(has("TRACK_LIST/TRACK_COUNT=2"));
    EXPECT_TRUE(has("TRACK_LIST/TRACK/NAME=Boom & <L>"));
    EXPECT_TRUE(has("TRACK_LIST/TRACK/NAME=Lav"));
    // Interleave indexes start at 1, so the second of two tracks has index 2.
    EXPECT_TRUE(has("TRACK_LIST/TRACK/INTERLEAVE_INDEX=2"));
    EXPECT_TRUE(has("BEXT/BWF_ORIGINATION_DATE=2026-03-14"));
    EXPECT_TRUE(has("BEXT/BWF_ORIGINATION_TIME=09:26:53"));
    EXPECT_TRUE(has("BEXT/BWF_ORIGINATOR_REFERENCE=" + report.originator_reference));

    const auto bext = colon_fields(run("sndfile-metadata-get --bext-description --bext-originator --bext-orig-ref "
                                       "--bext-coding-hist " + shell_quote(path("x.wav"))));
    // Compared with the iXML note, the invalid byte is now a question mark, and the two bytes of
    // the accented letter together give one, not two.
    EXPECT_EQ(bext.at("Description"), "Mic <\"A\"> & 'B'  ? caf?");  // ASCII, as the field is
    EXPECT_EQ(bext.at("Originator"), "Rer Production Recorder");
    EXPECT_EQ(bext.at("Origination ref"), report.originator_reference);
    EXPECT_EQ(bext.at("Coding history"), "A=PCM,F=48000,W=32,M=stereo,T=Rer Production Recorder; 32-bit float");
    // mediainfo agrees on the date and the start offset.
    const std::string mi = run("mediainfo --Inform='General;%Encoded_Date%' " + shell_quote(path("x.wav")));
    EXPECT_EQ(mi.substr(0, mi.find('\n')), "2026-03-14 09:26:53");
    const std::string delay = run("mediainfo --Inform='Audio;%Delay%' " + shell_quote(path("x.wav")));
    // The half second survives in the time reference: 34013.5 s is 34013500 ms. The date field
    // compared above has whole seconds.
    EXPECT_NEAR(std::stod(delay), 34013.5 * 1000, 1.0);  // milliseconds
}

// Converts one RAW twice with default options, so the reference cannot be derived from the audio
// alone. The limit of 32 is the size of the originator reference field in a bext chunk.
TEST_F(ConverterFiles, EachTakeGetsItsOwnOriginatorReference) {
    write_floats(path("a.raw"), noise(64, 1));
    ConvertReport first, second;
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("a.raw"), path("a.wav")), {}, first).ok);
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("a.raw"), path("b.wav")), {}, second).ok);
    EXPECT_NE(first.originator_reference, second.originator_reference);
    EXPECT_LE(first.originator_reference.size(), 32u);
}

TEST_F(ConverterFiles, StartTimeComesFromTheRawsModificationTimeMinusItsDuration) {
    write_floats(path("m.raw"), std::vector<float>(48000 * 2 * 3, 0.0f));  // 3 s
    // Sets the modification time to the wanted start plus the 3 s of audio, so subtracting the
    // duration must land on the start again, half second included. This has to come after the
    // write, which would itself renew the time. UTIME_OMIT leaves the access time as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(fixed_start_ns() / 1000000000) + 3, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("m.raw").c_str(), times, 0), 0);
    ConvertReport report;
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("m.raw"), path("m.wav")), {}, report).ok);
    EXPECT_TRUE(report.start_from_file_time);
    EXPECT_EQ(report.start_unix_ns, fixed_start_ns());
    EXPECT_EQ(ffprobe_tag(path("m.wav"), "time_reference"), std::to_string(34013ull * 48000 + 24000));
}

TEST_F(ConverterFiles, MarkersBecomeCuePointsWithLabels) {
    write_floats(path("k.raw"), noise(1000 * 2, 9));
    ConvertOptions options;
    // Given out of order on purpose: the file must list them by position with ids from 1. The RAW
    // has 1000 frames, numbered 0 to 999, so 999 is the last position that can carry a marker and
    // 1000 is left out and counted.
    options.take.markers = {{700, "Applause"}, {10, "Start"}, {999, "Odd"}, {1000, "Past the end"}};
    ConvertReport report;
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("k.raw"), path("k.wav")), options, report).ok);
    EXPECT_EQ(report.markers_left_out, 1u);
    const std::vector<std::string> lines = riff_lines(path("k.wav"));
    EXPECT_EQ(with_prefix(lines, "cue "), (std::vector<std::string>{"1 10 10", "2 700 700", "3 999 999"}));
    EXPECT_EQ(with_prefix(lines, "labl "), (std::vector<std::string>{"1 Start", "2 Applause", "3 Odd"}));
    // libsndfile reads the same cue points.
    SF_INFO info{};
    SNDFILE* sf = sf_open(path("k.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    uint32_t count = 0;
    // First the count, then the points: SF_CUES is a struct of fixed size, and libsndfile is told
    // that size with the call.
    ASSERT_EQ(sf_command(sf, SFC_GET_CUE_COUNT, &count, sizeof count), SF_TRUE);
    EXPECT_EQ(count, 3u);
    SF_CUES cues{};
    ASSERT_EQ(sf_command(sf, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
    EXPECT_EQ(cues.cue_points[1].sample_offset, 700u);
    sf_close(sf);
}

// Markers the recorder kept beside the RAW (one of them given with the options, one line cut
// short by a crash, one beyond the end): cue points that libsndfile and the chunk walker read
// in every WAV encoding, none in FLAC, and the label file beside the file in every encoding.
TEST_F(ConverterFiles, MarksBesideTheRawBecomeCuePointsAndALabelFile) {
    const uint32_t rate = 48000;
    const std::vector<float> samples = sine(rate, 2, 3.0, 0.25);
    for (const Encoding encoding :
         {Encoding::Float32, Encoding::Pcm24, Encoding::Pcm16, Encoding::Flac24, Encoding::Flac16}) {
        // Names the encoding in a failure message, since one test body runs through five of them.
        SCOPED_TRACE(encoding_name(encoding));
        // A name per encoding gives each round its own RAW and marks file. Marks are appended, so
        // with a shared file the second round would see those of the first as well.
        const std::string name = std::string("t_") + encoding_name(encoding);
        const std::string raw = path(name + ".raw");
        const std::string out = path(name + encoding_extension(encoding));
        write_floats(raw, samples);
        std::string error;
        ASSERT_TRUE(append_take_mark(take_marks_path(raw), {48000, "Marker 1"}, &error)) << error;
        ASSERT_TRUE(append_take_mark(take_marks_path(raw), {96000, "dropout"}, &error)) << error;
        // Frame 480000 is 10 s into a take of 3 s, so this is the one marker counted as left out.
        ASSERT_TRUE(append_take_mark(take_marks_path(raw), {10 * 48000, "beyond"}, &error)) << error;
        {
            // The inner block closes the stream, so the text is in the file before the conversion.
            // The line has no line end, which marks it as torn; its position, 2.5 s, lies inside
            // the take, so it is missing from the results for being cut and not for its place. It
            // is not counted in markers_left_out either.
            std::ofstream torn(take_marks_path(raw), std::ios::app);
            torn << "120000\tcut sh";
        }
        ConvertOptions options;
        options.encoding = encoding;
        options.take.markers = {{24000, "Given"}};
        ConvertReport report;
        ASSERT_TRUE(convert_raw_to_wav(params_for(raw, out), options, report).ok);

        std::ifstream labels(path(name + ".labels.txt"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(labels)), std::istreambuf_iterator<char>());
        // Each line has start, end and text, separated by tabs; a point has equal start and end.
        // Positions are in seconds: 24000 / 48000 = 0.5. The marker from the options is merged in
        // by position, ahead of the two kept beside the RAW.
        EXPECT_EQ(text, "0.500000\t0.500000\tGiven\n1.000000\t1.000000\tMarker 1\n2.000000\t2.000000\tdropout\n");

        SF_INFO info{};
        SNDFILE* sf = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        uint32_t count = 0;
        const bool has_cues = sf_command(sf, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE;
        if (encoding_is_flac(encoding)) {
            // Accepts both answers a file without cue points can give: a refused command, or a
            // count of 0.
            EXPECT_EQ(has_cues ? count : 0u, 0u);
        } else {
            EXPECT_EQ(report.markers_left_out, 1u);
            ASSERT_TRUE(has_cues);
            ASSERT_EQ(count, 3u);
            SF_CUES cues{};
            ASSERT_EQ(sf_command(sf, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
            EXPECT_EQ(cues.cue_points[0].sample_offset, 24000u);
            EXPECT_EQ(cues.cue_points[1].sample_offset, 48000u);
            EXPECT_EQ(cues.cue_points[2].sample_offset, 96000u);
            EXPECT_EQ(with_prefix(riff_lines(out), "labl "),
                      (std::vector<std::string>{"1 Given", "2 Marker 1", "3 dropout"}));
        }
        sf_close(sf);
    }
}

TEST_F(ConverterFiles, NoMetadataIsTheClassicLayoutExactly) {
    const std::vector<float> samples = noise(6 * 100, 3);
    write_floats(path("p.raw"), samples);
    ConvertOptions options;
    options.metadata = false;
    // With metadata off a marker must leave no trace, which the byte comparison below would
    // reveal.
    options.take.markers = {{5, "ignored"}};
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("p.raw"), path("p.wav"), 6), options).ok);
    std::ifstream in(path("p.wav"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 600 float samples make 2400 bytes in frames of 6 * 4 = 24 bytes. The header takes 56 bytes:
    // 12 for RIFF and WAVE, 24 for fmt, 12 for fact and 8 for the start of the data chunk.
    const std::vector<uint8_t> header = build_wav_header(samples.size() * 4, 6, 48000, 24);
    // Must hold before the lines below, which read at fixed offsets into the bytes.
    ASSERT_EQ(bytes.size(), header.size() + samples.size() * 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 56), header);
    EXPECT_EQ(std::memcmp(bytes.data() + 56, samples.data(), samples.size() * 4), 0);
    const std::vector<std::string> chunks = with_prefix(riff_lines(path("p.wav")), "chunk ");
    // The two spaces after fmt are right: the chunk id is four characters long with a blank at its
    // end, and the walker puts a space before the size.
    EXPECT_EQ(chunks, (std::vector<std::string>{"fmt  16", "fact 4", "data 2400"}));
}

// A RAW cut inside a frame: the whole frames are converted, the rest reported.
struct RaggedCase {
    // bytes is the size of the RAW, and frames * channels * 4 + ragged must add up to it.
    const char* name;
    uint16_t channels;
    size_t bytes;
    uint64_t frames;
    uint64_t ragged;
};

class ConverterRagged : public ConverterFiles, public ::testing::WithParamInterface<RaggedCase> {};

TEST_P(ConverterRagged, ConvertsTheWholeFramesAndReportsTheRest) {
    const RaggedCase c = GetParam();
    std::string bytes(c.bytes, '\0');
    // A byte of 0x3e at every seventh place and zeros between make varied but finite floats: with
    // that byte on top the value is 0.125, and no pattern here can form NaN or infinity.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 7 == 0 ? 0x3e : 0);
    std::ofstream(path("r.raw"), std::ios::binary) << bytes;
    ConvertReport report;
    const OpResult r = convert_raw_to_wav(params_for(path("r.raw"), path("r.wav"), c.channels), {}, report);
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(report.frames, c.frames);
    EXPECT_EQ(report.ragged_bytes, c.ragged);
    SF_INFO info{};
    SNDFILE* sf = sf_open(path("r.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(static_cast<uint64_t>(info.frames), c.frames);
    sf_close(sf);
    // The RAW is the recording itself, so the conversion must not shorten it to whole frames.
    EXPECT_EQ(std::filesystem::file_size(path("r.raw")), c.bytes);
}

// A stereo frame is 8 bytes. Seven bytes are less than one, and this still succeeds, with a valid
// file of 0 frames and 7 ragged bytes. The last row has 1600005 bytes, 200000 frames and 5 left
// over.
INSTANTIATE_TEST_SUITE_P(Table, ConverterRagged,
                         ::testing::Values(RaggedCase{"MonoSixBytes", 1, 6, 1, 2},
                                           RaggedCase{"StereoTwelveBytes", 2, 12, 1, 4},
                                           RaggedCase{"StereoLessThanAFrame", 2, 7, 0, 7},
                                           RaggedCase{"StereoPowerCut", 2, 8 * 200000 + 5, 200000, 5}),
                         [](const ::testing::TestParamInfo<RaggedCase>& info) { return std::string(info.param.name); });

TEST_F(ConverterFiles, LongestLegalNameConverts) {
    // 255 bytes is the longest file name on common Linux file systems; the RAW uses it up with 251
    // letters and its extension. A temporary of the form in the next test, with a dot in front and
    // 12 more characters behind, would reach 268 if it took over the output name in full.
    const std::string stem(255 - 4, 'n');
    write_floats(path(stem + ".raw"), noise(200, 4));
    for (const Encoding e : {Encoding::Float32, Encoding::Flac24}) {
        ConvertOptions options;
        options.encoding = e;
        // Shortens the stem to fit the extension, so the output name is also exactly 255 bytes:
        // for .flac that is 250 letters and 5 characters.
        const std::string out = stem.substr(0, 255 - std::strlen(encoding_extension(e))) + encoding_extension(e);
        const OpResult r = convert_raw_to_wav(params_for(path(stem + ".raw"), path(out)), options);
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_TRUE(std::filesystem::is_regular_file(path(out)));
    }
}

// Temporaries in the output folder: what the next conversion removes and what it leaves.
TEST_F(ConverterFiles, LeftOverTemporariesAreRemovedAndLiveOnesKept) {
    const auto make = [&](const std::string& name, bool old) {
        // The temporary stream is closed at the end of this statement. The file's time is set
        // after that, as a later write would make the file new again.
        std::ofstream(path(name)) << "partial";
        if (old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
        }
    };
    make(".killed.wav.Ab3dE9.part", true);                   // a killed conversion's
    make(".live.wav.Zz9911.part", true);                     // held by a running conversion
    make(".fresh.wav.Qq0000.part", false);                   // just written to
    make(".other.wav.part", true);                           // not our pattern
    make("visible.wav.Ab3dE9.part", true);                   // not hidden: not ours
    const int live = ::open(path(".live.wav.Zz9911.part").c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    // A flock lock belongs to the open file and not to the process, so the conversion below,
    // though in this same process, finds the file locked when it opens it anew. The lock has to
    // last until that conversion is done, hence the close after it.
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    write_floats(path("n.raw"), noise(16, 2));
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("n.raw"), path("n.wav"))).ok);
    ::close(live);
    EXPECT_FALSE(std::filesystem::exists(path(".killed.wav.Ab3dE9.part")));
    // Age alone does not decide: the locked file is an hour old too, and so are the two whose
    // names do not fit the pattern.
    for (const char* kept : {".live.wav.Zz9911.part", ".fresh.wav.Qq0000.part", ".other.wav.part", "visible.wav.Ab3dE9.part"})
        EXPECT_TRUE(std::filesystem::exists(path(kept))) << kept;
}

// rer-convert: what the header cannot hold is refused before anything is written; the ragged
// remainder and the clipped samples are said.
struct ToolCase {
    // One command line and its outcome. args is pasted into the shell command unquoted so that it
    // splits into words; says is a part of the message, not the whole.
    const char* name;
    const char* args;
    int status;
    const char* says;  // on stderr
    bool output;       // an output file appears
};

class ConverterTool : public ConverterFiles, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ConverterTool, RefusesWhatTheHeaderCannotHoldAndSaysWhatItDid) {
    const ToolCase c = GetParam();
    // 40 samples are 10 frames of 4 channels, and the one set to 1.25 is the single clipped sample
    // the 16-bit rows expect.
    std::vector<float> samples = noise(4 * 10, 8);
    samples[3] = 1.25f;
    write_floats(path("t.raw"), samples, "xyz");  // three bytes of a cut frame
    const std::string tool = std::string(RER_BINARY_DIR) + "/tools/rer-convert";
    int status = 0;
    // Runs inside the temporary folder, so the messages name t.out without a path and the expected
    // texts can be constants. Error output is merged in, since the messages are looked for in one
    // string.
    const std::string out = run("cd " + shell_quote(dir_.path()) + " && " + shell_quote(tool) + " " + c.args +
                                    " t.raw -o t.out 2>&1",
                                &status);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // For a refused row this checks that no output is left behind, not even an empty one.
    EXPECT_EQ(std::filesystem::exists(path("t.out")), c.output);
    if (c.output) {
        SF_INFO info{};
        SNDFILE* sf = sf_open(path("t.out").c_str(), SFM_READ, &info);
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (sf != nullptr) sf_close(sf);
    }
}

// The byte rate is rate * channels * 4. In the second row 536870912 * 2 * 4 is exactly 2^32, one
// more than a 32-bit field can hold. The RAW has 163 bytes: 10 frames of 16 bytes and 3 over.
// Status 2 stands for a refusal, 0 for a conversion, even one with something to report.
INSTANTIATE_TEST_SUITE_P(
    Table, ConverterTool,
    ::testing::Values(
        ToolCase{"LargestRateAndChannels", "--rate 4294967295 --channels 16383", 2,
                 "does not fit the header's 32 bits", false},
        ToolCase{"ByteRateJustTooLarge", "--rate 536870912 --channels 2", 2, "does not fit the header's 32 bits", false},
        ToolCase{"FlacNineChannels", "--encoding flac24 --channels 9", 2, "FLAC holds at most 8 channels", false},
        ToolCase{"UnknownEncoding", "--encoding mp3", 2, "--encoding needs float32, pcm24, pcm16, flac24 or flac16", false},
        ToolCase{"RaggedFloat", "--channels 4", 0, "ends in 3 bytes that are not a whole frame; converted its 10 whole frames", true},
        ToolCase{"ClippedPcm16", "--channels 4 --encoding pcm16", 0, "t.out: 1 samples clipped at full scale", true},
        ToolCase{"ClippedFlac16", "--channels 4 --encoding flac16", 0, "t.out: 1 samples clipped at full scale", true}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

TEST_F(ConverterFiles, ToolNamesFlacOutputsFlac) {
    write_floats(path("f.raw"), noise(200, 6));
    const std::string tool = std::string(RER_BINARY_DIR) + "/tools/rer-convert";
    int status = 0;
    // Without -o the tool picks the output name itself: the RAW's name with the extension of the
    // encoding, in the same folder.
    const std::string out = run(shell_quote(tool) + " --encoding flac16 " + shell_quote(path("f.raw")) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // echo runs only if flac succeeds, and -s silences a good check, so the output is exactly ok
    // when the file is sound and nothing was complained of.
    EXPECT_EQ(run("flac -t -s " + shell_quote(path("f.flac")) + " 2>&1 && echo ok"), "ok\n");
    const std::string help = run(shell_quote(tool) + " --help");
    EXPECT_NE(help.find("modification time minus the"), std::string::npos) << help;
}

}  // namespace
}  // namespace rer
