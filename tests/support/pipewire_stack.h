// A private PipeWire stack for end-to-end tests: pipewire, then wireplumber and pipewire-pulse,
// inside a session bus of their own (dbus-run-session), with their own XDG_RUNTIME_DIR.
//
// start() points this process's environment at it (PULSE_SERVER for libpulse and the ALSA
// pulse plugin, PIPEWIRE_RUNTIME_DIR for PipeWire clients and pw-jack), so everything the test
// starts afterwards reaches this stack and nothing else. The destructor stops the stack and
// restores the environment. Readiness is polled with generous deadlines: on a loaded machine
// the three daemons take seconds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace rer::test {

class PipeWireStack {
public:
    PipeWireStack();
    ~PipeWireStack();
    PipeWireStack(const PipeWireStack&) = delete;
    PipeWireStack& operator=(const PipeWireStack&) = delete;

    // Starts the stack and waits until `pactl info` reports "on PipeWire" and the JACK
    // interface lists the graph. False with *error set (the daemons' logs included).
    bool start(std::string* error = nullptr);
    void stop();       // SIGTERM to the stack's process group, then waits; restores the environment
    void kill_hard();  // SIGKILL to every daemon of the stack: the server dies as in a crash
    bool running() const { return pid_ > 0; }

    std::string pulse_address() const { return "unix:" + dir_ + "/pulse/native"; }
    const std::string& runtime_dir() const { return dir_; }
    // "VAR=value ..." for a shell command line that must reach this stack.
    std::string env_prefix() const;

    // pactl against the stack's pulse server; its standard output ("" on failure, *ok false).
    std::string pactl(const std::string& args, bool* ok = nullptr) const;
    // load-module with `args` passed as they are (one argument word); the module index or -1.
    int load_module(const std::string& module, const std::string& args);
    // A null sink (sink name passed in double quotes, so names with blanks work); index or -1.
    int load_null_sink(const std::string& name, uint32_t rate = 48000, uint32_t channels = 2,
                       const std::string& description = "");
    bool set_default_sink(const std::string& name);
    static void stop_player(pid_t pid);

    // The graph's buffer size: `frames` per cycle, or 0 to give it back to the graph.
    bool force_quantum(uint32_t frames);

    // Plays a sine into `sink` (paplay, 100 ms latency) for `seconds`; the player's pid or -1.
    // Returns once the stream is listed as a sink input.
    pid_t play_tone(const std::string& sink, double hz, double dbfs, uint32_t rate = 48000, uint32_t channels = 2,
                    double seconds = 30.0, const std::string& app_name = "rer-test-tone");

    // The daemons' logs, for failure messages.
    std::string logs() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    int tone_counter_ = 0;
    std::string saved_pulse_server_;
    bool had_pulse_server_ = false;
    std::string saved_pipewire_dir_;
    bool had_pipewire_dir_ = false;
};

}  // namespace rer::test
