// rer-analyze --loudness as a user runs it, against ffmpeg's own EBU R 128 filter on the same
// programs written as WAV, RF64 and FLAC; and its answers for a missing file and for silence.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_analysis.h"

namespace rer {
namespace {

using test::run_command;
using test::TempDir;

constexpr uint32_t kRate = 48000;
const std::string kAnalyze = std::string(RER_BINARY_DIR) + "/tools/rer-analyze";

using test::Segment;
using test::sine_program;

// Expects interleaved stereo, so 96000 floats are one second at kRate. True means that the full
// frame count was written and that closing succeeded too.
bool write_file(const std::string& path, const std::vector<float>& stereo, int format) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    const sf_count_t frames = static_cast<sf_count_t>(stereo.size() / 2);
    const bool ok = sf_writef_float(f, stereo.data(), frames) == frames;
    // sf_close stands first in the condition so that the handle is released even after a short
    // write.
    return sf_close(f) == 0 && ok;
}

// Speech-like program: noise bursts of changing level, shaped by a slow envelope, with pauses.
std::vector<float> varied_program(double seconds) {
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> out;
    const uint64_t frames = static_cast<uint64_t>(seconds * kRate);
    double lp_l = 0.0, lp_r = 0.0;
    for (uint64_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        const int segment = static_cast<int>(t / 2.5);
        // Each segment lasts 2.5 s and steps down 4 dB from -14 to -30 before starting over.
        // Segments 3, 10 and 17 are the pauses, 40 dB lower still: segment 3 sits at -14 - 12 - 40
        // = -66 dB.
        const double level_db = -14.0 - 4.0 * (segment % 5) - (segment % 7 == 3 ? 40.0 : 0.0);
        // The 3 Hz envelope swings between 0.2 and 1.0 times the segment's level.
        const double env = std::pow(10.0, level_db / 20.0) * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t));
        // A one-pole low-pass whose state carries over from frame to frame. Left and right draw
        // separate noise, so the channels differ.
        lp_l += 0.3 * (noise(rng) - lp_l);
        lp_r += 0.3 * (noise(rng) - lp_r);
        out.push_back(static_cast<float>(std::clamp(env * lp_l * 1.5, -1.0, 1.0)));
        // The right channel also carries a 440 Hz tone that follows the same envelope. Clamping
        // keeps noise peaks inside full scale, which the FLAC copy could not hold.
        out.push_back(static_cast<float>(std::clamp(env * lp_r * 1.5 + 0.3 * env * std::sin(2 * M_PI * 440 * t), -1.0, 1.0)));
    }
    return out;
}

// Runs the tool and turns its CSV rows into a map from name to value. raw must not be null, as the
// parser reads the text back from it. The checks are EXPECTs because gtest's fatal assertions need
// a void function; a caller must therefore check that a row is there before using at().
std::map<std::string, double> analyze_loudness(const std::string& path, std::string* raw) {
    std::map<std::string, double> rows;
    // The path stands in single quotes, so it must not contain one. Standard error is merged in,
    // so a stray message there shows up as a bad header or row.
    const int status = run_command(kAnalyze + " '" + path + "' --loudness 2>&1", raw);
    EXPECT_EQ(status, 0) << *raw;
    std::istringstream in(*raw);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "name,value,unit");
    const std::map<std::string, std::string> units = {
        {"integrated", "LUFS"}, {"range", "LU"}, {"true_peak", "dBTP"}, {"sample_peak", "dBFS"}};
    while (std::getline(in, line)) {
        // The value lies between the first and the last comma. In "integrated,-23.0,LUFS" these
        // are at 10 and 16, which leaves the five characters "-23.0". Equal positions mean a
        // single comma and so a missing field.
        const size_t a = line.find(','), b = line.rfind(',');
        if (a == std::string::npos || a == b) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        const std::string name = line.substr(0, a);
        EXPECT_EQ(units.count(name), 1u) << line;
        if (units.count(name)) {
            EXPECT_EQ(line.substr(b + 1), units.at(name)) << line;
        }
        // stod reads "-inf" as well, but throws on text that is not a number.
        rows[name] = std::stod(line.substr(a + 1, b - a - 1));
    }
    EXPECT_EQ(rows.size(), 4u) << *raw;
    return rows;
}

