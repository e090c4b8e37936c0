// The whole capture path of one 512-frame stereo float block: the adapter's entry check, the
// normalizer (decode, clamp, resample to 48 kHz, deliver) and the capture sink writing both
// rings, at 48,000 Hz input (no resampling) and 44,100 Hz input. Reported as the real-time
// factor (block duration / processing time) and as the ratio to memcpy of the same block,
// measured in the same run. The rings have no consumer here; they are emptied outside the
// timed region before they could fill, so every timed block is stored in full.
//
// This machine's speed drifts by tens of percent within seconds, so one run of each benchmark
// after the other gives ratios that wander as much. Instead the benchmarks run in rounds (memcpy,
// the two ring writes, the path at 48 kHz, the path at 44.1 kHz, then again), each run short,
// and every ratio is taken within its round; the summary prints the median over the rounds and
// the lowest and highest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/recording_core.h"
#include "bench/bench_support.h"
#include "capture/sample_normalizer.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr uint64_t kBlockBytes = kFrames * 2 * sizeof(float);
constexpr int kRounds = 15;
constexpr double kRunSeconds = 0.1;

// A block as a backend hands it over, at the start of a page, so that it lies the same way
// (modulo 4 KiB, which memcpy's speed depends on) in every run and for every benchmark.
struct alignas(4096) Block {
    float samples[kFrames * 2];
};

std::unique_ptr<Block> test_block(uint32_t rate) {
    auto b = std::make_unique<Block>();
    for (uint32_t k = 0; k < kFrames; ++k) {
        b->samples[2 * k] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 997.0 * k / rate));
        b->samples[2 * k + 1] = static_cast<float>(0.25 * std::cos(2.0 * M_PI * 440.0 * k / rate));
    }
    return b;
}

// Huge pages the process holds now, in MiB (0 where the kernel does not say).
double anon_huge_page_mib() {
    std::ifstream smaps("/proc/self/smaps_rollup");
    std::string key;
    double kib = 0.0;
    while (smaps >> key) {
        if (key == "AnonHugePages:") {
            smaps >> kib;
            break;
        }
    }
    return kib / 1024.0;
}

double g_ring_huge_page_mib = 0.0;

// memcpy of the block, at the placement bench_support gives every baseline.
void BM_MemcpyBlock(benchmark::State& state) {
    const auto in = test_block(48000);
    rer::bench::memcpy_baseline(state, in->samples, kBlockBytes);
}

void BM_CapturePath(benchmark::State& state) {
    const auto in_rate = static_cast<uint32_t>(state.range(0));
    rer::RecordingCore model;
    model.create_processor();
    // As a recording start leaves them: analysis settings for 48 kHz stereo, both rings new.
    model.processor->configure(rer::AnalysisConfig{});
    model.disk_ring.reset(rer::kDiskRingBytes);
    model.analysis_ring.reset(rer::kAnalysisRingBytes);
    g_ring_huge_page_mib = anon_huge_page_mib();

    rer::SampleNormalizer normalizer;
    rer::NormalizerConfig cfg;
    cfg.in_sample_rate = in_rate;
    cfg.in_channels = 2;
    cfg.in_format = rer::kSampleFloat32;
    cfg.out_sample_rate = 48000;
    cfg.out_channels = 2;
    if (!normalizer.configure(cfg)) {
        state.SkipWithError("normalizer refused the format");
        return;
    }
    normalizer.set_output([&model](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t channels) {
        model.on_captured_audio(data, bytes, rate, channels);
    });
    std::atomic<bool> accepting{true};  // the adapter's entry check

    const auto in = test_block(in_rate);
    // Output of one block is at most 512 x 48000 / 44100 + 1 frames.
    const uint64_t headroom = 4 * kBlockBytes;
    for (auto _ : state) {
        if (model.analysis_ring.capacity() - model.analysis_ring.available() < headroom) {
            state.PauseTiming();
            model.disk_ring.clear();
            model.analysis_ring.clear();
            state.ResumeTiming();
        }
        if (accepting.load(std::memory_order_acquire)) normalizer.push(in->samples, kBlockBytes);
        benchmark::ClobberMemory();
    }
    if (model.proc_drop_bytes.load() || model.disk_drop_bytes.load() || normalizer.norm_in_drop_bytes() ||
        normalizer.norm_out_drop_bytes())
        state.SkipWithError("blocks were dropped");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
    state.counters["out_bytes_per_block"] =
        static_cast<double>(model.captured_bytes.load()) / static_cast<double>(state.iterations());
}

