// rer-analyze, run as a program on sound files written with libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

const std::string kTool = std::string(RER_BINARY_DIR) + "/tools/rer-analyze";

struct ToolRun {
    int status = -1;
    std::string out;  // stdout and stderr together
};

ToolRun run_tool(const std::string& args) {
    ToolRun r;
    FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

// Writes `seconds` of a sine per channel (amplitude 0 leaves the channel silent).
void write_sines(const std::string& path, int format, int rate, std::vector<std::pair<double, double>> hz_amp,
                 double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(hz_amp.size());
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<float> data(frames * hz_amp.size());
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < hz_amp.size(); ++c) {
            data[i * hz_amp.size() + c] = static_cast<float>(
                hz_amp[c].second * std::sin(2.0 * std::numbers::pi * hz_amp[c].first * double(i) / rate));
        }
    }
    ASSERT_EQ(sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
    sf_close(f);
}

struct Row {
    double centre, lower, upper, level, smoothed;
};

std::vector<Row> parse_csv(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "centre_hz,lower_hz,upper_hz,level_db,smoothed_db");
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        Row r{};
        EXPECT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &r.centre, &r.lower, &r.upper, &r.level,
                              &r.smoothed),
                  5)
            << line;
        rows.push_back(r);
    }
    return rows;
}

const Row& band_at(const std::vector<Row>& rows, double hz) {
    for (const Row& r : rows) {
        if (r.lower <= hz && hz < r.upper) return r;
    }
    static const Row none{};
    ADD_FAILURE() << "no band holds " << hz << " Hz";
    return none;
}

TEST(RerAnalyze, SineOnABinReadsItsLevelInWavAndRf64) {
    rer::test::TempDir dir;
    const double bin_hz = 85.0 * 48000.0 / 4096.0;  // 996.09 Hz, exactly on bin 85
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_RF64 | SF_FORMAT_FLOAT,
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_24};
    for (int format : formats) {
        SCOPED_TRACE(format);
        const std::string path = dir.file("sine.snd");
        // The second channel is loud and elsewhere: only the first channel is analysed.
        write_sines(path, format, 48000, {{bin_hz, 0.1}, {5000.0, 0.9}}, 1.0);
        const ToolRun r = run_tool(path + " --window uniform --bands-per-octave 3 --fft-size 4096");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<Row> rows = parse_csv(r.out);
        ASSERT_EQ(rows.size(), 30u);
        const double tolerance = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 0.01 : 0.02;
        EXPECT_NEAR(band_at(rows, bin_hz).level, -20.0, tolerance);
        EXPECT_LT(band_at(rows, 5000.0).level, -100.0);
    }
}

TEST(RerAnalyze, AWeightingLowersA100HzToneByAbout19Decibels) {
    rer::test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    write_sines(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {{100.0, 0.5}}, 3.0);
    const std::string common = path + " --bands-per-octave 3 --fft-size 16384 --smoothing off";
    const ToolRun z = run_tool(common + " --weighting Z");
    const ToolRun a = run_tool(common + " --weighting A");
    ASSERT_EQ(z.status, 0) << z.out;
    ASSERT_EQ(a.status, 0) << a.out;
    const double drop = band_at(parse_csv(z.out), 100.0).level - band_at(parse_csv(a.out), 100.0).level;
    EXPECT_NEAR(drop, 19.1, 0.2);
}

TEST(RerAnalyze, CalibrationAndSmoothingOptionsApply) {
    rer::test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    write_sines(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {{1000.0, 0.3}}, 1.0);
    const ToolRun r = run_tool(path + " --cal 1k --smoothing 1/3 --avg 2");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<Row> rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 80u);
    const Row& k1 = band_at(rows, 1000.0);
    EXPECT_EQ(k1.level, 0.0);
    EXPECT_LT(k1.smoothed, -0.5);  // smoothing spreads the tone over its neighbours
}

