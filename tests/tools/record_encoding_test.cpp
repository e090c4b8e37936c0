// rer-record's take files in every encoding, against a private PulseAudio server whose float
// null sink plays a generated tone (recorded from its monitor through PortAudio and ALSA's pulse
// plugin). Readers no one here wrote check the file: libsndfile (samples, format), sox (bit
// depth), flac -t, ffprobe (TimeReference), sndfile-metadata-get and metaflac (bext and Vorbis
// comment fields).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "app/status_snapshot.h"
#include "convert/take_metadata.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

// A test starts a private server, plays a sine into its null sink and runs the recorder as a
// separate program in a temporary directory. It then holds accounts of the same take against each
// other: the RAW floats, the finished file as outside tools read it, and the text the recorder
// wrote to stderr. The fixture has to find the device index before record() is called, because the
// index goes on the command line, and play() has to come first so that there is a tone to capture.
// The helpers turn tool output into maps and numbers the assertions can compare.
const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";
constexpr uint32_t kRate = 48000;

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    const int s = run_command(command, &out);
    if (status != nullptr) *status = s;
    return out;
}

// "key : value" (sndfile-metadata-get, sox --i) or "KEY=value" (metaflac) lines as a map,
// keys and values trimmed.
std::map<std::string, std::string> fields(const std::string& text, char separator) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first separator only, so a value may contain it: "Origination time :
        // 12:34:56" gives the value "12:34:56".
        const size_t at = line.find(separator);
        if (at == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            // For text without a visible character the search returns npos, and npos + 1 wraps to
            // 0, so the result is an empty string.
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        // emplace keeps the first value when a key comes twice.
        out.emplace(trim(line.substr(0, at)), trim(line.substr(at + 1)));
    }
    return out;
}

