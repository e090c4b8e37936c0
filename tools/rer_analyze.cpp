// rer-analyze: runs a sound file through the recorder's analysis engine and its
// fractional-octave band analysis, exactly as a recording feeds the analyzer window (every
// complete FFT block of the first channel is one averaging update), and prints the band levels
// after the last update as CSV.
//
// Exit status: 0 on success, 2 on bad arguments (with the usage), 1 when the file cannot be
// read or holds no complete FFT block.
#include <sndfile.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/audio_processor.h"
#include "dsp/loudness.h"
#include "dsp/rta_bands.h"
#include "dsp/rta_csv.h"

namespace {

using rer::AnalysisConfig;
using rer::AnalysisResult;
using rer::AudioProcessor;
using rer::RtaBandAnalysis;

constexpr const char* kUsage =
    "usage: rer-analyze FILE [--bands-per-octave 1|3|6|8|12|24] [--weighting Z|A|C]\n"
    "                   [--cal off|1k|240] [--smoothing off|1/24|1/12|1/6|1/3]\n"
    "                   [--fft-size N] [--window NAME] [--avg N]\n"
    "  FILE              any sound file libsndfile reads (WAV, RF64, FLAC, ...); the first\n"
    "                    channel is analysed\n"
    "  --fft-size N      power of two from 256 to 1048576 (default 4096)\n"
    "  --window NAME     uniform, hann, blackman, blackman-harris, flat-top or kaiser (default hann)\n"
    "  --avg N           updates averaged, at least 1 (default 8)\n"
    "  defaults: 1/8 octave, Z weighting, no calibration, 1/12 octave smoothing\n"
    "Prints centre_hz,lower_hz,upper_hz,level_db,smoothed_db for every band.\n"
    "usage: rer-analyze FILE --loudness\n"
    "  prints name,value,unit rows of the whole file, all channels: integrated (LUFS),\n"
    "  range (LU), true_peak (dBTP) and sample_peak (dBFS), by EBU R 128\n"
    "rer-analyze --version prints the version\n";

struct Options {
    std::string path;
    int32_t bands_per_octave = 8;
    int32_t weighting = rer::kWeightingZ;
    int32_t cal_mode = rer::kCalOff;
    int32_t smoothing = 2;
    uint32_t fft_size = 4096;
    rer::FftWindowType window = rer::kWindowHann;
    int32_t avg_frames = 8;
    bool loudness = false;
};

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// Index of `value` in `names`, compared without regard to case.
template <size_t N>
std::optional<int> pick(std::string_view value, const char* const (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (value.size() == std::strlen(names[i]) && strncasecmp(value.data(), names[i], value.size()) == 0) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

std::optional<long> parse_positive(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n <= 0) return std::nullopt;
    return n;
}

// Fills `options`; returns a message for the first bad argument, or nothing when all are fine.
std::optional<std::string> parse_args(int argc, char** argv, Options& options) {
    static constexpr const char* kBands[] = {"1", "3", "6", "8", "12", "24"};
    static constexpr int32_t kBandValues[] = {1, 3, 6, 8, 12, 24};
    static constexpr const char* kWeightings[] = {"Z", "A", "C"};
    static constexpr const char* kCals[] = {"off", "1k", "240"};
    static constexpr const char* kSmoothings[] = {"off", "1/24", "1/12", "1/6", "1/3"};

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            if (!options.path.empty()) return "more than one FILE given";
            options.path = std::string(arg);
            continue;
        }
        if (arg == "--loudness") {
            options.loudness = true;
            continue;
        }
        if (i + 1 >= argc) return std::string(arg) + " needs a value";
        const char* value = argv[++i];
        const auto bad = [&] { return std::string("bad value for ") + std::string(arg) + ": " + value; };
        if (arg == "--bands-per-octave") {
            const auto k = pick(value, kBands);
            if (!k) return bad();
            options.bands_per_octave = kBandValues[*k];
        } else if (arg == "--weighting") {
            const auto k = pick(value, kWeightings);
            if (!k) return bad();
            options.weighting = *k;
        } else if (arg == "--cal") {
            const auto k = pick(value, kCals);
            if (!k) return bad();
            options.cal_mode = *k;
        } else if (arg == "--smoothing") {
            const auto k = pick(value, kSmoothings);
            if (!k) return bad();
            options.smoothing = *k;
        } else if (arg == "--fft-size") {
            const auto n = parse_positive(value);
            if (!n || *n < 256 || *n > 1048576 || (*n & (*n - 1)) != 0) return bad();
            options.fft_size = static_cast<uint32_t>(*n);
        } else if (arg == "--window") {
            const auto k = rer::window_type_from_name(value);
            if (!k) return bad();
            options.window = *k;
        } else if (arg == "--avg") {
            const auto n = parse_positive(value);
            if (!n || *n > INT32_MAX) return bad();
            options.avg_frames = static_cast<int32_t>(*n);
        } else {
            return "unknown option " + std::string(arg);
        }
    }
    if (options.path.empty()) return "no FILE given";
    return std::nullopt;
}

// -inf for silence; otherwise two decimals.
void print_row(const char* name, double value, const char* unit) {
    if (std::isinf(value) && value < 0) {
        std::printf("%s,-inf,%s\n", name, unit);
    } else {
        std::printf("%s,%.2f,%s\n", name, value, unit);
    }
}