// --channel: the chosen channel's tone, or every tone at its level in the mix (the mean of the
// channels: each amplitude / 3, -9.54 dB); a channel the file lacks is refused.
TEST(RerAnalyze, ChosenChannelOrTheMix) {
    rer::test::TempDir dir;
    const std::string path = dir.file("three.wav");
    const double hz[] = {85.0 * 48000.0 / 4096.0, 170.0 * 48000.0 / 4096.0, 340.0 * 48000.0 / 4096.0};
    write_sines(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {{hz[0], 0.1}, {hz[1], 0.2}, {hz[2], 0.4}}, 1.0);
    const double own[] = {-20.0, 20.0 * std::log10(0.2), 20.0 * std::log10(0.4)};
    const double mix = -20.0 * std::log10(3.0);
    const struct {
        const char* arg;
        double expected[3];  // dB per tone; below -100 for none
    } cases[] = {
        {"", {own[0], -200, -200}},
        {" --channel 1", {own[0], -200, -200}},
        {" --channel 2", {-200, own[1], -200}},
        {" --channel 3", {-200, -200, own[2]}},
        {" --channel mix", {own[0] + mix, own[1] + mix, own[2] + mix}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const ToolRun r = run_tool(path + " --window uniform --bands-per-octave 3 --fft-size 4096" + c.arg);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<Row> rows = parse_csv(r.out);
        for (int t = 0; t < 3; ++t) {
            if (c.expected[t] < -100.0) {
                EXPECT_LT(band_at(rows, hz[t]).level, -100.0) << t;
            } else {
                EXPECT_NEAR(band_at(rows, hz[t]).level, c.expected[t], 0.01) << t;
            }
        }
    }
    const ToolRun missing = run_tool(path + " --channel 4");
    EXPECT_EQ(missing.status, 1) << missing.out;
    EXPECT_NE(missing.out.find("no channel 4"), std::string::npos) << missing.out;
    for (const char* bad : {" --channel 0", " --channel x", " --channel 65", " --loudness --channel 1"}) {
        EXPECT_EQ(run_tool(path + bad).status, 2) << bad;
    }
}

TEST(RerAnalyze, BadArgumentsAndUnreadableFiles) {
    rer::test::TempDir dir;
    const std::string good = dir.file("ok.wav");
    write_sines(good, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {{1000.0, 0.3}}, 0.2);
    const std::string bad_args[] = {"",
                                    good + " --bands-per-octave 5",
                                    good + " --weighting B",
                                    good + " --cal 2k",
                                    good + " --smoothing 1/2",
                                    good + " --fft-size 1000",
                                    good + " --fft-size 128",
                                    good + " --window triangle",
                                    good + " --avg 0",
                                    good + " --avg",
                                    good + " --colour red",
                                    good + " " + good};
    for (const std::string& args : bad_args) {
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find("usage: rer-analyze FILE"), std::string::npos) << args;
    }

    const std::string text = dir.file("notes.txt");
    FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a sound file\n", f);
    std::fclose(f);
    for (const std::string& path : {dir.file("missing.wav"), text}) {
        const ToolRun r = run_tool(path);
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_NE(r.out.find("cannot read " + path), std::string::npos) << r.out;
    }

    const ToolRun short_file = run_tool(good + " --fft-size 16384");  // 9600 frames
    EXPECT_EQ(short_file.status, 1);
    EXPECT_NE(short_file.out.find("shorter than one FFT block"), std::string::npos) << short_file.out;
}

// Standard output and standard error apart, for the tests that read both.
struct SplitRun {
    int status = -1;
    std::string out;
    std::string err;
};

// With a time limit, the tool is stopped after that many seconds (status 124).
SplitRun run_tool_split(const rer::test::TempDir& dir, const std::string& args, int limit_s = 0) {
    const std::string err_path = dir.file("stderr.txt");
    SplitRun s;
    const std::string prefix = limit_s > 0 ? "timeout -s KILL " + std::to_string(limit_s) + " " : "";
    FILE* p = popen((prefix + kTool + " " + args + " 2>'" + err_path + "'").c_str(), "r");
    if (p == nullptr) return s;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, p)) > 0) s.out.append(chunk, got);
    const int w = pclose(p);
    s.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    FILE* f = std::fopen(err_path.c_str(), "r");
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.err.append(buf, n);
        std::fclose(f);
    }
    return s;
}

void write_mono(const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size());
    ASSERT_EQ(sf_writef_float(f, samples.data(), frames), frames);
    sf_close(f);
}

