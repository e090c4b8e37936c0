/*
 * Starts real sound servers for tests and provides the signal tools to check what they play.
 * PulseServer and JackServer share one pattern: make a temporary directory, spawn the daemon with
 * its log there, point the environment at it, poll a client tool until it answers, and undo this
 * in stop(). spawn(), wait_exit(), terminate(), run_command() and shell_quote() are the process
 * layer beneath them. The analysis half works on float samples: sine() and write_float_wav() make
 * the material for play_tone(), read_sound_file() and channel() get recordings back as mono, and
 * the frequency and level functions measure them through a common Hann window.
 */
#include "tests/support/sound_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace rer::test {
namespace {

// Returns "" when the directory cannot be made; otherwise mkdtemp has replaced the X characters in
// place.
std::string make_temp_dir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "";
    return templ;
}

}  // namespace

// Forks and execs argv with the given extra environment, stdout/stderr to log_path.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log_path) {
    // The parent leaves on the next line with the child's pid, or -1 if fork failed. A program
    // that cannot be executed still yields a valid pid; the failure shows later as exit status
    // 127.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Runs in the child, so the additions do not touch the test's own environment.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    FILE* log = std::fopen(log_path.c_str(), "w");
    if (log != nullptr) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
    }
    // An empty stdin gives a program that reads it end-of-file at once, so it cannot take the
    // terminal's input.
    FILE* devnull = std::fopen("/dev/null", "r");
    if (devnull != nullptr) dup2(fileno(devnull), 0);
    // Own process group, so a Ctrl-C at the terminal reaches the test, not the server.
    setpgid(0, 0);
    // The pointers refer to the strings in argv, which outlive the exec, and execvp needs the
    // closing null pointer. The const_cast is for its signature.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which exit() would run and flush a second time.
    _exit(127);
}

// Polls every 10 ms and reaps the child when it ends. The limit counts sleeps, so 5000 means 500
// polls and slightly more than 5 s of real time.
bool wait_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A negative result, such as for a child already reaped, counts as gone, so waiting twice
        // for one pid does no harm.
        if (r == pid || r < 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Signals the one process, not its group. It gets 5 s to obey before SIGKILL, and the caller's
// variable becomes -1, which makes a repeated call return at once.
void terminate(pid_t& pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    if (!wait_exit(pid, 5000)) {
        kill(pid, SIGKILL);
        wait_exit(pid, 5000);
    }
    pid = -1;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped within single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'. An empty string
        // gives '', which is still one word to the shell.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

namespace {

// In-place radix-2 transform without scaling. The size must be a power of two;
// dominant_frequency() pads its input to ensure that.
void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    // Puts the samples in bit-reversed order, with j counting upwards from the top bit. For n = 8,
    // j runs 4, 2, 6, 1, 5, 3, 7 as i goes from 1 to 7. The test i < j swaps a pair once; without
    // it the second visit would undo the swap.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Joins transforms of length len / 2 into transforms of length len until one spans the whole
    // array.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * M_PI / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                // Computed afresh for each k, not by repeated multiplication, so rounding errors
                // do not build up along a long block.
                const std::complex<double> w = std::polar(1.0, ang * static_cast<double>(k));
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The analysed stretch, Hann-windowed, and the window's sum.
std::vector<double> windowed(const std::vector<float>& mono, uint32_t rate, double skip_seconds, double max_seconds,
                             double* window_sum) {
    // Limiting skip to the size keeps the unsigned subtraction below from wrapping. One second at
    // 48000 Hz with 0.25 s skipped and up to 1 s wanted gives skip = 12000 and n = 36000.
    const uint64_t skip = std::min<uint64_t>(mono.size(), static_cast<uint64_t>(skip_seconds * rate));
    const uint64_t n = std::min<uint64_t>(mono.size() - skip, static_cast<uint64_t>(max_seconds * rate));
    std::vector<double> out(n);
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        // The weight rises from 0 to 1 in the middle and falls back to 0, which keeps the cut ends
        // from smearing a tone over the spectrum. A single sample gets weight 1, because n - 1
        // would be a division by zero.
        const double w = n > 1 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)) : 1.0;
        out[i] = w * mono[skip + i];
        sum += w;
    }
    *window_sum = sum;
    return out;
}

