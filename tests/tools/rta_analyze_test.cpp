// rer-analyze, run as a program on sound files written with libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <limits>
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

SplitRun run_tool_split(const rer::test::TempDir& dir, const std::string& args) {
    const std::string err_path = dir.file("stderr.txt");
    SplitRun s;
    FILE* p = popen((kTool + " " + args + " 2>'" + err_path + "'").c_str(), "r");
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
// (the bad samples lie outside the last eight blocks that the average holds, or are few), and
// standard error says how many samples were replaced.
TEST(RerAnalyze, NonFiniteSamplesCountAsSilenceAndAreReported) {
    rer::test::TempDir dir;
    const std::vector<float> clean = mono_sine(1000.0, 0.5, 3 * 48000);
    const std::string clean_path = dir.file("clean.wav");
    write_mono(clean_path, clean);
    const SplitRun reference = run_tool_split(dir, clean_path);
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
        const SplitRun r = run_tool_split(dir, path);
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
        // The Blackman-Harris lobe spreads the tone's power over about two bins: +3 dB.
        EXPECT_NEAR(band_at(rows, 1000.0).level, -3.0, 0.1) << size;
    }
    EXPECT_LT(levels[0], -120.0);
    EXPECT_LE(levels[1], levels[0] + 3.0) << "65536 points";
    EXPECT_LE(levels[2], levels[0] + 3.0) << "1048576 points";
}

}  // namespace
