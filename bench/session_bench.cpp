// Whole-program timings of the recording session against real servers:
//
// 1. Start to the first captured frame, per backend (PortAudio through the ALSA pulse plugin,
//    the endpoint layer over libpulse, and the driver layer over JACK), on PulseAudio and on
//    PipeWire, each as a multiple of the time `parec` takes to deliver its first bytes from
//    the same monitor (a plain client of the same server, started the same way).
//    With Monitor on (the capture already running), Start to the take's first frame written to
//    its RAW file, against the same parec baseline.
// 2. Stop: how long the Stop path blocks its caller (what the window waits for before it can
//    paint again) against how long the stop and conversion it hands to the session's thread
//    take (what the window used to freeze for).
//
// Medians of kRuns runs. A server or backend that is not available is reported and skipped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/session_internals.h"
#include "app/source_catalogue.h"
#include "app/start_up.h"
#include "app/recording_session.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr const char* kSink = "rer_bench_sink";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A private PipeWire stack: pipewire, wireplumber and pipewire-pulse inside a D-Bus session
// of their own, with their own runtime directory; PULSE_SERVER points at its pulse socket.
class PipeWireStack {
public:
    ~PipeWireStack() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (had_) setenv("PULSE_SERVER", saved_.c_str(), 1);
        else unsetenv("PULSE_SERVER");
        std::filesystem::remove_all(dir_.path());
    }
    bool start() {
        const char* old = std::getenv("PULSE_SERVER");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        const std::string socket = dir_.path() + "/pulse/native";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
            unsetenv("PULSE_SERVER");
            const std::string script =
                "pipewire >/dev/null 2>&1 & sleep 0.5; wireplumber >/dev/null 2>&1 & pipewire-pulse >/dev/null 2>&1 & wait";
            ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        for (int i = 0; i < 100; ++i) {
            std::string out;
            if (rer::test::run_command("pactl info 2>/dev/null", &out) == 0 && out.find("on PipeWire") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    rer::test::TempDir dir_;
    pid_t pid_ = -1;
    std::string saved_;
    bool had_ = false;
};

// `parec` from the sink's monitor until its first bytes arrive, through a pipe.
double parec_first_bytes_ms() {
    const auto t0 = Clock::now();
    const int status = rer::test::run_command(std::string("parec --raw --latency-msec=20 -d ") + kSink +
                                              ".monitor 2>/dev/null | head -c 64 >/dev/null");
    (void)status;
    return ms_since(t0);
}

// One start-to-first-frame run of the session: ms, or -1 when the start failed.
double first_frame_ms(rer::RecordingSession& session, const rer::StartArgs& args, std::string* error) {
    const rer::RecordingCore& core = rer::SessionInternals::core(session);
    const auto t0 = Clock::now();
    if (!session.start(args)) {
        *error = session.start_error();
        return -1.0;
    }
    while (core.captured_bytes.load() == 0 && ms_since(t0) < 10000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ms = core.captured_bytes.load() > 0 ? ms_since(t0) : -1.0;
    session.stop();
    while (session.poll() != rer::RecordingSession::Event::Finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ms < 0) *error = "no frame within 10 s";
    return ms;
}

// With the monitor's capture running: Start to the first bytes in the take's RAW file; ms, or
// -1 when the monitor or the start failed.
double monitored_first_write_ms(rer::RecordingSession& session, const rer::StartArgs& args, std::string* error) {
    const rer::RecordingCore& core = rer::SessionInternals::core(session);
    if (!session.set_monitor(true, args)) {
        *error = session.monitor_error();
        return -1.0;
    }
    const auto t_monitor = Clock::now();
    while (core.delivered_bytes.load() == 0 && ms_since(t_monitor) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a steady capture, not its start
    const auto t0 = Clock::now();
    double ms = -1.0;
    if (session.start(args)) {
        while (core.disk_writer.bytes_written() == 0 && ms_since(t0) < 10000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (core.disk_writer.bytes_written() > 0) ms = ms_since(t0);
        session.stop();
        while (session.poll() != rer::RecordingSession::Event::Finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
        *error = session.start_error();
    }
    session.set_monitor(false, args);
    if (ms < 0 && error->empty()) *error = "nothing written within 10 s";
    return ms;
}

struct BackendCase {
    const char* name;
    rer::AudioBackend backend;
    std::function<bool(const rer::AudioDeviceInfo&)> pick;
};

void measure_server(const char* server_name, const std::vector<BackendCase>& cases) {
    std::vector<double> base;
    for (int i = 0; i < kRuns; ++i) base.push_back(parec_first_bytes_ms());
    const double parec = median(base);
    std::printf("%s: parec first bytes %.1f ms (baseline)\n", server_name, parec);

    rer::test::TempDir out;
    rer::SourceCatalogue sources;
    rer::RecordingSession session(sources);
    rer::start_up(sources, rer::StartUpPlan{true, rer::kBackendNone, false});
    session.set_output_dir(out.path());
    for (const BackendCase& c : cases) {
        const std::vector<rer::AudioDeviceInfo>& list = sources.devices(c.backend);
        int index = -1;
        for (size_t i = 0; i < list.size() && index < 0; ++i)
            if (c.pick(list[i])) index = static_cast<int>(i);
        if (index < 0) {
            std::printf("%s: %-34s not listed, skipped\n", server_name, c.name);
            continue;
        }
        rer::StartArgs args;
        args.backend = c.backend;
        args.device_index = index;
        std::vector<double> runs;
        std::string error;
        for (int i = 0; i < kRuns; ++i) {
            const double ms = first_frame_ms(session, args, &error);
            if (ms >= 0) runs.push_back(ms);
            for (const auto& e : std::filesystem::directory_iterator(out.path())) std::filesystem::remove(e.path());
        }
        if (runs.empty()) {
            std::printf("%s: %-34s failed: %s\n", server_name, c.name, error.c_str());
            continue;
        }
        const double m = median(runs);
        std::printf("%s: %-34s start to first frame %7.1f ms = %5.2f x parec (median of %zu)\n", server_name, c.name, m,
                    parec > 0 ? m / parec : 0.0, runs.size());
        runs.clear();
        for (int i = 0; i < kRuns; ++i) {
            const double ms = monitored_first_write_ms(session, args, &error);
            if (ms >= 0) runs.push_back(ms);
            for (const auto& e : std::filesystem::directory_iterator(out.path())) std::filesystem::remove(e.path());
        }
        if (runs.empty()) {
            std::printf("%s: %-34s monitored start failed: %s\n", server_name, c.name, error.c_str());
            continue;
        }
        const double w = median(runs);
        std::printf("%s: %-34s monitoring, start to first frame written %7.1f ms = %5.2f x parec (median of %zu)\n",
                    server_name, c.name, w, parec > 0 ? w / parec : 0.0, runs.size());
    }
}

void measure_stop(const char* server_name, const BackendCase& c) {
    rer::test::TempDir out;
    rer::SourceCatalogue sources;
    rer::RecordingSession session(sources);
    rer::start_up(sources, rer::StartUpPlan{true, rer::kBackendNone, false});
    session.set_output_dir(out.path());
    const rer::RecordingCore& core = rer::SessionInternals::core(session);
    const std::vector<rer::AudioDeviceInfo>& list = sources.devices(c.backend);
    int index = -1;
    for (size_t i = 0; i < list.size() && index < 0; ++i)
        if (c.pick(list[i])) index = static_cast<int>(i);
    if (index < 0) return;
    rer::StartArgs args;
    args.backend = c.backend;
    args.device_index = index;
    std::vector<double> handler, finish;
    for (int i = 0; i < kRuns; ++i) {
        if (!session.start(args)) break;
        const auto t_start = Clock::now();
        while (core.disk_writer.bytes_written() < 384000u && ms_since(t_start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto t0 = Clock::now();
        session.stop();
        handler.push_back(ms_since(t0));
        while (session.poll() != rer::RecordingSession::Event::Finished)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        finish.push_back(ms_since(t0));
        for (const auto& e : std::filesystem::directory_iterator(out.path())) std::filesystem::remove(e.path());
    }
    if (handler.empty()) return;
    const double h = median(handler);
    const double f = median(finish);
    std::printf("%s: %-34s Stop blocks its caller %.3f ms; the stop and conversion it hands off take %.1f ms "
                "(%.0f x longer); the window answers on its next 33 ms tick\n",
                server_name, c.name, h, f, h > 0 ? f / h : 0.0);
}

std::vector<BackendCase> pulse_cases() {
    const auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    return {
        {"PortAudio (ALSA pulse plugin)", rer::kBackendPortAudio,
         [=](const rer::AudioDeviceInfo& d) { return ends_with(d.label, "| pulse"); }},
        {"WASAPI (endpoint loopback, libpulse)", rer::kBackendWasapi,
         [](const rer::AudioDeviceInfo& d) { return d.is_loopback && d.id == kSink; }},
    };
}

}  // namespace

int main() {
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    {
        rer::test::PulseServer pulse;
        std::string error;
        if (!pulse.start(&error) || pulse.load_null_sink(kSink, 48000, 2) < 0) {
            std::printf("PulseAudio: not available (%s)\n", error.c_str());
        } else {
            const pid_t player = pulse.play_tone(kSink, 1000.0, -6.0, 48000, 2, 120.0);
            measure_server("PulseAudio", pulse_cases());
            for (const BackendCase& c : pulse_cases()) measure_stop("PulseAudio", c);
            rer::test::PulseServer::stop_player(player);
        }
    }
    {
        PipeWireStack pw;
        if (!pw.start() || rer::test::run_command(std::string("pactl load-module module-null-sink sink_name=") + kSink +
                                                  " rate=48000 channels=2 >/dev/null 2>&1") != 0) {
            std::printf("PipeWire: not available\n");
        } else {
            const std::string tone = std::string("sox -q -n -t raw -r 48000 -c 2 -b 16 -e signed - synth 120 sine 1000 "
                                                 "vol 0.5 2>/dev/null | pacat --raw --rate 48000 --channels 2 "
                                                 "--format s16le --latency-msec 100 -d ") +
                                     kSink + " >/dev/null 2>&1 & echo $!";
            std::string pid_text;
            rer::test::run_command(tone, &pid_text);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            measure_server("PipeWire", pulse_cases());
            for (const BackendCase& c : pulse_cases()) measure_stop("PipeWire", c);
            rer::test::run_command("pkill -P " + std::to_string(std::atoi(pid_text.c_str())) + " 2>/dev/null; kill " +
                                   std::to_string(std::atoi(pid_text.c_str())) + " 2>/dev/null");
        }
    }
    {
        rer::test::JackServer jack;
        std::string error;
        if (!jack.start(48000, 256, &error)) {
            std::printf("JACK: not available (%s)\n", error.c_str());
        } else {
            const std::vector<BackendCase> cases = {
                {"ASIO (JACK driver, jackd dummy)", rer::kBackendAsio, [](const rer::AudioDeviceInfo&) { return true; }}};
            rer::test::TempDir out;
            rer::SourceCatalogue sources;
            rer::RecordingSession session(sources);
            sources.refresh_devices();
            session.set_output_dir(out.path());
            if (!sources.devices(rer::kBackendAsio).empty()) {
                rer::StartArgs args;
                args.backend = rer::kBackendAsio;
                args.device_index = 0;
                std::vector<double> runs;
                std::string err;
                for (int i = 0; i < kRuns; ++i) {
                    const double ms = first_frame_ms(session, args, &err);
                    if (ms >= 0) runs.push_back(ms);
                }
                std::printf("JACK: %-34s start to first frame %7.1f ms (median of %zu)%s\n", cases[0].name,
                            median(runs), runs.size(), runs.empty() ? (" failed: " + err).c_str() : "");
            }
            measure_stop("JACK", cases[0]);
        }
    }
    return 0;
}