double dtft_magnitude(const std::vector<double>& x, double hz, uint32_t rate) {
    // Goertzel at a non-integer frequency.
    const double omega = 2.0 * M_PI * hz / rate;
    // One cosine serves the whole recurrence, so a probe at a chosen frequency costs one pass over
    // the samples and is not tied to the FFT's bins.
    const double coeff = 2.0 * std::cos(omega);
    double s1 = 0.0, s2 = 0.0;
    for (double v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The last two states give the sum's real and imaginary parts up to a phase shift, which the
    // magnitude ignores. The result is not scaled; tone_level_dbfs() divides by the window's sum.
    const double re = s1 - s2 * std::cos(omega);
    const double im = s2 * std::sin(omega);
    return std::sqrt(re * re + im * im);
}

}  // namespace

// Blocks until the command's output ends and it exits. Returns the exit status, 128 plus the
// signal number if the shell was killed (signal 9 gives 137), or -1 when popen or pclose fails.
// The output is handed over for a non-zero status too.
int run_command(const std::string& command, std::string* output, bool merge_stderr) {
    // The redirection is appended as text, so in a pipeline or list it applies to the last
    // command.
    const std::string cmd = merge_stderr ? command + " 2>&1" : command;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (output != nullptr) *output = out;
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------------------------
// PulseServer

PulseServer::PulseServer() = default;

PulseServer::~PulseServer() { stop(); }

bool PulseServer::start(std::string* error) {
    // Calling start() on a running server succeeds without changing anything.
    if (pid_ > 0) return true;
    dir_ = make_temp_dir("rer-pulse");
    if (dir_.empty()) {
        if (error) *error = "cannot create a runtime directory";
        return false;
    }
    socket_path_ = dir_ + "/native";
    const std::string script = dir_ + "/server.pa";
    {
        std::ofstream pa(script);
        // The socket is placed in the private directory, and auth-anonymous lets clients connect
        // without a shared cookie.
        pa << "load-module module-native-protocol-unix socket=" << socket_path_ << " auth-anonymous=1\n";
        pa << "load-module module-null-sink sink_name=rer_idle_sink\n";
    }
    {
        std::ofstream client(dir_ + "/client.conf");
        client << "autospawn = no\n";
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", dir_}, {"PULSE_RUNTIME_PATH", dir_}, {"PULSE_STATE_PATH", dir_},
        {"HOME", dir_},           {"PULSE_CONFIG_PATH", dir_}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    };
    // -n skips the default startup script, leaving the one passed by -F. Staying in the foreground
    // matters: pid_ must be the server itself for waitpid and terminate() to work on it. The idle
    // time of -1 keeps it alive while no client is connected.
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                  "--realtime=no", "--high-priority=no", "--disallow-exit", "--log-target=stderr", "--log-level=error",
                  "-F", script},
                 env, dir_ + "/server.log");
    if (pid_ < 0) {
        if (error) *error = "fork failed";
        return false;
    }
    // Saved before being overwritten, with a flag because unset and empty are different states to
    // restore.
    had_pulse_server_ = std::getenv("PULSE_SERVER") != nullptr;
    if (had_pulse_server_) saved_pulse_server_ = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", address().c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    // Up to 200 rounds with 50 ms sleeps, about 10 s plus the time pactl takes. A server that
    // exits early ends the wait.
    for (int i = 0; i < 200; ++i) {
        bool ok = false;
        pactl("info", &ok);
        if (ok) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string log;
    // The log must be fetched before stop() removes its directory.
    run_command("cat " + shell_quote(dir_ + "/server.log"), &log);
    if (error) *error = "pulseaudio did not start: " + log;
    stop();
    return false;
}