std::vector<float> mono_sine(double hz, double amplitude, size_t frames) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    }
    return v;
}

// A NaN or an infinity in the file counts as silence: the bands read as for the clean file
// (the bad samples lie outside the last eight blocks averaged (--avg 8), or are few), and
// standard error says how many samples were replaced.
TEST(RerAnalyze, NonFiniteSamplesCountAsSilenceAndAreReported) {
    rer::test::TempDir dir;
    const std::vector<float> clean = mono_sine(1000.0, 0.5, 3 * 48000);
    const std::string clean_path = dir.file("clean.wav");
    write_mono(clean_path, clean);
    const SplitRun reference = run_tool_split(dir, clean_path + " --avg 8");
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(reference.err, "");
    const std::vector<Row> expected = parse_csv(reference.out);
    ASSERT_FALSE(expected.empty());
    ASSERT_GT(band_at(expected, 1000.0).level, -10.0);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, float>> bad;  // sample index, value
        double tolerance_db;
    };
    std::vector<std::pair<size_t, float>> run, scattered;
    for (size_t i = 48000; i < 49000; ++i) run.emplace_back(i, nan);
    for (size_t i = 100; i < clean.size(); i += 9973) scattered.emplace_back(i, (i / 9973) % 2 ? inf : -nan);
    const Case cases[] = {
        {"nan_first", {{0, nan}}, 0.001},
        {"inf_first", {{0, inf}}, 0.001},
        {"minus_inf_first", {{0, -inf}}, 0.001},
        {"nan_run_in_the_second_second", run, 0.001},
        {"scattered_through_the_file", scattered, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = clean;
        for (const auto& [index, value] : c.bad) samples[index] = value;
        const std::string path = dir.file(std::string(c.name) + ".wav");
        write_mono(path, samples);
        const SplitRun r = run_tool_split(dir, path + " --avg 8");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "rer-analyze: " + path + ": " + std::to_string(c.bad.size()) +
                             " non-finite samples (NaN or infinity) replaced by silence\n");
        const std::vector<Row> rows = parse_csv(r.out);
        ASSERT_EQ(rows.size(), expected.size());
        EXPECT_NEAR(band_at(rows, 1000.0).level, band_at(expected, 1000.0).level, c.tolerance_db);
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_TRUE(std::isfinite(rows[i].level)) << rows[i].centre;
            if (c.tolerance_db < 0.01) {
                EXPECT_NEAR(rows[i].level, expected[i].level, 0.01) << rows[i].centre << " Hz";
            }
        }
    }
}

// The floor of a clean tone's spectrum does not rise with the FFT size: the 16 kHz band of a
// -6 dB 1 kHz sine (Blackman-Harris, 1/3 octave, one update, no smoothing) reads at most 3 dB
// above its 4096-point value at 65,536 and 1,048,576 points.
TEST(RerAnalyze, NoiseFloorDoesNotRiseWithTheFftSize) {
    rer::test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    write_mono(path, mono_sine(1000.0, 0.5, 1048576 + 4096));
    std::vector<double> levels;
    for (int size : {4096, 65536, 1048576}) {
        const ToolRun r = run_tool(path + " --window blackman-harris --bands-per-octave 3 --avg 1 --smoothing off" +
                                   " --fft-size " + std::to_string(size));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<Row> rows = parse_csv(r.out);
        levels.push_back(band_at(rows, 16000.0).level);
        // The band divides by the window's noise bandwidth: the tone reads 20 lg(0.5).
        EXPECT_NEAR(band_at(rows, 1000.0).level, -6.02, 0.05) << size;
    }
    EXPECT_LT(levels[0], -120.0);
    EXPECT_LE(levels[1], levels[0] + 3.0) << "65536 points";
    EXPECT_LE(levels[2], levels[0] + 3.0) << "1048576 points";
}

