// The real program and the loopback modules it loads: Ctrl-C unloads them; after a hard kill
// the next start of the program unloads what the killed run left behind. Operated from the
// keyboard with xdotool against a private PulseAudio server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {


class PipeWireProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(display.start(&error)) << error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        ASSERT_GE(pulse.load_null_sink("rer_out"), 0);
        ASSERT_TRUE(pulse.set_default_sink("rer_out"));
    }

    int ours_loaded() const {
        const std::string modules = pulse.pactl("list short modules");
        int n = 0;
        for (size_t at = modules.find("rer.loopback_owner"); at != std::string::npos;
             at = modules.find("rer.loopback_owner", at + 1)) {
            ++n;
        }
        return n;
    }

    static bool wait_for(const std::function<bool()>& done, double seconds = 10.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    // Starts the program and presses "Create PW Loopback" (the default mode, "Default Output")
    // from the keyboard: Alt+L, its underlined letter. Then closes the information dialog with
    // Return.
    void start_and_create(RecorderProcess& program) {
        ASSERT_TRUE(program.start(dir.path()));
        const std::string window = program.find_own_window("Rer Production Recorder");
        ASSERT_FALSE(window.empty()) << program.report();
        ASSERT_FALSE(program.find_own_window("RTA - Fractional Octave Response").empty()) << program.report();
        const std::vector<std::string> windows = program.visible_windows();
        ASSERT_EQ(run_command("xdotool windowfocus --sync " + window + " key --clearmodifiers alt+l"), 0);
        ASSERT_TRUE(wait_for([&] { return ours_loaded() == 1; })) << pulse.pactl("list short modules");
        const std::string dialog = program.wait_for_new_window(windows);
        ASSERT_FALSE(dialog.empty()) << "no information dialog; " << program.report();
        ASSERT_EQ(run_command("xdotool windowfocus --sync " + dialog + " key --clearmodifiers Return"), 0);
        ASSERT_TRUE(wait_for([&] { return program.visible_windows() == windows; })) << "the dialog stays open";
    }

    PrivateDisplay display;  // no other test's windows cover ours or take the clicks
    PulseServer pulse;
    TempDir dir;
};

TEST_F(PipeWireProgramTest, CtrlCUnloadsTheLoopback) {
    RecorderProcess program;
    start_and_create(program);
    EXPECT_EQ(program.signal_and_wait(SIGINT), 0) << program.report();
    EXPECT_EQ(ours_loaded(), 0) << pulse.pactl("list short modules");
}

TEST_F(PipeWireProgramTest, QuitFromTheMenuUnloadsTheLoopback) {
    RecorderProcess program;
    start_and_create(program);
    const std::string window = program.find_own_window("Rer Production Recorder");
    ASSERT_FALSE(window.empty()) << program.report();
    ASSERT_EQ(run_command("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+q"), 0);
    EXPECT_TRUE(wait_for([&] { return !program.alive(); }, 20.0)) << program.report();
    EXPECT_EQ(ours_loaded(), 0) << pulse.pactl("list short modules");
}

TEST_F(PipeWireProgramTest, NextStartUnloadsWhatAKilledRunLeft) {
    {
        RecorderProcess killed;
        start_and_create(killed);
        killed.signal_and_wait(SIGKILL);
    }
    EXPECT_EQ(ours_loaded(), 1);
    RecorderProcess next;
    ASSERT_TRUE(next.start(dir.path()));
    EXPECT_TRUE(wait_for([&] { return ours_loaded() == 0; })) << pulse.pactl("list short modules");
    EXPECT_EQ(next.signal_and_wait(SIGTERM), 0) << next.report();
}

}  // namespace
}  // namespace rer::test
