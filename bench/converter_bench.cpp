// The converter on a 1 GiB RAW file against `cp` of the same file in the same run, both
// including the final commit to disk (`sync FILE` after cp). The source is written and
// committed first, so neither side pays for its write-back; each output is deleted after its
// run. Prints the converter's throughput as a fraction of cp's.
//
// RER_BENCH_DIR chooses the directory (default: TMPDIR or /tmp); it needs 2 GiB free.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "convert/converter.h"

namespace {

constexpr uint64_t kRawBytes = 1ull << 30;

std::string g_dir;

std::string bench_dir() {
    if (const char* d = std::getenv("RER_BENCH_DIR"); d && *d) return d;
    if (const char* d = std::getenv("TMPDIR"); d && *d) return d;
    return "/tmp";
}

bool make_source(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    std::vector<float> block(1 << 18);  // 1 MiB of a slowly changing ramp, not compressible zeros
    uint64_t written = 0;
    uint32_t k = 0;
    bool ok = true;
    while (ok && written < kRawBytes) {
        for (float& s : block) s = static_cast<float>((k++ % 96000) / 48000.0 - 1.0);
        ok = ::write(fd, block.data(), block.size() * 4) == static_cast<ssize_t>(block.size() * 4);
        written += block.size() * 4;
    }
    ok = ok && fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Arg 0: cp + sync; arg 1: the converter. One copy per run.
void BM_Copy(benchmark::State& state) {
    const bool convert = state.range(0) == 1;
    const rer::RecordingParams p{g_dir + "/source.raw", g_dir + "/out.wav", 48000, 2, 8};
    const std::string cp_dst = g_dir + "/copy.raw";
    const std::string cmd = "cp '" + p.raw_path + "' '" + cp_dst + "' && sync '" + cp_dst + "'";
    for (auto _ : state) {
        if (convert) {
            const rer::OpResult r = rer::convert_raw_to_wav(p);
            if (!r.ok) state.SkipWithError(r.error().c_str());
        } else if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("cp failed");
        }
        state.PauseTiming();
        std::filesystem::remove(convert ? p.wav_path : cp_dst);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRawBytes));
    state.SetLabel(convert ? "convert_raw_to_wav" : "cp + sync");
}

// Alternating, so that drifts of the machine during the run hit both sides alike.
BENCHMARK(BM_Copy)
    ->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char templ[4096];
    std::snprintf(templ, sizeof templ, "%s/rer-bench-convert-XXXXXX", bench_dir().c_str());
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = templ;
    if (!make_source(g_dir + "/source.raw")) {
        std::fprintf(stderr, "cannot write the 1 GiB source in %s\n", g_dir.c_str());
        std::filesystem::remove_all(g_dir);
        return 1;
    }
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(g_dir);
    const double cp = reporter.median_seconds("BM_Copy/0/iterations:1/real_time") * 1e3;
    const double conv = reporter.median_seconds("BM_Copy/1/iterations:1/real_time") * 1e3;
    if (cp > 0.0 && conv > 0.0) {
        std::printf("1 GiB RAW to WAV incl. fsync: %.0f ms (%.0f MiB/s); cp + sync: %.0f ms (%.0f MiB/s); "
                    "converter throughput = %.2f x cp's (medians of 5 alternating runs)\n",
                    conv, 1024.0 / (conv / 1000.0), cp, 1024.0 / (cp / 1000.0), cp / conv);
    }
    benchmark::Shutdown();
    return 0;
}
