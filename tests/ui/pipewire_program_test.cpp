// The real program and the loopback modules it loads: Ctrl-C unloads them; after a hard kill
// the next start of the program unloads what the killed run left behind. Operated with
// xdotool against a private PulseAudio server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {

// "Create PW Loopback" in the first row of the window (margin 10, default theme).
constexpr const char* kCreateLoopbackClick = "241 26";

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

    // Starts the program and presses "Create PW Loopback" (the default mode, "Default Output"),
    // then closes the information dialog.
    void start_and_create(RecorderProcess& program) {
        ASSERT_TRUE(program.start(dir.path()));
        const std::string window = RecorderProcess::find_window("Rer Production Recorder");
        ASSERT_FALSE(window.empty()) << program.report();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_EQ(run_command("xdotool windowraise " + window + " mousemove --window " + window + " " +
                              kCreateLoopbackClick + " click 1"),
                  0);
        ASSERT_TRUE(wait_for([&] { return ours_loaded() == 1; })) << pulse.pactl("list short modules");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(run_command("xdotool key Return"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
