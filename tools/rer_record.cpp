// rer-record: lists the capture sources, or records one timed take from the terminal.
//
// The model is built as the program's start-up builds it (engine, PortAudio, device lists);
// the take goes through the same start_recording/stop_recording and conversion as the window's
// Start and Stop, with the window's clamping of the analysis settings. It records into the
// working directory and prints the RAW and WAV paths on stdout when done. Ctrl-C or SIGTERM
// ends the take early; it is still stopped and converted.
//
// Exit status: 0 done; 1 the start or the conversion failed; 2 bad arguments.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "app/app_model.h"
#include "capture/pipewire_server.h"
#include "convert/converter.h"
#include "core/event_log.h"
#include "ui/record_controls.h"
#include "ui/status.h"

namespace {

using namespace rer;

constexpr const char* kUsage =
    "Usage: rer-record --list\n"
    "       rer-record [--backend auto|portaudio|wasapi|asio] [--device INDEX] [--seconds N]\n"
    "                  [--vad-threshold DB] [--vad-episode SECONDS] [--fft-size N]\n"
    "                  [--window uniform|hann|blackman|blackman-harris|flattop|kaiser]\n"
    "                  [--kaiser-beta B]\n"
    "\n"
    "--list      print every capture source of every backend and exit\n"
    "--backend   backend to record from (default auto: endpoints if any, else PortAudio)\n"
    "--device    index in that backend's list (default: its default entry, else 0)\n"
    "--seconds   length of the take (default 60)\n"
    "--vad-threshold, --vad-episode\n"
    "            either one turns on the voice-activity gate of the RAW file\n"
    "            (defaults -40 dBFS and 2 s; clamped to -120..0 dB and at most 3600 s)\n"
    "--fft-size  analysis FFT size (default 4096; 256..1048576, raised to a power of two)\n"
    "--window    analysis window (default hann)\n"
    "--kaiser-beta  Kaiser window beta (default 8.6; 0..30)\n"
    "\n"
    "Records into the working directory. Once a second stderr shows the elapsed time, the level\n"
    "and the counters; at the end stdout shows the RAW and WAV paths. Ctrl-C stops early.\n";

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal_number) { g_stop_signal = signal_number; }

struct Options {
    bool list = false;
    AudioBackend backend = kBackendNone;
    std::optional<int32_t> device;
    double seconds = 60.0;
    std::optional<std::string> vad_threshold;
    std::optional<std::string> vad_episode;
    std::optional<std::string> fft_size;
    FftWindowType window = kWindowHann;
    std::optional<std::string> kaiser_beta;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "rer-record: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

std::optional<AudioBackend> backend_from_name(const std::string& name) {
    if (name == "auto") return kBackendNone;
    if (name == "portaudio") return kBackendPortAudio;
    if (name == "wasapi") return kBackendWasapi;
    if (name == "asio") return kBackendAsio;
    return std::nullopt;
}

std::optional<FftWindowType> window_from_name(const std::string& name) {
    const char* names[] = {"uniform", "hann", "blackman", "blackman-harris", "flattop", "kaiser"};
    for (int i = 0; i < 6; ++i)
        if (name == names[i]) return static_cast<FftWindowType>(i);
    if (name == "flat-top") return kWindowFlatTop;
    return std::nullopt;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (arg == "--list") {
            o.list = true;
            continue;
        }
        if (i + 1 >= argc) usage_error("unknown option or missing value: " + arg);
        const std::string value = argv[++i];
        if (arg == "--backend") {
            const auto b = backend_from_name(value);
            if (!b) usage_error("unknown backend: " + value);
            o.backend = *b;
        } else if (arg == "--device") {
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || v < 0 || v > INT32_MAX)
                usage_error("--device needs an index (0, 1, ...): " + value);
            o.device = static_cast<int32_t>(v);
        } else if (arg == "--seconds") {
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // At most the window's longest length, 144000 minutes.
            if (value.empty() || *end != '\0' || !(v > 0.0) || v > 144000.0 * 60.0)
                usage_error("--seconds needs a positive length: " + value);
            o.seconds = v;
        } else if (arg == "--vad-threshold") {
            o.vad_threshold = value;
        } else if (arg == "--vad-episode") {
            o.vad_episode = value;
        } else if (arg == "--fft-size") {
            o.fft_size = value;
        } else if (arg == "--window") {
            const auto w = window_from_name(value);
            if (!w) usage_error("unknown window: " + value);
            o.window = *w;
        } else if (arg == "--kaiser-beta") {
            o.kaiser_beta = value;
        } else {
            usage_error("unknown option: " + arg);
        }
    }
    return o;
}

