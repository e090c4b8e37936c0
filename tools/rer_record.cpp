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
// As a logger (--split-every) the take is split on the clock into segments, each converted
// while the capture goes on and printed on stdout (its path alone) as it is finished; without
// --seconds it runs until a signal, which finishes the current segment. --start-at/--stop-at
// put takes on a schedule; --status-file keeps a JSON status for monitoring systems.
//
// Exit status: 0 done; 1 the start failed, the take ended by a failure (disk, capture) or the
// conversion failed; 2 bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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
#include "convert/take_description.h"
#include "core/file_safety.h"
#include "core/session_clock.h"
#include "core/segment_clock.h"
#include "core/status_file.h"
#include "dsp/calibration.h"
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
    "                  [--rate device|HZ] [--channels all|LIST] [--sensitivity DB]\n"
    "                  [--split-every DURATION] [--keep N] [--keep-days D] [--min-free SIZE]\n"
    "                  [--status-file PATH] [--options-file FILE]\n"
    "                  [--start-at HH:MM] [--stop-at HH:MM]\n"
    "                  [--wait-for-start [--pre-record SECONDS]]\n"
    "\n"
    "--list        print every capture source of every backend and exit\n"
    "--backend     backend to record from (default auto: endpoints if any, else PortAudio)\n"
    "--device      index in that backend's list (default: its default entry, else 0)\n"
    "--seconds     length of the take, counted from the first captured frame; the file holds\n"
    "              exactly N x rate frames (default: until Ctrl-C, SIGINT or SIGTERM)\n"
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
    "--split-every a logger: one file per segment of DURATION (30s, 15m, 1h or seconds, at\n"
    "              least 1 s); segments after the first start on a multiple of it since local\n"
    "              midnight, laid end to end they are the whole capture. Without --seconds it\n"
    "              records until stopped; each finished segment's path is printed on stdout\n"
    "              and its RAW file removed\n"
    "--keep        with --split-every: keep the newest N finished segments, delete older ones\n"
    "--keep-days   with --split-every: delete finished segments older than D days\n"
    "--min-free    with --split-every: delete the oldest finished segments to keep SIZE free\n"
    "              (500M, 2G); when none is left the take stops as on a full disk\n"
    "--status-file a JSON file rewritten once a second (state, current segment, level, frames\n"
    "              lost, free bytes), replaced atomically\n"
    "--start-at, --stop-at\n"
    "              wait until the local time HH:MM to record, record until HH:MM; with both,\n"
    "              every day (the state shows \"waiting until 06:00\" meanwhile)\n"
    "--options-file FILE\n"
    "              read options from FILE, one a line (\"split-every 15m\"; # starts a\n"
    "              comment line); options after it on the command line override it. The\n"
    "              rer-record.service user unit reads $XDG_CONFIG_HOME/rer-record/logger.conf\n"
    "--wait-for-start\n"
    "              capture and show the levels, but begin the take only at a line \"start\" on\n"
    "              standard input or at SIGUSR2; --seconds then counts from that moment\n"
    "--pre-record  with --wait-for-start: keep the last SECONDS (0 to 300, default 0) while\n"
    "              waiting; the take begins with them (it holds SECONDS plus --seconds)\n"
    "--sensitivity the RMS level in dBFS that 94 dB SPL reads (a calibrator on the\n"
    "              microphone): the level is shown in dB SPL too; without it the progress\n"
    "              line says \"uncalibrated: dBFS\"\n"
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
    "stream) is said on stderr within a second and marked by a cue point \"dropout\"; the last lines\n"
    "give the frames the take holds and the frames it lost.\n";

