// The real program records a tone from a real sound server: a private PulseAudio server plays
// a 1 kHz sine into a null sink, the window records that sink's loopback endpoint (the second
// entry of "Backend Device:" under "Auto", after the server's idle sink), and the controls are
// operated with xdotool.
#include <gtest/gtest.h>

#include <dirent.h>

#include <vector>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {

// Window coordinates inside the first row (margin 10, buttons of the default theme).
constexpr const char* kStartClick = "30 25";
constexpr const char* kStopClick = "88 25";
constexpr const char* kDeviceComboClick = "390 68";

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
        ASSERT_TRUE(program.start(dir.path()));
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

}  // namespace
}  // namespace rer::test
