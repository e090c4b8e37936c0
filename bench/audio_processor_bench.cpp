// Cost of the analysis engine. process() on one second of 48 kHz stereo audio, fed in the
// worker's 256 KiB chunks, at FFT sizes 4096 and 1,048,576: the summary prints the cost as a
// fraction of real time (the second of audio is the baseline). The FFT alone against FFTW
// (single precision, same input, same size): the summary prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "dsp/audio_processor.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kChunkBytes = 262144;

std::vector<float> one_second_stereo() {
    std::vector<float> v(2 * kRate);
    for (uint32_t i = 0; i < kRate; ++i) {
        v[2 * i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 997.0 * i / kRate));
        v[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * 3.14159265358979 * 311.0 * i / kRate));
    }
    return v;
}

void BM_ProcessOneSecond(benchmark::State& state) {
    rer::AudioProcessor engine;
    rer::AnalysisConfig cfg;
    cfg.fft_size = static_cast<uint32_t>(state.range(0));
    engine.configure(cfg);
    rer::AnalysisResult result;
    const std::vector<float> audio = one_second_stereo();
    const uint64_t bytes = audio.size() * sizeof(float);
    for (auto _ : state) {
        for (uint64_t off = 0; off < bytes; off += kChunkBytes) {
            const uint64_t n = std::min(kChunkBytes, bytes - off);
            engine.process(audio.data() + off / sizeof(float), n, result);
        }
        benchmark::DoNotOptimize(result.rms_dbfs);
        benchmark::ClobberMemory();
    }
}

std::vector<std::complex<float>> fft_input(size_t n) {
    std::vector<std::complex<float>> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {static_cast<float>(std::sin(0.37 * i) * 0.5), 0.0f};
    return v;
}

struct FftwBuffer {
    explicit FftwBuffer(size_t n) : p(static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)))) {}
    ~FftwBuffer() { fftwf_free(p); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    fftwf_complex* p;
};

// Both transforms start from a fresh copy of the same input in every iteration (an unscaled
// transform repeated in place would overflow), so both times include the same copy.
// Both copy between buffers from fftwf_malloc: two std::vector buffers can lie a multiple of
// 4 KiB plus a few bytes apart, where memcpy runs at a fraction of its speed, which would
// charge one side for the allocator's layout.
void BM_FftOurs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    FftwBuffer input(n);
    FftwBuffer work(n);
    const auto values = fft_input(n);
    std::memcpy(input.p, values.data(), n * sizeof(fftwf_complex));
    auto* data = reinterpret_cast<std::complex<float>*>(work.p);
    rer::AudioProcessor::prepare_fft(n);
    for (auto _ : state) {
        std::memcpy(work.p, input.p, n * sizeof(fftwf_complex));
        rer::AudioProcessor::fft(data, n);
        benchmark::DoNotOptimize(work.p);
        benchmark::ClobberMemory();
    }
}

struct FftwPlan {
    fftwf_plan plan = nullptr;
    ~FftwPlan() {
        if (plan) fftwf_destroy_plan(plan);
    }
};

void BM_FftFftw(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    FftwBuffer input(n);
    FftwBuffer work(n);
    FftwPlan plan;
    plan.plan = fftwf_plan_dft_1d(static_cast<int>(n), work.p, work.p, FFTW_FORWARD, FFTW_MEASURE);
    const auto values = fft_input(n);
    std::memcpy(input.p, values.data(), n * sizeof(fftwf_complex));
    for (auto _ : state) {
        std::memcpy(work.p, input.p, n * sizeof(fftwf_complex));
        fftwf_execute(plan.plan);
        benchmark::DoNotOptimize(work.p);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_ProcessOneSecond)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FftOurs)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftFftw)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"4096", "1048576"}) {
        const std::string p = std::string("BM_ProcessOneSecond/") + size;
        if (reporter.has(p))
            std::printf("process(), FFT size %s: %.5f of real time (%.0fx faster than real time)\n", size,
                        reporter.seconds(p), 1.0 / reporter.seconds(p));
        const std::string ours = std::string("BM_FftOurs/") + size;
        const std::string fftw = std::string("BM_FftFftw/") + size;
        if (reporter.has(ours) && reporter.has(fftw))
            std::printf("FFT of %s points: %.1f us, FFTW %.1f us, ratio %.2f\n", size, reporter.seconds(ours) * 1e6,
                        reporter.seconds(fftw) * 1e6, reporter.seconds(ours) / reporter.seconds(fftw));
    }
    benchmark::Shutdown();
    return 0;
}
