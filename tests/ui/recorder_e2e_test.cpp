// The real program records a tone from a real sound server: a private PulseAudio server plays
// a 1 kHz sine into a null sink, the window records that sink's loopback endpoint (the second
// entry of "Backend Device:" under "Auto", after the server's idle sink), and the controls are
// operated from the keyboard with xdotool: Alt+S and Alt+T for Start and Stop, Tab to a list
// and Down to move its choice. The window handles its input in order, so a key sent after
// another acts on what the first one left; only what the program does on its own threads (the
// file of a take, the conversion after Stop) is waited for.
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

// The lists are reached by their captions' underlined letters, wherever the layout puts them.
constexpr const char* kDeviceListKey = "alt+d";   // "Backend Device:"
constexpr const char* kBackendListKey = "alt+b";  // "Backend:"
constexpr auto kTakeTimeout = std::chrono::seconds(30);

std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix);

// Polls until `done` holds or `limit` passes; the last answer.
template <typename Done>
bool wait_until(Done done, std::chrono::steady_clock::duration limit = kTakeTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The one RAW file of the take in `dir` once it holds at least `seconds` of 48 kHz stereo
// float audio; "" when that does not happen within the take timeout.
std::string raw_holding(const std::string& dir, double seconds) {
    std::string raw;
    wait_until([&] {
        const std::vector<std::string> raws = files_ending(dir, ".raw");
        if (raws.size() != 1) return false;
        raw = raws[0];
        return read_file(raw).size() >= static_cast<size_t>(seconds * 48000 * 8);
    });
    return raw.empty() || read_file(raw).size() < static_cast<size_t>(seconds * 48000 * 8) ? std::string() : raw;
}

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
        // (In the runner's own settings folder: the program gets that one, whatever ours says.)
        std::filesystem::create_directories(program.config_home() + "/gtk-3.0");
        std::ofstream(program.config_home() + "/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
        ASSERT_TRUE(program.start(dir.path()));
        window = program.find_own_window("Rer Production Recorder");
        ASSERT_FALSE(window.empty()) << program.report();
        // The keys go to the window: xdotool returns once the server has given it the focus.
        ASSERT_EQ(run_command("xdotool windowfocus --sync " + window), 0);
    }
    void TearDown() override { PulseServer::stop_player(player); }

    // Types `keys` (xdotool key names, separated by blanks) into the window.
    void keys(const std::string& names) {
        ASSERT_EQ(run_command("xdotool key --clearmodifiers --delay 20 " + names), 0) << names;
    }
    static std::string repeated(const std::string& key, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += (i ? " " : "") + key;
        return out;
    }

    // Moves the choice of "Backend Device:" one entry down.
    void choose_second_device() { keys(std::string(kDeviceListKey) + " Down"); }

    PrivateDisplay display;  // nothing else opens windows here, so the keys reach ours
    PulseServer server;
    pid_t player = -1;
    TempDir dir;
    RecorderProcess program;
    std::string window;
};

TEST_F(RecorderE2e, StartStopWritesTheTone) {
    choose_second_device();
    keys("alt+s");
    ASSERT_FALSE(raw_holding(dir.path(), 2.0).empty()) << "no take of two seconds\n" << program.report();
    // A picture of the window while it records, for a person to look at.
    run_command("import -window root '" + std::string(RER_BINARY_DIR) + "/ui_e2e_recording.png'");
    keys("alt+t");
    // The converter writes a temporary and renames it: a WAV file under its name is complete.
    std::vector<std::string> wavs;
    wait_until([&] { return !(wavs = files_ending(dir.path(), ".wav")).empty(); });
    ASSERT_EQ(wavs.size(), 1u) << program.report();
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

// A logout's SIGTERM during a take stops it and writes its WAV before the program exits: the
// WAV holds every frame of the RAW file, which is kept.
TEST_F(RecorderE2e, SignalWhileRecordingStopsTheTakeAndWritesItsWav) {
    keys("alt+s");
    const std::string raw = raw_holding(dir.path(), 1.0);
    ASSERT_FALSE(raw.empty()) << "no take of a second\n" << program.report();
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0) << program.report();
    const std::vector<std::string> raws = files_ending(dir.path(), ".raw");
    ASSERT_EQ(raws, std::vector<std::string>{raw});
    const std::string bytes = read_file(raws[0]);
    EXPECT_GE(bytes.size(), 48000u * 8u);
    const std::vector<std::string> wavs = files_ending(dir.path(), ".wav");
    ASSERT_EQ(wavs.size(), 1u) << program.report();
    const SoundFile f = read_sound_file(wavs[0]);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.frames * 8u, bytes.size());
}

