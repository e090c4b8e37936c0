// Cost of the capture sink per 512-frame stereo block (both ring writes, the gate read, the
// counters) against memcpy of the same block measured in the same run. The rings are drained
// outside the timed region whenever they fill up, so every timed block is stored in full.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/app_model.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr uint64_t kBlockBytes = kFrames * 2 * sizeof(float);

std::vector<uint8_t> test_block() {
    std::vector<float> v(kFrames * 2);
    for (uint32_t k = 0; k < kFrames; ++k) {
        v[2 * k] = static_cast<float>(0.5 * std::sin(0.05 * k));
        v[2 * k + 1] = static_cast<float>(0.25 * std::cos(0.03 * k));
    }
    std::vector<uint8_t> out(kBlockBytes);
    std::memcpy(out.data(), v.data(), kBlockBytes);
    return out;
}

void BM_MemcpyBlock(benchmark::State& state) {
    const auto in = test_block();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_SinkBlock(benchmark::State& state) {
    rer::AppModel model;
    model.create_processor();
    rer::AnalysisConfig cfg;
    cfg.vad_enabled = state.range(0) != 0;
    model.processor->configure(cfg);
    model.disk_ring.reset(rer::kDiskRingBytes);
    model.analysis_ring.reset(rer::kAnalysisRingBytes);
    const auto in = test_block();
    for (auto _ : state) {
        if (model.analysis_ring.capacity() - model.analysis_ring.available() < kBlockBytes) {
            state.PauseTiming();
            model.disk_ring.clear();
            model.analysis_ring.clear();
            state.ResumeTiming();
        }
        model.on_captured_audio(in.data(), in.size(), 48000, 2);
        benchmark::ClobberMemory();
    }
    if (model.proc_drop_bytes.load() != 0 || model.disk_drop_bytes.load() != 0) state.SkipWithError("drops");
}

BENCHMARK(BM_MemcpyBlock);
BENCHMARK(BM_SinkBlock)->Arg(0)->Arg(1);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text, so that the summary lines below can be read by scripts.
    RatioReporter() : benchmark::ConsoleReporter(OO_None) {}
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.ns.count("BM_MemcpyBlock") ? reporter.ns["BM_MemcpyBlock"] : 0.0;
    for (const auto& [name, what] : {std::pair{"BM_SinkBlock/0", "gating off"}, std::pair{"BM_SinkBlock/1", "gating on"}}) {
        if (!reporter.ns.count(name) || copy <= 0.0) continue;
        std::printf("capture sink, 512 stereo frames, %s: %.0f ns, %.1fx the time of memcpy of the block\n", what,
                    reporter.ns[name], reporter.ns[name] / copy);
    }
    benchmark::Shutdown();
    return 0;
}