// The block written into both rings of a recording (a 64 MiB and a 16 MiB ring, emptied as the
// path's are), whose storage is far larger than the caches, unlike memcpy's destination: one
// ring after the other, by the rings' own write(). The path stores into both in one pass.
void BM_TwoRingWrites(benchmark::State& state) {
    rer::ByteRing disk;
    rer::ByteRing analysis;
    disk.reset(rer::kDiskRingBytes);
    analysis.reset(rer::kAnalysisRingBytes);
    const auto in = test_block(48000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(in->samples);
    const uint64_t headroom = 4 * kBlockBytes;
    for (auto _ : state) {
        if (analysis.capacity() - analysis.available() < headroom) {
            state.PauseTiming();
            disk.clear();
            analysis.clear();
            state.ResumeTiming();
        }
        analysis.write(bytes, kBlockBytes);
        disk.write(bytes, kBlockBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}

// A 512-frame block of `channels` float channels, page-aligned, each channel its own tone.
std::vector<float> channels_block(uint32_t channels) {
    std::vector<float> v(static_cast<size_t>(kFrames) * channels + 1024);
    auto* p = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(v.data()) + 4095) & ~uintptr_t{4095});
    for (uint32_t k = 0; k < kFrames; ++k)
        for (uint32_t c = 0; c < channels; ++c)
            p[k * channels + c] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * (200.0 + 50.0 * c) * k / 48000.0));
    return v;
}
const float* aligned_in(const std::vector<float>& v) {
    return reinterpret_cast<const float*>((reinterpret_cast<uintptr_t>(v.data()) + 4095) & ~uintptr_t{4095});
}

void BM_MemcpyChannels(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    const std::vector<float> v = channels_block(channels);
    rer::bench::memcpy_baseline(state, aligned_in(v), kFrames * channels * sizeof(float));
}

// The path of a take of every channel of a `channels`-channel source at its own 48 kHz: the
// normalizer's picked-channels path (the stereo path for 2) and the sink's plain path into
// rings sized as such a take sizes them.
void BM_CapturePathChannels(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    const uint64_t block_bytes = uint64_t{kFrames} * channels * sizeof(float);
    rer::RecordingCore model;
    model.create_processor();
    rer::AnalysisConfig analysis;
    analysis.channels = channels;
    model.processor->configure(analysis);
    const uint64_t byte_rate = uint64_t{48000} * channels * 4;
    model.disk_ring.reset(rer::disk_ring_bytes_for(byte_rate, 0));
    model.analysis_ring.reset(rer::analysis_ring_bytes_for(byte_rate));
    rer::SampleNormalizer normalizer;
    rer::NormalizerConfig cfg;
    cfg.in_channels = channels;
    cfg.out_channels = 2;
    if (channels != 2)
        for (uint16_t c = 0; c < channels; ++c) cfg.channel_select.push_back(c);
    normalizer.configure(cfg);
    normalizer.set_output([&model](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t ch) {
        model.on_captured_audio(data, bytes, rate, ch);
    });
    const std::vector<float> v = channels_block(channels);
    const float* in = aligned_in(v);
    const uint64_t headroom = 4 * block_bytes;
    for (auto _ : state) {
        if (model.analysis_ring.capacity() - model.analysis_ring.available() < headroom ||
            model.disk_ring.capacity() - model.disk_ring.available() < headroom) {
            state.PauseTiming();
            model.disk_ring.clear();
            model.analysis_ring.clear();
            state.ResumeTiming();
        }
        normalizer.push(in, block_bytes);
        benchmark::ClobberMemory();
    }
    if (model.proc_drop_bytes.load() || model.disk_drop_bytes.load()) state.SkipWithError("blocks were dropped");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block_bytes));
}

