// Cost of converting one 480-frame stereo endpoint packet (10 ms at 48 kHz) to float, per
// sample format, against memcpy of the 3840-byte float packet measured in the same run.
// The summary prints the ratio conversion time / memcpy time per format.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "capture/wasapi_packet.h"
#include "platform/coreaudio/scripted_provider.h"

namespace {

using namespace rer::coreaudio;

constexpr uint32_t kFrames = 480;
constexpr uint16_t kChannels = 2;

// The header is kept as raw bytes because the list mixes plain and extensible formats; BM_Convert
// reads it back through a WaveFormatEx pointer.
struct Format {
    const char* name;
    std::vector<uint8_t> bytes;
};

// An entry's position is its benchmark argument and the number in its result name, so BM_Convert/3
// is pcm16. The list is built on the first call and lives until exit, so references into it stay
// valid.
const std::vector<Format>& formats() {
    static const std::vector<Format> list = {
        {"float32", format_bytes(plain_format(WAVE_FORMAT_IEEE_FLOAT, kChannels, 48000, 32))},
        {"ext_float32", format_bytes(make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, kChannels, 48000, 32, 32))},
        {"pcm8", format_bytes(plain_format(WAVE_FORMAT_PCM, kChannels, 48000, 8))},
        {"pcm16", format_bytes(plain_format(WAVE_FORMAT_PCM, kChannels, 48000, 16))},
        {"pcm24", format_bytes(plain_format(WAVE_FORMAT_PCM, kChannels, 48000, 24))},
        {"pcm32", format_bytes(plain_format(WAVE_FORMAT_PCM, kChannels, 48000, 32))},
        {"ext_pcm24_in_32", format_bytes(make_extensible(KSDATAFORMAT_SUBTYPE_PCM, kChannels, 48000, 32, 24))},
        {"unsupported_zeros", format_bytes(plain_format(WAVE_FORMAT_IEEE_FLOAT, kChannels, 48000, 64))},
    };
    return list;
}

std::vector<uint8_t> packet_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    // 37 is odd, so the low byte runs through all 256 values before repeating: 11, 48, 85 and so
    // on.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    return b;
}

void BM_MemcpyFloatPacket(benchmark::State& state) {
    const std::vector<uint8_t> in = packet_bytes(kFrames * kChannels * 4);
    rer::bench::memcpy_baseline(state, in.data(), in.size());
}

void BM_Convert(benchmark::State& state) {
    const Format& f = formats()[static_cast<size_t>(state.range(0))];
    const auto* format = reinterpret_cast<const WaveFormatEx*>(f.bytes.data());
    // The input size follows the format's own sample width: 16 bits gives 480 * 2 * 16 / 8 = 1920
    // bytes, 24 bits gives 2880.
    const std::vector<uint8_t> in = packet_bytes(size_t{kFrames} * kChannels * format->bits_per_sample / 8);
    std::vector<float> out(size_t{kFrames} * kChannels);
    for (auto _ : state) {
        rer::convert_endpoint_packet(*format, in.data(), kFrames, out.data());
        // Nothing reads the output, so these two calls keep the compiler from dropping the
        // conversion's stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(f.name);
}

BENCHMARK(BM_MemcpyFloatPacket);
// Both ends are included, matching the eight entries of formats(); a larger upper bound would
// index past the list.
BENCHMARK(BM_Convert)->DenseRange(0, 7);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.seconds("BM_MemcpyFloatPacket");
    // Without a positive baseline time there is nothing to divide by, so the table is skipped.
    if (copy <= 0) return 0;
    std::printf("\nconversion of a %u-frame stereo packet / memcpy of the float packet\n", kFrames);
    for (size_t i = 0; i < formats().size(); ++i) {
        const std::string key = "BM_Convert/" + std::to_string(i);
        // A run filtered on the command line has no result for some formats; their rows are left
        // out.
        if (!reporter.has(key)) continue;
        std::printf("  %-18s %6.2f\n", formats()[i].name, reporter.seconds(key) / copy);
    }
    return 0;
}
