// Cost of re-reading the sound server's lists after a change, against a private PulseAudio
// server and then a private PipeWire stack, each with eight null sinks and four playing streams:
// read_pipewire_texts (one connection, five texts), the server lists' whole re-read (read and parse),
// the endpoint list the window re-reads after a change, and one idle loopback health check,
// each as a multiple of one `pactl list short sinks` run on the same server measured in the
// same process (the cost of asking the server the smallest of the five questions from outside).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/server_loopbacks.h"
#include "app/pipewire_lists.h"
#include "bench/bench_support.h"
#include "capture/pipewire_server.h"
#include "capture/audio_backend.h"
#include "tests/support/pipewire_stack.h"
#include "tests/support/sound_servers.h"

namespace {

std::string g_address;  // the server under test

void BM_PactlListShortSinks(benchmark::State& state) {
    const std::string command = "pactl -s " + g_address + " list short sinks > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(rer::test::run_command(command));
}

void BM_ReadPipeWireTexts(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        const rer::PipeWireTexts t = rer::read_pipewire_texts();
        bytes = t.sinks.size() + t.sources.size() + t.sink_inputs.size() + t.apps.size();
        benchmark::DoNotOptimize(bytes);
    }
    if (bytes == 0) state.SkipWithError("the server listed nothing");
}

void BM_ModelRefreshPipeWireLists(benchmark::State& state) {
    rer::ServerLoopbacks server;
    for (auto _ : state) server.refresh_lists();
    if (server.lists().sinks.size() < 8) state.SkipWithError("sinks missing");
}

// What the main loop does with a change now that the watch reads the lists on its own thread:
// parse the texts it handed over and store them.
void BM_MainLoopListUpdate(benchmark::State& state) {
    rer::ServerLoopbacks server;
    const rer::PipeWireTexts texts = rer::read_pipewire_texts();
    for (auto _ : state) server.store_lists(rer::parse_pipewire_texts(texts));
    if (server.lists().sinks.size() < 8) state.SkipWithError("sinks missing");
}

void BM_EndpointList(benchmark::State& state) {
    size_t n = 0;
    for (auto _ : state) n = rer::RerAudioBackend::enumerate_devices(rer::kBackendWasapi).size();
    if (n < 8) state.SkipWithError("endpoints missing");
}

void BM_IdleHealthCheck(benchmark::State& state) {
    rer::ServerLoopbacks server;
    server.refresh_lists();
    for (auto _ : state) server.health_check();
}

}  // namespace

BENCHMARK(BM_PactlListShortSinks)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadPipeWireTexts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModelRefreshPipeWireLists)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MainLoopListUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EndpointList)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IdleHealthCheck)->Unit(benchmark::kNanosecond)->UseRealTime();

// Eight sinks, four of them playing; runs every benchmark and prints the ratios for `server`.
template <typename Server>
int run_on(Server& server, const char* title, const std::string& address) {
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "no %s: %s\n", title, error.c_str());
        return 1;
    }
    g_address = address.empty() ? std::string(std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "") : address;
    std::vector<pid_t> players;
    for (int i = 0; i < 8; ++i) server.load_null_sink("rer_bench_sink_" + std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        players.push_back(server.play_tone("rer_bench_sink_" + std::to_string(i), 440.0 + 100 * i, -20.0, 48000, 2,
                                           120.0, "BenchApp" + std::to_string(i)));
    }
    std::printf("=== %s\n", title);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (pid_t p : players) rer::test::PulseServer::stop_player(p);

    // Every benchmark here measures real time, which adds "/real_time" to its name.
    const double base = reporter.seconds("BM_PactlListShortSinks/real_time");
    if (base > 0) {
        std::printf("\n%s: ratios to one `pactl list short sinks` run on it (%.0f us):\n", title, base * 1e6);
        for (const char* name :
             {"BM_ReadPipeWireTexts", "BM_ModelRefreshPipeWireLists", "BM_MainLoopListUpdate", "BM_EndpointList",
              "BM_IdleHealthCheck"}) {
            const std::string run = std::string(name) + "/real_time";
            if (reporter.has(run)) {
                std::printf("  %-30s %.3g  (%.0f us)\n", name, reporter.seconds(run) / base, reporter.seconds(run) * 1e6);
            }
        }
    }
    server.stop();
    return 0;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int status = 0;
    {
        rer::test::PulseServer pulse;
        status |= run_on(pulse, "PulseAudio", "");
    }
    {
        rer::test::PipeWireStack pipewire;
        status |= run_on(pipewire, "PipeWire", "");
    }
    benchmark::Shutdown();
    return status;
}
