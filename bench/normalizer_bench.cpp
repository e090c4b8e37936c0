// Cost of one normalizer push of a 512-frame stereo float block, at equal rates and at
// 44,100 -> 48,000 Hz, against memcpy of the same block measured in the same run. The summary
// prints, per case, the real-time factor (block duration / time per push) and the ratio of the
// push time to the memcpy time. For comparison, the same 44.1 kHz stream (60 s, pushed in
// 512-frame blocks and flushed) against the sox program converting it to 48 kHz, at its
// default (high) quality and at its very high quality: the summary prints both times and their
// ratios to the normalizer's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

constexpr uint32_t kStreamRate = 44100;
constexpr uint32_t kStreamSeconds = 60;

std::vector<float> stream_44k1() {
    std::vector<float> v(2 * kStreamRate * kStreamSeconds);
    for (size_t k = 0; k < v.size() / 2; ++k) {
        const double t = static_cast<double>(k) / kStreamRate;
        v[2 * k] = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 997.0 * t));
        v[2 * k + 1] = static_cast<float>(0.25 * std::sin(2.0 * 3.141592653589793 * 15000.0 * t));
    }
    return v;
}

void BM_NormalizerStream(benchmark::State& state) {
    const std::vector<float> in = stream_44k1();
    uint64_t delivered = 0;
    for (auto _ : state) {
        rer::SampleNormalizer normalizer;
        rer::NormalizerConfig config;
        config.in_sample_rate = kStreamRate;
        normalizer.configure(config);
        normalizer.set_output([&](const uint8_t* data, uint64_t bytes, uint32_t, uint16_t) {
            benchmark::DoNotOptimize(data);
            delivered += bytes;
        });
        for (size_t at = 0; at < in.size(); at += 2 * kFrames) {
            const size_t n = std::min<size_t>(2 * kFrames, in.size() - at);
            normalizer.push(in.data() + at, n * sizeof(float));
        }
        normalizer.flush();
    }
    benchmark::DoNotOptimize(delivered);
}

// The sox program over the same stream as raw float files; arg 0: default quality (-h), 1: -v.
void BM_SoxStream(benchmark::State& state) {
    char in_path[] = "/tmp/rer-bench-sox-in-XXXXXX";
    const int fd = mkstemp(in_path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    const std::vector<float> in = stream_44k1();
    const bool written = write(fd, in.data(), in.size() * sizeof(float)) == static_cast<ssize_t>(in.size() * sizeof(float));
    close(fd);
    const std::string out_path = std::string(in_path) + ".out";
    const std::string command = std::string("sox -t f32 -r 44100 -c 2 ") + in_path + " -t f32 " + out_path +
                                " rate " + (state.range(0) == 0 ? "-h" : "-v") + " 48000 2>/dev/null";
    if (!written) state.SkipWithError("cannot write the input");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sox failed (is it installed?)");
            break;
        }
    }
    std::remove(in_path);
    std::remove(out_path.c_str());
}

BENCHMARK(BM_MemcpyBlock);
BENCHMARK(BM_Push)->Arg(48000)->Arg(44100);
BENCHMARK(BM_NormalizerStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SoxStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    const double ours = reporter.seconds("BM_NormalizerStream/iterations:3");
    if (ours > 0.0) {
        std::printf("%u s of 44100 Hz stereo to 48000 Hz: normalizer %.1f ms (real-time factor %.0fx)\n",
                    kStreamSeconds, ours * 1e3, kStreamSeconds / ours);
        for (const auto& [name, label] : {std::pair{"BM_SoxStream/0/iterations:3", "sox rate -h"},
                                        std::pair{"BM_SoxStream/1/iterations:3", "sox rate -v"}}) {
            if (!reporter.has(name)) continue;
            const double sox = reporter.seconds(name);
            std::printf("  %s (whole program, files in /tmp): %.1f ms, %.2fx the normalizer's time\n", label,
                        sox * 1e3, sox / ours);
        }
    }
    benchmark::Shutdown();
    return 0;
}
