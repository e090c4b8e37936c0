// Dialogs of the real program on a display with a window manager (openbox), as on a desktop:
// a dialog that maps must show its content, not a black box. The dialog's pixels are read back
// from the X server (xwd, converted by ImageMagick) once it has been up for a moment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {

// Share of the screen's pixels under the window that are not black, 0 to 1; -1 when they cannot
// be read. The screen, not the window: reading the window itself can give the content GTK drew
// although the screen shows none of it.
double drawn_fraction(const std::string& window, const std::string& scratch) {
    std::string info;
    if (run_command("xwininfo -id " + window, &info) != 0) return -1.0;
    auto field = [&](const std::string& name) {
        const size_t at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
    };
    const int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
    const int w = field("Width:"), h = field("Height:");
    if (w <= 0 || h <= 0) return -1.0;
    const std::string xwd = scratch + "/screen.xwd";
    if (run_command("xwd -silent -root > " + xwd) != 0) return -1.0;
    const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                             std::to_string(y);
    std::string out;
    // Every channel above 3 % counts as drawn: a theme's background or text, never the black of
    // a window no one has painted.
    if (run_command("convert xwd:" + xwd + " -crop " + crop + " -threshold 3% -colorspace Gray -format '%[fx:mean]' info:",
                    &out) != 0)
        return -1.0;
    return std::atof(out.c_str());
}

// Polls the dialog's pixels for up to `seconds`; the last fraction seen.
double wait_until_drawn(const std::string& window, const std::string& scratch, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    double fraction = -1.0;
    while (std::chrono::steady_clock::now() < deadline) {
        fraction = drawn_fraction(window, scratch);
        if (fraction > 0.5) return fraction;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fraction;
}

// The recovery question at start-up, over the main window and the analyzer window, five starts
// in a row: each time its pixels on the screen are drawn, not black. (With GDK's GLX visual,
// which the program no longer asks for, it stayed black in nearly every start.)
TEST(DialogDrawing, RecoveryDialogAtStartUpDrawsUnderAWindowManager) {
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        PrivateDisplay display;
        std::string error;
        ASSERT_TRUE(display.start(&error)) << error;
        ASSERT_TRUE(display.start_window_manager(&error)) << error;
        TempDir dir;
        {
            std::ofstream raw(dir.file("Divova_2026_03_04_05_06_07.raw"), std::ios::binary);
            raw << std::string(384000 * 2, '\0');
        }
        RecorderProcess program;
        ASSERT_TRUE(program.start(dir.path()));
        const std::string dialog = program.find_own_window("Recover Recordings");
        ASSERT_FALSE(dialog.empty()) << program.report();
        EXPECT_GT(wait_until_drawn(dialog, dir.path(), 5.0), 0.5) << "the dialog is black";
        // The program is killed when `program` goes: SIGTERM does not end it while this
        // question is up (its handler is installed only after the question).
    }
}

}  // namespace
}  // namespace rer::test