// The summary ffmpeg prints at the end: I, LRA and the true peak.
std::map<std::string, double> ffmpeg_loudness(const std::string& path, std::string* raw) {
    // ffmpeg logs to standard error, hence the merge; the null muxer discards the decoded audio.
    const int status =
        run_command("ffmpeg -hide_banner -nostats -nostdin -i '" + path + "' -af ebur128=peak=true -f null - 2>&1", raw);
    std::map<std::string, double> out;
    const size_t summary = raw->rfind("Summary:");
    // A failure prints just the last 2000 characters, since the filter logs a line for every 100
    // ms.
    EXPECT_EQ(status, 0) << raw->substr(raw->size() > 2000 ? raw->size() - 2000 : 0);
    EXPECT_NE(summary, std::string::npos) << raw->substr(raw->size() > 2000 ? raw->size() - 2000 : 0);
    // Leaving here matters: substr with npos as its start would throw.
    if (summary == std::string::npos) return out;
    *raw = raw->substr(summary);  // the per-100 ms lines before it say nothing a failure needs
    std::istringstream in(*raw);
    std::string line, section;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        double value = 0.0;
        // Keys are compared as whole first words, so a line starting "LRA low:" yields "LRA" and
        // does not match "LRA:". The value is extracted only after the key has matched.
        if (key == "I:" && words >> value) out["integrated"] = value;
        if (key == "LRA:" && words >> value) out["range"] = value;
        // The "Peak:" line does not say which kind of peak it holds, so the heading above it is
        // remembered.
        if (line.find("True peak:") != std::string::npos) section = "true";
        if (key == "Peak:" && section == "true" && words >> value) out["true_peak"] = value;
    }
    EXPECT_EQ(out.size(), 3u) << *raw;
    return out;
}

