// Cost of the analysis engine. process() on one second of 48 kHz stereo audio at FFT sizes
// 4096 and 1,048,576, fed in the worker's largest reads (256 KiB) and in the chunks it sees
// while it keeps up with a capture (1200 frames, 25 ms): the summary prints the cost as a
// fraction of real time (the second of audio is the baseline), and for the 1200-frame chunks as
// ratios against two baselines run here: a memcpy of every chunk, and the straightforward
// formulation of the same analysis (per-sample branches and modulo, std::abs per bin) that
// process() must beat. The FFT alone against FFTW (single precision, same input, same size):
// the summary prints the ratio of the two times. Every figure of the summary is the median of
// the runs (--benchmark_repetitions=N) so named.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "dsp/audio_processor.h"
#include "dsp/fft_plan.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kChunkBytes = 262144;
constexpr uint64_t kSmallChunkBytes = 1200 * 2 * sizeof(float);

std::vector<float> one_second_stereo() {
    std::vector<float> v(2 * kRate);
    for (uint32_t i = 0; i < kRate; ++i) {
        v[2 * i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 997.0 * i / kRate));
        v[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * 3.14159265358979 * 311.0 * i / kRate));
    }
    return v;
}

// The analysis as it was first written, kept as the reference for the chunk-sized case: a
// branch per sample for the level, a modulo per sample for the waveform, a block check per
// sample, a separate window pass and std::abs (hypotf) per bin. Same FFT, same results up to
// rounding.
class ReferenceProcessor {
public:
    explicit ReferenceProcessor(uint32_t fft_size)
        : input_(fft_size), work_(fft_size), window_(rer::AudioProcessor::make_window(rer::kWindowHann, fft_size, 8.6f)),
          plan_(fft_size) {
        double sum = 0.0;
        for (float w : window_) sum += w;
        coherent_gain_ = static_cast<float>(sum / fft_size);
    }

    void process(const float* samples, uint64_t bytes, rer::AnalysisResult& result) {
        const uint64_t ch = 2;
        const uint64_t s = bytes / 4;
        const uint64_t f = s / ch;
        result.rms_dbfs = level_dbfs(samples, s);
        for (uint64_t i = 0; i < f; ++i) {
            history_[history_pos_] = finite_or_silence(samples[i * ch]);
            history_pos_ = (history_pos_ + 1) % rer::kWaveformSamples;
        }
        for (size_t i = 0; i < rer::kWaveformSamples; ++i)
            result.waveform[i] = history_[(history_pos_ + i) % rer::kWaveformSamples];
        const uint64_t n = input_.size();
        for (uint64_t i = 0; i < f; ++i) {
            input_[fill_] = finite_or_silence(samples[i * ch]);
            if (++fill_ < n) continue;
            for (uint64_t l = 0; l < n; ++l) work_[l] = std::complex<float>(window_[l] * input_[l], 0.0f);
            plan_.transform(work_.data());
            result.spectrum.resize(n / 2 + 1);
            const float d = std::max(coherent_gain_, 1e-12f) * static_cast<float>(n);
            for (uint64_t k = 0; k <= n / 2; ++k) {
                float a = std::abs(work_[k]) / d;
                if (k > 0 && k < n / 2) a *= 2.0f;
                result.spectrum[k] = a;
            }
            ++result.spectrum_blocks;
            fill_ = 0;
        }
        result.vad_active = true;
    }

private:
    static float finite_or_silence(float v) { return std::isfinite(v) ? v : 0.0f; }

    float level_dbfs(const float* samples, uint64_t count) {
        double sum = 0.0;
        uint64_t non_finite = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const float v = samples[i];
            if (std::isfinite(v)) {
                sum += static_cast<double>(v) * v;
            } else {
                ++non_finite;
            }
        }
        non_finite_ += non_finite;
        const double rms = std::sqrt(sum / static_cast<double>(count));
        if (!(rms > 1e-12)) return -120.0f;
        const float level = 20.0f * std::log10(static_cast<float>(rms));
        return std::clamp(level, -120.0f, 0.0f);
    }

    std::vector<float> input_;
    std::vector<std::complex<float>> work_;
    std::vector<float> window_;
    rer::FftPlan plan_;
    float coherent_gain_ = 1.0f;
    std::array<float, rer::kWaveformSamples> history_{};
    uint64_t history_pos_ = 0;
    uint64_t fill_ = 0;
    uint64_t non_finite_ = 0;
};

