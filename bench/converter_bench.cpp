// The converter in each encoding against `cp` of the same RAW file in the same run, all
// including the final commit to disk (`sync FILE` after cp). The source is written and
// committed first, so no side pays for its write-back; each output is deleted after its run.
// Prints each encoding's time as a multiple of cp's.
//
// Then FLAC 24-bit of an 8-channel 96 kHz take: its real-time factor on one core (seconds of
// audio per second of the converting thread's CPU time; the converter runs on one thread) and
// its size against the 24-bit and the float WAV of the same take.
//
// The signal is what a recording holds, not compressible zeros: per channel a tone at -20 dBFS
// and noise at -50 dBFS.
//
// RER_BENCH_DIR chooses the directory (default: TMPDIR or /tmp); it needs 1.5 GiB free.
// RER_BENCH_RAW_MIB sets the size of the stereo source (default 512).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "convert/converter.h"

namespace {

uint64_t g_raw_bytes = 512ull << 20;
std::string g_dir;

std::string bench_dir() {
    if (const char* d = std::getenv("RER_BENCH_DIR"); d && *d) return d;
    if (const char* d = std::getenv("TMPDIR"); d && *d) return d;
    return "/tmp";
}

// `bytes` of `channels` channels at `rate`: a tone and noise on each channel.
bool make_source(const std::string& path, uint64_t bytes, uint16_t channels, uint32_t rate) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.00316f);  // -50 dBFS
    const size_t block_frames = 1 << 16;
    std::vector<float> block(block_frames * channels);
    uint64_t written = 0;
    uint64_t frame = 0;
    bool ok = true;
    while (ok && written < bytes) {
        for (size_t i = 0; i < block_frames; ++i, ++frame)
            for (uint16_t c = 0; c < channels; ++c)
                block[i * channels + c] =
                    0.1f * static_cast<float>(std::sin(2 * M_PI * (220.0 * (c + 1)) * double(frame) / rate)) + noise(rng);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 4, bytes - written));
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        written += n;
    }
    ok = ok && fsync(fd) == 0;
    ::close(fd);
    return ok;
}

constexpr rer::Encoding kEncodings[] = {rer::Encoding::Float32, rer::Encoding::Pcm24, rer::Encoding::Pcm16,
                                        rer::Encoding::Flac24, rer::Encoding::Flac16};

// Arg 0: cp + sync; 1: float32 without metadata (the plain copy); 2...6: the encodings with
// metadata (loudness measured while copying). One conversion per run.
void BM_Convert(benchmark::State& state) {
    const int arg = static_cast<int>(state.range(0));
    const std::string raw = g_dir + "/source.raw";
    const std::string cp_dst = g_dir + "/copy.raw";
    const std::string cmd = "cp '" + raw + "' '" + cp_dst + "' && sync '" + cp_dst + "'";
    rer::ConvertOptions options;
    if (arg == 1) options.metadata = false;
    if (arg >= 2) options.encoding = kEncodings[arg - 2];
    const rer::RecordingParams p{raw, g_dir + "/out" + rer::encoding_extension(options.encoding), 48000, 2, 8};
    for (auto _ : state) {
        if (arg > 0) {
            const rer::OpResult r = rer::convert_raw_to_wav(p, options);
            if (!r.ok) state.SkipWithError(r.error().c_str());
        } else if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("cp failed");
        }
        state.PauseTiming();
        std::filesystem::remove(arg > 0 ? p.wav_path : cp_dst);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_raw_bytes));
    state.SetLabel(arg == 0 ? "cp + sync" : arg == 1 ? "float32, no metadata" : rer::encoding_name(options.encoding));
}

// Alternating rounds, so that drifts of the machine during the run hit every side alike.
BENCHMARK(BM_Convert)
    ->DenseRange(0, 6)->DenseRange(0, 6)->DenseRange(0, 6)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// FLAC 24-bit of 8 channels at 96 kHz: real-time factor on one core, and sizes.