// Writes two programs in three formats and compares both meters on each file, then compares the
// tool's own results across the formats.
TEST(LoudnessTool, AgreesWithFfmpegForWavRf64AndFlac) {
    TempDir dir;
    const struct {
        const char* name;
        std::vector<float> program;
    } programs[] = {
        {"tech3341-3", sine_program({{10, -36}, {60, -23}, {10, -36}})},
        {"varied", varied_program(45.0)},
    };
    const struct {
        const char* ext;
        int format;
    } formats[] = {{"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                   {"rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
                   {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}};
    for (const auto& p : programs) {
        std::map<std::string, double> first;
        for (const auto& f : formats) {
            const std::string path = dir.file(std::string(p.name) + "." + f.ext);
            SCOPED_TRACE(path);
            ASSERT_TRUE(write_file(path, p.program, f.format));
            std::string ours_raw, theirs_raw;
            const auto ours = analyze_loudness(path, &ours_raw);
            const auto theirs = ffmpeg_loudness(path, &theirs_raw);
            // A missing row has already been reported by the helpers; going on would make at()
            // throw.
            if (ours.size() != 4 || theirs.size() != 3) continue;
            EXPECT_NEAR(ours.at("integrated"), theirs.at("integrated"), 0.1) << ours_raw << theirs_raw;
            EXPECT_NEAR(ours.at("range"), theirs.at("range"), 0.5) << ours_raw << theirs_raw;
            EXPECT_NEAR(ours.at("true_peak"), theirs.at("true_peak"), 0.3) << ours_raw << theirs_raw;
            // The three containers hold the same program (FLAC to 24 bits).
            if (first.empty()) {
                // The WAV result becomes the reference for RF64 and FLAC, with a much tighter
                // tolerance than the one against ffmpeg.
                first = ours;
            } else {
                for (const auto& [name, value] : first) EXPECT_NEAR(ours.at(name), value, 0.02) << name;
            }
        }
    }
}

// Surround files name their channels' positions: the loudness weighs the surround, side and
// back channels +1.5 dB and leaves the LFE out, as ffmpeg's filter does from the same header.
TEST(LoudnessTool, SurroundWeightsFromTheFilesPositionsAgreeWithFfmpeg) {
    TempDir dir;
    const struct {
        const char* name;
        std::vector<int> map;
    } layouts[] = {
        {"5.1", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                 SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT}},
        {"7.1", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                 SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT,
                 SF_CHANNEL_MAP_SIDE_RIGHT}},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        const int channels = static_cast<int>(l.map.size());
        const std::string path = dir.file(std::string(l.name) + ".wav");
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = channels;
        info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;  // the extensible header: its channel mask
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // sf_command takes a pointer to non-const data, and the layouts are const, so it gets a
        // copy.
        std::vector<int> map = l.map;
        // The map has to be set before the first samples are written, so that the header carries
        // it.
        ASSERT_EQ(sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))), SF_TRUE);
        // 10 s; the LFE far louder than the rest, the surrounds louder than the fronts.
        const uint64_t frames = 10 * kRate;
        std::vector<float> v(frames * channels);
        for (uint64_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c) {
                const bool lfe = l.map[c] == SF_CHANNEL_MAP_LFE;
                // Amplitudes make a wrong weight visible. The fronts get 0.02, 0.04 and 0.06,
                // channels from index 4 on get 0.2, and the LFE 0.7. Its square, 0.49, is far
                // above the 0.04 of a surround, so counting it would move the result well past the
                // 0.1 tolerance.
                const double amp = lfe ? 0.7 : c >= 4 ? 0.2 : 0.02 * (c + 1);
                // Apart from the LFE at 60 Hz, channels have their own pitch: index 0 is at 500
                // Hz, index 4 at 1500 Hz.
                v[i * channels + c] =
                    static_cast<float>(amp * std::sin(2 * M_PI * (lfe ? 60.0 : 500.0 + 250.0 * c) * double(i) / kRate));
            }
        // The count is in frames, not samples: v holds frames * channels floats.
        ASSERT_EQ(sf_writef_float(f, v.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        ASSERT_EQ(sf_close(f), 0);
        std::string ours_raw, theirs_raw;
        const auto ours = analyze_loudness(path, &ours_raw);
        const auto theirs = ffmpeg_loudness(path, &theirs_raw);
        ASSERT_EQ(ours.count("integrated"), 1u);
        ASSERT_EQ(theirs.count("integrated"), 1u);
        EXPECT_NEAR(ours.at("integrated"), theirs.at("integrated"), 0.1) << ours_raw << theirs_raw;
    }
}

// A missing file must give exit status 1 and a message, while silence is a valid input that exits
// with 0.
TEST(LoudnessTool, UnreadableFileAndSilence) {
    TempDir dir;
    std::string out;
    EXPECT_EQ(run_command(kAnalyze + " '" + dir.file("missing.wav") + "' --loudness 2>&1", &out), 1) << out;
    EXPECT_NE(out.find("cannot read"), std::string::npos) << out;

    const std::string silent = dir.file("silent.wav");
    // 2 * kRate interleaved zeros make one second of stereo.
    ASSERT_TRUE(write_file(silent, std::vector<float>(2 * kRate, 0.0f), SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    EXPECT_EQ(run_command(kAnalyze + " '" + silent + "' --loudness 2>&1", &out), 0) << out;
    // The logarithm of zero power is minus infinity, so the levels read -inf while the range is a
    // plain 0.00. Comparing the whole text also pins the row order, the units and the number
    // format.
    EXPECT_EQ(out, "name,value,unit\nintegrated,-inf,LUFS\nrange,0.00,LU\ntrue_peak,-inf,dBTP\nsample_peak,-inf,dBFS\n");
}

}  // namespace
}  // namespace rer
