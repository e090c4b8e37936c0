// The whole capture path of one 512-frame stereo float block: the adapter's entry check, the
// normalizer (decode, clamp, resample to 48 kHz, deliver) and the capture sink writing both
// rings, at 48,000 Hz input (no resampling) and 44,100 Hz input. Reported as the real-time
// factor (block duration / processing time) and as the ratio to memcpy of the same block,
// measured in the same run. The rings have no consumer here; they are emptied outside the
// timed region before they could fill, so every timed block is stored in full.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "bench/bench_support.h"
#include "capture/sample_normalizer.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr uint64_t kBlockBytes = kFrames * 2 * sizeof(float);

std::vector<float> test_block(uint32_t rate) {
    std::vector<float> v(kFrames * 2);
    for (uint32_t k = 0; k < kFrames; ++k) {
        v[2 * k] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 997.0 * k / rate));
        v[2 * k + 1] = static_cast<float>(0.25 * std::cos(2.0 * M_PI * 440.0 * k / rate));
    }
    return v;
}

void BM_MemcpyBlock(benchmark::State& state) {
    const auto in = test_block(48000);
    rer::bench::memcpy_baseline(state, in.data(), kBlockBytes);
}

void BM_CapturePath(benchmark::State& state) {
    const auto in_rate = static_cast<uint32_t>(state.range(0));
    rer::AppModel model;
    model.create_processor();
    // As a recording start leaves them: analysis settings for 48 kHz stereo, both rings new.
    model.processor->configure(rer::AnalysisConfig{});
    model.disk_ring.reset(rer::kDiskRingBytes);
    model.analysis_ring.reset(rer::kAnalysisRingBytes);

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
        if (accepting.load(std::memory_order_acquire)) normalizer.push(in.data(), kBlockBytes);
        benchmark::ClobberMemory();
    }
    if (model.proc_drop_bytes.load() || model.disk_drop_bytes.load() || normalizer.norm_in_drop_bytes() ||
        normalizer.norm_out_drop_bytes())
        state.SkipWithError("blocks were dropped");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
    state.counters["out_bytes_per_block"] =
        static_cast<double>(model.captured_bytes.load()) / static_cast<double>(state.iterations());
}

// The part of the path no design can leave out: the block written into both rings of a
// recording (a 64 MiB and a 16 MiB ring, emptied as the path's are), whose storage is far
// larger than the caches, unlike memcpy's destination.
void BM_TwoRingWrites(benchmark::State& state) {
    rer::ByteRing disk;
    rer::ByteRing analysis;
    disk.reset(rer::kDiskRingBytes);
    analysis.reset(rer::kAnalysisRingBytes);
    const auto in = test_block(48000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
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

BENCHMARK(BM_MemcpyBlock);
BENCHMARK(BM_TwoRingWrites);
BENCHMARK(BM_CapturePath)->Arg(48000)->Arg(44100);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.seconds("BM_MemcpyBlock") * 1e9;
    if (reporter.has("BM_TwoRingWrites") && copy > 0.0) {
        std::printf("the block written into both rings alone: %.0f ns, %.1fx the time of memcpy of the block\n",
                    reporter.seconds("BM_TwoRingWrites") * 1e9, reporter.seconds("BM_TwoRingWrites") * 1e9 / copy);
    }
    for (const uint32_t rate : {48000u, 44100u}) {
        const std::string name = "BM_CapturePath/" + std::to_string(rate);
        if (!reporter.has(name) || copy <= 0.0) continue;
        const double ns = reporter.seconds(name) * 1e9;
        const double block_ns = 1e9 * kFrames / rate;
        std::printf("capture path, 512 stereo frames at %u Hz in: %.0f ns per block, real-time factor %.0f, "
                    "%.1fx the time of memcpy of the block\n",
                    rate, ns, block_ns / ns, ns / copy);
    }
    benchmark::Shutdown();
    return 0;
}