// --loudness: the whole file through one exact EBU R 128 measurement.
int run_loudness(const Options& options) {
    SF_INFO info{};
    SndFilePtr file(sf_open(options.path.c_str(), SFM_READ, &info));
    if (!file) {
        std::fprintf(stderr, "rer-analyze: cannot read %s: %s\n", options.path.c_str(), sf_strerror(nullptr));
        return 1;
    }
    rer::LoudnessMeter meter(rer::LoudnessMeter::Memory::Exact);
    if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0 ||
        !meter.reset(static_cast<uint32_t>(info.samplerate), static_cast<uint16_t>(info.channels))) {
        std::fprintf(stderr, "rer-analyze: %s: unsupported format for loudness (%d channels at %d Hz)\n",
                     options.path.c_str(), info.channels, info.samplerate);
        return 1;
    }
    constexpr sf_count_t kBlockFrames = 65536;
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(info.channels));
    for (;;) {
        const sf_count_t frames = sf_readf_float(file.get(), block.data(), kBlockFrames);
        if (frames <= 0) break;
        if (!meter.add(block.data(), static_cast<uint64_t>(frames))) {
            std::fprintf(stderr, "rer-analyze: %s: the loudness measurement failed\n", options.path.c_str());
            return 1;
        }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        std::fprintf(stderr, "rer-analyze: error reading %s: %s\n", options.path.c_str(), sf_strerror(file.get()));
        return 1;
    }
    const rer::LoudnessReading r = meter.reading();
    std::printf("name,value,unit\n");
    print_row("integrated", r.integrated_lufs, "LUFS");
    print_row("range", r.range_lu, "LU");
    print_row("true_peak", r.true_peak_dbtp, "dBTP");
    print_row("sample_peak", r.sample_peak_dbfs, "dBFS");
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "rer-analyze: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int run(const Options& options) {
    if (options.loudness) return run_loudness(options);
    SF_INFO info{};
    SndFilePtr file(sf_open(options.path.c_str(), SFM_READ, &info));
    if (!file) {
        std::fprintf(stderr, "rer-analyze: cannot read %s: %s\n", options.path.c_str(), sf_strerror(nullptr));
        return 1;
    }
    if (info.channels <= 0 || info.channels > 65535 || info.samplerate <= 0) {
        std::fprintf(stderr, "rer-analyze: %s: unsupported format (%d channels at %d Hz)\n", options.path.c_str(),
                     info.channels, info.samplerate);
        return 1;
    }
    const uint32_t rate = static_cast<uint32_t>(info.samplerate);
    if (rate < 8000) {
        std::fprintf(stderr, "rer-analyze: %s: the analyzer needs a sample rate of at least 8000 Hz, not %u\n",
                     options.path.c_str(), rate);
        return 1;
    }

    AudioProcessor processor;
    AnalysisConfig config = processor.config();
    config.sample_rate = rate;
    config.channels = static_cast<uint16_t>(info.channels);
    config.fft_size = options.fft_size;
    config.window = options.window;
    processor.configure(config);

    RtaBandAnalysis analysis;
    analysis.set_bands_per_octave(options.bands_per_octave);
    analysis.set_sample_rate(rate);
    analysis.set_avg_frames(options.avg_frames);
    analysis.set_weighting(options.weighting);
    analysis.set_cal_mode(options.cal_mode);
    analysis.set_smoothing(options.smoothing);

    // Exactly one FFT block per call, so every complete block is one update.
    const size_t channels = static_cast<size_t>(info.channels);
    std::vector<float> block(static_cast<size_t>(options.fft_size) * channels);
    AnalysisResult result;
    uint64_t updates = 0;
    for (;;) {
        const sf_count_t frames = sf_readf_float(file.get(), block.data(), options.fft_size);
        if (frames <= 0) break;
        processor.process(block.data(), static_cast<uint64_t>(frames) * channels * sizeof(float), result);
        if (static_cast<uint32_t>(frames) < options.fft_size) break;  // a partial block completes nothing
        if (analysis.update(result.spectrum, options.fft_size, rate)) ++updates;
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        std::fprintf(stderr, "rer-analyze: error reading %s: %s\n", options.path.c_str(), sf_strerror(file.get()));
        return 1;
    }
    if (updates == 0) {
        std::fprintf(stderr, "rer-analyze: %s is shorter than one FFT block (%u frames)\n", options.path.c_str(),
                     options.fft_size);
        return 1;
    }

    if (const uint64_t replaced = processor.non_finite_samples(); replaced != 0) {
        std::fprintf(stderr, "rer-analyze: %s: %llu non-finite samples (NaN or infinity) replaced by silence\n",
                     options.path.c_str(), static_cast<unsigned long long>(replaced));
    }
    std::fputs(rer::rta_csv(analysis.display_bands(), analysis.smoothed_db()).c_str(), stdout);
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "rer-analyze: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("rer-analyze " RER_VERSION);
            return 0;
        }
    }
    Options options;
    if (const auto error = parse_args(argc, argv, options)) {
        std::fprintf(stderr, "rer-analyze: %s\n%s", error->c_str(), kUsage);
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rer-analyze: %s\n", e.what());
        return 1;
    }
}
