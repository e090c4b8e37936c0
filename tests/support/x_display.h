// A private X display (Xvfb) for one test, so that programs driven with xdotool are not covered
// or robbed of input by windows that other tests open on the shared display at the same time.
// While it runs, DISPLAY in this process's environment names it (children inherit it); the
// previous value comes back when it stops.
#pragma once

#include <sys/types.h>

#include <string>

namespace rer::test {

class PrivateDisplay {
public:
    PrivateDisplay() = default;
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool start(std::string* error = nullptr);
    // Runs a window manager (openbox) on the display, as on a desktop: windows are reparented
    // into frames, placed, focused and stacked by it. Ready once it has announced itself on the
    // root window; stopped with the display.
    bool start_window_manager(std::string* error = nullptr);
    void stop();
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    pid_t wm_pid_ = -1;
    std::string name_;
    std::string saved_;
    bool had_display_ = false;
};

}  // namespace rer::test
