#include "tests/support/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/sound_servers.h"

namespace rer::test {

PrivateDisplay::~PrivateDisplay() { stop(); }

bool PrivateDisplay::start(std::string* error) {
    if (pid_ > 0) return true;
    // Xvfb picks a free display number itself and writes it to the descriptor we give it.
    int fds[2];
    if (pipe(fds) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setpgid(0, 0);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid_ < 0 || number.empty()) {
        if (error) *error = "Xvfb did not start";
        stop();
        return false;
    }
    name_ = ":" + number;
    had_display_ = std::getenv("DISPLAY") != nullptr;
    if (had_display_) saved_ = std::getenv("DISPLAY");
    setenv("DISPLAY", name_.c_str(), 1);
    for (int i = 0; i < 100; ++i) {
        if (run_command("xdpyinfo -display " + name_ + " >/dev/null 2>&1") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error) *error = "Xvfb " + name_ + " does not answer";
    stop();
    return false;
}

void PrivateDisplay::stop() {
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
