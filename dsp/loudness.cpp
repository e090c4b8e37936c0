#include "dsp/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cstdio>

namespace rer {

namespace {

ebur128_state* as_state(void* p) { return static_cast<ebur128_state*>(p); }

// The short-term histogram: 0.01 LU bins from the absolute gate, -70 LUFS, to +10 LUFS.
constexpr double kHistogramFloor = -70.0;
constexpr double kHistogramStep = 0.01;
constexpr size_t kHistogramBins = 8000;

double to_db(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -INFINITY; }

// BS.1770: loudness is -0.691 + 10 log10 of the channel-weighted mean square.
constexpr double kLoudnessOffset = -0.691;
double energy_of(double lufs) { return std::isfinite(lufs) ? std::pow(10.0, (lufs - kLoudnessOffset) / 10.0) : 0.0; }
double lufs_of(double energy) { return energy > 0.0 ? kLoudnessOffset + 10.0 * std::log10(energy) : -INFINITY; }

constexpr size_t kMomentaryWindows = 4;   // 400 ms
constexpr size_t kShortTermWindows = 30;  // 3 s

// libebur128 answers -HUGE_VAL for "nothing yet"; keep that, but never a NaN.
double finite_or_minus_inf(int status, double value) {
    if (status != EBUR128_SUCCESS || std::isnan(value)) return -INFINITY;
    return value;
}

}  // namespace

LoudnessMeter::LoudnessMeter(Memory memory) : memory_(memory) {}

LoudnessMeter::~LoudnessMeter() { destroy(); }

void LoudnessMeter::destroy() {
    if (state_ != nullptr) {
        ebur128_state* st = as_state(state_);
        ebur128_destroy(&st);
        state_ = nullptr;
    }
}

bool LoudnessMeter::reset(uint32_t sample_rate, uint16_t channels) {
    destroy();
    frames_ = 0;
    frames_since_short_term_ = 0;
    short_term_histogram_.assign(kHistogramBins, 0);
    short_term_count_ = 0;
    short_term_energy_ = 0.0;
    window_energy_.assign(kShortTermWindows, 0.0);
    window_next_ = 0;
    mark_reading_ = LoudnessReading{};
    true_peak_.reset(channels);
    sample_rate_ = sample_rate;
    channels_ = channels;
    if (channels == 0 || sample_rate == 0) return false;
    int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK;
    if (memory_ == Memory::Bounded) mode |= EBUR128_MODE_HISTOGRAM;
    ebur128_state* st = ebur128_init(channels, sample_rate, mode);
    if (st == nullptr) return false;
    if (channels == 6) {
        // WAVE order of 5.1: the LFE channel does not count towards loudness.
        const int map[6] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                            EBUR128_RIGHT_SURROUND};
        for (unsigned c = 0; c < 6; ++c) ebur128_set_channel(st, c, map[c]);
    }
    state_ = st;
    return true;
}

bool LoudnessMeter::add(const float* samples, uint64_t frames) {
    if (state_ == nullptr) return false;
    if (samples == nullptr || frames == 0) return true;
    const uint64_t count = frames * channels_;
    const float* input = samples;
    if (!std::all_of(samples, samples + count, [](float v) { return std::isfinite(v); })) {
        // One NaN would make every later figure NaN; measure it as silence instead.
        clean_.assign(samples, samples + count);
        for (float& v : clean_)
            if (!std::isfinite(v)) v = 0.0f;
        input = clean_.data();
    }
    // In pieces that end on the 100 ms marks, where the short-term loudness is sampled.
    const uint64_t step = mark_frames();
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t piece = std::min(frames - done, step - frames_since_short_term_);
        if (ebur128_add_frames_float(as_state(state_), input + done * channels_, piece) != EBUR128_SUCCESS) return false;
        true_peak_.add(input + done * channels_, piece);
        done += piece;
        frames_ += piece;
        frames_since_short_term_ += piece;
        if (frames_since_short_term_ == step) {
            frames_since_short_term_ = 0;
            on_mark();
        }
    }
    return true;
}