// The whole file is averaged (the power mean of every update), or the part --from/--to
// choose: a 10 s file whose -12 dB 1 kHz tone fills the first 5 s reads 3 dB below the tone
// over the whole file, the tone's level over its 5 s, and silence after them. Every window
// reads the same.
TEST(RerAnalyze, WholeFileAverageAndChosenPart) {
    rer::test::TempDir dir;
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    std::vector<float> samples = mono_sine(1000.0, amplitude, 5 * 48000);
    samples.resize(10 * 48000, 0.0f);
    const std::string path = dir.file("half.wav");
    write_mono(path, samples);
    const struct {
        const char* args;
        double level_db;
    } cases[] = {
        {"", -12.0 - 10.0 * std::log10(2.0)},
        {" --to 5", -12.0},
        {" --from 1 --to 4.5", -12.0},
        {" --from 5", -240.0},
        {" --from 2.5 --to 7.5", -15.01},
    };
    for (const auto& c : cases) {
        for (const char* window : {"uniform", "hann", "flat-top"}) {
            const std::string args = path + " --bands-per-octave 3 --smoothing off --window " + window + c.args;
            SCOPED_TRACE(args);
            const ToolRun r = run_tool(args);
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_NEAR(band_at(parse_csv(r.out), 1000.0).level, c.level_db, 0.1);
        }
    }
    const std::string bad[] = {" --from 10", " --from 12 --to 20", " --to 3 --from 3", " --from -1", " --to nan"};
    for (const std::string& args : bad) {
        const ToolRun r = run_tool(path + args);
        EXPECT_NE(r.status, 0) << args;
    }
}

// Hostile inputs, in every mode: a FIFO or a directory is refused at once (the FIFO has no
// writer: opening it for reading the usual way would wait for ever); samples near the float
// maximum overflow the spectrum and the true peak, which is an error, never "inf" with exit 0;
// an all-NaN file is measured as silence and its samples are counted in every mode.
TEST(RerAnalyze, HostileInputsInEveryMode) {
    rer::test::TempDir dir;
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.wav");
    // Alternating samples at 99.9 % of the float maximum: the interpolated peaks between them
    // and the FFT's sums go beyond what a float holds.
    std::vector<float> extreme(48000);
    for (size_t i = 0; i < extreme.size(); ++i) {
        extreme[i] = (i % 2 == 0 ? 0.999f : -0.999f) * std::numeric_limits<float>::max();
    }
    write_mono(huge, extreme);
    const std::string nan = dir.file("nan.wav");
    write_mono(nan, std::vector<float>(48000, std::numeric_limits<float>::quiet_NaN()));

    struct Case {
        std::string args;
        int status;
        std::string err_has;  // in standard error
        std::string out_has;  // in standard output ("" : nothing printed)
    };
    const Case cases[] = {
        {fifo, 1, "cannot read " + fifo + ": not a regular file", ""},
        {fifo + " --loudness", 1, "cannot read " + fifo + ": not a regular file", ""},
        {dir.path(), 1, "cannot read " + dir.path() + ": a directory", ""},
        {huge, 1, "the spectrum is not finite", ""},
        {huge + " --loudness", 1, "true_peak is not a finite number (inf)", ""},
        {nan, 0, "48000 non-finite samples (NaN or infinity) replaced by silence", "centre_hz,"},
        {nan + " --loudness", 0, "48000 non-finite samples (NaN or infinity) replaced by silence",
         "integrated,-inf,LUFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // A hang fails the case instead of stopping the suite: the run is bounded.
        const SplitRun run = run_tool_split(dir, c.args, 20);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
        if (c.out_has.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
        }
    }
}

// Memory follows what is analysed, not the header: a 614 KB WAV that claims 1024 channels,
// read with a 1,048,576-point FFT, stays far below the 4 GB that one block of all its channels
// would take.
TEST(RerAnalyze, MemoryIsBoundedByTheFirstChannel) {
    rer::test::TempDir dir;
    const std::string path = dir.file("wide.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1024;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames(150 * 1024, 0.25f);
    ASSERT_EQ(sf_writef_float(f, frames.data(), 150), 150);
    sf_close(f);

    const ToolRun r = run_tool(path + " --fft-size 1048576");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("shorter than one FFT block"), std::string::npos) << r.out;
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 300L * 1024) << "kB at most, of any run of this test program";
}