void PulseServer::stop() {
    terminate(pid_, SIGTERM);
    // The server is ended first, so it no longer uses the directory being removed. The check on
    // dir_ makes this part run after kill_hard() as well, and once per start.
    if (!dir_.empty()) {
        if (had_pulse_server_) setenv("PULSE_SERVER", saved_pulse_server_.c_str(), 1);
        else unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// Clears pid_ but keeps the directory and environment, so clients still look for the dead server
// at its old address until stop().
void PulseServer::kill_hard() { terminate(pid_, SIGKILL); }

// The arguments reach the shell unquoted, so special characters are the caller's concern. "" can
// mean failure or empty output, and `ok` tells which.
std::string PulseServer::pactl(const std::string& args, bool* ok) const {
    std::string out;
    const int status = run_command("pactl -s " + shell_quote(address()) + " " + args + " 2>/dev/null", &out);
    if (ok) *ok = status == 0;
    return status == 0 ? out : "";
}

int PulseServer::load_null_sink(const std::string& name, uint32_t rate, uint32_t channels,
                                const std::string& description) {
    // Name and description are put into the shell line without quotes, so both must be single
    // plain words.
    std::string args = "load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(rate) +
                       " channels=" + std::to_string(channels);
    if (!description.empty()) args += " sink_properties=device.description=" + description;
    bool ok = false;
    const std::string out = pactl(args, &ok);
    if (!ok) return -1;
    // The output is the module index followed by a newline, where atoi stops.
    return std::atoi(out.c_str());
}

bool PulseServer::set_default_sink(const std::string& name) {
    bool ok = false;
    // The result says that pactl accepted the request; the default is not read back.
    pactl("set-default-sink " + name, &ok);
    return ok;
}

bool PulseServer::set_default_source(const std::string& name) {
    bool ok = false;
    pactl("set-default-source " + name, &ok);
    return ok;
}

pid_t PulseServer::play_tone(const std::string& sink, double hz, double dbfs, uint32_t rate, uint32_t channels,
                             double seconds, const std::string& app_name) {
    // The counter gives every tone its own file, so a new one does not overwrite a file that an
    // earlier player is still reading. The files stay until stop() removes the directory.
    const std::string path = dir_ + "/tone" + std::to_string(tone_counter_++) + ".wav";
    const auto frames = static_cast<uint64_t>(seconds * rate);
    if (!write_float_wav(path, sine(hz, dbfs, rate, frames, channels), rate, channels)) return -1;
    auto count_inputs = [this] {
        const std::string out = pactl("list short sink-inputs");
        // The short list has one line per stream, so counting newlines counts the streams.
        return std::count(out.begin(), out.end(), '\n');
    };
    const auto before = count_inputs();
    const pid_t pid = spawn({"paplay", "--server=" + address(), "--device=" + sink,
                             "--property=application.name=" + app_name, "--client-name=" + app_name,
                             "--latency-msec=100", path},
                            {}, path + ".log");
    if (pid < 0) return -1;
    // Wait until the stream plays, so the caller records the tone from its first moment.
    for (int i = 0; i < 100 && count_inputs() <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pid;
}

void PulseServer::stop_player(pid_t pid) {
    // A copy, because terminate() overwrites its argument with -1.
    pid_t p = pid;
    terminate(p, SIGTERM);
}

// ---------------------------------------------------------------------------------------------
// JackServer

JackServer::JackServer() = default;

JackServer::~JackServer() { stop(); }

namespace {
// JACK's server registry has room for eight names, and an entry is freed only by its own server
// at its end or by the next server of the same name: a server killed hard leaves its entry
// behind. Unique names per run would fill the registry for every later run on the machine, so
// the tests' servers share eight names, each held by a lock for its server's life: the next
// server of a name takes over what a killed one left. -1 when every name stays taken for 60 s.
int take_jack_name_slot(int* slot) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        for (int n = 0; n < 8; ++n) {
            const std::string lock = "/tmp/rer-test-jack-name-" + std::to_string(n) + ".lock";
            // Close-on-exec is essential: a flock belongs to the open file, which a forked child
            // shares. If jackd inherited the descriptor, closing it in stop() would not free the
            // name while jackd lived.
            const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            // Non-blocking, so a name in use makes the loop move on to the next one. The caller
            // owns the returned descriptor and holds the name for as long as it stays open; the
            // kernel drops the lock if the test process dies.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                *slot = n;
                return fd;
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}
}  // namespace

// Needs at least one capture port, since readiness is recognised by the port system:capture_1.
bool JackServer::start(uint32_t rate, uint32_t period, std::string* error, uint32_t capture_ports) {
    if (pid_ > 0) return true;
    int slot = 0;
    slot_fd_ = take_jack_name_slot(&slot);
    if (slot_fd_ < 0) {
        if (error) *error = "no free name for a test JACK server (eight are running)";
        return false;
    }
    // Slot 3 gives rer-test-3. Because the lock is already held, no other test using these locks
    // runs a server of that name.
    name_ = "rer-test-" + std::to_string(slot);
    dir_ = make_temp_dir("rer-jack");
    had_default_server_ = std::getenv("JACK_DEFAULT_SERVER") != nullptr;
    if (had_default_server_) saved_default_server_ = std::getenv("JACK_DEFAULT_SERVER");
    // Lets JACK clients started later by this process find the server without being told its name.
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    pid_ = spawn({"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", std::to_string(rate), "-p",
                  std::to_string(period), "-C", std::to_string(capture_ports), "-P", "2"},
                 {{"JACK_NO_AUDIO_RESERVATION", "1"}}, dir_ + "/jackd.log");
    if (pid_ < 0) {
        if (error) *error = "fork failed";
        return false;
    }
    for (int i = 0; i < 200; ++i) {
        std::string out;
        if (run_command("jack_lsp -s " + shell_quote(name_) + " 2>/dev/null", &out) == 0 &&
            out.find("system:capture_1") != std::string::npos)
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has been reaped, so its number must not be signalled by stop().
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string log;
    run_command("cat " + shell_quote(dir_ + "/jackd.log"), &log);
    if (error) *error = "jackd did not start: " + log;
    stop();
    return false;
}

void JackServer::stop() {
    // The server has to be gone before the lock is released, or the next holder could start a
    // second server under the same name.
    terminate(pid_, SIGTERM);
    if (slot_fd_ >= 0) {
        ::close(slot_fd_);  // the name is free for the next server
        slot_fd_ = -1;
    }
    if (!name_.empty()) {
        if (had_default_server_) setenv("JACK_DEFAULT_SERVER", saved_default_server_.c_str(), 1);
        else unsetenv("JACK_DEFAULT_SERVER");
        name_.clear();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// The lock stays held, so the name remains reserved until stop() closes the descriptor.
void JackServer::kill_hard() { terminate(pid_, SIGKILL); }

// ---------------------------------------------------------------------------------------------
// Files and analysis

SoundFile read_sound_file(const std::string& path) {
    SoundFile f;
    // libsndfile expects the format field to be zero when it opens an ordinary file for reading,
    // hence the braces.
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) {
        // With no handle to ask, a null argument fetches the reason the last open failed.
        f.error = sf_strerror(nullptr);
        return f;
    }
    f.rate = static_cast<uint32_t>(info.samplerate);
    f.channels = static_cast<uint32_t>(info.channels);
    f.frames = static_cast<uint64_t>(info.frames);
    f.format = info.format;
    f.samples.resize(f.frames * f.channels);
    const sf_count_t got = sf_readf_float(sf, f.samples.data(), info.frames);
    sf_close(sf);
    // Drops the tail that was not filled. If a stereo header promises 1000 frames and 900 arrive,
    // samples holds 1800 values, frames still says 1000 and ok is false.
    f.samples.resize(static_cast<size_t>(got) * f.channels);
    f.ok = got == info.frames;
    if (!f.ok) f.error = "short read";
    return f;
}

// `channels` must not be zero, as it divides the sample count. Samples beyond the last whole frame
// are not written.
bool write_float_wav(const std::string& path, const std::vector<float>& samples, uint32_t rate, uint32_t channels) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    // Float samples keep their exact values, including those above full scale.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return false;
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    const bool ok = sf_writef_float(sf, samples.data(), frames) == frames;
    sf_close(sf);
    return ok;
}

std::vector<float> channel(const std::vector<float>& interleaved, uint32_t channels, uint32_t index) {
    std::vector<float> out;
    if (channels == 0) return out;
    out.reserve(interleaved.size() / channels);
    // Steps through the interleaved data one frame at a time: for L0 R0 L1 R1 with index 1 it
    // collects R0 R1. An index past the end gives an empty result.
    for (size_t i = index; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

std::vector<float> sine(double hz, double dbfs, uint32_t rate, uint64_t frames, uint32_t channels) {
    // Decibels to peak amplitude: 0 gives 1.0 and -20 gives 0.1.
    const double amp = std::pow(10.0, dbfs / 20.0);
    std::vector<float> out(frames * channels);
    for (uint64_t i = 0; i < frames; ++i) {
        // The phase comes from the frame number, not a running sum, so a long tone does not drift.
        // Every channel gets the same value.
        const auto v = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
        for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

double dominant_frequency(const std::vector<float>& mono, uint32_t rate, double skip_seconds, double max_seconds) {
    double wsum = 0.0;
    const std::vector<double> x = windowed(mono, rate, skip_seconds, max_seconds, &wsum);
    // Fewer than 64 samples are too short to analyse, and 0.0 says so.
    if (x.size() < 64) return 0.0;
    // Rounds up to the power of two fft() needs; the rest stays zero. 48000 samples become 65536,
    // which at 48000 Hz puts the bins about 0.73 Hz apart.
    size_t n = 1;
    while (n < x.size()) n <<= 1;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < x.size(); ++i) a[i] = x[i];
    fft(a);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);
    size_t best = 0;
    double best_mag = -1.0;
    for (size_t k = 1; k < n / 2; ++k) {
        const double f = k * bin_hz;
        // Keeps a constant offset or slow drift from winning over the tone.
        if (f < 20.0) continue;
        const double m = std::abs(a[k]);
        if (m > best_mag) {
            best_mag = m;
            best = k;
        }
    }
    // Golden-section search for the maximum of the windowed DTFT around the peak bin.
    double lo = (static_cast<double>(best) - 1.5) * bin_hz;
    double hi = (static_cast<double>(best) + 1.5) * bin_hz;
    // With this ratio, about 0.618, one of the two inner points can be reused after a step, so a
    // step costs one new DTFT pass. A bracket of 2.2 Hz shrinks below 0.0001 Hz in about 21 steps;
    // 60 is the upper limit.
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = hi - g * (hi - lo), d = lo + g * (hi - lo);
    double fc = dtft_magnitude(x, c, rate), fd = dtft_magnitude(x, d, rate);
    for (int it = 0; it < 60 && hi - lo > 1e-4; ++it) {
        // The higher point shows which side holds the peak: if c wins, the peak lies below d and
        // the upper end moves down; otherwise the lower end moves up to c.
        if (fc > fd) {
            hi = d;
            d = c;
            fd = fc;
            c = hi - g * (hi - lo);
            fc = dtft_magnitude(x, c, rate);
        } else {
            lo = c;
            c = d;
            fc = fd;
            d = lo + g * (hi - lo);
            fd = dtft_magnitude(x, d, rate);
        }
    }
    return 0.5 * (lo + hi);
}

double tone_level_dbfs(const std::vector<float>& mono, uint32_t rate, double hz, double skip_seconds,
                       double max_seconds) {
    double wsum = 0.0;
    const std::vector<double> x = windowed(mono, rate, skip_seconds, max_seconds, &wsum);
    // -300 stands for silence and avoids the logarithm of zero. The window's sum can be zero
    // without empty input: two samples both get weight 0.
    if (x.empty() || wsum <= 0.0) return -300.0;
    // Peak of the windowed DTFT within +-1 Hz of `hz`, scaled so a sine of amplitude A reads A.
    double best = 0.0;
    // 41 probes 0.05 Hz apart, so a tone slightly off its nominal pitch is still measured near its
    // peak.
    for (int i = -20; i <= 20; ++i) best = std::max(best, dtft_magnitude(x, hz + i * 0.05, rate));
    // A windowed sine of amplitude A peaks at A times half the window's sum. Undoing that gives A:
    // 0.1 reads as -20 dBFS.
    const double amp = 2.0 * best / wsum;
    return amp > 0.0 ? 20.0 * std::log10(amp) : -300.0;
}

double rms_dbfs(const std::vector<float>& samples) {
    if (samples.empty()) return -300.0;
    double sum = 0.0;
    // Summed in double, because a long float sum would lose small squares. A full-scale sine reads
    // about -3 dBFS by this measure, but 0 from tone_level_dbfs().
    for (float v : samples) sum += static_cast<double>(v) * v;
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    return rms > 0.0 ? 20.0 * std::log10(rms) : -300.0;
}

std::vector<float> slice(const std::vector<float>& v, uint64_t from, uint64_t to) {
    // Both ends are clamped and `to` is exclusive: for 100 samples, 90 to 200 returns the last 10.
    // A start past the end or a reversed range returns an empty vector.
    from = std::min<uint64_t>(from, v.size());
    to = std::min<uint64_t>(std::max(to, from), v.size());
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace rer::test
