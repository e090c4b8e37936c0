// rer-analyze: runs a sound file through the recorder's analysis engine and its
// fractional-octave band analysis as a recording feeds the analyzer window (every complete FFT
// block of the first channel, of the --channel given, or of the mean of all channels, is one
// update), and prints the band levels as CSV: the power mean
// of every update of the file (or of --from/--to), or of the last --avg updates.
//
// Only regular files are read (a FIFO or a device is refused without blocking). Memory follows
// what is analysed, not what the header claims: the file is read in pieces of at most
// kReadSamples samples whatever its channel count, and the band analysis keeps one FFT block of
// the channel it analyses. A NaN or infinite sample counts as silence in every mode and is counted on
// standard error; a result that is not a number or infinitely loud is an error, never printed.
//
// Exit status: 0 on success, 2 on bad arguments (with the usage), 1 when the file cannot be
// read, holds no complete FFT block, or gives a result that is not finite.
#include <fcntl.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/audio_processor.h"
#include "dsp/calibration.h"
#include "dsp/loudness.h"
#include "dsp/rta_bands.h"
#include "dsp/rta_csv.h"
#include "dsp/sound_level_meter.h"

namespace {

using rer::AnalysisConfig;
using rer::AnalysisResult;
using rer::AudioProcessor;
using rer::RtaBandAnalysis;

constexpr const char* kUsage =
    "usage: rer-analyze FILE [--bands-per-octave 1|3|6|8|12|24] [--weighting Z|A|C]\n"
    "                   [--cal off|1k|240] [--smoothing off|1/24|1/12|1/6|1/3]\n"
    "                   [--fft-size N] [--window NAME] [--avg N] [--from S] [--to S]\n"
    "                   [--channel N|mix]\n"
    "  FILE              any sound file libsndfile reads (WAV, RF64, FLAC, ...)\n"
    "  --channel N|mix   the channel analysed (1 for the first, the default) or the mean of\n"
    "                    all channels\n"
    "  --fft-size N      power of two from 256 to 1048576 (default 4096)\n"
    "  --window NAME     uniform, hann, blackman, blackman-harris, flat-top or kaiser (default hann)\n"
    "  --avg N           average only the last N updates (default: every update)\n"
    "  --from S, --to S  analyse from S seconds to S seconds (default: the whole file)\n"
    "  --sensitivity DB  the RMS level in dBFS that 94 dB SPL reads: levels become dB SPL\n"
    "                    (not with --cal)\n"
    "  --cal-file FILE   microphone calibration file (rows of Hz and dB, an optional phase;\n"
    "                    its Sens Factor is added to --sensitivity): corrects every level\n"
    "  defaults: 1/8 octave, Z weighting, no calibration, 1/12 octave smoothing\n"
    "Prints centre_hz,lower_hz,upper_hz,level_db,smoothed_db for every band.\n"
    "usage: rer-analyze FILE --loudness\n"
    "  prints name,value,unit rows of the whole file, all channels: integrated (LUFS),\n"
    "  range (LU), true_peak (dBTP) and sample_peak (dBFS), by EBU R 128\n"
    "usage: rer-analyze FILE --slm [--interval S] [--sensitivity DB] [--cal-file FILE]\n"
    "  sound level meter (IEC 61672-1) over all channels: name,value,unit rows of LAF, LAS,\n"
    "  LAI, LAeq, LZeq, LCeq, LAFmax, LAFmin, LASmax, LASmin, LCpeak, LZpeak, LAE, LAF10,\n"
    "  LAF50, LAF90 (dBFS, or dB SPL with --sensitivity), duration and overload; with\n"
    "  --interval S (1 to 3600 seconds) one CSV row per interval instead:\n"
    "  start_s,LAeq,LAFmax,LCpeak,LAF10,LAF50,LAF90,calibrated,frames_lost\n"
    "  --from and --to choose a part of the file in every mode\n"
    "rer-analyze --version prints the version\n";

struct Options {
    std::string path;
    int32_t bands_per_octave = 8;
    int32_t weighting = rer::kWeightingZ;
    int32_t cal_mode = rer::kCalOff;
    int32_t smoothing = 2;
    uint32_t fft_size = 4096;
    rer::FftWindowType window = rer::kWindowHann;
    int32_t avg_frames = 0;  // 0: every update
    double from_s = 0.0;
    double to_s = INFINITY;
    std::optional<double> sensitivity_dbfs;
    std::string cal_file;
    bool loudness = false;
    bool slm = false;
    double interval_s = 0.0;  // 0: one reading of the whole selection
    int view_channel = 0;     // the band analysis's channel (0-based), or rer::kViewMix
    bool view_given = false;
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

std::optional<double> parse_seconds(const char* text) {
    errno = 0;
    char* end = nullptr;
    const double s = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(s) || s < 0.0) return std::nullopt;
    return s;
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
        if (arg == "--slm") {
            options.slm = true;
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
        } else if (arg == "--sensitivity") {
            errno = 0;
            char* end = nullptr;
            const double db = std::strtod(value, &end);
            if (errno != 0 || end == value || *end != '\0' || !std::isfinite(db)) return bad();
            options.sensitivity_dbfs = db;
        } else if (arg == "--cal-file") {
            if (*value == '\0') return bad();
            options.cal_file = value;
        } else if (arg == "--interval") {
            const auto s = parse_seconds(value);
            if (!s || *s < 1.0 || *s > 3600.0) return bad();
            options.interval_s = *s;
        } else if (arg == "--channel") {
            if (std::string_view(value) == "mix") {
                options.view_channel = rer::kViewMix;
            } else {
                const auto n = parse_positive(value);
                if (!n || *n > 64) return bad();
                options.view_channel = static_cast<int>(*n) - 1;
            }
            options.view_given = true;
        } else if (arg == "--from") {
            const auto s = parse_seconds(value);
            if (!s) return bad();
            options.from_s = *s;
        } else if (arg == "--to") {
            const auto s = parse_seconds(value);
            if (!s) return bad();
            options.to_s = *s;
        } else {
            return "unknown option " + std::string(arg);
        }
    }
    if (options.path.empty()) return "no FILE given";
    if (!(options.to_s > options.from_s)) return "--to must be later than --from";
    if (options.loudness && options.slm) return "--loudness and --slm exclude each other";
    if (options.interval_s > 0.0 && !options.slm) return "--interval needs --slm";
    if (options.view_given && (options.loudness || options.slm)) return "--channel applies to the band levels only";
    if (options.loudness && (options.sensitivity_dbfs || !options.cal_file.empty())) {
        return "--sensitivity and --cal-file do not apply to --loudness";
    }
    if (options.sensitivity_dbfs && options.cal_mode != rer::kCalOff) {
        return "--sensitivity and --cal exclude each other (--cal makes the levels relative)";
    }
    return std::nullopt;
}