// Calibrated bands: a 1 kHz sine whose RMS reads -26 dBFS reads 94 dB SPL in its band with
// --sensitivity -26, or with --sensitivity -25 and a calibration file whose Sens Factor is -1
// dB; a 2 kHz tone under the file's +6 dB bump reads 6 dB lower. A bad file is refused.
TEST(RerAnalyze, SensitivityAndMicrophoneCalibrationFile) {
    rer::test::TempDir dir;
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, -26.0 / 20.0);
    std::vector<float> samples = mono_sine(1000.0, amplitude, 2 * 48000);
    const std::vector<float> high = mono_sine(2000.0, amplitude, 2 * 48000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] += high[i];
    const std::string path = dir.file("tones.wav");
    write_mono(path, samples);
    const std::string cal = dir.file("mic.txt");
    FILE* f = std::fopen(cal.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("\"Sens Factor =-1.0dB, SERNO: 1\"\n* Freq dB\n20 0\n1200 0\n1700 6\n2400 6\n3000 0\n", f);
    std::fclose(f);
    const std::string bad = dir.file("bad.txt");
    f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("100 x\n", f);
    std::fclose(f);

    const struct {
        std::string args;
        double at_1k, at_2k;
    } cases[] = {
        {"", -23.0, -23.0},
        {" --sensitivity -26", 94.0, 94.0},
        {" --sensitivity -25 --cal-file " + cal, 94.0, 88.0},
        {" --cal-file " + cal, -23.0, -29.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run_tool(path + " --bands-per-octave 3 --smoothing off" + c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<Row> rows = parse_csv(r.out);
        EXPECT_NEAR(band_at(rows, 1000.0).level, c.at_1k, 0.05);
        EXPECT_NEAR(band_at(rows, 2000.0).level, c.at_2k, 0.05);
    }
    const ToolRun refused = run_tool(path + " --cal-file " + bad);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("cannot use the calibration file " + bad + ": line 1 "), std::string::npos)
        << refused.out;
    for (const std::string args : {" --sensitivity abc", " --sensitivity -26 --cal 1k", " --cal-file"}) {
        EXPECT_EQ(run_tool(path + args).status, 2) << args;
    }
}

// The A weighting at 2 kHz (IEC 61672-1's formula), in dB.
double rer_a_weighting_2k() {
    const double f2 = 2000.0 * 2000.0;
    const auto r = [](double g2) {
        return 12194.217 * 12194.217 * g2 * g2 /
               ((g2 + 20.598997 * 20.598997) * std::sqrt((g2 + 107.65265 * 107.65265) * (g2 + 737.86223 * 737.86223)) *
                (g2 + 12194.217 * 12194.217));
    };
    return 20.0 * std::log10(r(f2) / r(1e6));
}

// name,value,unit rows into a map.
std::map<std::string, std::pair<double, std::string>> parse_rows(const std::string& text) {
    std::map<std::string, std::pair<double, std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "name,value,unit");
    while (std::getline(in, line)) {
        const size_t a = line.find(',');
        const size_t b = line.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << line;
            continue;
        }
        rows[line.substr(0, a)] = {std::strtod(line.substr(a + 1, b - a - 1).c_str(), nullptr), line.substr(b + 1)};
    }
    return rows;
}

