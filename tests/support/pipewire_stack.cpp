/*
 * Brings a sound stack up as one process group and tears it down again, with the calling process's
 * environment switched over in between. start() writes a launcher into a fresh directory, spawns
 * it, saves and replaces the environment variables, then polls until pactl and the JACK interface
 * answer. The other helpers run shell commands against that stack, so they need a successful
 * start() first. Two fields carry the state: pid_ is positive while there is a group to signal,
 * and a non-empty dir_ means there is still a directory to delete and an environment to restore.
 */
#include "tests/support/pipewire_stack.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/sound_servers.h"

namespace rer::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartDeadline = 60s;

// mkdtemp fills in the XXXXXX inside the string's own buffer, so templ holds the real path
// afterwards. An unset or empty TMPDIR falls back to /tmp; "" reports failure.
std::string make_runtime_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/rer-pipewire-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "";
    return templ;
}

// pipewire first (its socket must exist before the session manager and the pulse server
// connect), then wireplumber and pipewire-pulse; the script waits for all three, so killing
// its process group ends the stack.
constexpr const char* kLauncher = R"(#!/bin/sh
pipewire >"$RER_STACK_DIR/pipewire.log" 2>&1 &
i=0
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
wireplumber >"$RER_STACK_DIR/wireplumber.log" 2>&1 &
pipewire-pulse >"$RER_STACK_DIR/pipewire-pulse.log" 2>&1 &
wait
)";

// A file that cannot be opened reads as "", so logs() also works when a daemon has not created its
// log yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

PipeWireStack::PipeWireStack() = default;

PipeWireStack::~PipeWireStack() { stop(); }

std::string PipeWireStack::env_prefix() const {
    return "XDG_RUNTIME_DIR=" + shell_quote(dir_) + " PIPEWIRE_RUNTIME_DIR=" + shell_quote(dir_) +
           " PULSE_SERVER=" + shell_quote(pulse_address()) + " ";
}

bool PipeWireStack::start(std::string* error) {
    // A second call while the stack runs succeeds and leaves the directory and environment as they
    // are.
    if (pid_ > 0) return true;
    dir_ = make_runtime_dir();
    if (dir_.empty()) {
        if (error) *error = "cannot create a runtime directory";
        return false;
    }
    const std::string launcher = dir_ + "/launch.sh";
    {
        std::ofstream out(launcher);
        out << kLauncher;
    }
    {
        // With autospawn off, a client that finds no server fails instead of launching a
        // PulseAudio of its own.
        std::ofstream client(dir_ + "/client.conf");
        client << "autospawn = no\n";
    }
    std::filesystem::create_directories(dir_ + "/config");
    std::filesystem::create_directories(dir_ + "/state");
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", dir_},
        {"PIPEWIRE_RUNTIME_DIR", dir_},
        {"PULSE_RUNTIME_PATH", dir_ + "/pulse"},
        {"HOME", dir_},
        {"XDG_CONFIG_HOME", dir_ + "/config"},
        {"XDG_STATE_HOME", dir_ + "/state"},
        {"RER_STACK_DIR", dir_},
        {"DISPLAY", ""},
    };
    // spawn() makes the child the leader of a new process group, and the shell and daemons it
    // starts inherit that group. That is why stop() and kill_hard() signal -pid_ and not just
    // pid_.
    pid_ = spawn({"dbus-run-session", "--", "sh", launcher}, env, dir_ + "/session.log");
    if (pid_ < 0) {
        if (error) *error = "fork failed";
        return false;
    }
    // The old values must be saved before the setenv calls below. The flags tell an unset variable
    // from an empty one, so stop() can restore either.
    had_pulse_server_ = std::getenv("PULSE_SERVER") != nullptr;
    if (had_pulse_server_) saved_pulse_server_ = std::getenv("PULSE_SERVER");
    had_pipewire_dir_ = std::getenv("PIPEWIRE_RUNTIME_DIR") != nullptr;
    if (had_pipewire_dir_) saved_pipewire_dir_ = std::getenv("PIPEWIRE_RUNTIME_DIR");
    setenv("PULSE_SERVER", pulse_address().c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);

    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    bool pulse_ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Once pactl has seen the server this stays true, and later rounds probe just the JACK
        // side.
        if (!pulse_ready) {
            bool ok = false;
            pulse_ready = ok = pactl("info", &ok).find("on PipeWire") != std::string::npos;
        }
        if (pulse_ready) {
            // The session manager has set the graph up once the JACK interface answers.
            std::string out;
            if (run_command(env_prefix() + "pw-jack jack_lsp >/dev/null 2>&1", &out) == 0) return true;
        }
        int status = 0;
        // waitpid has reaped the launcher at this point, so its number may be reused. Clearing
        // pid_ keeps stop() from signalling a stranger, while the cleanup of the directory still
        // runs.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The logs have to be read before stop(), which deletes the directory they are in.
    if (error) *error = "the PipeWire stack did not start: " + logs();
    stop();
    return false;
}

