#include "tests/support/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

// Display numbers are drawn from a range no desktop, xvfb-run or X program's default reaches
// (they start at 0, or at 99), so no other server on the machine takes ours while a test runs.
constexpr int kFirstDisplay = 1000;
constexpr int kDisplayCount = 30000;
constexpr int kAttempts = 8;

// The pid written in an X server's lock file, or -1.
pid_t lock_owner(const std::string& lock) {
    const std::string text = read_file(lock);
    const size_t digit = text.find_first_of("0123456789");
    if (digit == std::string::npos) return -1;
    return static_cast<pid_t>(std::atol(text.c_str() + digit));
}

bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

PrivateDisplay::~PrivateDisplay() { stop(); }

// Why an explicit number and no -displayfd: with -displayfd, Xvfb writes no lock file and takes
// the lowest free number, :0. Any other X server started on the machine then sees :0 as free,
// replaces its socket and its lock, and our program, started a moment after xdpyinfo answered,
// meets a display that is no longer ours ("cannot open display: :0"). With an explicit number
// Xvfb holds /tmp/.X<n>-lock, and a number that is taken makes it exit at once: try another.
// -noreset keeps the server from resetting each time its last client (an xdotool or xdpyinfo
// poll) disconnects, so a program that connects during such a moment is not turned away.
bool PrivateDisplay::start(std::string* error) {
    if (pid_ > 0) return true;
    std::random_device seed;
    std::mt19937 pick(seed() ^ static_cast<unsigned>(getpid()));
    std::string last_log;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int number = kFirstDisplay + static_cast<int>(pick() % kDisplayCount);
        // Built by appending: GCC 12 reports a false overlap (-Wrestrict) in the insert that
        // prepends a literal to a temporary string.
        const std::string digits = std::to_string(number);
        std::string name = ":";
        name += digits;
        std::string lock = "/tmp/.X";
        lock += digits;
        lock += "-lock";
        if (file_exists(lock)) continue;
        char log_template[] = "/tmp/rer-xvfb-XXXXXX";
        const int log_fd = mkstemp(log_template);
        const std::string log_path = log_fd >= 0 ? log_template : "/dev/null";
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(log_fd >= 0 ? log_fd : devnull, 1);
            dup2(log_fd >= 0 ? log_fd : devnull, 2);
            setpgid(0, 0);
            execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (log_fd >= 0) close(log_fd);
        if (pid_ < 0) {
            if (log_fd >= 0) unlink(log_path.c_str());
            if (error) *error = "fork failed";
            pid_ = -1;
            return false;
        }
        // Ready once it answers; a loaded machine may need several seconds.
        bool ready = false;
        bool died = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited(pid_)) {
                died = true;
                break;
            }
            // The display is ours only when our server holds its lock.
            if (lock_owner(lock) == pid_ && run_command("xdpyinfo -display " + name + " >/dev/null 2>&1") == 0) {
                ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        last_log = read_file(log_path);
        if (log_fd >= 0) unlink(log_path.c_str());
        if (ready && !exited(pid_)) {
            name_ = name;
            had_display_ = std::getenv("DISPLAY") != nullptr;
            if (had_display_) saved_ = std::getenv("DISPLAY");
            setenv("DISPLAY", name_.c_str(), 1);
            return true;
        }
        if (!died) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (error) *error = "Xvfb did not start on any of " + std::to_string(kAttempts) + " display numbers; its last output:\n" + last_log;
    return false;
}

bool PrivateDisplay::start_window_manager(std::string* error) {
    if (wm_pid_ > 0) return true;
    if (name_.empty()) {
        if (error) *error = "no display";
        return false;
    }
    wm_pid_ = fork();
    if (wm_pid_ == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setpgid(0, 0);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (wm_pid_ < 0) {
        wm_pid_ = -1;
        if (error) *error = "fork failed";
        return false;
    }
    // A window manager that supports the extended hints names its check window on the root.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(wm_pid_)) {
            wm_pid_ = -1;
            if (error) *error = "openbox exited at once (is it installed? scripts/lib.sh installs it)";
            return false;
        }
        std::string out;
        if (run_command("xprop -display " + name_ + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", &out) == 0 &&
            out.find("window id") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error) *error = "openbox did not announce itself within 30 s";
    return false;
}

void PrivateDisplay::stop() {
    if (wm_pid_ > 0) {
        kill(wm_pid_, SIGTERM);
        int status = 0;
        waitpid(wm_pid_, &status, 0);
        wm_pid_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!name_.empty()) {
        if (had_display_) setenv("DISPLAY", saved_.c_str(), 1);
        else unsetenv("DISPLAY");
        name_.clear();
    }
}

}  // namespace rer::test