void report_flac_8ch() {
    constexpr uint16_t kChannels = 8;
    constexpr uint32_t kRate = 96000;
    constexpr double kSeconds = 60.0;
    const std::string raw = g_dir + "/eight.raw";
    const auto bytes = static_cast<uint64_t>(kSeconds * kRate) * kChannels * 4;
    if (!make_source(raw, bytes, kChannels, kRate)) {
        std::fprintf(stderr, "cannot write the 8-channel source\n");
        return;
    }
    const auto convert = [&](rer::Encoding e, double* cpu) -> uintmax_t {
        rer::ConvertOptions o;
        o.encoding = e;
        const rer::RecordingParams p{raw, g_dir + "/eight" + rer::encoding_extension(e), kRate, kChannels, kChannels * 4};
        const double t0 = thread_cpu_seconds();
        const rer::OpResult r = rer::convert_raw_to_wav(p, o);
        if (cpu != nullptr) *cpu = thread_cpu_seconds() - t0;
        if (!r.ok) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 0;
        }
        const uintmax_t size = std::filesystem::file_size(p.wav_path);
        std::filesystem::remove(p.wav_path);
        return size;
    };
    std::vector<double> cpus;
    uintmax_t flac = 0;
    for (int i = 0; i < 3; ++i) {
        double cpu = 0.0;
        flac = convert(rer::Encoding::Flac24, &cpu);
        cpus.push_back(cpu);
    }
    std::sort(cpus.begin(), cpus.end());
    const uintmax_t pcm24 = convert(rer::Encoding::Pcm24, nullptr);
    const uintmax_t float32 = convert(rer::Encoding::Float32, nullptr);
    std::filesystem::remove(raw);
    if (flac == 0 || pcm24 == 0 || float32 == 0) return;
    std::printf("FLAC 24-bit, 8 channels at 96 kHz, %.0f s: %.2f s CPU on one core = %.0f x real time (median of 3); "
                "size %.1f MiB = %.1f %% of the 24-bit WAV (%.1f MiB), %.1f %% of the float WAV (%.1f MiB)\n",
                kSeconds, cpus[1], kSeconds / cpus[1], flac / 1048576.0, 100.0 * flac / pcm24, pcm24 / 1048576.0,
                100.0 * flac / float32, float32 / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (const char* m = std::getenv("RER_BENCH_RAW_MIB"); m && *m) g_raw_bytes = std::strtoull(m, nullptr, 10) << 20;
    char templ[4096];
    std::snprintf(templ, sizeof templ, "%s/rer-bench-convert-XXXXXX", bench_dir().c_str());
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = templ;
    if (!make_source(g_dir + "/source.raw", g_raw_bytes, 2, 48000)) {
        std::fprintf(stderr, "cannot write the source in %s\n", g_dir.c_str());
        std::filesystem::remove_all(g_dir);
        return 1;
    }
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove(g_dir + "/source.raw");
    const double mib = static_cast<double>(g_raw_bytes >> 20);
    const double cp = reporter.median_seconds("BM_Convert/0/iterations:1/real_time");
    if (cp > 0.0) {
        std::printf("%.0f MiB stereo RAW, incl. fsync (medians of 3 alternating runs): cp + sync %.0f ms (%.0f MiB/s)\n",
                    mib, cp * 1e3, mib / cp);
        for (int arg = 1; arg <= 6; ++arg) {
            const double t = reporter.median_seconds("BM_Convert/" + std::to_string(arg) + "/iterations:1/real_time");
            if (t <= 0.0) continue;
            const std::string what = arg == 1 ? "float32, no metadata" : rer::encoding_name(kEncodings[arg - 2]);
            std::printf("  %-22s %6.0f ms (%5.0f MiB/s of RAW) = %.2f x cp's time\n", what.c_str(), t * 1e3, mib / t, t / cp);
        }
    }
    report_flac_8ch();
    std::filesystem::remove_all(g_dir);
    benchmark::Shutdown();
    return 0;
}
