// rer-record: lists the capture sources, or records one timed take from the terminal.
//
// A thin front end over the source catalogue and the recording session, the same ones the
// window uses, built by the same start-up (engine, device lists), the take is
// started from one StartArgs record, the session ends it at its length (counted from the first
// captured frame), on a full disk or on a lost capture, and stops and converts it on its own
// thread. Ctrl-C, SIGTERM, SIGHUP (the terminal closed) or SIGQUIT ends the take early; it is
// still stopped and converted (one during the conversion cancels it and keeps the RAW file).
// SIGPIPE is ignored: a closed stdout or stderr (`rer-record | head -3`) never ends a take. Prints
// the RAW and WAV paths on stdout when done (the "WAV: " line names the FLAC file of a FLAC take).
//
// Exit status: 0 done; 1 the start failed, the take ended by a failure (disk, capture) or the
// conversion failed; 2 bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/recording_session.h"
#include "app/source_catalogue.h"
#include "app/start_args.h"
#include "app/start_up.h"
#include "app/status_snapshot.h"
#include "capture/pulse_list_texts.h"
#include "core/event_log.h"
#include "core/file_safety.h"
#include "core/session_clock.h"
#include "dsp/loudness.h"

namespace {

using namespace rer;

constexpr const char* kUsage =
    "Usage: rer-record --list\n"
    "       rer-record [--backend auto|portaudio|wasapi|asio] [--device INDEX] [--seconds N]\n"
    "                  [--output-dir DIR] [--vad-threshold DB] [--vad-episode SECONDS]\n"
    "                  [--vad-pre-roll MS] [--vad-hangover MS]\n"
    "                  [--fft-size N] [--window NAME] [--kaiser-beta B]\n"
    "                  [--encoding float32|pcm24|pcm16|flac24|flac16] [--no-metadata]\n"
    "                  [--rate device|HZ] [--channels all|LIST]\n"
    "\n"
    "--list        print every capture source of every backend and exit\n"
    "--backend     backend to record from (default auto: endpoints if any, else PortAudio)\n"
    "--device      index in that backend's list (default: its default entry, else 0)\n"
    "--seconds     length of the take, counted from the first captured frame (default 60)\n"
    "--output-dir  folder of the RAW and WAV files (default: the working directory)\n"
    "--vad-threshold, --vad-episode\n"
    "              either one turns on the voice-activity gate of the RAW file\n"
    "              (defaults -40 dBFS and 2 s; -120..0 dB and more than 0 up to 3600 s)\n"
    "--vad-pre-roll, --vad-hangover\n"
    "              the gate's episode begins MS before the block that opened it (0 to\n"
    "              10000, default 0) and ends no sooner than MS after the last block above\n"
    "              the threshold (0 to 60000, default 0); either one turns on the gate too\n"
    "--fft-size    analysis FFT size, a power of two from 256 to 1048576 (default 4096)\n"
    "--window      analysis window: uniform, hann, blackman, blackman-harris, flat-top or\n"
    "              kaiser (default hann; flattop is accepted too)\n"
    "--kaiser-beta Kaiser window beta, 0..30 (default 8.6)\n"
    "--encoding    the take's file: 32-bit float WAV (float32, the default), 24- or 16-bit PCM\n"
    "              WAV (pcm24, pcm16) or 24- or 16-bit FLAC (flac24, flac16)\n"
    "--no-metadata no Broadcast WAV (bext), iXML or Vorbis comment metadata in the file\n"
    "--rate        the take's rate: 48000 (default), device (the source's own) or 8000 to\n"
    "              384000 Hz (the source resampled)\n"
    "--channels    the take's channels: 2 (default, stereo), all (every channel of the source)\n"
    "              or source channels in the order wanted, 1-based: 3,1 or 1-8 or 1,2,7-8\n"
    "              (up to 64; channel 2 alone is 2-2)\n"
    "--version     print the version and exit\n"
    "\n"
    "Numbers are written with a decimal point in every locale. Once a second stderr shows the\n"
    "elapsed time, the level, the peak, clips and short-term loudness, and the counters; a last\n"
    "line gives the take's integrated loudness, range and true peak, and the next its live R 128\n"
    "figures as the file's metadata stores them; stdout shows the RAW and WAV (or FLAC) paths.\n"
    "Samples an integer encoding clipped at full scale are counted on the \"Take file\" line.\n"
    "Ctrl-C stops early; Ctrl-C during the conversion cancels it (the RAW file stays).\n"
    "SIGUSR1 or a line \"mark [LABEL]\" on standard input puts a marker (\"Marker N\" without a\n"
    "label) at the newest frame of the take: a cue point in the WAV and a line of the label\n"
    "file NAME.labels.txt beside it. Audio lost on the way (a full disk ring, a gap in the\n"
    "stream) is said on stderr at once and marked by a cue point \"dropout\"; the last lines\n"
    "give the frames the take holds and the frames it lost.\n";

// The longest the loop waits before it looks again at failures and the conversion; it wakes
// sooner for a progress line or the end of the take, which it waits towards, and at once for a
// signal (the handler writes to a pipe the wait polls). Until the first frame arrives it looks
// every kFirstFramePollMs: the take's length counts from the poll that sees it.
constexpr uint64_t kPollMs = 250;
constexpr uint64_t kFirstFramePollMs = 5;
// While the take is stopped and converted, the loop looks every kFinishPollMs for the end.
constexpr uint64_t kFinishPollMs = 10;

volatile sig_atomic_t g_mark_requests = 0;  // SIGUSR1s so far: each one a marker
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stop_count = 0;
// The write end is written by the signal handler, the read end polled by the wait; both
// non-blocking, so a full pipe (many signals) loses only wake-ups that are already pending.
int g_wake_pipe[2] = {-1, -1};

void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    g_stop_signal = signal_number;
    g_stop_count = g_stop_count + 1;
    if (g_wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t put = ::write(g_wake_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

void on_mark_signal(int) {
    const int saved_errno = errno;
    g_mark_requests = g_mark_requests + 1;
    if (g_wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t put = ::write(g_wake_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

// Ends the take on SIGINT, SIGTERM, SIGHUP and SIGQUIT alike; SIGUSR1 puts a marker; ignores
// SIGPIPE. Called once,
// before any thread starts, so every thread inherits the mask and the dispositions.
void install_signal_handlers() {
    if (::pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &sa, nullptr);
    struct sigaction mark {};
    mark.sa_handler = on_mark_signal;
    sigemptyset(&mark.sa_mask);
    mark.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &mark, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Commands on standard input, one a line: the first word names the command, the rest of the
// line is its argument. Standard input may be closed, /dev/null, a pipe or a terminal: it is
// read only when poll() says a read will not block, a terminal only while rer-record is in
// its foreground (a background read would stop it), and at its end it is no longer watched.
class CommandInput {
public:
    // The descriptor to poll, or -1 when standard input is no longer read.
    int fd() const {
        if (closed_) return -1;
        if (::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return -1;
        return STDIN_FILENO;
    }
    // Reads what is there and returns the complete lines; at end of input (or a read error)
    // the last, unterminated line too.
    std::vector<std::string> read_lines() {
        std::vector<std::string> lines;
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return lines;
        if (n <= 0) {
            closed_ = true;
            if (!pending_.empty()) lines.push_back(std::move(pending_));
            pending_.clear();
            return lines;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        // A line without end is kept to a sane length.
        if (pending_.size() > 65536) pending_.clear();
        return lines;
    }
    void close() { closed_ = true; }

private:
    bool closed_ = false;
    std::string pending_;
};

// Splits a command line into its first word and the rest (blanks around both trimmed).
std::pair<std::string, std::string> command_word(const std::string& line) {
    const char* blanks = " \t\r";
    const size_t start = line.find_first_not_of(blanks);
    if (start == std::string::npos) return {};
    const size_t end = line.find_first_of(blanks, start);
    const std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest;
    if (end != std::string::npos) {
        const size_t from = line.find_first_not_of(blanks, end);
        const size_t to = line.find_last_not_of(blanks);
        if (from != std::string::npos) rest = line.substr(from, to - from + 1);
    }
    return {word, rest};
}

// Waits up to `ms`, returning early when a signal arrived (before or during the wait) or
// standard input can be read (then *input_ready is set).
void wait_for_signal(uint64_t ms, int input_fd = -1, bool* input_ready = nullptr) {
    pollfd p[2] = {{g_wake_pipe[0], POLLIN, 0}, {input_fd, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<uint64_t>(ms, 60000));
    if (g_wake_pipe[0] < 0 && input_fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    if (::poll(p, 2, timeout) > 0) {
        if (p[0].revents != 0) {
            char drained[64];
            while (::read(g_wake_pipe[0], drained, sizeof drained) > 0) {
            }
        }
        // POLLHUP or POLLNVAL too: the read then sees the end.
        if (input_ready != nullptr && p[1].revents != 0) *input_ready = true;
    }
}

struct Options {
    bool list = false;
    AudioBackend backend = kBackendNone;
    std::optional<int32_t> device;
    double seconds = 60.0;
    std::string output_dir;
    AnalysisConfig analysis;  // its vad_enabled: either gate option was given
    Encoding encoding = Encoding::Float32;
    bool metadata = true;
    TakeFormat format;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "rer-record: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// A number of the whole text in [lo, hi] (lo excluded when `lo_open`), else exit 2.
double number_in(const std::string& option, const std::string& value, double lo, double hi, bool lo_open,
                 const char* range) {
    const std::optional<double> v = parse_number(value);
    if (!v) usage_error("bad value for " + option + ": " + value + " (not a number)");
    if ((lo_open ? !(*v > lo) : !(*v >= lo)) || *v > hi)
        usage_error("bad value for " + option + ": " + value + " (allowed: " + range + ")");
    return *v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (arg == "--version") {
            std::puts("rer-record " RER_VERSION);
            std::exit(0);
        }
        if (arg == "--list") {
            o.list = true;
            continue;
        }
        if (arg == "--no-metadata") {
            o.metadata = false;
            continue;
        }
        if (arg.rfind("--", 0) != 0) usage_error("unknown argument: " + arg);
        if (i + 1 >= argc) usage_error("unknown option or missing value: " + arg);
        const std::string value = argv[++i];
        if (arg == "--backend") {
            const auto b = backend_by_option(value);
            if (!b) usage_error("unknown backend: " + value);
            o.backend = *b;
        } else if (arg == "--device") {
            const std::optional<int64_t> v = parse_integer(value);
            if (!v || *v < 0 || *v > INT32_MAX) usage_error("--device needs an index (0, 1, ...): " + value);
            o.device = static_cast<int32_t>(*v);
        } else if (arg == "--seconds") {
            // At most the window's longest length, 144000 minutes.
            o.seconds = number_in(arg, value, 0.0, 144000.0 * 60.0, true, "more than 0 up to 8640000");
        } else if (arg == "--output-dir") {
            struct stat st {};
            if (value.empty() || ::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                usage_error("--output-dir needs an existing folder: " + value);
            o.output_dir = value;
        } else if (arg == "--vad-threshold") {
            o.analysis.vad_enabled = true;
            o.analysis.vad_threshold_db = static_cast<float>(number_in(arg, value, -120.0, 0.0, false, "-120 to 0"));
        } else if (arg == "--vad-episode") {
            o.analysis.vad_enabled = true;
            const double s = number_in(arg, value, 0.0, 3600.0, true, "more than 0 up to 3600");
            o.analysis.vad_episode_ms = static_cast<uint32_t>(s * 1000.0 + 0.5);
            if (o.analysis.vad_episode_ms == 0) usage_error("bad value for " + arg + ": " + value + " (below 1 ms)");
        } else if (arg == "--vad-pre-roll") {
            o.analysis.vad_enabled = true;
            o.analysis.vad_pre_roll_ms =
                static_cast<uint32_t>(std::lround(number_in(arg, value, 0.0, kMaxVadPreRollMs, false, "0 to 10000")));
        } else if (arg == "--vad-hangover") {
            o.analysis.vad_enabled = true;
            o.analysis.vad_hangover_ms =
                static_cast<uint32_t>(std::lround(number_in(arg, value, 0.0, kMaxVadHangoverMs, false, "0 to 60000")));
        } else if (arg == "--fft-size") {
            const std::optional<int64_t> n = parse_integer(value);
            if (!n || *n < kMinFftSize || *n > kMaxFftSize || (*n & (*n - 1)) != 0)
                usage_error("bad value for " + arg + ": " + value + " (a power of two from 256 to 1048576)");
            o.analysis.fft_size = static_cast<uint32_t>(*n);
        } else if (arg == "--window") {
            const auto w = window_type_from_name(value);
            if (!w) usage_error("unknown window: " + value + " (" + kWindowNameList + ")");
            o.analysis.window = *w;
        } else if (arg == "--encoding") {
            if (!parse_encoding(value, &o.encoding))
                usage_error("unknown encoding: " + value + " (float32, pcm24, pcm16, flac24 or flac16)");
        } else if (arg == "--rate") {
            std::string error;
            if (!parse_take_rate(value, &o.format, &error, arg)) usage_error(error);
        } else if (arg == "--channels") {
            std::string error;
            if (!parse_take_channels(value, &o.format, &error, arg)) usage_error(error);
        } else if (arg == "--kaiser-beta") {
            o.analysis.kaiser_beta = static_cast<float>(number_in(arg, value, 0.0, 30.0, false, "0 to 30"));
        } else {
            usage_error("unknown option: " + arg);
        }
    }
    return o;
}

int list_sources(const SourceCatalogue& sources) {
    std::printf("BACKEND\tINDEX\tLABEL\tID\tRATE\tCHANNELS\tDEFAULT\tLOOPBACK\n");
    for (const AudioBackend backend : kListedBackends) {
        const std::vector<AudioDeviceInfo>& devices = sources.devices(backend);
        for (size_t i = 0; i < devices.size(); ++i) {
            const AudioDeviceInfo& d = devices[i];
            // Names come from the sound server and may hold tabs or line feeds: escaped, so
            // every row stays one line of eight fields.
            std::printf("%s\t%zu\t%s\t%s\t%u\t%u\t%s\t%s\n", backend_name_of(backend), i,
                        list_safe_text(d.label).c_str(), list_safe_text(d.id).c_str(),
                        d.sample_rate, static_cast<unsigned>(d.channels), d.is_default ? "default" : "-",
                        d.is_loopback ? "loopback" : "-");
        }
    }
    return 0;
}

// A level on the terminal: with an ASCII minus, so that `grep -- -` and scripts find it.
std::string ascii_decibels(double value) { return format_decibels(value, MinusSign::kAscii); }

// The meters' part of the progress line, "peak -3.1 dBFS  0 clips  -18.4 LUFS-S" (the peak of
// the time since the previous line, the take's clips, the short-term loudness), or with `final`
// the take's summary: integrated loudness, loudness range, true peak, highest peak and clips.
std::string meter_text(RecordingSession& session, bool final) {
    const LoudnessReading loudness = session.loudness();
    const LevelReading levels = final ? session.meter_totals() : session.take_meter_interval();
    const auto db = [](float level) { return ascii_decibels(level > 0.0f ? 20.0 * std::log10(level) : -INFINITY); };
    const uint64_t clips = levels.total_clips();
    const char* clip_word = clips == 1 ? "clip" : "clips";
    char buffer[256];
    if (final) {
        std::snprintf(buffer, sizeof buffer, "%s LUFS-I  %s LU LRA  %s dBTP  peak %s dBFS  %llu %s",
                      ascii_decibels(loudness.integrated_lufs).c_str(), ascii_decibels(loudness.range_lu).c_str(),
                      ascii_decibels(loudness.true_peak_dbtp).c_str(), db(levels.max_highest_peak()).c_str(),
                      static_cast<unsigned long long>(clips), clip_word);
    } else if (levels.loudest_channel != 0) {
        // A take of more than two channels: the loudest one and its peak; the clips of all.
        std::snprintf(buffer, sizeof buffer, "peak %s dBFS on channel %u  %llu %s  %s LUFS-S",
                      db(levels.loudest_peak).c_str(), static_cast<unsigned>(levels.loudest_channel),
                      static_cast<unsigned long long>(clips), clip_word,
                      ascii_decibels(loudness.short_term_lufs).c_str());
    } else {
        std::snprintf(buffer, sizeof buffer, "peak %s dBFS  %llu %s  %s LUFS-S", db(levels.max_peak()).c_str(),
                      static_cast<unsigned long long>(clips), clip_word,
                      ascii_decibels(loudness.short_term_lufs).c_str());
    }
    return buffer;
}

// The take's live R 128 figures to the hundredth, as the file's metadata stores them:
// "I -23.05 LUFS  LRA 4.50 LU  TP -3.01 dBTP  M max -20.00 LUFS  S max -21.00 LUFS"; a figure
// that was not measured reads "-inf" (the range then reads "-").
std::string live_loudness_text(const LoudnessReading& r) {
    const auto figure = [](double v) {
        if (!std::isfinite(v)) return std::string("-inf");
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    const std::string range = std::isfinite(r.integrated_lufs) ? figure(r.range_lu) : "-";
    return "I " + figure(r.integrated_lufs) + " LUFS  LRA " + range + " LU  TP " + figure(r.true_peak_dbtp) +
           " dBTP  M max " + figure(r.max_momentary_lufs) + " LUFS  S max " + figure(r.max_short_term_lufs) + " LUFS";
}

// The once-a-second line on stderr: the snapshot's parts and the meters' text.
std::string progress_line(const UiSnapshot& s, double seconds, const std::string& meters) {
    char head[64];
    std::snprintf(head, sizeof head, "%7.1f s / %.1f s", static_cast<double>(s.elapsed_ms) / 1000.0, seconds);
    std::string line = head;
    if (s.waiting_for_audio) line += "  waiting for audio";
    line += "  " + format_level_line(s) + "  " + meters + "  " + format_counters_line(s);
    return line;
}

std::string free_space_text(double minutes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", minutes);
    return buffer;
}

int record(const SourceCatalogue& sources, RecordingSession& session, const Options& o) {
    session.set_output_dir(o.output_dir);
    const std::vector<AudioDeviceInfo>& devices = sources.devices(o.backend);
    const char* list_name = backend_name_of(sources.resolve(o.backend));
    int32_t index = 0;
    if (o.device) {
        index = *o.device;
    } else {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].is_default) {
                index = static_cast<int32_t>(i);
                break;
            }
        }
    }
    if (devices.empty() || static_cast<size_t>(index) >= devices.size()) {
        std::fprintf(stderr, "No source %d in the %s list (%zu entries); see rer-record --list\n", index, list_name,
                     devices.size());
        return 1;
    }

    StartArgs a;
    a.device_index = index;
    a.backend = o.backend;
    a.analysis = o.analysis;
    a.encoding = o.encoding;
    a.metadata = o.metadata;
    a.format = o.format;
    a.minutes = static_cast<int32_t>(std::ceil(o.seconds / 60.0));
    a.length_ms = static_cast<uint64_t>(std::llround(o.seconds * 1000.0));
    if (a.length_ms == 0) a.length_ms = 1;
    // The figures are shown once a second: the worker need not wake for every packet, except
    // that the gate decides on each chunk it analyses, so with the gate chunks stay blocks.
    if (!o.analysis.vad_enabled) session.set_analysis_wake_interval_ms(100);
    // It shows no sound level meter: the worker does not run one.
    session.set_sound_level_meter(false);

    const double free_minutes = free_recording_minutes(o.output_dir, 0, o.encoding);
    // Only shown: escaped, so a line feed in a folder name cannot split a message.
    const std::string dir = list_safe_text(o.output_dir.empty() ? "." : o.output_dir);
    if (free_minutes >= 0) {
        std::fprintf(stderr, "Free space: about %s min of recording in %s\n", free_space_text(free_minutes).c_str(),
                     dir.c_str());
    }
    if (free_minutes >= 0 && free_minutes < o.seconds / 60.0) {
        std::fprintf(stderr, "Warning: %s holds only about %s min of recording (RAW and %s)\n", dir.c_str(),
                     free_space_text(free_minutes).c_str(), encoding_label(o.encoding));
    }

    // The label comes from the sound server: escaped, so it stays on this one line.
    std::fprintf(stderr, "Recording %s for %.1f s, %s%s\n",
                 list_safe_text(devices[static_cast<size_t>(index)].label).c_str(), o.seconds,
                 encoding_label(o.encoding), o.metadata ? "" : " without metadata");
    if (!session.start(a)) {
        std::fprintf(stderr, "%s\n", session.start_error().c_str());
        return 1;
    }

    // Progress once a second of the take (counted from its first frame, as its length is);
    // while no audio has arrived, once a second of waiting.
    bool low_said = false;
    bool stopping = false;
    sig_atomic_t signals_at_stop = 0;
    uint64_t next_wait_report_ms = now_ms() + 1000;
    uint64_t next_take_report_ms = 1000;
    CommandInput input;
    bool input_ready = false;
    sig_atomic_t marks_done = 0;
    const auto put_marker = [&](const std::string& label) {
        const int number = session.add_marker(label);
        if (number == 0) {
            std::fprintf(stderr, "No marker: %s\n",
                         session.marker_error().empty() ? "not recording" : session.marker_error().c_str());
            return;
        }
        char at[32];
        const uint32_t rate = session.snapshot().analysis.sample_rate;
        std::snprintf(at, sizeof at, "%.3f", rate == 0 ? 0.0 : static_cast<double>(session.last_marker_frame()) / rate);
        std::fprintf(stderr, "Marker %d at %s s%s%s\n", number, at, label.empty() ? "" : ": ",
                     list_safe_text(label).c_str());
    };
    // The commands standard input takes, by their first word.
    const auto run_command_line = [&](const std::string& line) {
        const auto [word, rest] = command_word(line);
        if (word.empty()) return;
        if (word == "mark") {
            put_marker(rest);
        } else {
            std::fprintf(stderr, "Unknown command on standard input: %s\n", list_safe_text(word).c_str());
        }
    };
    for (;;) {
        const RecordingSession::Event ev = session.poll();
        if (ev == RecordingSession::Event::Finished) break;
        for (const std::string& loss : session.take_loss_reports()) std::fprintf(stderr, "%s\n", loss.c_str());
        if (input_ready) {
            input_ready = false;
            for (const std::string& line : input.read_lines()) run_command_line(line);
        }
        while (marks_done < g_mark_requests) {
            ++marks_done;
            put_marker({});
        }
        if (g_stop_signal != 0 && !stopping && session.state() == RecordingSession::State::Recording) {
            std::fprintf(stderr, "Stopping (%s)\n", strsignal(g_stop_signal));
            session.stop();
        }
        if (stopping && g_stop_count > signals_at_stop) {
            // Ctrl-C during the conversion: cancel it; the RAW file is kept whole.
            session.shutdown();
            const UiSnapshot cancelled = session.snapshot();
            std::printf("RAW: %s\n", cancelled.raw_path.c_str());
            std::fprintf(stderr, "Conversion cancelled; convert the RAW file later with: %s\n",
                         convert_command(cancelled.raw_path, cancelled.wav_path).c_str());
            return 1;
        }
        if (session.state() != RecordingSession::State::Recording && !stopping) {
            stopping = true;
            signals_at_stop = g_stop_count;
            const UiSnapshot s = session.snapshot();
            std::fprintf(stderr, "%s\n", progress_line(s, o.seconds, meter_text(session, false)).c_str());
            if (!s.session_message.empty()) std::fprintf(stderr, "%s\n", s.session_message.c_str());
            next_wait_report_ms = now_ms() + 1000;
        }
        const uint64_t now = now_ms();
        if (!stopping) {
            const bool waiting = !session.audio_arrived();
            const uint64_t elapsed = waiting ? 0 : session.elapsed_ms();
            const bool due = waiting ? now >= next_wait_report_ms : elapsed >= next_take_report_ms;
            if (due) {
                const UiSnapshot s = session.snapshot();
                if (waiting) {
                    std::fprintf(stderr, "Waiting for audio...\n");
                    next_wait_report_ms = now + 1000;
                } else {
                    std::fprintf(stderr, "%s\n", progress_line(s, o.seconds, meter_text(session, false)).c_str());
                    next_take_report_ms = (elapsed / 1000 + 1) * 1000;
                }
                if (!low_said && s.free_minutes >= 0 && s.free_minutes < kLowSpaceMinutes) {
                    std::fprintf(stderr, "Warning: low disk space: about %s min of recording left in %s\n",
                                 free_space_text(s.free_minutes).c_str(), dir.c_str());
                    low_said = true;
                }
            }
        } else if (now >= next_wait_report_ms) {
            next_wait_report_ms = now + 1000;
            const UiSnapshot s = session.snapshot();
            if (s.convert_fraction >= 0) std::fprintf(stderr, "%s\n", format_session_line(s).c_str());
        }
        uint64_t sleep_ms = kPollMs;
        if (stopping) {
            // The stop and the conversion take milliseconds for a short take: the exit follows
            // them closely.
            sleep_ms = kFinishPollMs;
        } else if (!session.first_frame_seen()) {
            sleep_ms = kFirstFramePollMs;
        } else {
            const uint64_t elapsed = session.elapsed_ms();
            if (next_take_report_ms > elapsed) sleep_ms = std::min(sleep_ms, next_take_report_ms - elapsed);
            if (session.limit_ms() > elapsed) sleep_ms = std::min(sleep_ms, session.limit_ms() - elapsed);
        }
        wait_for_signal(std::max<uint64_t>(sleep_ms, 1), stopping ? -1 : input.fd(), &input_ready);
    }

    const UiSnapshot s = session.snapshot();
    std::fprintf(stderr, "%s\n", format_counters_line(s).c_str());
    {
        // The take's length is what it holds; what was lost is said beside it.
        const double rate = s.analysis.sample_rate == 0 ? 1.0 : s.analysis.sample_rate;
        const uint64_t held = session.held_frames();
        const uint64_t lost = session.lost_frames();
        std::fprintf(stderr, "Held: %llu frames (%.3f s)  Lost: %llu frames (%.3f s)\n",
                     static_cast<unsigned long long>(held), static_cast<double>(held) / rate,
                     static_cast<unsigned long long>(lost), static_cast<double>(lost) / rate);
    }
    std::fprintf(stderr, "Take: %s\n", meter_text(session, true).c_str());
    std::fprintf(stderr, "Loudness: %s\n", live_loudness_text(session.loudness()).c_str());
    const RecordingSession::Outcome& outcome = session.last_outcome();
    struct stat raw_st {};
    if (::lstat(s.raw_path.c_str(), &raw_st) != 0) {
        // Deleted during the take: nothing is kept, and nothing claims otherwise.
        std::fprintf(stderr, "The RAW file %s no longer exists\n", s.raw_path.c_str());
        return 1;
    }
    std::printf("RAW: %s\n", s.raw_path.c_str());
    std::fflush(stdout);
    if (!outcome.error.empty()) {
        std::fprintf(stderr, "Conversion failed: %s\n", outcome.error.c_str());
        return 1;
    }
    std::fprintf(stderr, "%s\n", format_encoding_line(s).c_str());
    std::printf("WAV: %s\n", s.wav_path.c_str());
    // A take that a full disk or a lost capture ended is kept and converted, but it is not
    // the take that was asked for; the reason was printed when it ended.
    return outcome.failed_take() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // A closed standard input is /dev/null: no descriptor opened later takes its number.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd > STDIN_FILENO) ::close(fd);
    }

    install_signal_handlers();

    // Start-up as the window's: PortAudio is set up only where it is listed or used (every
    // list for --list and PortAudio takes; an endpoint or driver take reads only its own list,
    // Auto PortAudio's only without endpoints), so a dead JACK server under PortAudio's JACK
    // host API cannot touch it. No sound-server lists: the tool records no server source.
    SourceCatalogue sources;
    RecordingSession session(sources);
    StartUpPlan plan;
    plan.every_list = options.list || options.backend == kBackendPortAudio;
    plan.backend = options.backend;
    plan.server_lists = false;
    const OpResult started = start_up(sources, plan);
    if (!started.ok) std::fprintf(stderr, "Device refresh failed: %s\n", started.error().c_str());
    return options.list ? list_sources(sources) : record(sources, session, options);
}