// The longest the loops wait before they look again at failures: kPollMs while the gate
// waits for the take to begin, kTakePollMs in the take, which prints a progress line every
// second and need not look more often (each wake-up costs more than the look). They wake
// sooner for a progress line or the end of the take, which they wait towards, and at once for
// a signal (the handler writes to a pipe the wait polls). Until the first frame arrives the
// take's loop looks every kFirstFramePollMs: the take's length counts from the poll that sees it.
constexpr uint64_t kPollMs = 250;
constexpr uint64_t kTakePollMs = 1000;
constexpr uint64_t kFirstFramePollMs = 5;
// While the take is stopped and converted, the loop looks every kFinishPollMs for the end.
constexpr uint64_t kFinishPollMs = 10;
// A PortAudio capture's block: the figures show once a second, so the capture need not hand
// over its audio at the window's rate (about 33 ms); each block wakes a thread or two. The
// price: the first block reaches the take a block after the stream starts, and a stop waits
// for the block in progress (PortAudio's stop lets its thread finish its wait).
constexpr uint32_t kCaptureBlockMs = 250;

volatile sig_atomic_t g_mark_requests = 0;  // SIGUSR1s so far: each one a marker
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_start_signal = 0;  // SIGUSR2: begin the take (--wait-for-start)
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

void on_start_signal(int) {
    const int saved_errno = errno;
    g_start_signal = 1;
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

// Ends the take on SIGINT, SIGTERM, SIGHUP and SIGQUIT alike; SIGUSR1 puts a marker, SIGUSR2
// begins a take that waits for its start; ignores SIGPIPE. Called once,
// before any thread starts, so every thread inherits the mask and the dispositions.
void install_signal_handlers() {
    if (::pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &sa, nullptr);
    struct sigaction start {};
    start.sa_handler = on_start_signal;
    sigemptyset(&start.sa_mask);
    start.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &start, nullptr);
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
    double seconds = 0.0;  // 0: until a stop signal
    std::string output_dir;
    AnalysisConfig analysis;  // its vad_enabled: either gate option was given
    Encoding encoding = Encoding::Float32;
    bool metadata = true;
    TakeFormat format;
    bool seconds_given = false;
    std::optional<int> start_at;  // minutes since local midnight
    std::optional<int> stop_at;
    SegmentLimits segments;
    std::string status_file;
    bool wait_for_start = false;
    uint32_t pre_record_seconds = 0;
    LevelCalibration calibration;  // --sensitivity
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
        if (arg == "--wait-for-start") {
            o.wait_for_start = true;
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
            o.seconds_given = true;
        } else if (arg == "--split-every") {
            const std::optional<uint64_t> d = parse_duration_seconds(value);
            if (!d) usage_error("bad value for " + arg + ": " + value + " (a duration: 30s, 15m, 1h or seconds)");
            if (*d < kMinSplitSeconds) usage_error("bad value for " + arg + ": " + value + " (at least 1 s)");
            if (*d > kMaxSplitSeconds) usage_error("bad value for " + arg + ": " + value + " (at most 24h)");
            o.segments.split_seconds = *d;
        } else if (arg == "--keep" || arg == "--keep-days") {
            const std::optional<int64_t> n = parse_integer(value);
            if (!n || *n < 1) usage_error("bad value for " + arg + ": " + value + " (a whole number from 1)");
            (arg == "--keep" ? o.segments.keep : o.segments.keep_days) = static_cast<uint64_t>(*n);
        } else if (arg == "--min-free") {
            const std::optional<uint64_t> n = parse_byte_size(value);
            if (!n || *n == 0) usage_error("bad value for " + arg + ": " + value + " (a size: 500M, 2G or bytes)");
            o.segments.min_free_bytes = *n;
        } else if (arg == "--start-at" || arg == "--stop-at") {
            const std::optional<int> t = parse_clock_time(value);
            if (!t) usage_error("bad value for " + arg + ": " + value + " (a local time HH:MM)");
            (arg == "--start-at" ? o.start_at : o.stop_at) = *t;
        } else if (arg == "--status-file") {
            if (value.empty()) usage_error("--status-file needs a path");
            o.status_file = value;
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
        } else if (arg == "--pre-record") {
            const std::optional<int64_t> v = parse_integer(value);
            if (!v || *v < 0 || *v > kMaxPreRecordSeconds)
                usage_error("bad value for --pre-record: " + value + " (allowed: whole seconds 0 to 300)");
            o.pre_record_seconds = static_cast<uint32_t>(*v);
        } else if (arg == "--sensitivity") {
            const std::optional<double> v = parse_number(value);
            if (!v || !std::isfinite(*v)) usage_error("bad value for " + arg + ": " + value + " (not a number)");
            o.calibration = LevelCalibration{true, *v};
        } else if (arg == "--kaiser-beta") {
            o.analysis.kaiser_beta = static_cast<float>(number_in(arg, value, 0.0, 30.0, false, "0 to 30"));
        } else {
            usage_error("unknown option: " + arg);
        }
    }
    if (o.start_at && o.stop_at && *o.start_at == *o.stop_at)
        usage_error("--start-at and --stop-at name the same time: " + clock_time_text(*o.start_at));
    const bool limited = o.segments.keep != 0 || o.segments.keep_days != 0 || o.segments.min_free_bytes != 0;
    if (limited && !o.segments.split()) usage_error("--keep, --keep-days and --min-free need --split-every");
    // The gate leaves out what it holds back: a frame count would no longer be the clock.
    if (o.segments.split() && o.analysis.vad_enabled)
        usage_error("--split-every cannot be used with the voice-activity gate");
    if (o.pre_record_seconds > 0 && !o.wait_for_start) usage_error("--pre-record needs --wait-for-start");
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
    if (seconds > 0) {
        std::snprintf(head, sizeof head, "%7.1f s / %.1f s", static_cast<double>(s.elapsed_ms) / 1000.0, seconds);
    } else {
        std::snprintf(head, sizeof head, "%7.1f s (until stopped)", static_cast<double>(s.elapsed_ms) / 1000.0);
    }
    std::string line = head;
    if (s.waiting_for_audio) line += "  waiting for audio";
    line += "  " + format_level_line(s);
    if (!s.level_calibration.calibrated) line += "  uncalibrated: dBFS";
    line += "  " + meters + "  " + format_counters_line(s);
    return line;
}

