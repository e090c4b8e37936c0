// Cost of re-reading the sound server's lists, against a private PulseAudio server with eight
// null sinks and four playing streams: read_pipewire_texts (one connection, five texts), the
// model's whole re-read (read and parse), and one idle loopback health check, each as a
// multiple of one `pactl list short sinks` run measured in the same process (the cost of
// asking the server the smallest of the five questions from outside).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "bench/bench_support.h"
#include "capture/pipewire_server.h"
#include "tests/support/sound_servers.h"

namespace {

rer::test::PulseServer* g_server = nullptr;

void BM_PactlListShortSinks(benchmark::State& state) {
    const std::string command = "pactl -s " + g_server->address() + " list short sinks > /dev/null";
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
    rer::AppModel model;
    for (auto _ : state) model.refresh_pipewire_lists();
    if (model.pw_sinks.size() < 8) state.SkipWithError("sinks missing");
}

void BM_IdleHealthCheck(benchmark::State& state) {
    rer::AppModel model;
    model.refresh_pipewire_lists();
    for (auto _ : state) model.health_check_loopback();
}

}  // namespace

BENCHMARK(BM_PactlListShortSinks)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadPipeWireTexts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModelRefreshPipeWireLists)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IdleHealthCheck)->Unit(benchmark::kNanosecond)->UseRealTime();

int main(int argc, char** argv) {
    rer::test::PulseServer server;
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "no sound server: %s\n", error.c_str());
        return 1;
    }
    g_server = &server;
    std::vector<pid_t> players;
    for (int i = 0; i < 8; ++i) server.load_null_sink("rer_bench_sink_" + std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        players.push_back(server.play_tone("rer_bench_sink_" + std::to_string(i), 440.0 + 100 * i, -20.0, 48000, 2,
                                           120.0, "BenchApp" + std::to_string(i)));
    }

    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (pid_t p : players) rer::test::PulseServer::stop_player(p);

    // Every benchmark here measures real time, which adds "/real_time" to its name.
    const double base = reporter.seconds("BM_PactlListShortSinks/real_time");
    if (base > 0) {
        std::printf("\nRatios to one `pactl list short sinks` run (%.0f us):\n", base * 1e6);
        for (const char* name : {"BM_ReadPipeWireTexts", "BM_ModelRefreshPipeWireLists", "BM_IdleHealthCheck"}) {
            const std::string run = std::string(name) + "/real_time";
            if (reporter.has(run)) std::printf("  %-30s %.3g\n", name, reporter.seconds(run) / base);
        }
    }
    return 0;
}
