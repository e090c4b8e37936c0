// What the benchmarks share: a console reporter that keeps the figures of every run by name, so
// that a summary can print ratios against a baseline measured in the same run, and the memcpy
// loop most of them use as that baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rer::bench {

// Shows the usual table in plain text (no colour codes, so that the summary lines printed after
// it can be read by scripts) and keeps, per benchmark name, the real time per iteration of each
// run and the last bytes_per_second counter. Runs that failed or were skipped are not kept.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : benchmark::ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
            const std::string name = r.benchmark_name();
            seconds_[name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
            const auto rate = r.counters.find("bytes_per_second");
            if (rate != r.counters.end()) rates_[name] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool has(const std::string& name) const { return seconds_.count(name) != 0; }

    // Real time per iteration of the last run so named, in seconds; 0 when there was none.
    double seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second.back();
    }

    // The median (the upper one of an even count) of the runs so named, in seconds; 0 when none.
    double median_seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        if (it == seconds_.end()) return 0.0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Real time per iteration of every run so named, in the order they ran, in seconds.
    std::vector<double> all_seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? std::vector<double>{} : it->second;
    }

    // The bytes_per_second counter of the last run so named; 0 when there was none.
    double bytes_per_second(const std::string& name) const {
        const auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, double> rates_;
};

// The baseline loop: one memcpy of `bytes` bytes from `src` into a buffer of its own per
// iteration. The destination lies at the source's offset modulo 4 KiB: at some distances (a
// destination a few bytes ahead of the source within 4 KiB) glibc's memcpy of a few KiB takes
// up to twenty times its usual time, which made the baseline, and every ratio over it, depend
// on where the heap put the two buffers.
inline void memcpy_baseline(benchmark::State& state, const void* src, size_t bytes) {
    std::vector<uint8_t> storage(bytes + 4096);
    const auto start = reinterpret_cast<uintptr_t>(storage.data());
    uint8_t* dst = storage.data() + (reinterpret_cast<uintptr_t>(src) - start) % 4096;
    for (auto _ : state) {
        std::memcpy(dst, src, bytes);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}

}  // namespace rer::bench