// --slm over a 12 s file: 2 s of a 2 kHz tone under a calibration file's +6 dB bump, 10 s of a
// 1 kHz tone whose RMS reads -26 dBFS, in both channels. Calibrated with -26 dBFS for 94 dB
// SPL every reading of the 1 kHz part is 94 dB SPL; the cal file lowers the 2 kHz part by 6 dB.
TEST(RerAnalyze, SoundLevelMeterRowsAndIntervals) {
    rer::test::TempDir dir;
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, -26.0 / 20.0);
    std::vector<float> mono = mono_sine(2000.0, amplitude, 2 * 48000);
    const std::vector<float> k1 = mono_sine(1000.0, amplitude, 10 * 48000);
    mono.insert(mono.end(), k1.begin(), k1.end());
    const std::string path = dir.file("slm.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> stereo;
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    ASSERT_EQ(sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(mono.size())),
              static_cast<sf_count_t>(mono.size()));
    sf_close(f);
    const std::string cal = dir.file("mic.txt");
    FILE* c = std::fopen(cal.c_str(), "w");
    ASSERT_NE(c, nullptr);
    std::fputs("* bump\n20 0\n1200 0\n1700 6\n2400 6\n3000 0\n", c);
    std::fclose(c);

    const ToolRun plain = run_tool(path + " --slm --from 2");
    ASSERT_EQ(plain.status, 0) << plain.out;
    auto rows = parse_rows(plain.out);
    const char* names[] = {"LAF",    "LAS",    "LAI",    "LAeq",   "LZeq",  "LCeq",  "LAFmax", "LAFmin",
                           "LASmax", "LASmin", "LCpeak", "LZpeak", "LAE",   "LAF10", "LAF50",  "LAF90"};
    for (const char* name : names) {
        ASSERT_EQ(rows.count(name), 1u) << name;
        EXPECT_EQ(rows[name].second, "dBFS") << name;
    }
    EXPECT_NEAR(rows["LAeq"].first, -26.0, 0.05);
    EXPECT_NEAR(rows["duration"].first, 10.0, 1e-9);
    EXPECT_EQ(rows["overload"].first, 0.0);

    const ToolRun calibrated = run_tool(path + " --slm --from 2 --sensitivity -26");
    ASSERT_EQ(calibrated.status, 0) << calibrated.out;
    rows = parse_rows(calibrated.out);
    for (const char* name : {"LAeq", "LZeq", "LCeq", "LAF", "LAS", "LAFmax", "LAF50", "LAFmin"}) {
        EXPECT_NEAR(rows[name].first, 94.0, 0.1) << name;
        EXPECT_EQ(rows[name].second, "dB SPL") << name;
    }
    EXPECT_NEAR(rows["LAE"].first, 104.0, 0.1);
    EXPECT_NEAR(rows["LZpeak"].first, 97.01, 0.05);

    // Per-second rows; the cal file lowers the 2 kHz seconds by 6 dB and leaves the 1 kHz ones.
    for (const bool with_file : {false, true}) {
        const ToolRun r = run_tool(path + " --slm --interval 1 --sensitivity -26" +
                                   (with_file ? " --cal-file " + cal : std::string()));
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream in(r.out);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "start_s,LAeq,LAFmax,LCpeak,LAF10,LAF50,LAF90,calibrated,frames_lost");
        std::vector<std::vector<std::string>> table;
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::istringstream fields(line);
            std::string cell;
            while (std::getline(fields, cell, ',')) cells.push_back(cell);
            ASSERT_EQ(cells.size(), 9u) << line;
            table.push_back(cells);
        }
        ASSERT_EQ(table.size(), 12u);
        const double bump = with_file ? 6.0 : 0.0;
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_NEAR(std::stod(table[i][0]), double(i), 1e-9);
            EXPECT_EQ(table[i][7], "yes");
            EXPECT_EQ(table[i][8], "0");
        }
        EXPECT_NEAR(std::stod(table[1][1]), 94.0 + rer_a_weighting_2k() - bump, 0.1) << with_file;
        EXPECT_NEAR(std::stod(table[5][1]), 94.0, 0.1) << with_file;
        EXPECT_NEAR(std::stod(table[5][4]), 94.0, 0.1);
        EXPECT_NEAR(std::stod(table[5][3]), 97.01, 0.1);
    }

    // Intervals count from --from; the last one is shorter.
    const ToolRun part = run_tool(path + " --slm --interval 2 --from 3");
    ASSERT_EQ(part.status, 0) << part.out;
    std::vector<double> starts;
    std::istringstream lines(part.out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        starts.push_back(std::stod(line.substr(0, line.find(','))));
        EXPECT_NE(line.find(",no,0"), std::string::npos) << line;
    }
    EXPECT_EQ(starts, (std::vector<double>{3, 5, 7, 9, 11}));

    const std::string bad[] = {" --interval 1",          " --slm --interval 0.5",
                               " --slm --interval 4000", " --slm --loudness",
                               " --loudness --sensitivity -26", " --loudness --cal-file " + cal};
    for (const std::string& args : bad) EXPECT_EQ(run_tool(path + args).status, 2) << args;
}

}  // namespace
