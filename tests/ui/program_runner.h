// Runs the real rer-recorder as a child process in a chosen working directory, for the
// program-level window tests (needs $DISPLAY; the child inherits the environment). The child's
// standard output and error go to a file of the runner's own; report() gives them with the
// exit status, for failure messages. Each run starts from default settings: its
// XDG_CONFIG_HOME is a fresh folder of the runner's. It sees no session bus unless the test
// gives it one (set_env), so windows of tests running side by side never meet as one
// application.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {

class RecorderProcess {
public:
    RecorderProcess() = default;
    ~RecorderProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;

    // Environment variables for the child (over the runner's own) and its arguments; both are
    // read by start().
    void set_env(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }
    void set_args(std::vector<std::string> args) { args_ = std::move(args); }
    // The runner's settings folder, for a test that puts files there before start().
    std::string config_home() const { return output_dir_.file("config"); }

    bool start(const std::string& cwd) {
        const std::string exe = std::string(RER_BINARY_DIR) + "/app/rer-recorder";
        output_path_ = output_dir_.file("output.txt");
        const int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string config_home = output_dir_.file("config");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Settings of its own: none from the user's or an earlier test's run.
            ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const std::string& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
        exit_status_ = -1;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }

    // What the program printed so far, and whether it still runs or how it ended: for the
    // failure messages of every assertion about the program.
    std::string report() {
        std::string state;
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
            }
        }
        if (pid_ > 0) state = "the program is running";
        else if (exit_status_ >= 0) state = "the program exited with status " + std::to_string(exit_status_);
        else state = "the program was not started";
        return state + "; its output:\n" + read_file(output_path_);
    }

    // Ids of this process's visible X windows (top-level windows and dialogs), sorted.
    std::vector<std::string> visible_windows() const {
        std::string out;
        std::vector<std::string> ids;
        if (run_command("xdotool search --onlyvisible --all --pid " + std::to_string(pid_) + " '.*' 2>/dev/null", &out) != 0)
            return ids;
        std::istringstream lines(out);
        for (std::string id; std::getline(lines, id);) {
            if (!id.empty()) ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    int visible_window_count() const { return static_cast<int>(visible_windows().size()); }

    // Id of a visible window of this process that is not among `known`, polling up to
    // `seconds`; "" when none appears.
    std::string wait_for_new_window(const std::vector<std::string>& known, double seconds = 20.0) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            for (const std::string& id : visible_windows()) {
                if (std::find(known.begin(), known.end(), id) == known.end()) return id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }

    // Id of this process's visible X window with exactly this title, polling up to `seconds`;
    // "" when none. Other tests' windows on the same display are not found.
    std::string find_own_window(const std::string& title, double seconds = 20.0) const {
        return find_window(title, seconds, pid_);
    }

    // Id of a visible X window with exactly this title (of process `pid` when it is not 0),
    // polling up to `seconds`; "" when none.
    static std::string find_window(const std::string& title, double seconds = 20.0, pid_t pid = 0) {
        const std::string owner = pid > 0 ? " --all --pid " + std::to_string(pid) : std::string();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::string out;
            if (run_command("xdotool search --onlyvisible" + owner + " --name '^" + title + "$' 2>/dev/null", &out) ==
                    0 &&
                !out.empty()) {
                return out.substr(0, out.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    // Sends `sig` and waits up to `seconds` for the exit; the exit status, or -1.
    int signal_and_wait(int sig, double seconds = 30.0) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    // False once the program has ended (its status is then kept for report()).
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::string> args_;
    TempDir output_dir_;
    std::string output_path_;
};

}  // namespace rer::test