// Ctrl+Q during a take asks first: "Keep Recording" (here Escape) leaves the take running and
// the window open; "Stop and Save" (Alt+S in the question) ends the program with the take's
// whole WAV written.
TEST_F(RecorderE2e, QuittingDuringATakeAsksKeepRecordingOrStopAndSave) {
    keys("alt+s");
    const std::string raw = raw_holding(dir.path(), 0.5);
    ASSERT_FALSE(raw.empty()) << "no take\n" << program.report();
    for (const char* answer : {"Escape", "alt+s"}) {
        SCOPED_TRACE(answer);
        const std::vector<std::string> before = program.visible_windows();
        ASSERT_EQ(run_command("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+q"), 0);
        const std::string question = program.wait_for_new_window(before, 10.0);
        ASSERT_FALSE(question.empty()) << "no question\n" << program.report();
        ASSERT_EQ(run_command("xdotool windowfocus --sync " + question + " key --clearmodifiers " + answer), 0);
        if (std::string(answer) == "Escape") {
            const size_t size = read_file(raw).size();
            EXPECT_TRUE(wait_until([&] { return read_file(raw).size() > size + 48000 * 8 / 4; })) << program.report();
            EXPECT_TRUE(program.alive());
            EXPECT_TRUE(files_ending(dir.path(), ".wav").empty());
        }
    }
    // Signal 0 sends nothing: this only waits for the program to end by itself.
    ASSERT_EQ(program.signal_and_wait(0), 0) << program.report();
    const std::vector<std::string> wavs = files_ending(dir.path(), ".wav");
    ASSERT_EQ(wavs.size(), 1u);
    const SoundFile f = read_sound_file(wavs[0]);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames * 8u, read_file(raw).size());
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
// window greys out Stop (it answers) long before that would end. Measured from Alt+T to the
// first picture of the window that shows Stop as it stays; the figure is reported.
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

    // "Backend:" to PortAudio (its list's second entry; the device list is filled anew in the
    // same handler), then back to "Backend Device:" and down to the plugin's entry.
    keys(std::string(kBackendListKey) + " Down " + kDeviceListKey);
    if (pulse_index > 0) keys(repeated("Down", pulse_index));

    keys("alt+s");
    ASSERT_FALSE(raw_holding(dir.path(), 1.0).empty()) << "no audio reached the file\n" << program.report();
    // A picture of the window while it records, for a person to look at.
    run_command("import -window root '" + std::string(RER_BINARY_DIR) + "/ui_e2e_portaudio_recording.png'");

    const StopButtonShot before = shoot_stop_button(window);
    const auto pressed = std::chrono::steady_clock::now();
    keys("alt+t");
    // Pictures until the take's WAV is there and Stop has kept one look for half a second
    // since: the look it stays with, however slowly a loaded machine draws the steps before.
    std::vector<StopButtonShot> shots;
    std::vector<std::string> wavs;
    size_t settled_from = 0;  // the first picture of the look the last one shows
    while (std::chrono::steady_clock::now() - pressed < std::chrono::seconds(20)) {
        shots.push_back(shoot_stop_button(window));
        if (shots.back().hash != shots[settled_from].hash) settled_from = shots.size() - 1;
        if (wavs.empty()) wavs = files_ending(dir.path(), ".wav");
        if (!wavs.empty() && shots.back().at - shots[settled_from].at >= std::chrono::milliseconds(500)) break;
    }
    ASSERT_FALSE(shots.empty());
    const StopButtonShot& settled = shots[settled_from];
    ASSERT_NE(settled.hash, before.hash) << "Stop never changed its look";
    ASSERT_GE(shots.back().at - settled.at, std::chrono::milliseconds(500)) << "Stop never kept one look";
    const double answer_ms = std::chrono::duration<double, std::milli>(settled.at - pressed).count();
    std::printf("Stop answered %.0f ms after Alt+T (PortAudio through the pulse plugin, "
                "pictures every %.0f ms)\n",
                answer_ms, shots.size() > 1 ? std::chrono::duration<double, std::milli>(shots.back().at - shots.front().at).count() / (shots.size() - 1) : 0.0);
    RecordProperty("stop_answer_ms", static_cast<int>(answer_ms));
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0);
    const SoundFile f = read_sound_file(wavs[0]);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_GE(f.frames, 48000u);
}

}  // namespace
}  // namespace rer::test