std::string ffprobe_tag(const std::string& file, const std::string& tag) {
    // nw=1 and nk=1 leave out the section wrappers and the key, so the output is the bare value,
    // and a tag the file lacks gives an empty string.
    std::string out =
        run("ffprobe -v error -show_entries format_tags=" + tag + " -of default=nw=1:nk=1 " + shell_quote(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Reads the file as headerless floats in the machine's own byte order. One to three bytes left
// over at the end are dropped by the division, and a file that cannot be opened gives an empty
// vector.
std::vector<float> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// raw and file stay empty when the recorder printed no line for them.
struct Take {
    int status = -1;
    std::string err;
    std::string raw;
    std::string file;
};

Take record(const TempDir& dir, const std::string& args) {
    Take t;
    std::string out;
    // The recorder runs inside the directory, so the names it prints can be resolved with
    // dir.file(). Its stderr goes to a separate file because the tests search that text on its
    // own.
    t.status = run_command("cd '" + dir.path() + "' && " + kRecord + " " + args + " 2>stderr.txt", &out);
    t.err = read_file(dir.file("stderr.txt"));
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("RAW: ", 0) == 0) t.raw = dir.file(line.substr(5));
        // FLAC takes are announced by this "WAV: " line too; the encoding test relies on it and
        // checks the extension afterwards.
        if (line.rfind("WAV: ", 0) == 0) t.file = dir.file(line.substr(5));
    }
    return t;
}

// The first PortAudio entry of the pulse plugin in rer-record --list: its index and label.
bool pulse_entry(int* index, std::string* label) {
    std::istringstream in(run(kRecord + " --list 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string v; std::getline(cells, v, '\t');) f.push_back(v);
        // The cell count is checked first, so that f[1] and f[2] exist. Splitting with getline
        // yields no cell for an empty last column, so such a row would count as seven.
        if (f.size() == 8 && f[0] == "PortAudio" && (f[2].find("| pulse") != std::string::npos)) {
            *index = std::stoi(f[1]);
            *label = f[2];
            return true;
        }
    }
    return false;
}

// The figures of rer-record's "Loudness:" line, in the order the bext chunk keeps them.
std::vector<double> live_loudness(const std::string& err) {
    // The leading newline ties the match to the start of a line.
    const size_t at = err.find("\nLoudness: ");
    if (at == std::string::npos) return {};
    double v[5];
    char range[32] = {0};
    // The range is read as a word of at most 31 characters, which leaves room for the closing
    // zero; all five conversions must succeed or the result is empty.
    if (std::sscanf(err.c_str() + at, "\nLoudness: I %lf LUFS  LRA %31s LU  TP %lf dBTP  M max %lf LUFS  S max %lf LUFS",
                    &v[0], range, &v[2], &v[3], &v[4]) != 5)
        return {};
    // stod takes the number at the front of the word and ignores what follows it.
    v[1] = std::stod(range);
    return {v[0], v[1], v[2], v[3], v[4]};
}

// Seconds since local midnight of a wall-clock time in nanoseconds.
double seconds_of_day(int64_t unix_ns) {
    // Whole seconds go through the calendar and the remainder is added back as a fraction:
    // 1500000000 ns is second 1 plus 0.5.
    const time_t whole = static_cast<time_t>(unix_ns / 1000000000);
    struct tm local {};
    localtime_r(&whole, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(unix_ns % 1000000000) / 1e9;
}

class PulseEncodingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here skips the test body but still runs TearDown, which therefore has to
        // cope with a player that was never started.
        ASSERT_TRUE(pulse.start(&error)) << error;
        // A float sink: the monitor hands over the played samples as they are, full scale and
        // beyond included.
        bool ok = false;
        pulse.pactl("load-module module-null-sink sink_name=rer_enc_sink format=float32le rate=48000 channels=2 "
                    "channel_map=front-left,front-right",
                    &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(pulse.set_default_sink("rer_enc_sink"));
        ASSERT_TRUE(pulse.set_default_source("rer_enc_sink.monitor"));
        // Listed last, once the server runs and its defaults point at the new sink and monitor.
        ASSERT_TRUE(pulse_entry(&index, &label)) << "no PortAudio device of the pulse plugin listed";
    }
    void TearDown() override {
        if (player > 0) PulseServer::stop_player(player);
        pulse.stop();
    }
    void play(double dbfs) {
        // The 60 s tone outlasts the takes of one and two seconds, so they do not run into
        // silence.
        player = pulse.play_tone("rer_enc_sink", 997.0, dbfs, kRate, 2, 60.0);
        ASSERT_GT(player, 0);
    }

    PulseServer pulse;
    pid_t player = -1;
    TempDir dir;
    int index = -1;
    std::string label;
};

struct EncodingCase {
    const char* option;
    const char* extension;
    int libsndfile_format;  // container | subtype
    // Compared as text with what sox prints, unit included.
    const char* sox_precision;
};

class RecordEncodings : public PulseEncodingTest, public ::testing::WithParamInterface<EncodingCase> {};

// The take in the chosen encoding: samples within one step of its RAW, the first frame's wall
// clock in TimeReference and OriginationTime, the source's label as Description, and the live
// R 128 figures rer-record printed as the file's loudness fields.
TEST_P(RecordEncodings, FileHoldsTheTakeAndItsMetadata) {
    const EncodingCase c = GetParam();
    Encoding encoding = Encoding::Float32;
    ASSERT_TRUE(parse_encoding(c.option, &encoding));
    // Well below full scale (a peak of about 0.5), so the integer encodings clip nothing and the
    // one-step comparison holds.
    play(-6.0);
    const Take t = record(dir, "--backend portaudio --device " + std::to_string(index) + " --seconds 2 --encoding " +
                                   c.option);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find(std::string(", ") + encoding_label(encoding) + "\n"), std::string::npos) << t.err;
    // The newline straight after the label also rules out a clipped count, which would follow the
    // label on this line.
    EXPECT_NE(t.err.find(std::string("\nTake file: ") + encoding_label(encoding) + "\n"), std::string::npos)
        << t.err;
    ASSERT_EQ(t.file.substr(t.file.size() - std::string(c.extension).size()), c.extension) << t.file;

    const SoundFile f = read_sound_file(t.file);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.format, c.libsndfile_format);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.rate, kRate);
    const std::vector<float> raw = read_raw(t.raw);
    // The RAW file is interleaved stereo, two floats to a frame.
    ASSERT_EQ(f.frames * 2, raw.size());
    ASSERT_GT(raw.size(), kRate);
    const int bits = encoding_bits(encoding);
    // Full scale spans -1 to 1, so a step is 2^(1 - bits): 1/32768 for 16 bits. Float takes must
    // match exactly.
    const double step = encoding == Encoding::Float32 ? 0.0 : std::ldexp(1.0, 1 - bits);
    double worst = 0.0;
    for (size_t i = 0; i < raw.size(); ++i) worst = std::max(worst, std::fabs(double(f.samples[i]) - raw[i]));
    EXPECT_LE(worst, step) << "within one step of the RAW";
    EXPECT_EQ(fields(run("sox --i " + shell_quote(t.file)), ':').at("Precision"), c.sox_precision);

    // The first frame: the RAW file was last written at the take's end, its length before.
    struct stat st {};
    ASSERT_EQ(::stat(t.raw.c_str(), &st), 0);
    const int64_t end_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Steps back from the last write by the take's length: 96000 frames at 48000 Hz are 2 s.
    const double first = seconds_of_day(end_ns - static_cast<int64_t>(f.frames * 1000000000ull / kRate));
    const bool flac = encoding_is_flac(encoding);
    const std::string reference = ffprobe_tag(t.file, flac ? "TIME_REFERENCE" : "time_reference");
    ASSERT_FALSE(reference.empty());
    double apart = std::fabs(std::stod(reference) / kRate - first);
    // 86399.8 s against 0.1 s looks like 86399.7 s apart, but is 0.3 s round the clock.
    apart = std::min(apart, 86400.0 - apart);  // a take across midnight
    EXPECT_LE(apart, 1.0) << "TimeReference " << reference << ", first frame at " << first << " s of the day";
    // The reference counts samples since midnight. 2174232000 / 48000 is 45296 after the fraction
    // is dropped, or 12:34:56, so the file's two time fields are checked against each other.
    const uint64_t second = std::stoull(reference) / kRate;
    char clock[48];
    std::snprintf(clock, sizeof clock, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(second / 3600),
                  static_cast<unsigned long long>(second / 60 % 60), static_cast<unsigned long long>(second % 60));

    const std::vector<double> live = live_loudness(t.err);
    ASSERT_EQ(live.size(), 5u) << t.err;
    // A sine at -6 dBFS reads about -9 LUFS in one channel; the same tone in both adds 3 dB.
    EXPECT_NEAR(live[0], -6.0, 0.5) << "integrated loudness of the -6 dBFS tone";
    std::vector<std::string> stored;
    if (flac) {
        int status = 0;
        // With -s a good file prints nothing, so any output is an error message.
        EXPECT_EQ(run("flac -t -s " + shell_quote(t.file) + " 2>&1", &status), "");
        EXPECT_EQ(status, 0);
        const auto tags = fields(run("metaflac --export-tags-to=- " + shell_quote(t.file)), '=');
        EXPECT_EQ(tags.at("DESCRIPTION"), label);
        EXPECT_EQ(tags.at("ORIGINATION_TIME"), clock);
        // The keys follow the order of live_loudness(), since the loop at the end pairs them by
        // index. A missing tag becomes an empty string and is reported there.
        for (const char* key : {"LOUDNESS_VALUE", "LOUDNESS_RANGE", "MAX_TRUE_PEAK_LEVEL", "MAX_MOMENTARY_LOUDNESS",
                                "MAX_SHORT_TERM_LOUDNESS"})
            stored.push_back(tags.count(key) != 0 ? tags.at(key) : "");
    } else {
        const auto bext = fields(run("sndfile-metadata-get --bext-description --bext-orig-time --bext-loudness-value "
                                     "--bext-loudness-range --bext-max-truepeak --bext-max-momentary "
                                     "--bext-max-shortterm " +
                                     shell_quote(t.file)),
                                 ':');
        // The bext description is ASCII with room for 256 characters, while the FLAC tag above
        // must hold the label unchanged.
        EXPECT_EQ(bext.at("Description"), bext_ascii(label).substr(0, 256));
        EXPECT_EQ(bext.at("Origination time"), clock);
        for (const char* key : {"Loudness value", "Loudness range", "Max. true peak level", "Max. momentary level",
                                "Max. short term level"})
            stored.push_back(bext.at(key));
    }
    for (size_t i = 0; i < live.size(); ++i) {
        ASSERT_FALSE(stored[i].empty()) << "field " << i;
        // Allows for rounding to hundredths, at most 0.005, plus a little for binary fractions.
        EXPECT_NEAR(std::stod(stored[i]), live[i], 0.0051) << "field " << i << ": " << t.err;
    }
}