// The windows end on the marks, so the last 4 (30) of them are exactly the 400 ms (3 s) the
// momentary (short-term) loudness measures; before the stream is that long, the missing
// windows count as silence, as the library's own sums do.
void LoudnessMeter::on_mark() {
    ebur128_state* st = as_state(state_);
    double window = 0.0;
    const int status = ebur128_loudness_window(st, 100, &window);
    window_energy_[window_next_] = status == EBUR128_SUCCESS ? energy_of(window) : 0.0;
    window_next_ = (window_next_ + 1) % kShortTermWindows;
    auto mean_of_last = [&](size_t count) {
        double sum = 0.0;
        for (size_t i = 1; i <= count; ++i) sum += window_energy_[(window_next_ + kShortTermWindows - i) % kShortTermWindows];
        return sum / static_cast<double>(count);
    };
    const double short_term = lufs_of(mean_of_last(kShortTermWindows));
    if (frames_ >= 3ull * sample_rate_) add_short_term_value(short_term);
    // The exact integrated loudness walks every gating block so far: for whole files, read once.
    if (memory_ != Memory::Bounded) return;

    LoudnessReading& r = mark_reading_;
    r.frames = frames_;
    r.momentary_lufs = lufs_of(mean_of_last(kMomentaryWindows));
    r.short_term_lufs = short_term;
    double v = 0.0;
    const int global = ebur128_loudness_global(st, &v);
    r.integrated_lufs = finite_or_minus_inf(global, v);
    r.range_lu = loudness_range();
    fill_peaks(r);
}

void LoudnessMeter::add_short_term_value(double value) {
    if (!std::isfinite(value) || value < kHistogramFloor) return;  // the absolute gate
    const double bin = std::floor((value - kHistogramFloor) / kHistogramStep);
    ++short_term_histogram_[std::min(kHistogramBins - 1, static_cast<size_t>(bin))];
    ++short_term_count_;
    short_term_energy_ += std::pow(10.0, value / 10.0);
}

// Relative gate 20 LU below the energy mean of the values above the absolute gate; then the
// spread between the 10th and the 95th percentile of what passed.
double LoudnessMeter::loudness_range() const {
    if (short_term_count_ == 0) return 0.0;
    const double gate = 10.0 * std::log10(short_term_energy_ / static_cast<double>(short_term_count_)) - 20.0;
    const auto centre = [](size_t i) { return kHistogramFloor + (static_cast<double>(i) + 0.5) * kHistogramStep; };
    size_t first = 0;
    while (first < kHistogramBins && centre(first) < gate) ++first;
    uint64_t n = 0;
    for (size_t i = first; i < kHistogramBins; ++i) n += short_term_histogram_[i];
    if (n == 0) return 0.0;
    // The values at sorted positions round((n - 1) * p).
    const auto value_at = [&](uint64_t k) {
        uint64_t seen = 0;
        for (size_t i = first; i < kHistogramBins; ++i) {
            seen += short_term_histogram_[i];
            if (seen > k) return centre(i);
        }
        return centre(kHistogramBins - 1);
    };
    const double low = value_at(static_cast<uint64_t>(std::llround(static_cast<double>(n - 1) * 0.10)));
    const double high = value_at(static_cast<uint64_t>(std::llround(static_cast<double>(n - 1) * 0.95)));
    return high - low;
}

LoudnessReading LoudnessMeter::reading() const {
    LoudnessReading r;
    r.frames = frames_;
    if (state_ == nullptr) return r;
    ebur128_state* st = as_state(state_);
    double v = 0.0;
    int status = ebur128_loudness_momentary(st, &v);
    r.momentary_lufs = finite_or_minus_inf(status, v);
    status = ebur128_loudness_shortterm(st, &v);
    r.short_term_lufs = finite_or_minus_inf(status, v);
    status = ebur128_loudness_global(st, &v);
    r.integrated_lufs = finite_or_minus_inf(status, v);
    r.range_lu = loudness_range();
    fill_peaks(r);
    return r;
}

void LoudnessMeter::fill_peaks(LoudnessReading& r) const {
    ebur128_state* st = as_state(state_);
    double true_peak = 0.0, sample_peak = 0.0;
    for (uint16_t c = 0; c < channels_; ++c) {
        double p = 0.0;
        true_peak = std::max(true_peak, true_peak_.peak(c));
        if (ebur128_sample_peak(st, c, &p) == EBUR128_SUCCESS) sample_peak = std::max(sample_peak, p);
    }
    r.true_peak_dbtp = to_db(true_peak);
    r.sample_peak_dbfs = to_db(sample_peak);
}

std::string format_decibels(double value) {
    static const char* const kMinus = "\u2212";
    if (std::isnan(value)) return "nan";
    if (value <= -1000.0) return std::string(kMinus) + "inf";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", std::fabs(value));
    const bool negative = value < 0.0 && std::string(buffer) != "0.0";
    return negative ? std::string(kMinus) + buffer : std::string(buffer);
}

}  // namespace rer