std::string free_space_text(double minutes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", minutes);
    return buffer;
}

// Free bytes of the output folder's volume; -1 unknown.
int64_t free_bytes_of(const std::string& dir) {
    struct statvfs v {};
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &v) != 0) return -1;
    return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// Rewrites the status file; a failure is said once, the take goes on.
void write_status(const Options& o, RecordingSession& session, const std::string& state, bool* error_said) {
    if (o.status_file.empty()) return;
    const UiSnapshot s = session.snapshot();
    LoggerStatus status;
    status.state = state;
    status.segment = session.state() == RecordingSession::State::Recording ? session.current_raw_path() : "";
    status.level_dbfs = s.rms_dbfs;
    const uint64_t bytes_per_frame = uint64_t{s.analysis.channels} * 4;
    status.frames_lost = bytes_per_frame == 0 ? 0 : s.disk_drop_bytes / bytes_per_frame;
    status.free_bytes = free_bytes_of(o.output_dir);
    status.segments_finished = session.segments_finished();
    std::string error;
    if (!replace_file_atomically(o.status_file, format_status_json(status), &error) && !*error_said) {
        std::fprintf(stderr, "%s\n", error.c_str());
        *error_said = true;
    }
}

// A logger restarted after a crash or a kill: the segments it left as RAW files in its folder
// (not held by a running recorder) are converted first, their paths printed as any finished
// segment's, their RAW files and descriptions removed once the file is whole.
void convert_leftover_segments(RecordingSession& session, const std::string& dir) {
    std::vector<RecordingParams> files;
    for (const LeftoverTake& t : find_leftover_takes(dir)) {
        if (t.in_use) continue;
        if (!t.description_error.empty()) {
            std::fprintf(stderr, "Left over: %s\n", t.description_error.c_str());
            continue;
        }
        files.push_back(t.params);
    }
    if (files.empty()) return;
    std::fprintf(stderr, "Converting %zu segment%s left over\n", files.size(), files.size() == 1 ? "" : "s");
    if (!session.convert(files)) return;
    while (session.poll() != RecordingSession::Event::Finished) wait_for_signal(kFinishPollMs);
    if (!session.last_outcome().error.empty())
        std::fprintf(stderr, "Conversion failed: %s\n", session.last_outcome().error.c_str());
    for (const RecordingParams& p : files) {
        const std::string stem = p.raw_path.substr(0, p.raw_path.size() - 4);
        struct stat st {};
        std::string done;
        for (const char* extension : {".wav", ".flac"}) {
            if (::lstat((stem + extension).c_str(), &st) == 0 && S_ISREG(st.st_mode)) done = stem + extension;
        }
        if (done.empty()) continue;
        ::unlink(p.raw_path.c_str());
        ::unlink(take_description_path(p.raw_path).c_str());
        log_message(kLogInfo, true, "Segment left over finished: %s", done.c_str());
        std::printf("%s\n", done.c_str());
        std::fflush(stdout);
    }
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
    a.analysis.views = false;  // no waveform or spectrum is shown here
    a.encoding = o.encoding;
    a.metadata = o.metadata;
    a.format = o.format;
    // No --seconds: no length (minutes 0), the take runs until a stop signal.
    a.minutes = static_cast<int32_t>(std::ceil(o.seconds / 60.0));
    a.length_ms = static_cast<uint64_t>(std::llround(o.seconds * 1000.0));
    if (o.seconds > 0 && a.length_ms == 0) a.length_ms = 1;
    a.segments = o.segments;
    const bool logger = o.segments.split();
    if (logger) {
        convert_leftover_segments(session, o.output_dir);
        session.set_segment_finished_callback([](const std::string& path) {
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
        });
    }
    // The figures are shown once a second: the worker need not wake for every packet, except
    // that the gate decides on each chunk it analyses, so with the gate chunks stay blocks.
    if (!o.analysis.vad_enabled) session.set_analysis_wake_interval_ms(100);
    // It shows no sound level meter: the worker does not run one.
    session.set_sound_level_meter(false);
    // Nor a live picture: a PortAudio capture hands over its audio in larger blocks, which
    // wakes its thread, the disk writer and the analysis a fraction as often.
    session.set_capture_block_ms(kCaptureBlockMs);
    // The level line's dB SPL comes from the meter's calibration, which holds without the meter.
    session.level_meter_monitor().set_level_calibration(o.calibration);

    const double free_minutes = free_recording_minutes(o.output_dir, 0, o.encoding);
    // Only shown: escaped, so a line feed in a folder name cannot split a message.
    const std::string dir = list_safe_text(o.output_dir.empty() ? "." : o.output_dir);
    if (free_minutes >= 0) {
        std::fprintf(stderr, "Free space: about %s min of recording in %s\n", free_space_text(free_minutes).c_str(),
                     dir.c_str());
    }
    if (free_minutes >= 0 && o.seconds > 0 && free_minutes < o.seconds / 60.0) {
        std::fprintf(stderr, "Warning: %s holds only about %s min of recording (RAW and %s)\n", dir.c_str(),
                     free_space_text(free_minutes).c_str(), encoding_label(o.encoding));
    }

    // Standard input's commands: "start" while waiting for the start, "mark" during the take.
    // Lines that came after the "start" are the take's.
    CommandInput input;
    std::vector<std::string> take_lines;
    // The label comes from the sound server: escaped, so it stays on this one line.
    if (o.wait_for_start) {
        // The capture runs for the meters (and keeps the pre-record) until the start.
        a.pre_record_seconds = o.pre_record_seconds;
        if (!session.set_monitor(true, a)) {
            std::fprintf(stderr, "%s\n", session.monitor_error().c_str());
            return 1;
        }
        std::fprintf(stderr,
                     "Waiting for start (a line \"start\" on standard input, or SIGUSR2); keeping the last %u s\n",
                     o.pre_record_seconds);
        bool start = false;
        uint64_t next_report = 1;  // whole seconds of captured audio
        while (!start && g_start_signal == 0) {
            session.poll();
            const double captured = session.captured_seconds();
            if (captured >= static_cast<double>(next_report)) {
                // Once a second of audio: how much the monitor has seen, and its level.
                next_report = static_cast<uint64_t>(captured) + 1;
                std::fprintf(stderr, "%7.1f s monitored  %s\n", captured, format_level_line(session.snapshot()).c_str());
            }
            if (g_stop_signal != 0) {
                std::fprintf(stderr, "Stopped before the take began (%s)\n", strsignal(g_stop_signal));
                session.shutdown();
                return 1;
            }
            if (!session.monitor_on()) {
                std::fprintf(stderr, "%s\n", session.message().c_str());
                return 1;
            }
            bool readable = false;
            wait_for_signal(kPollMs, input.fd(), &readable);
            if (readable) {
                for (std::string& line : input.read_lines()) {
                    if (start) {
                        take_lines.push_back(std::move(line));
                        continue;
                    }
                    const std::string word = command_word(line).first;
                    if (word == "start") start = true;
                    else if (word == "mark") std::fprintf(stderr, "No marker: not recording\n");
                    else if (!word.empty())
                        std::fprintf(stderr, "Unknown command on standard input: %s\n", list_safe_text(word).c_str());
                }
            }
        }
    }

    char length[64] = "until stopped (Ctrl-C)";
    if (o.seconds > 0) std::snprintf(length, sizeof length, "for %.1f s", o.seconds);
    if (logger) {
        std::fprintf(stderr, "Recording %s in segments of %llu s %s, %s%s\n",
                     list_safe_text(devices[static_cast<size_t>(index)].label).c_str(),
                     static_cast<unsigned long long>(o.segments.split_seconds), length, encoding_label(o.encoding),
                     o.metadata ? "" : " without metadata");
    } else {
        std::fprintf(stderr, "Recording %s %s, %s%s\n", list_safe_text(devices[static_cast<size_t>(index)].label).c_str(),
                     length, encoding_label(o.encoding), o.metadata ? "" : " without metadata");
    }
    if (!session.start(a)) {
        std::fprintf(stderr, "%s\n", session.start_error().c_str());
        return 1;
    }
    // One take: its end stops the capture.
    if (o.wait_for_start) session.set_monitor(false, a);

    // Progress once a second of the take (counted from its first frame, as its length is);
    // while no audio has arrived, once a second of waiting.
    bool low_said = false;
    bool stopping = false;
    sig_atomic_t signals_at_stop = 0;
    uint64_t next_wait_report_ms = now_ms() + 1000;
    uint64_t next_take_report_ms = 1000;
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
    for (const std::string& line : take_lines) run_command_line(line);
    uint64_t next_status_ms = 0;
    bool status_error_said = false;
    for (;;) {
        const RecordingSession::Event ev = session.poll();
        if (ev == RecordingSession::Event::Finished) break;
        if (!o.status_file.empty() && now_ms() >= next_status_ms) {
            next_status_ms = now_ms() + 1000;
            write_status(o, session, stopping ? "stopping" : "recording", &status_error_said);
        }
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
        uint64_t sleep_ms = kTakePollMs;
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
    write_status(o, session, "stopped", &status_error_said);
    if (logger) {
        // Each segment's path went to stdout as it was finished.
        if (!outcome.error.empty()) {
            std::fprintf(stderr, "Conversion failed: %s\n", outcome.error.c_str());
            return 1;
        }
        return outcome.failed_take() ? 1 : 0;
    }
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

int64_t wall_now_ns() {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Takes on a schedule: waits (showing "waiting until HH:MM" on stderr and in the status file)
// and records until the stop time (or --seconds, whichever comes first), every day when both
// times are given. A stop signal ends the wait or the take, and the run.
int scheduled(const SourceCatalogue& sources, RecordingSession& session, const Options& o) {
    bool status_error_said = false;
    for (;;) {
        const ScheduleState state = schedule_at(wall_now_ns(), o.start_at, o.stop_at);
        if (!state.record_now) {
            const int64_t wait_ns = state.next_change_ns - wall_now_ns();
            const std::string text = "waiting until " + clock_time_text(o.start_at.value_or(0));
            std::fprintf(stderr, "Waiting until %s\n", clock_time_text(o.start_at.value_or(0)).c_str());
            const uint64_t until = now_ms() + static_cast<uint64_t>(std::max<int64_t>(wait_ns, 0) / 1000000);
            for (uint64_t now = now_ms(); g_stop_signal == 0 && now < until; now = now_ms()) {
                write_status(o, session, text, &status_error_said);
                wait_for_signal(std::min<uint64_t>(1000, until - now));
            }
            if (g_stop_signal != 0) {
                write_status(o, session, "stopped", &status_error_said);
                return 0;
            }
            continue;
        }
        Options take = o;
        if (state.next_change_ns != 0) {
            const double to_stop = static_cast<double>(state.next_change_ns - wall_now_ns()) / 1e9;
            if (!take.seconds_given || to_stop < take.seconds) take.seconds = std::max(to_stop, 0.001);
            take.seconds_given = true;
        }
        const int status = record(sources, session, take);
        // Once only unless daily; a take that failed or was stopped by a signal ends the run.
        if (!(o.start_at && o.stop_at) || status != 0 || g_stop_signal != 0) return status;
    }
}

}  // namespace

// The command line with every "--options-file FILE" replaced by the options of FILE: one a
// line, "--name value" (or "name value"), the value the rest of the line with blanks around it
// trimmed (a path may hold blanks); blank lines and lines starting with '#' are skipped. Later
// options win over earlier ones, so options given after the file override it (each value is
// checked where it stands, a bad one in the file is refused even so). A file that
// cannot be read, or one that names itself again, exits 2.
std::vector<std::string> expanded_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    if (argc > 0) out.push_back(argv[0]);
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--options-file") {
            out.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) usage_error("unknown option or missing value: " + arg);
        const std::string path = argv[++i];
        if (++files > 1) usage_error("--options-file may be given once");
        FILE* f = std::fopen(path.c_str(), "re");
        if (f == nullptr) usage_error("cannot read options file " + path + ": " + std::strerror(errno));
        char buffer[4096];
        int line_number = 0;
        while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
            ++line_number;
            std::string line = buffer;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            const size_t begin = line.find_first_not_of(" \t");
            if (begin == std::string::npos || line[begin] == '#') continue;
            line.erase(0, begin);
            line.erase(line.find_last_not_of(" \t") + 1);
            const size_t blank = line.find_first_of(" \t");
            std::string name = line.substr(0, blank);
            if (name.rfind("--", 0) != 0) name = "--" + name;
            if (name == "--options-file")
                usage_error(path + ":" + std::to_string(line_number) + ": --options-file may not be nested");
            out.push_back(name);
            if (blank != std::string::npos) {
                const size_t value = line.find_first_not_of(" \t", blank);
                out.push_back(line.substr(value));
            }
        }
        std::fclose(f);
    }
    return out;
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments = expanded_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const Options options = parse(static_cast<int>(arguments.size()), pointers.data());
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
    if (options.list) return list_sources(sources);
    if (!options.start_at && !options.stop_at) return record(sources, session, options);
    return scheduled(sources, session, options);
}