std::string PipeWireStack::logs() const {
    std::string text;
    for (const char* name : {"session.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
        text += std::string("--- ") + name + "\n" + read_text(dir_ + "/" + name);
    }
    return text;
}

void PipeWireStack::stop() {
    if (pid_ > 0) {
        // The group gets 10 s to end on SIGTERM before SIGKILL. The second wait returns at once if
        // the first already reaped the leader, because waitpid then fails and wait_exit() counts
        // that as gone.
        kill(-pid_, SIGTERM);
        if (!wait_exit(pid_, 10000)) kill(-pid_, SIGKILL);
        wait_exit(pid_, 5000);
        kill(-pid_, SIGKILL);  // anything of the group still around
        pid_ = -1;
    }
    // Tested apart from pid_, so the cleanup also runs after kill_hard() or an early exit of the
    // launcher. Clearing dir_ at the end turns a repeated stop() into a no-op.
    if (!dir_.empty()) {
        if (had_pulse_server_) setenv("PULSE_SERVER", saved_pulse_server_.c_str(), 1);
        else unsetenv("PULSE_SERVER");
        if (had_pipewire_dir_) setenv("PIPEWIRE_RUNTIME_DIR", saved_pipewire_dir_.c_str(), 1);
        else unsetenv("PIPEWIRE_RUNTIME_DIR");
        unsetenv("PULSE_CLIENTCONFIG");
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters because
        // the destructor comes through this code.
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// Leaves dir_ and the environment alone: clients keep pointing at the dead server's address until
// stop() cleans up.
void PipeWireStack::kill_hard() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    wait_exit(pid_, 5000);
    pid_ = -1;
}

// `args` goes into the shell line as it is, so callers quote the words that need it. A successful
// command may print nothing too; `ok` tells that from a failure.
std::string PipeWireStack::pactl(const std::string& args, bool* ok) const {
    std::string out;
    const int status = run_command("pactl -s " + shell_quote(pulse_address()) + " " + args + " 2>/dev/null", &out);
    if (ok) *ok = status == 0;
    return status == 0 ? out : "";
}

int PipeWireStack::load_module(const std::string& module, const std::string& args) {
    bool ok = false;
    const std::string out = pactl("load-module " + module + " " + shell_quote(args), &ok);
    if (!ok) return -1;
    // pactl prints the new module's index and a newline; atoi stops at the newline, so "23\n"
    // gives 23.
    return std::atoi(out.c_str());
}

int PipeWireStack::load_null_sink(const std::string& name, uint32_t rate, uint32_t channels,
                                  const std::string& description) {
    // Two levels of quoting meet: these quotes are for the module's argument parser, while
    // load_module() adds the shell's. A sink "My Sink" becomes sink_name="My Sink" rate=48000
    // channels=2, passed as one shell word.
    std::string args = "sink_name=\"" + name + "\" rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
    if (!description.empty()) args += " sink_properties='device.description=\"" + description + "\"'";
    return load_module("module-null-sink", args);
}

bool PipeWireStack::force_quantum(uint32_t frames) {
    std::string out;
    // stderr is merged into `out`, which is dropped, to keep the tool's messages out of the test's
    // output.
    return run_command(env_prefix() + "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames), &out,
                       true) == 0;
}

bool PipeWireStack::set_default_sink(const std::string& name) {
    bool ok = false;
    pactl("set-default-sink " + shell_quote(name), &ok);
    if (!ok) return false;
    // pipewire-pulse only stores the wish; WirePlumber makes the sink the default a moment
    // later (longer on a loaded machine), and only then do clients hear of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // pactl ends the name with a newline, which must be stripped or the comparison below would
        // fail.
        std::string current = pactl("get-default-sink");
        while (!current.empty() && (current.back() == '\n' || current.back() == ' ')) current.pop_back();
        if (current == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void PipeWireStack::stop_player(pid_t pid) {
    // terminate() sets its argument to -1, so it gets a copy and the caller's variable keeps the
    // old pid.
    pid_t p = pid;
    terminate(p, SIGTERM);
}

pid_t PipeWireStack::play_tone(const std::string& sink, double hz, double dbfs, uint32_t rate, uint32_t channels,
                               double seconds, const std::string& app_name) {
    const std::string path = dir_ + "/tone" + std::to_string(tone_counter_++) + ".wav";
    const auto frames = static_cast<uint64_t>(seconds * rate);
    if (!write_float_wav(path, sine(hz, dbfs, rate, frames, channels), rate, channels)) return -1;
    auto count_inputs = [this] {
        const std::string out = pactl("list short sink-inputs");
        return std::count(out.begin(), out.end(), '\n');
    };
    // Counted before the player starts, since the loop below recognises the new stream by a higher
    // count. After 500 tries it gives up waiting and the pid is returned all the same.
    const auto before = count_inputs();
    const pid_t pid = spawn({"paplay", "--server=" + pulse_address(), "--device=" + sink,
                             "--property=application.name=" + app_name, "--client-name=" + app_name,
                             "--latency-msec=100", path},
                            {}, path + ".log");
    if (pid < 0) return -1;
    for (int i = 0; i < 500 && count_inputs() <= before; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    return pid;
}

}  // namespace rer::test