// The samples asked of libsndfile per read, whatever the channel count: what a file's header
// claims never sizes a buffer.
constexpr size_t kReadSamples = 65536;

// A libsndfile channel position as its wave mask bit; 0 for one the mask has no bit for.
uint32_t mask_bit(int position) {
    switch (position) {
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT: return 0x1;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT: return 0x2;
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return 0x4;
        case SF_CHANNEL_MAP_LFE: return 0x8;
        case SF_CHANNEL_MAP_REAR_LEFT: return 0x10;
        case SF_CHANNEL_MAP_REAR_RIGHT: return 0x20;
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return 0x40;
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return 0x80;
        case SF_CHANNEL_MAP_REAR_CENTER: return 0x100;
        case SF_CHANNEL_MAP_SIDE_LEFT: return 0x200;
        case SF_CHANNEL_MAP_SIDE_RIGHT: return 0x400;
        case SF_CHANNEL_MAP_TOP_CENTER: return 0x800;
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return 0x1000;
        case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return 0x2000;
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return 0x4000;
        case SF_CHANNEL_MAP_TOP_REAR_LEFT: return 0x8000;
        case SF_CHANNEL_MAP_TOP_REAR_CENTER: return 0x10000;
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return 0x20000;
        default: return 0;
    }
}

// A sound file opened for reading: only a regular file (opened without blocking, so a FIFO or
// a device is refused at once instead of waiting for a writer), read in bounded pieces over
// the frames from..to, with every NaN or infinity replaced by 0 and counted.
class SoundReader {
public:
    // False with `error` set when the file cannot be opened or is not a sound file.
    bool open(const std::string& path, std::string& error) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? "a directory, not a sound file" : "not a regular file";
            ::close(fd);
            return false;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        file_.reset(sf_open_fd(fd, SFM_READ, &info_, SF_TRUE));  // closes fd, also on failure
        if (!file_) {
            error = sf_strerror(nullptr);
            return false;
        }
        if (info_.channels <= 0 || info_.samplerate <= 0) {
            error = "no channels or no sample rate";
            return false;
        }
        channels_ = static_cast<size_t>(info_.channels);
        piece_frames_ = std::max<size_t>(1, kReadSamples / channels_);
        buffer_.resize(piece_frames_ * channels_);
        return true;
    }

    // Limits the reading to the frames between from_s and to_s seconds. False when the range
    // starts at or beyond the end of the file.
    bool select(double from_s, double to_s) {
        const double rate = info_.samplerate;
        const sf_count_t total = info_.frames;
        // Seconds become frames, held below what a count holds before rounding.
        const auto frame_at = [&](double seconds) {
            return static_cast<sf_count_t>(std::llround(std::min(seconds * rate, 9.0e18)));
        };
        const sf_count_t first = frame_at(from_s);
        if (first >= total) return false;
        end_ = std::isfinite(to_s) ? std::min(total, frame_at(to_s)) : total;
        if (first > 0 && sf_seek(file_.get(), first, SEEK_SET) != first) return false;
        position_ = first;
        return end_ > first;
    }

    // The next piece of at most max_frames frames (interleaved, non-finite samples zeroed),
    // empty at the end of the selection or on a read error (see failed()).
    std::span<const float> read(size_t max_frames) {
        const sf_count_t left = end_ - position_;
        if (left <= 0) return {};
        const sf_count_t want =
            static_cast<sf_count_t>(std::min<size_t>({max_frames, piece_frames_, static_cast<size_t>(left)}));
        const sf_count_t got = sf_readf_float(file_.get(), buffer_.data(), want);
        if (got <= 0) return {};
        position_ += got;
        const size_t count = static_cast<size_t>(got) * channels_;
        for (size_t i = 0; i < count; ++i) {
            if (!std::isfinite(buffer_[i])) {
                buffer_[i] = 0.0f;
                ++non_finite_;
            }
        }
        return {buffer_.data(), count};
    }

    bool failed() const { return sf_error(file_.get()) != SF_ERR_NO_ERROR; }
    const char* error_text() const { return sf_strerror(file_.get()); }
    size_t channels() const { return channels_; }
    uint32_t rate() const { return static_cast<uint32_t>(info_.samplerate); }
    // The channels' positions as a wave channel mask, when the file names them in the mask's
    // order (a WAV's extensible header always does); nullopt when it names none or another way.
    std::optional<uint32_t> channel_mask() const {
        std::vector<int> map(channels_);
        if (channels_ == 0 || channels_ > 64 ||
            sf_command(file_.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) !=
                SF_TRUE)
            return std::nullopt;
        uint32_t mask = 0, highest = 0;
        for (const int position : map) {
            const uint32_t bit = mask_bit(position);
            if (bit == 0) break;  // no position from here on (aux channels)
            if (bit <= highest) return std::nullopt;
            mask |= bit;
            highest = bit;
        }
        return mask;
    }
    uint64_t non_finite() const { return non_finite_; }

