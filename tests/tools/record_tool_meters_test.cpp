// rer-record's meter figures for a known tone from a real sound server: the progress lines show
// the peak, the clip count and the short-term loudness, the last line the take's integrated
// loudness, range and true peak, and those agree with rer-analyze --loudness of the WAV file.
// Uncalibrated, the level says "uncalibrated: dBFS"; with --sensitivity it reads in dB SPL.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -6.0;
const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";
const std::string kAnalyze = std::string(RER_BINARY_DIR) + "/tools/rer-analyze";

// The PortAudio entry of the ALSA pulse plugin, from rer-record --list.
int pulse_device_index() {
    std::string out;
    if (run_command(kRecord + " --list 2>/dev/null", &out) != 0) return -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
        if (f.size() == 8 && f[0] == "PortAudio" && f[2].size() >= 7 && f[2].compare(f[2].size() - 7, 7, "| pulse") == 0)
            return std::stoi(f[1]);
    }
    return -1;
}

TEST(RecordToolMeters, ProgressAndFinalLinesOfAKnownTone) {
    PulseServer pulse;
    std::string error;
    ASSERT_TRUE(pulse.start(&error)) << error;
    ASSERT_GE(pulse.load_null_sink("rer_meter_sink", 48000, 2), 0);
    ASSERT_TRUE(pulse.set_default_sink("rer_meter_sink"));
    ASSERT_TRUE(pulse.set_default_source("rer_meter_sink.monitor"));
    const pid_t player = pulse.play_tone("rer_meter_sink", kToneHz, kToneDbfs, 48000, 2, 60.0);
    ASSERT_GT(player, 0);
    const int device = pulse_device_index();
    ASSERT_GE(device, 0) << "no PortAudio device of the pulse plugin listed";

    TempDir dir;
    std::string out;
    const std::string err_path = dir.file("stderr.txt");
    const int status = run_command("cd '" + dir.path() + "' && " + kRecord + " --backend portaudio --device " +
                                       std::to_string(device) + " --seconds 7 2>'" + err_path + "'",
                                   &out);
    const std::string err = read_file(err_path);
    ASSERT_EQ(status, 0) << err;

    // The same tone with a sensitivity of -20 dBFS for 94 dB SPL: its RMS, -6 - 3.01 dBFS,
    // reads 94 + 20 - 9.01 dB SPL.
    const std::string calibrated_path = dir.file("calibrated.txt");
    std::string calibrated_out;
    ASSERT_EQ(run_command("cd '" + dir.path() + "' && " + kRecord + " --backend portaudio --device " +
                              std::to_string(device) + " --seconds 4 --sensitivity -20 2>'" + calibrated_path + "'",
                          &calibrated_out),
              0)
        << read_file(calibrated_path);
    PulseServer::stop_player(player);
    const std::regex spl("RMS (-?[0-9.]+) dBFS \\((-?[0-9.]+) dB SPL\\)");
    std::istringstream calibrated(read_file(calibrated_path));
    int spl_lines = 0;
    std::smatch last_spl;
    std::string last_spl_line;
    for (std::string line; std::getline(calibrated, line);) {
        if (line.find(" s / 4.0 s") == std::string::npos) continue;
        EXPECT_EQ(line.find("uncalibrated"), std::string::npos) << line;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, spl)) << line;
        EXPECT_NEAR(std::stod(m[2].str()) - std::stod(m[1].str()), 114.0, 0.11) << line;
        last_spl_line = line;
        ++spl_lines;
    }
    ASSERT_GE(spl_lines, 2);
    ASSERT_TRUE(std::regex_search(last_spl_line, last_spl, spl));
    EXPECT_NEAR(std::stod(last_spl[2].str()), 94.0 + 20.0 + kToneDbfs - 3.01, 0.5) << last_spl_line;

    // Progress: "peak -6.0 dBFS  0 clips  -6.0 LUFS-S" once a second; the last ones hear the tone
    // for more than the 3 s of the short-term window (the plugin takes up to 2 s to start).
    // Every level is written with an ASCII minus sign.
    const std::regex progress("peak (-?[0-9.]+|-inf) dBFS  ([0-9]+) clips?  (-?[0-9.]+|-inf) LUFS-S");
    std::vector<std::smatch> lines;
    std::vector<std::string> texts;
    std::istringstream in(err);
    std::string final_line;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Take: ", 0) == 0) final_line = line;
        if (line.find(" s / 7.0 s") != std::string::npos) texts.push_back(line);
    }
    ASSERT_GE(texts.size(), 6u) << err;
    for (const std::string& line : texts) {
        std::smatch m;
        const std::string& a = line;
        EXPECT_EQ(line.find("\u2212"), std::string::npos) << "U+2212 in: " << line;
        ASSERT_TRUE(std::regex_search(a, m, progress)) << line;
        EXPECT_EQ(m[2].str(), "0") << line;
        EXPECT_NE(line.find("dBFS  uncalibrated: dBFS  peak"), std::string::npos) << line;
        EXPECT_EQ(line.find("dB SPL"), std::string::npos) << line;
    }
    std::smatch last;
    const std::string& last_text = texts.back();
    ASSERT_TRUE(std::regex_search(last_text, last, progress));
    EXPECT_NE(texts.back().find("peak -6."), std::string::npos) << "an ASCII minus sign: " << texts.back();
    EXPECT_NEAR(std::stod(last[1].str()), kToneDbfs, 0.5) << texts.back();
    EXPECT_NEAR(std::stod(last[3].str()), kToneDbfs, 0.5) << texts.back();

    // "Take: -6.0 LUFS-I  0.1 LU LRA  -6.0 dBTP  peak -6.0 dBFS  0 clips"
    const std::regex take("^Take: (-?[0-9.]+) LUFS-I  ([0-9.]+) LU LRA  (-?[0-9.]+) dBTP  peak (-?[0-9.]+) dBFS  0 clips$");
    std::smatch t;
    const std::string& final_ascii = final_line;
    EXPECT_EQ(final_line.find("\u2212"), std::string::npos) << final_line;
    ASSERT_TRUE(std::regex_search(final_ascii, t, take)) << err;
    const double integrated = std::stod(t[1].str());
    const double range = std::stod(t[2].str());
    const double true_peak = std::stod(t[3].str());
    EXPECT_NEAR(integrated, kToneDbfs, 0.5) << final_line;
    EXPECT_LT(range, 1.0) << final_line;
    // A player starved on a loaded machine leaves steps in the tone, which the server's
    // band-limited path overshoots (a step from one peak to the other by up to about 1.5 dB, and
    // the true peak between samples by a little more): the exact figure is checked against the
    // file below.
    EXPECT_GE(true_peak, kToneDbfs - 0.5) << final_line;
    EXPECT_LE(true_peak, kToneDbfs + 2.0) << final_line;

    // The same take read back from its WAV file by the offline measurement.
    std::string wav;
    std::istringstream stdout_lines(out);
    for (std::string line; std::getline(stdout_lines, line);)
        if (line.rfind("WAV: ", 0) == 0) wav = dir.file(line.substr(5));
    ASSERT_FALSE(wav.empty()) << out;
    std::string csv;
    ASSERT_EQ(run_command(kAnalyze + " '" + wav + "' --loudness 2>&1", &csv), 0) << csv;
    std::map<std::string, double> rows;
    std::istringstream rows_in(csv);
    for (std::string line; std::getline(rows_in, line);) {
        const size_t a = line.find(','), b = line.rfind(',');
        if (a != std::string::npos && a != b && line.rfind("name,", 0) != 0)
            rows[line.substr(0, a)] = std::stod(line.substr(a + 1, b - a - 1));
    }
    ASSERT_EQ(rows.size(), 4u) << csv;
    EXPECT_NEAR(integrated, rows["integrated"], 0.5) << final_line << "\n" << csv;
    EXPECT_NEAR(true_peak, rows["true_peak"], 0.3) << final_line << "\n" << csv;
    EXPECT_NEAR(range, rows["range"], 0.5) << final_line << "\n" << csv;
}

}  // namespace
}  // namespace rer::test
