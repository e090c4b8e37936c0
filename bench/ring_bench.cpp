// Ring throughput at the sizes the capture path uses: 4 KiB blocks in, 1 MiB (disk writer) and
// 256 KiB (analysis worker) reads out. Each figure is compared with memcpy of the same bytes in
// the same run; the summary line prints the ratio (ring bytes/s over memcpy bytes/s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/ring_buffer.h"

namespace {

constexpr uint64_t kRingBytes = 67108864;  // the disk ring's capacity

// Writes `block` bytes at a time until `read_size` is queued, then drains it in one read:
// the producer and consumer pattern of the capture sink and a consumer thread, on one core.
void BM_Ring(benchmark::State& state) {
    const uint64_t block = static_cast<uint64_t>(state.range(0));
    const uint64_t read_size = static_cast<uint64_t>(state.range(1));
    rer::ByteRing ring;
    ring.reset(kRingBytes);
    std::vector<uint8_t> in(block, 0x5a), out(read_size);
    for (auto _ : state) {
        for (uint64_t done = 0; done < read_size; done += block) ring.write(in.data(), block);
        benchmark::DoNotOptimize(ring.read(out.data(), read_size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * read_size));
}

// The same bytes moved with plain memcpy: block-sized copies into a staging buffer, then one
// copy out of it.
void BM_Memcpy(benchmark::State& state) {
    const uint64_t block = static_cast<uint64_t>(state.range(0));
    const uint64_t read_size = static_cast<uint64_t>(state.range(1));
    std::vector<uint8_t> in(block, 0x5a), staging(kRingBytes), out(read_size);
    uint64_t pos = 0;
    for (auto _ : state) {
        if (pos + read_size > kRingBytes) pos = 0;
        for (uint64_t done = 0; done < read_size; done += block) std::memcpy(staging.data() + pos + done, in.data(), block);
        std::memcpy(out.data(), staging.data() + pos, read_size);
        pos += read_size;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * read_size));
}

BENCHMARK(BM_Ring)->Args({4096, 1 << 20})->Args({4096, 1 << 18});
BENCHMARK(BM_Memcpy)->Args({4096, 1 << 20})->Args({4096, 1 << 18});

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* args : {"4096/1048576", "4096/262144"}) {
        const double ring = reporter.bytes_per_second(std::string("BM_Ring/") + args);
        const double copy = reporter.bytes_per_second(std::string("BM_Memcpy/") + args);
        if (copy > 0) std::printf("ring/memcpy throughput ratio, blocks/read %s: %.2f\n", args, ring / copy);
    }
    return 0;
}
