// The real program starts under X, opens both windows, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {

int count_lines_containing(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

TEST(RecorderStartup, OpensBothWindowsAndExitsCleanlyOnSigterm) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    TempDir dir;
    RecorderProcess program;
    ASSERT_TRUE(program.start(dir.path()));
    const std::string window = program.find_own_window("Rer Production Recorder");
    ASSERT_FALSE(window.empty()) << program.report();
    EXPECT_FALSE(program.find_own_window("RTA - Fractional Octave Response").empty()) << program.report();
    std::string geometry;
    run_command("xdotool getwindowgeometry " + window, &geometry);
    EXPECT_NE(geometry.find("Geometry: 1200x600"), std::string::npos) << geometry;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the log's rate limit
    ASSERT_TRUE(program.alive()) << program.report();
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0) << program.report();

    const std::string log = read_file(dir.file("DivOVA_SrcSel.log"));
    EXPECT_EQ(count_lines_containing(log, "] INFO: ========== Application Startup _"), 1) << log;
    EXPECT_EQ(count_lines_containing(log, "=========="), 1) << log;
    EXPECT_EQ(count_lines_containing(log, "Initializing..."), 0) << log;
    EXPECT_EQ(count_lines_containing(log, "INFO: Application shutdown complete"), 1) << log;
}

// Ctrl-C while a dialog is open (here "Create PW Loopback" without a sound server, which only
// informs) closes the dialog and then the program, as it does without one.
TEST(RecorderStartup, InterruptWithADialogOpenStillEndsTheProgram) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    setenv("PULSE_SERVER", "unix:/nonexistent/rer-no-server", 1);
    TempDir dir;
    RecorderProcess program;
    ASSERT_TRUE(program.start(dir.path()));
    unsetenv("PULSE_SERVER");
    const std::string window = program.find_own_window("Rer Production Recorder");
    ASSERT_FALSE(window.empty()) << program.report();
    ASSERT_FALSE(program.find_own_window("RTA - Fractional Octave Response").empty()) << program.report();
    const std::vector<std::string> windows = program.visible_windows();
    // "Create PW Loopback": Tab from "Start", which has the focus when the window opens, and Space.
    ASSERT_EQ(run_command("xdotool windowfocus --sync " + window + " key --clearmodifiers Tab space"), 0);
    ASSERT_FALSE(program.wait_for_new_window(windows, 10.0).empty()) << "no dialog appeared; " << program.report();
    EXPECT_EQ(program.signal_and_wait(SIGINT, 10.0), 0) << program.report();
}

// A take that a crash left as RAW only is offered at launch in one dialog; its default button
// converts it, and the WAV appears whole.
TEST(RecorderStartup, LeftOverRawIsOfferedAndConvertedAtLaunch) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    TempDir dir;
    const std::string raw = dir.file("Divova_2026_03_04_05_06_07.raw");
    {
        std::ofstream f(raw, std::ios::binary);
        f << std::string(384000 * 2, '\0');
    }
    RecorderProcess program;
    ASSERT_TRUE(program.start(dir.path()));
    const std::string dialog = program.find_own_window("Recover Recordings");
    ASSERT_FALSE(dialog.empty()) << "no recovery dialog";
    EXPECT_FALSE(file_exists(dir.file("Divova_2026_03_04_05_06_07.wav")));
    ASSERT_EQ(run_command("xdotool windowfocus --sync " + dialog + " key Return"), 0);
    const std::string wav = dir.file("Divova_2026_03_04_05_06_07.wav");
    for (int i = 0; i < 200 && !file_exists(wav); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(program.find_own_window("Rer Production Recorder").empty());
    EXPECT_EQ(program.signal_and_wait(SIGTERM), 0);
    const SoundFile f = read_sound_file(wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames, 96000u);
    EXPECT_EQ(read_file(raw).size(), 384000u * 2);  // the RAW file is kept
}

// Each of the ending signals while the recovery question is open dismisses it and ends the
// program normally; the take stays as it was, RAW only.
TEST(RecorderStartup, SignalDuringTheRecoveryQuestionEndsNormally) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const std::string raw = dir.file("Divova_2026_03_04_05_06_07.raw");
        std::ofstream(raw, std::ios::binary) << std::string(384000, '\0');
        RecorderProcess program;
        ASSERT_TRUE(program.start(dir.path()));
        ASSERT_FALSE(program.find_own_window("Recover Recordings").empty()) << "no recovery dialog; " << program.report();
        EXPECT_EQ(program.signal_and_wait(sig), 0) << program.report();
        EXPECT_FALSE(file_exists(dir.file("Divova_2026_03_04_05_06_07.wav")));
        EXPECT_EQ(read_file(raw).size(), 384000u);
    }
}

// SIGTERM, SIGHUP and SIGINT end the program alike while a drop-down list is open (it grabs
// the pointer and keyboard, and GTK drops a close request for a window outside the grab).
TEST(RecorderStartup, EverySignalEndsTheProgramWithADropDownOpen) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    setenv("PULSE_SERVER", "unix:/nonexistent/rer-no-server", 1);
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        RecorderProcess program;
        ASSERT_TRUE(program.start(dir.path()));
        const std::string window = program.find_own_window("Rer Production Recorder");
        ASSERT_FALSE(window.empty()) << program.report();
        ASSERT_FALSE(program.find_own_window("RTA - Fractional Octave Response").empty()) << program.report();
        const int before = program.visible_window_count();
        // The "FFT Size:" drop-down of a 1200 x 600 window (x 85 to 181 at its narrowest, when
        // the row has no room to spare).
        ASSERT_EQ(run_command("xdotool mousemove --window " + window + " 130 110 click 1"), 0);
        bool open = false;
        for (int i = 0; i < 100 && !open; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            open = program.visible_window_count() > before;
        }
        ASSERT_TRUE(open) << "the drop-down did not open; " << program.report();
        EXPECT_EQ(program.signal_and_wait(sig, 10.0), 0) << program.report();
    }
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace rer::test