struct Engine {
    explicit Engine(uint32_t fft_size) {
        rer::AnalysisConfig cfg;
        cfg.fft_size = fft_size;
        processor.configure(cfg);
    }
    void process(const float* samples, uint64_t bytes, rer::AnalysisResult& result) {
        processor.process(samples, bytes, result);
    }
    rer::AudioProcessor processor;
};

// One second of audio through `Processor` in chunks of `chunk_bytes`, at the FFT size of the
// first argument.
template <typename Processor>
void process_one_second(benchmark::State& state, uint64_t chunk_bytes) {
    Processor engine(static_cast<uint32_t>(state.range(0)));
    rer::AnalysisResult result;
    const std::vector<float> audio = one_second_stereo();
    const uint64_t bytes = audio.size() * sizeof(float);
    for (auto _ : state) {
        for (uint64_t off = 0; off < bytes; off += chunk_bytes) {
            const uint64_t n = std::min(chunk_bytes, bytes - off);
            engine.process(audio.data() + off / sizeof(float), n, result);
        }
        benchmark::DoNotOptimize(result.rms_dbfs);
        benchmark::ClobberMemory();
    }
}

void BM_ProcessOneSecond(benchmark::State& state) { process_one_second<Engine>(state, kChunkBytes); }
void BM_ProcessChunks(benchmark::State& state) { process_one_second<Engine>(state, kSmallChunkBytes); }
void BM_ReferenceChunks(benchmark::State& state) { process_one_second<ReferenceProcessor>(state, kSmallChunkBytes); }

// The baseline of the chunk-sized case: every chunk of the second copied once.
void BM_CopyChunks(benchmark::State& state) {
    const std::vector<float> audio = one_second_stereo();
    const uint64_t bytes = audio.size() * sizeof(float);
    std::vector<float> dst(kSmallChunkBytes / sizeof(float));
    for (auto _ : state) {
        for (uint64_t off = 0; off < bytes; off += kSmallChunkBytes) {
            std::memcpy(dst.data(), audio.data() + off / sizeof(float), std::min(kSmallChunkBytes, bytes - off));
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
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
    const rer::FftPlan plan(n);
    for (auto _ : state) {
        std::memcpy(work.p, input.p, n * sizeof(fftwf_complex));
        plan.transform(data);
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
BENCHMARK(BM_CopyChunks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessChunks)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceChunks)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMicrosecond);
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
                        reporter.median_seconds(p), 1.0 / reporter.median_seconds(p));
        const std::string chunks = std::string("BM_ProcessChunks/") + size;
        const std::string reference = std::string("BM_ReferenceChunks/") + size;
        if (reporter.has(chunks) && reporter.has("BM_CopyChunks"))
            std::printf("process(), FFT size %s, 1200-frame chunks: %.5f of real time, %.1fx memcpy of the chunks\n",
                        size, reporter.median_seconds(chunks), reporter.median_seconds(chunks) / reporter.median_seconds("BM_CopyChunks"));
        if (reporter.has(chunks) && reporter.has(reference))
            std::printf("process(), FFT size %s, 1200-frame chunks: %.3f of the reference formulation (which is %.1fx memcpy)\n",
                        size, reporter.median_seconds(chunks) / reporter.median_seconds(reference),
                        reporter.has("BM_CopyChunks") ? reporter.median_seconds(reference) / reporter.median_seconds("BM_CopyChunks") : 0.0);
        const std::string ours = std::string("BM_FftOurs/") + size;
        const std::string fftw = std::string("BM_FftFftw/") + size;
        if (reporter.has(ours) && reporter.has(fftw))
            std::printf("FFT of %s points: %.1f us, FFTW %.1f us, ratio %.2f\n", size, reporter.median_seconds(ours) * 1e6,
                        reporter.median_seconds(fftw) * 1e6, reporter.median_seconds(ours) / reporter.median_seconds(fftw));
    }
    benchmark::Shutdown();
    return 0;
}