// Google Benchmark names a run after its arguments and its minimum time.
std::string run_name(const std::string& base) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "/min_time:%.3f", kRunSeconds);
    return base + suffix;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Ratios of the runs of `name` to the baseline run of the same round.
struct Spread {
    double median = 0.0, low = 0.0, high = 0.0;
    size_t rounds = 0;
};

Spread ratios(const std::vector<double>& runs, const std::vector<double>& baseline) {
    std::vector<double> r;
    for (size_t i = 0; i < runs.size() && i < baseline.size(); ++i)
        if (baseline[i] > 0.0) r.push_back(runs[i] / baseline[i]);
    Spread s;
    if (r.empty()) return s;
    s.median = median(r);
    s.low = *std::min_element(r.begin(), r.end());
    s.high = *std::max_element(r.begin(), r.end());
    s.rounds = r.size();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark("BM_MemcpyBlock", BM_MemcpyBlock)->MinTime(kRunSeconds);
        benchmark::RegisterBenchmark("BM_TwoRingWrites", BM_TwoRingWrites)->MinTime(kRunSeconds);
        for (const int rate : {48000, 44100})
            benchmark::RegisterBenchmark("BM_CapturePath", BM_CapturePath)->Arg(rate)->MinTime(kRunSeconds);
        for (const int channels : {2, 8, 64}) {
            benchmark::RegisterBenchmark("BM_MemcpyChannels", BM_MemcpyChannels)->Arg(channels)->MinTime(kRunSeconds);
            benchmark::RegisterBenchmark("BM_CapturePathChannels", BM_CapturePathChannels)
                ->Arg(channels)
                ->MinTime(kRunSeconds);
        }
    }
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::vector<double> copy = reporter.all_seconds(run_name("BM_MemcpyBlock"));
    if (!copy.empty()) {
        std::printf("memcpy of the block: %.1f ns (median of %zu rounds)\n", median(copy) * 1e9, copy.size());
        std::printf("huge pages held while the rings were in use: %.0f MiB\n", g_ring_huge_page_mib);
    }
    const std::string rings = run_name("BM_TwoRingWrites");
    if (reporter.has(rings) && !copy.empty()) {
        const Spread s = ratios(reporter.all_seconds(rings), copy);
        std::printf("the block written into one ring, then the other (write() of each): %.0f ns, %.1fx the time of memcpy of the block "
                    "(median of %zu rounds, %.1fx to %.1fx)\n",
                    reporter.median_seconds(rings) * 1e9, s.median, s.rounds, s.low, s.high);
    }
    for (const uint32_t rate : {48000u, 44100u}) {
        const std::string name = run_name("BM_CapturePath/" + std::to_string(rate));
        if (!reporter.has(name) || copy.empty()) continue;
        const double ns = reporter.median_seconds(name) * 1e9;
        const double block_ns = 1e9 * kFrames / rate;
        const Spread s = ratios(reporter.all_seconds(name), copy);
        std::printf("capture path, 512 stereo frames at %u Hz in: %.0f ns per block, real-time factor %.0f, "
                    "%.1fx the time of memcpy of the block (median of %zu rounds, %.1fx to %.1fx)\n",
                    rate, ns, block_ns / ns, s.median, s.rounds, s.low, s.high);
    }
    for (const int channels : {2, 8, 64}) {
        const std::string name = run_name("BM_CapturePathChannels/" + std::to_string(channels));
        const std::string base = run_name("BM_MemcpyChannels/" + std::to_string(channels));
        if (!reporter.has(name) || !reporter.has(base)) continue;
        const double ns = reporter.median_seconds(name) * 1e9;
        const Spread s = ratios(reporter.all_seconds(name), reporter.all_seconds(base));
        std::printf("capture path, 512 frames of %d channels at 48000 Hz, every channel kept: %.0f ns per block, "
                    "real-time factor %.0f, %.1fx the time of memcpy of the block (median of %zu rounds, %.1fx to "
                    "%.1fx)\n",
                    channels, ns, 1e9 * kFrames / 48000.0 / ns, s.median, s.rounds, s.low, s.high);
    }
    benchmark::Shutdown();
    return 0;
}