// The option doubles as the test's name, so it must be unique and made of characters GoogleTest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Table, RecordEncodings,
                         ::testing::Values(EncodingCase{"float32", ".wav", 0x010000 | 0x0006, "25-bit"},
                                           EncodingCase{"pcm24", ".wav", 0x130000 | 0x0003, "24-bit"},  // WAVE_FORMAT_EXTENSIBLE
                                           EncodingCase{"pcm16", ".wav", 0x010000 | 0x0002, "16-bit"},
                                           EncodingCase{"flac24", ".flac", 0x170000 | 0x0003, "24-bit"},
                                           EncodingCase{"flac16", ".flac", 0x170000 | 0x0002, "16-bit"}),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.option); });

// A tone 3 dB above full scale into 16-bit PCM: every sample the RAW holds beyond the largest
// step is clipped, and rer-record says how many.
TEST_F(PulseEncodingTest, ClippedSamplesOfAnIntegerEncodingAreCountedAndSaid) {
    play(3.0);
    const Take t = record(dir, "--backend portaudio --device " + std::to_string(index) +
                                   " --seconds 1 --encoding pcm16 --no-metadata");
    ASSERT_EQ(t.status, 0) << t.err;
    uint64_t beyond = 0;
    for (const float v : read_raw(t.raw)) {
        // Rounds before comparing, and the range is lopsided: 1.0 becomes 32768 and counts as
        // clipped, while -1.0 becomes -32768 and still fits.
        const double q = std::nearbyint(double(v) * 32768.0);
        beyond += q > 32767.0 || q < -32768.0;
    }
    // Without samples beyond the range the count below would prove nothing.
    ASSERT_GT(beyond, 0u) << "the tone reached the RAW file below full scale";
    EXPECT_NE(t.err.find("\nTake file: 16-bit PCM WAV, " + std::to_string(beyond) + " samples clipped\n"),
              std::string::npos)
        << t.err;
    EXPECT_NE(t.err.find(" without metadata\n"), std::string::npos) << t.err;
    // The missing metadata is checked in the file's own chunk list as well as in the recorder's
    // message.
    const auto chunks = run("python3 " + shell_quote(std::string(RER_SOURCE_DIR) + "/tests/convert/riff_chunks.py") +
                            " " + shell_quote(t.file));
    EXPECT_EQ(chunks.find("chunk bext"), std::string::npos) << chunks;
}

}  // namespace
}  // namespace rer::test