private:
    SF_INFO info_{};
    SndFilePtr file_;
    size_t channels_ = 0;
    size_t piece_frames_ = 1;
    std::vector<float> buffer_;
    sf_count_t position_ = 0;
    sf_count_t end_ = 0;
    uint64_t non_finite_ = 0;
};

// Opens and selects the file, with the messages of every failure on standard error.
bool open_input(const Options& options, SoundReader& reader) {
    std::string error;
    if (!reader.open(options.path, error)) {
        std::fprintf(stderr, "rer-analyze: cannot read %s: %s\n", options.path.c_str(), error.c_str());
        return false;
    }
    if (!reader.select(options.from_s, options.to_s)) {
        std::fprintf(stderr, "rer-analyze: %s: nothing to analyse from %g s to %g s\n", options.path.c_str(),
                     options.from_s, options.to_s);
        return false;
    }
    return true;
}

bool finish_reading(const Options& options, const SoundReader& reader) {
    if (reader.failed()) {
        std::fprintf(stderr, "rer-analyze: error reading %s: %s\n", options.path.c_str(), reader.error_text());
        return false;
    }
    if (const uint64_t replaced = reader.non_finite(); replaced != 0) {
        std::fprintf(stderr, "rer-analyze: %s: %llu non-finite samples (NaN or infinity) replaced by silence\n",
                     options.path.c_str(), static_cast<unsigned long long>(replaced));
    }
    return true;
}

