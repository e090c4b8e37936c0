// The real program records a tone from a real sound server: a private PulseAudio server plays
// a 1 kHz sine into a null sink, the window records that sink's loopback endpoint (the second
// entry of "Backend Device:" under "Auto", after the server's idle sink), and the controls are
// operated with xdotool.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {

// Window coordinates inside the first row (margin 10, buttons of the default theme).
constexpr const char* kStartClick = "30 25";
constexpr const char* kStopClick = "88 25";
constexpr const char* kDeviceComboClick = "390 68";
constexpr const char* kBackendComboClick = "650 68";

std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(dir + "/" + name);
            }
        }
        closedir(d);
    }
    return out;
}

class RecorderE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(display.start(&error)) << error;
        ASSERT_TRUE(server.start(&error)) << error;
        ASSERT_GE(server.load_null_sink("rer_e2e_out", 48000, 2, "E2E_Output"), 0);
        ASSERT_TRUE(server.set_default_sink("rer_e2e_out"));
        player = server.play_tone("rer_e2e_out", 1000.0, -6.0, 48000, 2, 60.0);
        ASSERT_GT(player, 0);
        // No theme animations: a picture of a control shows its new state at once.
        std::filesystem::create_directories(config.path() + "/gtk-3.0");
        std::ofstream(config.path() + "/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        ASSERT_TRUE(program.start(dir.path()));
        unsetenv("XDG_CONFIG_HOME");
        window = program.find_own_window("Rer Production Recorder");
        ASSERT_FALSE(window.empty()) << program.report();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    void TearDown() override { PulseServer::stop_player(player); }

    void click(const char* where) {
        ASSERT_EQ(run_command("xdotool windowraise " + window + " mousemove --window " + window + " " + where +
                              " click 1"),
                  0);
    }

    // Opens the device list, moves one entry down and takes it.
    void choose_second_device() {
        click(kDeviceComboClick);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(run_command("xdotool key Down"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(run_command("xdotool key Return"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    PrivateDisplay display;  // nothing else opens windows here, so the clicks land on ours
    PulseServer server;
    pid_t player = -1;
    TempDir dir;
    TempDir config;
    RecorderProcess program;
    std::string window;
};

TEST_F(RecorderE2e, StartStopWritesTheTone) {
    choose_second_device();
    click(kStartClick);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_EQ(files_ending(dir.path(), ".raw").size(), 1u);
    // A picture of the window while it records, for a person to look at.
    run_command("import -window root '" + std::string(RER_BINARY_DIR) + "/ui_e2e_recording.png'");
    click(kStopClick);
    std::vector<std::string> wavs;
    for (int i = 0; i < 100 && wavs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wavs = files_ending(dir.path(), ".wav");
    }
    ASSERT_EQ(wavs.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the converter finishes its copy
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0) << program.report();

    const SoundFile f = read_sound_file(wavs[0]);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_GT(f.frames, 48000u);
    const std::vector<float> left = channel(f.samples, 2, 0);
    EXPECT_NEAR(dominant_frequency(left, 48000, 1.0, 1.0), 1000.0, 0.5);
    EXPECT_NEAR(tone_level_dbfs(left, 48000, 1000.0, 1.0, 1.0), -6.0, 1.5);
}

TEST_F(RecorderE2e, ClosingWhileRecordingKeepsOnlyTheRawFile) {
    click(kStartClick);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0) << program.report();
    const std::vector<std::string> raws = files_ending(dir.path(), ".raw");
    ASSERT_EQ(raws.size(), 1u);
    const std::string bytes = read_file(raws[0]);
    EXPECT_GT(bytes.size(), 48000u * 8u / 2u);  // at least half a second of audio
    EXPECT_EQ(bytes.size() % 8u, 0u);
    EXPECT_TRUE(files_ending(dir.path(), ".wav").empty());
}

// Hash of the Stop button's pixels in the window (36 x 20 around its centre), with the time
// the picture was taken.
struct StopButtonShot {
    std::chrono::steady_clock::time_point at;
    std::string hash;
};

StopButtonShot shoot_stop_button(const std::string& window) {
    StopButtonShot shot;
    run_command("import -window " + window + " -crop 36x20+70+15 +repage rgb:- 2>/dev/null | md5sum", &shot.hash);
    shot.at = std::chrono::steady_clock::now();
    return shot;
}

// Stop with PortAudio through the ALSA pulse plugin, whose stream stop can take seconds: the
// window greys out Stop (it answers) long before that would end. Measured from the click to
// the first picture of the window that shows Stop as it stays; the figure is reported.
TEST_F(RecorderE2e, StopWithPortAudioIsAnsweredAtOnce) {
    // The pulse plugin's entry in the PortAudio list, as rer-record lists the same devices.
    std::string list;
    ASSERT_EQ(run_command(std::string(RER_BINARY_DIR) + "/tools/rer-record --list 2>/dev/null", &list), 0);
    int pulse_index = -1;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PortAudio\t", 0) == 0 && line.find("| pulse\t") != std::string::npos)
            pulse_index = std::stoi(line.substr(10));
    }
    if (pulse_index < 0) GTEST_SKIP() << "PortAudio lists no device of the ALSA pulse plugin:\n" << list;

    // "Backend:" to PortAudio (its list's second entry), then the plugin's entry in
    // "Backend Device:".
    click(kBackendComboClick);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(run_command("xdotool key Down"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(run_command("xdotool key Return"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the lists are re-read
    click(kDeviceComboClick);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < pulse_index; ++i) ASSERT_EQ(run_command("xdotool key Down"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(run_command("xdotool key Return"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    click(kStartClick);
    std::vector<std::string> raws;
    for (int i = 0; i < 100 && raws.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        raws = files_ending(dir.path(), ".raw");
    }
    ASSERT_EQ(raws.size(), 1u) << "the take did not start";
    for (int i = 0; i < 200 && read_file(raws[0]).size() < 48000u * 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(read_file(raws[0]).size(), 48000u * 8) << "no audio reached the file";
    ASSERT_EQ(files_ending(dir.path(), ".raw").size(), 1u);
    // A picture of the window while it records, for a person to look at.
    run_command("import -window root '" + std::string(RER_BINARY_DIR) + "/ui_e2e_portaudio_recording.png'");

    // Hover first, so that the pointer's highlight is not taken for an answer.
    ASSERT_EQ(run_command("xdotool mousemove --window " + window + " " + kStopClick), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const StopButtonShot before = shoot_stop_button(window);
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_EQ(run_command("xdotool click 1"), 0);
    std::vector<StopButtonShot> shots;
    std::vector<std::string> wavs;
    while (std::chrono::steady_clock::now() - clicked < std::chrono::seconds(10)) {
        shots.push_back(shoot_stop_button(window));
        wavs = files_ending(dir.path(), ".wav");
        if (!wavs.empty() && shots.size() > 20) break;
    }
    const StopButtonShot settled = shoot_stop_button(window);
    ASSERT_NE(settled.hash, before.hash) << "Stop never changed its look";
    double answer_ms = -1;
    for (const StopButtonShot& s : shots) {
        if (s.hash == settled.hash) {
            answer_ms = std::chrono::duration<double, std::milli>(s.at - clicked).count();
            break;
        }
    }
    std::printf("Stop answered %.0f ms after the click (PortAudio through the pulse plugin, "
                "pictures every %.0f ms)\n",
                answer_ms, shots.size() > 1 ? std::chrono::duration<double, std::milli>(shots.back().at - shots.front().at).count() / (shots.size() - 1) : 0.0);
    RecordProperty("stop_answer_ms", static_cast<int>(answer_ms));
    EXPECT_GE(answer_ms, 0.0) << "the window never showed Stop greyed out";
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0);
    const SoundFile f = read_sound_file(wavs[0]);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_GE(f.frames, 48000u);
}

}  // namespace
}  // namespace rer::test
