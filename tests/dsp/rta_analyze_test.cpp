// rer-analyze, run as a program on sound files written with libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Runs the analyzer as a child process on generated sound files and checks its exit status and
// printed text. A test writes its input with write_sines, runs the tool through run_tool, then
// turns the output into rows with parse_csv and picks the row holding a given frequency with
// band_at. The tests expect status 0 with CSV for a good run, 1 for a file that cannot be analysed
// and 2 with the usage text for bad arguments.
const std::string kTool = std::string(RER_BINARY_DIR) + "/tools/rer-analyze";

struct ToolRun {
    // Stays -1 when the process could not be started or did not exit normally, so it matches none
    // of the expected exit codes.
    int status = -1;
    std::string out;  // stdout and stderr together
};

// The command goes through the shell, so spaces in args separate the tool's arguments. Merging
// stderr into stdout lets the tests search error messages in out.
ToolRun run_tool(const std::string& args) {
    ToolRun r;
    FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the child and returns a wait status, not the exit code; the code is valid
    // only after a normal exit.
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
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<float> data(frames * hz_amp.size());
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < hz_amp.size(); ++c) {
            // Samples are interleaved: with two channels, frame 3 of channel 1 lands at index 7.
            data[i * hz_amp.size() + c] = static_cast<float>(
                hz_amp[c].second * std::sin(2.0 * std::numbers::pi * hz_amp[c].first * double(i) / rate));
        }
    }
    ASSERT_EQ(sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
    // Closing completes the header and flushes the data, so the tool must not run before this.
    sf_close(f);
}

struct Row {
    double centre, lower, upper, level, smoothed;
};

// Uses EXPECT because ASSERT cannot appear in a function that returns a value. A malformed line
// still yields a row, its unread fields left at zero.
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

// The lower edge is inclusive and the upper exclusive, so a frequency on a shared edge belongs to
// the higher band. The result refers into rows, which must outlive it.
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
    // A whole number of cycles fits each block, so the uniform window spreads nothing into other
    // bins.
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
        // FLAC stores the samples rounded to 24 bits, hence the wider tolerance.
        const double tolerance = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 0.01 : 0.02;
        // Amplitude 0.1 gives 20 log10(0.1) = -20 dB.
        EXPECT_NEAR(band_at(rows, bin_hz).level, -20.0, tolerance);
        // Were the second channel mixed in, this band would read far above -100 dB, as its
        // amplitude is 0.9.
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
    // Both runs read the same file, so the tone's own level cancels and only the weighting
    // remains. The temporary row vectors live until the end of this statement, which keeps the
    // references valid.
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
    // No resolution is passed, so this also pins the default band count.
    ASSERT_EQ(rows.size(), 80u);
    const Row& k1 = band_at(rows, 1000.0);
    EXPECT_EQ(k1.level, 0.0);
    EXPECT_LT(k1.smoothed, -0.5);  // smoothing spreads the tone over its neighbours
}

TEST(RerAnalyze, BadArgumentsAndUnreadableFiles) {
    rer::test::TempDir dir;
    const std::string good = dir.file("ok.wav");
    write_sines(good, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {{1000.0, 0.3}}, 0.2);
    // All but the empty case name a readable file, so the rejection comes from the arguments
    // rather than the input.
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
    // An absent file and an existing one that holds no audio must give the same message.
    for (const std::string& path : {dir.file("missing.wav"), text}) {
        const ToolRun r = run_tool(path);
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_NE(r.out.find("cannot read " + path), std::string::npos) << r.out;
    }

    const ToolRun short_file = run_tool(good + " --fft-size 16384");  // 9600 frames
    EXPECT_EQ(short_file.status, 1);
    EXPECT_NE(short_file.out.find("shorter than one FFT block"), std::string::npos) << short_file.out;
}

}  // namespace
