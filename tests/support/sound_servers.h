// Real sound servers for end-to-end tests, each private to the test that starts it, and the
// analysis the tests apply to what was recorded.
//
// PulseServer runs its own pulseaudio with its own runtime directory and socket (no D-Bus, no
// system configuration, no autospawn) and points this process's environment at it
// (PULSE_SERVER), so libpulse, the ALSA pulse plugin and child processes all reach it.
// JackServer runs jackd with the dummy driver under a unique server name
// (JACK_DEFAULT_SERVER). Both stop their server in the destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rer::test {

// Runs a shell command; returns its exit status (-1 when it could not run). Standard output
// (and standard error when merge_stderr) goes to *output when given.
int run_command(const std::string& command, std::string* output = nullptr, bool merge_stderr = false);

// Forks and execs `argv` (searched in PATH) in a process group of its own, with `env` added to
// the environment, standard output and error to `log_path`. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log_path);
// Waits up to timeout_ms for `pid` to end (reaping it); true when it has.
bool wait_exit(pid_t pid, int timeout_ms);
// Sends `sig`, waits up to 5 s, then SIGKILL; sets pid to -1.
void terminate(pid_t& pid, int sig);
// The text in single quotes for /bin/sh.
std::string shell_quote(const std::string& s);

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and waits until it answers. False with *error set on failure.
    bool start(std::string* error = nullptr);
    void stop();       // SIGTERM, then waits; restores the environment
    void kill_hard();  // SIGKILL: the server dies as in a crash
    bool running() const { return pid_ > 0; }

    std::string address() const { return "unix:" + socket_path_; }
    const std::string& runtime_dir() const { return dir_; }

    // pactl against this server; returns its standard output ("" on failure, *ok false).
    std::string pactl(const std::string& args, bool* ok = nullptr) const;

    // module-null-sink; returns the module index, or -1.
    int load_null_sink(const std::string& name, uint32_t rate = 48000, uint32_t channels = 2,
                       const std::string& description = "");
    bool set_default_sink(const std::string& name);
    bool set_default_source(const std::string& name);

    // Plays a sine of `hz` at `dbfs` peak level into `sink` for `seconds` (a paplay process
    // with application.name `app_name` and 100 ms of latency: short enough that the sink leaves
    // its 2 s idle latency, long enough not to underrun on a loaded machine). Returns the
    // player's pid, or -1.
    pid_t play_tone(const std::string& sink, double hz, double dbfs, uint32_t rate = 48000, uint32_t channels = 2,
                    double seconds = 30.0, const std::string& app_name = "rer-test-tone");
    static void stop_player(pid_t pid);

private:
    std::string dir_;
    std::string socket_path_;
    pid_t pid_ = -1;
    std::string saved_pulse_server_;
    bool had_pulse_server_ = false;
    int tone_counter_ = 0;
};

class JackServer {
public:
    JackServer();
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // jackd -d dummy at `rate` with `period` frames, `capture_ports` capture and 2 playback ports.
    bool start(uint32_t rate = 48000, uint32_t period = 256, std::string* error = nullptr, uint32_t capture_ports = 2);
    void stop();
    void kill_hard();
    bool running() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string dir_;
    pid_t pid_ = -1;
    int slot_fd_ = -1;  // the lock on the server's name (see start)
    std::string saved_default_server_;
    bool had_default_server_ = false;
};

struct SoundFile {
    bool ok = false;
    std::string error;
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint64_t frames = 0;
    int format = 0;  // libsndfile SF_FORMAT_* (container | subtype)
    std::vector<float> samples;  // interleaved
};

// Reads any file libsndfile understands (WAV, RF64, ...).
SoundFile read_sound_file(const std::string& path);

// Writes interleaved float samples as a 32-bit float WAV; false on failure.
bool write_float_wav(const std::string& path, const std::vector<float>& samples, uint32_t rate, uint32_t channels);

// Samples of one channel out of interleaved data.
std::vector<float> channel(const std::vector<float>& interleaved, uint32_t channels, uint32_t index);

// A sine of peak amplitude 10^(dbfs/20), `frames` long, written to every channel.
std::vector<float> sine(double hz, double dbfs, uint32_t rate, uint64_t frames, uint32_t channels = 1);

// The frequency of the strongest component in 20 Hz ... rate/2, refined well below 0.1 Hz
// (Hann window, FFT peak, then the windowed DTFT maximised around it). Analyses at most
// the first `max_seconds` after skipping `skip_seconds`.
double dominant_frequency(const std::vector<float>& mono, uint32_t rate, double skip_seconds = 0.25,
                          double max_seconds = 4.0);

// Level of the component at `hz` in dBFS of a sine's peak (a full-scale sine reads 0 dB).
double tone_level_dbfs(const std::vector<float>& mono, uint32_t rate, double hz, double skip_seconds = 0.25,
                       double max_seconds = 4.0);

// RMS in dBFS (a full-scale square reads 0 dB, a full-scale sine -3.01 dB); -300 for silence.
double rms_dbfs(const std::vector<float>& samples);

// Samples [from, to) of a vector, clamped.
std::vector<float> slice(const std::vector<float>& v, uint64_t from, uint64_t to);

}  // namespace rer::test