int flush_output() {
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "rer-analyze: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

// A result to print: finite, or -inf for "nothing measured" (silence). Anything else (NaN, or
// +inf from samples beyond what the meters hold) is an error.
struct Figure {
    const char* name;
    double value;
    const char* unit;
};

bool all_printable(const Options& options, std::span<const Figure> figures) {
    bool ok = true;
    for (const Figure& f : figures) {
        if (std::isnan(f.value) || f.value == INFINITY) {
            std::fprintf(stderr, "rer-analyze: %s: %s is not a finite number (%s): the samples are beyond what "
                                 "the meter measures\n",
                         options.path.c_str(), f.name, std::isnan(f.value) ? "nan" : "inf");
            ok = false;
        }
    }
    return ok;
}

// name,value,unit rows: -inf for silence; otherwise two decimals.
void print_rows(std::span<const Figure> figures) {
    std::printf("name,value,unit\n");
    for (const Figure& f : figures) {
        if (std::isinf(f.value)) {
            std::printf("%s,-inf,%s\n", f.name, f.unit);
        } else {
            std::printf("%s,%.2f,%s\n", f.name, f.value, f.unit);
        }
    }
}

// The level calibration and the microphone correction the options ask for. False (with the
// message on standard error) when the calibration file cannot be used.
bool load_calibration(const Options& options, rer::LevelCalibration& level,
                      std::shared_ptr<const rer::MicCalibration>& mic) {
    if (!options.cal_file.empty()) {
        std::string error;
        std::optional<rer::MicCalibration> cal = rer::MicCalibration::load(options.cal_file, error);
        if (!cal) {
            std::fprintf(stderr, "rer-analyze: cannot use the calibration file %s: %s\n", options.cal_file.c_str(),
                         error.c_str());
            return false;
        }
        mic = std::make_shared<const rer::MicCalibration>(std::move(*cal));
    }
    if (options.sensitivity_dbfs) {
        level.calibrated = true;
        level.sensitivity_dbfs = *options.sensitivity_dbfs + (mic ? mic->sens_factor_db().value_or(0.0) : 0.0);
    }
    return true;
}

// --loudness: the selection through one exact EBU R 128 measurement.
int run_loudness(const Options& options) {
    SoundReader reader;
    if (!open_input(options, reader)) return 1;
    rer::LoudnessMeter meter(rer::LoudnessMeter::Memory::Exact);
    // The channel weights from the file's positions where it names them.
    if (reader.channels() > rer::LoudnessMeter::kMaxChannels ||
        !meter.reset(reader.rate(), static_cast<uint16_t>(reader.channels()), reader.channel_mask())) {
        std::fprintf(stderr, "rer-analyze: %s: unsupported format for loudness (%zu channels at %u Hz)\n",
                     options.path.c_str(), reader.channels(), reader.rate());
        return 1;
    }
    for (;;) {
        const std::span<const float> piece = reader.read(SIZE_MAX);
        if (piece.empty()) break;
        if (!meter.add(piece.data(), piece.size() / reader.channels())) {
            std::fprintf(stderr, "rer-analyze: %s: the loudness measurement failed\n", options.path.c_str());
            return 1;
        }
    }
    if (!finish_reading(options, reader)) return 1;
    const rer::LoudnessReading r = meter.reading();
    const Figure figures[] = {{"integrated", r.integrated_lufs, "LUFS"},
                              {"range", r.range_lu, "LU"},
                              {"true_peak", r.true_peak_dbtp, "dBTP"},
                              {"sample_peak", r.sample_peak_dbfs, "dBFS"}};
    if (!all_printable(options, figures)) return 1;
    print_rows(figures);
    return flush_output();
}

// --slm: the selection through the sound level meter, one reading or one row per interval.
int run_slm(const Options& options) {
    rer::LevelCalibration level;
    std::shared_ptr<const rer::MicCalibration> mic;
    if (!load_calibration(options, level, mic)) return 1;
    SoundReader reader;
    if (!open_input(options, reader)) return 1;
    rer::SoundLevelMeter meter;
    if (reader.channels() > 64 || !meter.reset(reader.rate(), static_cast<uint16_t>(reader.channels()))) {
        std::fprintf(stderr, "rer-analyze: %s: unsupported format for the sound level meter (%zu channels at %u Hz)\n",
                     options.path.c_str(), reader.channels(), reader.rate());
        return 1;
    }
    meter.set_calibration(level);
    std::unique_ptr<rer::CorrectionFilter> correction;
    if (mic) correction = std::make_unique<rer::CorrectionFilter>(*mic, reader.rate(), reader.channels());

    const uint64_t interval_frames =
        options.interval_s > 0.0 ? static_cast<uint64_t>(std::llround(options.interval_s * reader.rate())) : 0;
    std::string rows;
    if (interval_frames > 0) rows = "start_s,LAeq,LAFmax,LCpeak,LAF10,LAF50,LAF90,calibrated,frames_lost\n";
    bool printable = true;
    const auto emit_interval = [&] {
        const rer::SlmIntervalReading r = meter.interval_reading();
        const Figure figures[] = {{"LAeq", r.laeq, ""}, {"LAFmax", r.lafmax, ""}, {"LCpeak", r.lcpeak, ""},
                                  {"LAF10", r.laf10, ""}, {"LAF50", r.laf50, ""}, {"LAF90", r.laf90, ""}};
        if (!all_printable(options, figures)) printable = false;
        char line[256];
        std::snprintf(line, sizeof line, "%.3f", options.from_s + r.start_s);
        rows += line;
        for (const Figure& f : figures) {
            if (std::isinf(f.value)) {
                rows += ",-inf";
            } else {
                std::snprintf(line, sizeof line, ",%.2f", f.value);
                rows += line;
            }
        }
        rows += level.calibrated ? ",yes,0\n" : ",no,0\n";
        meter.start_interval();
    };
    // Feeds the meter, cutting at interval ends.
    const auto feed = [&](std::span<const float> samples) {
        const size_t channels = reader.channels();
        size_t frames = samples.size() / channels;
        const float* p = samples.data();
        while (frames > 0) {
            size_t take = frames;
            if (interval_frames > 0) {
                const uint64_t in_interval = meter.frames() % interval_frames;
                take = static_cast<size_t>(std::min<uint64_t>(take, interval_frames - in_interval));
            }
            meter.add(p, take);
            p += take * channels;
            frames -= take;
            if (interval_frames > 0 && meter.frames() % interval_frames == 0) emit_interval();
        }
    };
    for (;;) {
        const std::span<const float> piece = reader.read(SIZE_MAX);
        if (piece.empty()) break;
        feed(correction ? correction->process(piece) : piece);
    }
    if (correction) feed(correction->flush());
    if (!finish_reading(options, reader)) return 1;
    if (meter.frames() == 0) {
        std::fprintf(stderr, "rer-analyze: %s: no audio to measure\n", options.path.c_str());
        return 1;
    }
    if (interval_frames > 0) {
        if (meter.frames() % interval_frames != 0) emit_interval();  // the last, shorter interval
        if (!printable) return 1;
        std::fputs(rows.c_str(), stdout);
        return flush_output();
    }
    const rer::SlmReading r = meter.reading();
    const char* u = r.unit;
    const Figure figures[] = {
        {"LAF", r.laf, u},       {"LAS", r.las, u},       {"LAI", r.lai, u},       {"LAeq", r.laeq, u},
        {"LZeq", r.lzeq, u},     {"LCeq", r.lceq, u},     {"LAFmax", r.lafmax, u}, {"LAFmin", r.lafmin, u},
        {"LASmax", r.lasmax, u}, {"LASmin", r.lasmin, u}, {"LCpeak", r.lcpeak, u}, {"LZpeak", r.lzpeak, u},
        {"LAE", r.lae, u},       {"LAF10", r.laf10, u},   {"LAF50", r.laf50, u},   {"LAF90", r.laf90, u},
        {"duration", r.seconds, "s"}};
    if (!all_printable(options, figures)) return 1;
    print_rows(figures);
    std::printf("overload,%llu,samples\n", static_cast<unsigned long long>(r.overload_samples));
    return flush_output();
}

int run(const Options& options) {
    if (options.loudness) return run_loudness(options);
    if (options.slm) return run_slm(options);
    rer::LevelCalibration level;
    std::shared_ptr<const rer::MicCalibration> mic;
    if (!load_calibration(options, level, mic)) return 1;
    SoundReader reader;
    if (!open_input(options, reader)) return 1;
    const uint32_t rate = reader.rate();
    if (rate < 8000) {
        std::fprintf(stderr, "rer-analyze: %s: the analyzer needs a sample rate of at least 8000 Hz, not %u\n",
                     options.path.c_str(), rate);
        return 1;
    }

    // One channel, or the mix, is analysed: the engine sees a mono stream.
    const size_t channels = reader.channels();
    if (options.view_channel != rer::kViewMix && static_cast<size_t>(options.view_channel) >= channels) {
        std::fprintf(stderr, "rer-analyze: %s has %zu channels: no channel %d\n", options.path.c_str(), channels,
                     options.view_channel + 1);
        return 1;
    }
    AudioProcessor processor;
    AnalysisConfig config = processor.config();
    config.sample_rate = rate;
    config.channels = 1;
    config.fft_size = options.fft_size;
    config.window = options.window;
    processor.configure(config);

    RtaBandAnalysis analysis;
    analysis.set_bands_per_octave(options.bands_per_octave);
    analysis.set_sample_rate(rate);
    analysis.set_window(config.window, config.kaiser_beta);
    if (options.avg_frames > 0) {
        analysis.set_avg_frames(options.avg_frames);
    } else {
        analysis.set_average_all(true);
    }
    analysis.set_weighting(options.weighting);
    analysis.set_cal_mode(options.cal_mode);
    analysis.set_smoothing(options.smoothing);
    analysis.set_mic_correction(mic);

    // The channel (or the mix) is gathered into one FFT block and handed over whole, so that
    // every complete block is one update.
    std::vector<float> block(options.fft_size);
    size_t filled = 0;
    AnalysisResult result;
    uint64_t updates = 0;
    for (;;) {
        const std::span<const float> piece = reader.read(options.fft_size - filled);
        if (piece.empty()) break;
        const size_t frames = piece.size() / channels;
        if (options.view_channel == rer::kViewMix) {
            // The reader has made non-finite samples silence already.
            const float scale = 1.0f / static_cast<float>(channels);
            for (size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (size_t c = 0; c < channels; ++c) sum += piece[i * channels + c];
                block[filled + i] = sum * scale;
            }
        } else {
            const size_t c = static_cast<size_t>(options.view_channel);
            for (size_t i = 0; i < frames; ++i) block[filled + i] = piece[i * channels + c];
        }
        filled += frames;
        if (filled < options.fft_size) continue;
        filled = 0;
        processor.process(block.data(), static_cast<uint64_t>(options.fft_size) * sizeof(float), result);
        analysis.accumulate_frame(result.spectrum, options.fft_size, rate);
        ++updates;
    }
    if (!finish_reading(options, reader)) return 1;
    if (updates == 0) {
        std::fprintf(stderr, "rer-analyze: %s is shorter than one FFT block (%u frames)\n", options.path.c_str(),
                     options.fft_size);
        return 1;
    }
    if (analysis.non_finite_bins() != 0) {
        std::fprintf(stderr, "rer-analyze: %s: the spectrum is not finite: the samples are beyond what the "
                             "analysis measures\n",
                     options.path.c_str());
        return 1;
    }
    analysis.finish_frame();
    std::vector<rer::RtaBand> bands = analysis.display_bands();
    std::vector<float> smoothed = analysis.smoothed_db();
    if (level.calibrated) {
        // A band reads 20 lg of a sine's amplitude, 3.01 dB above its mean square, which is
        // what the sensitivity relates to sound pressure.
        const double offset = level.offset_db() - 10.0 * std::log10(2.0);
        for (rer::RtaBand& b : bands) b.level_db = static_cast<float>(b.level_db + offset);
        for (float& v : smoothed) v = static_cast<float>(v + offset);
    }
    std::fputs(rer::rta_csv(bands, smoothed).c_str(), stdout);
    return flush_output();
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
