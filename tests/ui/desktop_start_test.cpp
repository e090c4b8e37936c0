// The real program as a desktop starts it: one instance per session bus (a second start
// brings the first window to the front and ends), and takes in the music folder when started
// from the desktop entry.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/x_display.h"
#include "tests/ui/program_runner.h"

namespace rer::test {
namespace {

constexpr const char* kMainTitle = "Rer Production Recorder";

// Polls `done` for up to `seconds`; whether it came true.
template <typename Condition>
bool wait_until(Condition done, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A session bus of the test's own, as dbus-run-session gives one; stopped with the object.
class PrivateBus {
public:
    bool start() {
        std::string out;
        if (run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1", &out) != 0) return false;
        const size_t line = out.find('\n');
        if (line == std::string::npos) return false;
        address_ = out.substr(0, line);
        pid_ = std::atoi(out.c_str() + line + 1);
        return !address_.empty() && pid_ > 0;
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

bool window_visible(const std::string& id) {
    std::string out;
    run_command("xdotool search --onlyvisible --name '^" + std::string(kMainTitle) + "$' 2>/dev/null", &out);
    return out.find(id + "\n") != std::string::npos || out == id;
}

TEST(DesktopStart, ASecondStartRaisesTheFirstWindowAndEnds) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    ASSERT_TRUE(display.start_window_manager(&error)) << error;
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon did not start";
    TempDir dir;
    RecorderProcess first;
    first.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    ASSERT_TRUE(first.start(dir.path()));
    const std::string window = first.find_own_window(kMainTitle);
    ASSERT_FALSE(window.empty()) << first.report();
    ASSERT_EQ(run_command("xdotool windowminimize " + window), 0);
    ASSERT_TRUE(wait_until([&] { return !window_visible(window); })) << "the window manager did not minimize it";

    RecorderProcess second;
    second.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    ASSERT_TRUE(second.start(dir.path()));
    EXPECT_TRUE(wait_until([&] { return !second.alive(); })) << second.report();
    EXPECT_NE(second.report().find("exited with status 0"), std::string::npos) << second.report();
    EXPECT_TRUE(wait_until([&] { return window_visible(window); })) << "the first window was not raised";
    EXPECT_EQ(first.find_own_window(kMainTitle), window);
    ASSERT_TRUE(first.alive()) << first.report();
    EXPECT_EQ(first.signal_and_wait(SIGTERM), 0) << first.report();
}

// Without a session bus each start runs a window of its own, as before.
TEST(DesktopStart, WithoutASessionBusEveryStartRuns) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    TempDir dir;
    RecorderProcess first;
    RecorderProcess second;
    ASSERT_TRUE(first.start(dir.path()));
    ASSERT_FALSE(first.find_own_window(kMainTitle).empty()) << first.report();
    ASSERT_TRUE(second.start(dir.path()));
    EXPECT_FALSE(second.find_own_window(kMainTitle).empty()) << second.report();
    EXPECT_EQ(second.signal_and_wait(SIGTERM), 0) << second.report();
    EXPECT_EQ(first.signal_and_wait(SIGTERM), 0) << first.report();
}

// Where takes go: the music folder that user-dirs.dirs names, created at start, when started
// from the desktop entry without a chosen folder; the chosen folder otherwise; the working
// directory when started from a terminal.
TEST(DesktopStart, TakesGoToTheMusicFolderOnlyFromTheDesktopEntry) {
    PrivateDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(&error)) << error;
    struct Case {
        const char* name;
        bool from_desktop;
        bool folder_chosen;
        bool music_made;
    };
    const Case cases[] = {
        {"desktop entry", true, false, true},
        {"desktop entry, folder chosen", true, true, false},
        {"terminal", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        TempDir chosen;
        RecorderProcess program;
        const std::string config = program.config_home();
        ASSERT_EQ(run_command("mkdir -p '" + config + "/rer-recorder'"), 0);
        std::ofstream(config + "/user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/My Sounds\"\n";
        if (c.folder_chosen)
            std::ofstream(config + "/rer-recorder/settings.ini") << "[main]\noutput_dir=" << chosen.path() << "\n";
        program.set_env("HOME", home.path());
        if (c.from_desktop) program.set_args({"--from-desktop"});
        ASSERT_TRUE(program.start(home.path()));
        ASSERT_FALSE(program.find_own_window(kMainTitle).empty()) << program.report();
        const std::string music = home.file("My Sounds");
        EXPECT_EQ(program.signal_and_wait(SIGTERM), 0) << program.report();
        EXPECT_EQ(file_exists(music), c.music_made) << program.report();
        // The music folder is where takes went this time, not a folder the user chose.
        const std::string settings = read_file(config + "/rer-recorder/settings.ini");
        EXPECT_EQ(settings.find("My Sounds"), std::string::npos) << settings;
        if (c.folder_chosen) {
            EXPECT_NE(settings.find("output_dir=" + chosen.path()), std::string::npos) << settings;
        }
    }
}

}  // namespace
}  // namespace rer::test
