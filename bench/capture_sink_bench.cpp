// Cost of the capture sink per 512-frame stereo block (both ring writes, the gate read, the
// counters) against memcpy of the same block measured in the same run. The rings are drained
// outside the timed region whenever they fill up, so every timed block is stored in full.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/recording_core.h"
#include "bench/bench_support.h"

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
    rer::bench::memcpy_baseline(state, in.data(), in.size());
}

void BM_SinkBlock(benchmark::State& state) {
    rer::RecordingCore model;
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.seconds("BM_MemcpyBlock") * 1e9;
    for (const auto& [name, what] : {std::pair{"BM_SinkBlock/0", "gating off"}, std::pair{"BM_SinkBlock/1", "gating on"}}) {
        if (!reporter.has(name) || copy <= 0.0) continue;
        const double ns = reporter.seconds(name) * 1e9;
        std::printf("capture sink, 512 stereo frames, %s: %.0f ns, %.1fx the time of memcpy of the block\n", what, ns,
                    ns / copy);
    }
    benchmark::Shutdown();
    return 0;
}
