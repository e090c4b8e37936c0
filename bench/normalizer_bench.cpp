// Cost of one normalizer push of a 512-frame stereo float block, at equal rates and at
// 44,100 -> 48,000 Hz, against memcpy of the same block measured in the same run. The summary
// prints, per case, the real-time factor (block duration / time per push) and the ratio of the
// push time to the memcpy time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "capture/sample_normalizer.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr uint32_t kChannels = 2;

std::vector<float> test_block() {
    std::vector<float> v(kFrames * kChannels);
    for (uint32_t k = 0; k < kFrames; ++k) {
        v[2 * k] = static_cast<float>(0.5 * std::sin(0.05 * k));
        v[2 * k + 1] = static_cast<float>(0.25 * std::cos(0.03 * k));
    }
    return v;
}

void BM_MemcpyBlock(benchmark::State& state) {
    const std::vector<float> in = test_block();
    rer::bench::memcpy_baseline(state, in.data(), in.size() * sizeof(float));
}

void BM_Push(benchmark::State& state) {
    rer::SampleNormalizer normalizer;
    rer::NormalizerConfig config;
    config.in_sample_rate = static_cast<uint32_t>(state.range(0));
    normalizer.configure(config);
    uint64_t delivered = 0;
    normalizer.set_output([&](const uint8_t* data, uint64_t bytes, uint32_t, uint16_t) {
        benchmark::DoNotOptimize(data);
        delivered += bytes;
    });
    const std::vector<float> in = test_block();
    for (auto _ : state) {
        normalizer.push(in.data(), in.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.counters["out_frames_per_push"] =
        benchmark::Counter(static_cast<double>(delivered) / 8.0 / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_MemcpyBlock);
BENCHMARK(BM_Push)->Arg(48000)->Arg(44100);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.seconds("BM_MemcpyBlock") * 1e9;
    for (const auto& [rate, name] : {std::pair{48000, "BM_Push/48000"}, std::pair{44100, "BM_Push/44100"}}) {
        if (!reporter.has(name) || copy <= 0.0) continue;
        const double push_ns = reporter.seconds(name) * 1e9;
        const double block_ns = 1e9 * kFrames / rate;
        std::printf("normalizer push, 512 stereo frames, %d -> 48000 Hz: %.0f ns, real-time factor %.0fx, "
                    "%.1fx the time of memcpy of the block\n",
                    rate, push_ns, block_ns / push_ns, push_ns / copy);
    }
    benchmark::Shutdown();
    return 0;
}