// Start-up as the program does it: engine, PortAudio, device lists.
void build_model(AppModel& model) {
    model.create_processor();
    model.audio_backend.ensure_portaudio();
    const OpResult refreshed = model.refresh_devices();
    if (!refreshed.ok) {
        log_message(kLogError, true, "Device refresh failed: %s", refreshed.error().c_str());
        std::fprintf(stderr, "Device refresh failed: %s\n", refreshed.error().c_str());
    }
}

int list_sources(AppModel& model) {
    std::printf("BACKEND\tINDEX\tLABEL\tID\tRATE\tCHANNELS\tDEFAULT\tLOOPBACK\n");
    const std::pair<AudioBackend, const std::vector<AudioDeviceInfo>*> lists[] = {
        {kBackendPortAudio, &model.pa_devices},
        {kBackendWasapi, &model.wasapi_devices},
        {kBackendAsio, &model.asio_devices},
    };
    for (const auto& [backend, devices] : lists) {
        for (size_t i = 0; i < devices->size(); ++i) {
            const AudioDeviceInfo& d = (*devices)[i];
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

void print_progress(AppModel& model, double seconds) {
    const UiSnapshot s = take_ui_snapshot(model);
    std::fprintf(stderr, "%7.1f s / %.1f s  %s  %s\n", static_cast<double>(s.elapsed_ms) / 1000.0, seconds,
                 format_level_line(s).c_str(), format_counters_line(s).c_str());
}

int record(AppModel& model, const Options& o) {
    const std::vector<AudioDeviceInfo>& devices = devices_for_backend(model, o.backend);
    const char* list_name = o.backend == kBackendNone ? (model.wasapi_devices.empty() ? "PortAudio" : "WASAPI")
                                                      : backend_name_of(o.backend);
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
    a.vad_enabled = o.vad_threshold.has_value() || o.vad_episode.has_value();
    a.vad_threshold_db = threshold_from_text(o.vad_threshold.value_or("-40.0"));
    a.vad_episode_ms = episode_ms_from_text(o.vad_episode.value_or("2"));
    a.fft_size = fft_size_from_text(o.fft_size);
    a.window = o.window;
    a.kaiser_beta = kaiser_beta_from_text(o.kaiser_beta.value_or("8.6"));
    // The model's own limit is the take rounded up to whole minutes; the take itself ends here.
    a.minutes = static_cast<int32_t>(std::ceil(o.seconds / 60.0));

    std::fprintf(stderr, "Recording %s for %.1f s\n", devices[static_cast<size_t>(index)].label.c_str(), o.seconds);
    if (!model.start_recording(a.device_index, a.backend, a.pw_source_index, a.vad_enabled, a.vad_threshold_db,
                               a.vad_episode_ms, a.fft_size, a.window, a.kaiser_beta, a.minutes)) {
        const std::string error = model.audio_backend.last_error();
        std::fprintf(stderr, "%s\n", error.empty() ? "Recording could not be started" : error.c_str());
        return 1;
    }

    const uint64_t length_ms = static_cast<uint64_t>(std::llround(o.seconds * 1000.0));
    uint64_t next_report_ms = model.start_ms + 1000;
    while (g_stop_signal == 0) {
        const uint64_t now = now_ms();
        if (now - model.start_ms >= length_ms) break;
        if (now >= next_report_ms) {
            print_progress(model, o.seconds);
            next_report_ms += 1000;
        }
        const uint64_t until = std::min(next_report_ms, model.start_ms + length_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(until > now ? until - now : 1, 50)));
    }
    if (g_stop_signal != 0) std::fprintf(stderr, "Stopping (%s)\n", strsignal(g_stop_signal));
    print_progress(model, o.seconds);
    model.stop_recording();
    const UiSnapshot s = take_ui_snapshot(model);
    std::fprintf(stderr, "%s\n", format_counters_line(s).c_str());

    std::printf("RAW: %s\n", model.raw_path.c_str());
    std::fflush(stdout);
    const OpResult converted = convert_raw_to_wav(model.disk_writer.params());
    if (!converted.ok) {
        std::fprintf(stderr, "Conversion failed: %s\n", converted.error().c_str());
        return 1;
    }
    std::printf("WAV: %s\n", model.wav_path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    AppModel model;
    build_model(model);
    return options.list ? list_sources(model) : record(model, options);
}
