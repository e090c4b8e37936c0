// Cost of one analyzer update (1/24 octave, A weighting, 1/12 octave smoothing, average over 8)
// at FFT sizes 4096 and 1,048,576, against plain passes over the same bin array measured in the
// same run: a memcpy of the spectrum and a sum of squares over it. The ratios are printed at the
// end; the absolute times are in the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "dsp/rta_bands.h"

namespace {

std::vector<float> random_spectrum(uint32_t fft_size) {
    std::vector<float> s(fft_size / 2 + 1);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> amp(0.0f, 0.1f);
    for (float& v : s) v = amp(rng);
    return s;
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<float> s = random_spectrum(static_cast<uint32_t>(state.range(0)));
    rer::bench::memcpy_baseline(state, s.data(), s.size() * sizeof(float));
}

void BM_SumOfSquares(benchmark::State& state) {
    const std::vector<float> s = random_spectrum(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        double sum = 0.0;
        for (float v : s) sum += static_cast<double>(v) * v;
        benchmark::DoNotOptimize(sum);
    }
}

void BM_RtaUpdate(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const std::vector<float> s = random_spectrum(n);
    rer::RtaBandAnalysis rta;
    rta.set_bands_per_octave(24);
    rta.set_sample_rate(48000);
    rta.set_weighting(rer::kWeightingA);
    rta.set_smoothing(2);
    rta.set_avg_frames(8);
    for (int i = 0; i < 8; ++i) rta.update(s, n, 48000);  // gains made, history full
    for (auto _ : state) {
        rta.update(s, n, 48000);
        benchmark::DoNotOptimize(rta.smoothed_db().data());
    }
}

BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1048576);
BENCHMARK(BM_SumOfSquares)->Arg(4096)->Arg(1048576);
BENCHMARK(BM_RtaUpdate)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nAnalyzer update (1/24 octave, A weighting, smoothing 1/12, avg 8):\n");
    for (const char* n : {"4096", "1048576"}) {
        const std::string suffix = std::string("/") + n;
        const double update = reporter.seconds("BM_RtaUpdate" + suffix);
        const double copy = reporter.seconds("BM_Memcpy" + suffix);
        const double squares = reporter.seconds("BM_SumOfSquares" + suffix);
        if (update <= 0.0 || copy <= 0.0 || squares <= 0.0) continue;
        std::printf("  FFT %8s: %9.1f us per update = %6.1f x memcpy of the bins, %5.2f x a sum of squares over them\n",
                    n, update * 1e6, update / copy, update / squares);
    }
    benchmark::Shutdown();
    return 0;
}
