/*
 * Turns FFT amplitude spectra into fractional-octave band levels for a redraw. An update lays out
 * the bands if needed, squares and sums the weighted bins of each band into a running total, then
 * converts the mean to dB, adds any reference offset and smooths the result. Tables of bin gains,
 * window bandwidth and smoothing weights are kept between updates, so code that changes one of
 * their inputs must also mark the table stale or alter its key. Setters that change what a stored
 * band power means restart the average, because old and new frames cannot share one sum.
 */
#include "dsp/rta_bands.h"

#include <algorithm>
#include <cmath>

namespace rer {

namespace {

constexpr double kPowerFloor = 1e-24;
// Rounding of one double addition, relative to its result.
constexpr double kUnitRoundoff = 1.1102230246251565e-16;
// A running band sum is summed afresh once its error bound passes this fraction of the sum.
constexpr double kSumTolerance = 1e-9;

// Squared constants of the IEC 61672 pole frequencies (20.6, 107.7, 737.9 and 12194 Hz).
constexpr double kF1Sq = 424.31867740600904;
constexpr double kF2Sq = 11589.0930520225;
constexpr double kF3Sq = 544440.6704605728;
constexpr double kF4Sq = 148698928.24308902;
// The unnormalised responses at 1 kHz, so that both curves read 0 dB there.
constexpr double kA1000 = 0.7943597367938093;
constexpr double kC1000 = 0.9928986200255552;

// Full width at half maximum of the smoothing curve. An unknown setting gives 0, which
// smooth_levels treats as no smoothing.
double smoothing_width_octaves(int32_t smoothing) {
    switch (smoothing) {
        case 1: return 1.0 / 24.0;
        case 2: return 1.0 / 12.0;
        case 3: return 1.0 / 6.0;
        case 4: return 1.0 / 3.0;
        default: return 0.0;
    }
}

}  // namespace

double weighting_db(int32_t type, double f) {
    if (f <= 0.0 || (type != kWeightingA && type != kWeightingC)) return 0.0;
    const double f2 = f * f;
    if (type == kWeightingA) {
        const double r = kF4Sq * f2 * f2 / ((f2 + kF1Sq) * std::sqrt((f2 + kF2Sq) * (f2 + kF3Sq)) * (f2 + kF4Sq));
        // r is an amplitude ratio, hence 20 log10. Dividing by the response at 1 kHz lifts the A
        // curve by about 2.0 dB; the 1e-30 limit keeps the logarithm finite, at -600 dB, when r
        // vanishes near 0 Hz.
        return 20.0 * std::log10(std::max(1e-30, r / kA1000));
    }
    const double r = kF4Sq * f2 / ((f2 + kF4Sq) * (f2 + kF1Sq));
    return 20.0 * std::log10(std::max(1e-30, r / kC1000));
}

double weighting_gain(int32_t type, double f) { return std::pow(10.0, weighting_db(type, f) / 20.0); }

double window_noise_bandwidth(FftWindowType type, uint32_t n, float kaiser_beta) {
    if (n < 2) return 1.0;
    std::vector<float> w(n);
    if (!AudioProcessor::compute_window(type, n, kaiser_beta, w.data())) return 1.0;
    double sum = 0.0;
    double sum_sq = 0.0;
    for (float v : w) {
        sum += v;
        sum_sq += static_cast<double>(v) * v;
    }
    // Written as a negation so that a NaN sum falls back to 1 just as a zero sum does;
    // accumulate_frame divides by the result.
    if (!(sum > 0.0)) return 1.0;
    return static_cast<double>(n) * sum_sq / (sum * sum);
}

bool RtaBandAnalysis::update(std::span<const float> spectrum, uint32_t fft_size, uint32_t sample_rate) {
    if (spectrum.empty() || fft_size <= 7 || sample_rate <= 7999) return false;
    // The layout must fit the rate before any bins are summed, since accumulate_frame works from
    // the band edges and finish_frame from the sums it leaves.
    set_sample_rate(sample_rate);
    accumulate_frame(spectrum, fft_size, sample_rate);
    finish_frame();
    return true;
}

void RtaBandAnalysis::set_sample_rate(uint32_t rate) {
    if (rate != layout_sample_rate_ || bands_.empty()) rebuild_bands(rate);
}

void RtaBandAnalysis::rebuild_bands(uint32_t rate) {
    layout_sample_rate_ = rate;
    bands_.clear();
    const double b = bands_per_octave_;
    const double half = std::pow(2.0, 1.0 / (2.0 * b));
    const float nyquist = static_cast<float>(rate) * 0.5f;
    // Wide enough for the finest documented resolution: at 24 bands per octave, 20 Hz falls near i
    // = -135 and 20 kHz near i = 103.
    for (int i = -512; i <= 512; ++i) {
        // b is a double, so i / b is a real quotient. With b = 3 and i = 1 the centre is 1259.9
        // Hz, half is 1.1225 and the edges are 1122.5 and 1414.2 Hz; the upper edge is also the
        // next band's lower one, so the layout has no gaps.
        const double c = 1000.0 * std::pow(2.0, i / b);
        const double upper = c * half;
        const double lower = c / half;
        // The bottom end is judged by the upper edge, the top end by the centre. With b = 3, i =
        // -17 (centre 19.7 Hz, upper edge 22.1 Hz) stays, i = -18 (upper edge 17.5 Hz) is skipped
        // and i = 13 (20159 Hz) ends the loop.
        if (upper < 20.0) continue;
        if (c > 20000.0) break;
        // A band that straddles the Nyquist frequency is kept; accumulate_frame stops its bins at
        // the end of the spectrum.
        if (lower > nyquist) break;
        bands_.push_back(RtaBand{static_cast<float>(c), static_cast<float>(lower), static_cast<float>(upper), -80.0f});
    }
    reset_history();
    display_bands_ = bands_;
    smoothed_db_.clear();
    // Another layout can have the same number of bands, which the size test in smoothing_weights
    // would not notice, so the weights are marked stale here.
    smooth_weight_for_ = -1;

    copy_settings_to_view();
    view_.sample_rate = rate;
    view_.fft_size = 4096;
    view_.cal_offset_db = 0.0;
    view_.has_data = false;
}

// Empties the average and sizes the sums to bands_, so a new layout must be in place before the
// call. The displayed levels and has_data are left alone and stand until the next finish_frame.
void RtaBandAnalysis::reset_history() {
    power_history_.clear();
    all_frames_ = 0;
    power_sum_.assign(bands_.size(), 0.0);
    power_sum_error_.assign(bands_.size(), 0.0);
}

void RtaBandAnalysis::copy_settings_to_view() {
    view_.avg_frames = avg_frames_;
    view_.bands_per_octave = bands_per_octave_;
    view_.weighting = weighting_;
    view_.cal_mode = cal_mode_;
    view_.smoothing = smoothing_;
    view_.y_min_db = y_min_db_;
    view_.y_max_db = y_max_db_;
    view_.show_bars = show_bars_;
    view_.bar_alpha = bar_alpha_;
}

// The gain of bin j depends only on its frequency j * fs / N and the weighting, so the table
// is made once per change and one update costs a single pass over the bins.
const std::vector<double>& RtaBandAnalysis::gains_for(uint32_t fft_size, uint32_t sample_rate, size_t bins) {
    // The microphone correction is not part of this key; set_mic_correction clears gain_valid_
    // instead.
    if (!gain_valid_ || gain_fft_size_ != fft_size || gain_sample_rate_ != sample_rate ||
        gain_weighting_ != weighting_ || gain_.size() != bins) {
        gain_.resize(bins);
        const double fs = sample_rate;
        const double n = fft_size;
        for (size_t j = 0; j < bins; ++j) {
            const double f = static_cast<double>(j) * fs / n;
            gain_[j] = weighting_gain(weighting_, f);
            if (mic_correction_ && f > 0.0) gain_[j] *= mic_correction_->correction_gain(f);
        }
        gain_fft_size_ = fft_size;
        gain_sample_rate_ = sample_rate;
        gain_weighting_ = weighting_;
        gain_valid_ = true;
    }
    return gain_;
}

// The window's noise bandwidth for this FFT size, computed once per window and size.
double RtaBandAnalysis::noise_bandwidth(uint32_t fft_size) {
    // Size 0 marks the value stale. accumulate_frame turns away an fft_size of 0 before it calls
    // here, so 0 cannot match a real request.
    if (enbw_fft_size_ != fft_size) {
        enbw_ = window_noise_bandwidth(window_, fft_size, kaiser_beta_);
        enbw_fft_size_ = fft_size;
    }
    return enbw_;
}

void RtaBandAnalysis::accumulate_frame(std::span<const float> spectrum, uint32_t fft_size, uint32_t sample_rate) {
    if (bands_.empty() || spectrum.size() < 2 || fft_size == 0 || sample_rate == 0) return;
    const double per_bandwidth = 1.0 / noise_bandwidth(fft_size);

    const std::vector<double>& gain = gains_for(fft_size, sample_rate, spectrum.size());
    const float n = static_cast<float>(fft_size);
    const float fs = static_cast<float>(sample_rate);
    const int64_t last = static_cast<int64_t>(spectrum.size()) - 1;

    // Takes over the storage of the frame dropped last, so a full history needs no new allocation
    // per update.
    std::vector<double> frame = std::move(spare_frame_);
    frame.assign(bands_.size(), 0.0);
    for (size_t i = 0; i < bands_.size(); ++i) {
        // Edges are rounded outwards, so even a band narrower than one bin gets a bin, and
        // neighbours share bins at their common edge. At 48000 Hz and 4096 points, the 1 kHz
        // third-octave band spans 76.02 to 95.78 and takes bins 76 to 96, while the next band
        // starts at bin 95.
        int64_t lo = static_cast<int64_t>(std::floor(bands_[i].lower_hz * n / fs));
        int64_t hi = static_cast<int64_t>(std::ceil(n * bands_[i].upper_hz / fs));
        // Bin 0 is the constant part of the signal and is left out of every band.
        if (lo == 0) lo = 1;
        hi = std::min(hi, last);
        double power = 0.0;
        for (int64_t j = lo; j <= hi; ++j) {
            const float a = spectrum[static_cast<size_t>(j)];
            // A NaN added to power_sum_ would remain after its frame had left, because subtracting
            // it gives NaN again.
            if (!std::isfinite(a)) {  // counts as silence
                ++non_finite_bins_;
                continue;
            }
            const double v = gain[static_cast<size_t>(j)] * static_cast<double>(a);
            power += v * v;
        }
        // Finite amplitudes squared stay far below the double range, so power is finite.
        frame[i] = std::max(power * per_bandwidth, kPowerFloor);
    }

    if (power_sum_.size() != bands_.size() || power_sum_error_.size() != bands_.size()) reset_history();
    if (average_all_) {
        // Only additions: the sum's error stays within rounding of the sum, no history needed.
        for (size_t i = 0; i < frame.size(); ++i) power_sum_[i] += frame[i];
        ++all_frames_;
        spare_frame_ = std::move(frame);
        copy_settings_to_view();
        view_.sample_rate = sample_rate;
        view_.fft_size = fft_size;
        return;
    }
    for (size_t i = 0; i < frame.size(); ++i) {
        power_sum_[i] += frame[i];
        // One addition is off by at most kUnitRoundoff times its result, so the bound collects
        // that amount at each step.
        power_sum_error_[i] += kUnitRoundoff * power_sum_[i];
    }
    power_history_.push_back(std::move(frame));
    const size_t depth = static_cast<size_t>(std::max(1, avg_frames_));
    // The new frame goes in before the oldest comes out. Since set_avg_frames empties the history,
    // at most one frame is dropped per update.
    while (power_history_.size() > depth) {
        const std::vector<double>& oldest = power_history_.front();
        for (size_t i = 0; i < oldest.size() && i < power_sum_.size(); ++i) {
            power_sum_[i] -= oldest[i];
            power_sum_error_[i] += kUnitRoundoff * (oldest[i] + std::fabs(power_sum_[i]));
        }
        // Must follow the subtraction, because it empties the vector that oldest refers to.
        spare_frame_ = std::move(power_history_.front());
        power_history_.pop_front();
    }
    // Where the subtractions left a sum whose possible error is no longer small against it
    // (a loud frame has left a quiet average), sum that band afresh from the frames held.
    for (size_t i = 0; i < power_sum_.size(); ++i) {
        // Take a depth of 8 and a frame of power 1 followed by silent frames of 1e-24. The sum
        // stays at 1 until the loud frame leaves, then becomes 0 with a bound above 1e-16, so the
        // band is summed again and gives 8e-24. The floor in each frame keeps a fresh sum above
        // zero, so the test passes again afterwards.
        if (power_sum_error_[i] <= kSumTolerance * power_sum_[i]) continue;
        double sum = 0.0;
        for (const std::vector<double>& held : power_history_) sum += held[i];
        power_sum_[i] = sum;
        power_sum_error_[i] = kUnitRoundoff * static_cast<double>(power_history_.size()) * sum;
    }

    copy_settings_to_view();
    view_.sample_rate = sample_rate;
    view_.fft_size = fft_size;
}

void RtaBandAnalysis::finish_frame() {
    if (bands_.empty() || frames_averaged() == 0) return;
    const double frames = static_cast<double>(frames_averaged());
    // Starting from bands_ each time drops the offset added by the last update, which would
    // otherwise build up.
    display_bands_ = bands_;
    for (size_t i = 0; i < display_bands_.size(); ++i) {
        const double mean = i < power_sum_.size() ? power_sum_[i] / frames : 0.0;
        display_bands_[i].level_db = static_cast<float>(10.0 * std::log10(std::max(kPowerFloor, mean)));
    }

    // Must be read from the levels before they are shifted. If the reference band reads -20 dB,
    // the offset is +20 dB and that band then shows 0 dB.
    const double offset = calibration_offset();
    view_.cal_offset_db = offset;
    if (cal_mode_ != kCalOff) {
        for (RtaBand& band : display_bands_) band.level_db = static_cast<float>(band.level_db + offset);
    }

    // Comes after the offset so that the smoothed levels carry it too.
    smooth_levels();

    view_.y_min_db = y_min_db_;
    view_.y_max_db = y_max_db_;
    view_.show_bars = show_bars_;
    view_.bar_alpha = bar_alpha_;
    view_.has_data = true;
}

double RtaBandAnalysis::calibration_offset() const {
    if (cal_mode_ == kCalOff || display_bands_.empty()) return 0.0;
    // With three bands per octave and a 240 Hz reference, the 250 Hz band is 10 Hz away and the
    // 198.4 Hz band 41.6 Hz, so the former is chosen.
    const double reference = cal_mode_ == kCal240 ? 240.0 : 1000.0;
    size_t best = 0;
    double best_distance = std::abs(display_bands_[0].centre_hz - reference);
    for (size_t i = 1; i < display_bands_.size(); ++i) {
        const double distance = std::abs(display_bands_[i].centre_hz - reference);
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return -static_cast<double>(display_bands_[best].level_db);
}

// Gaussian weights between every pair of bands for the current smoothing width; they depend
// only on the layout and the width, so they are kept until either changes.
const std::vector<double>& RtaBandAnalysis::smoothing_weights() {
    const size_t count = display_bands_.size();
    if (smooth_weight_for_ != smoothing_ || smooth_weight_.size() != count * count) {
        // 2.355 is 2 sqrt(2 ln 2), the ratio of a Gaussian's full width at half maximum to its
        // sigma. For setting 3 (1/6 octave) sigma is 0.0708, and a band 1/12 octave away gets a
        // weight of 0.5.
        const double sigma = smoothing_width_octaves(smoothing_) / 2.355;
        smooth_weight_.resize(count * count);
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = 0; j < count; ++j) {
                const double u = std::log2(static_cast<double>(display_bands_[j].centre_hz) /
                                           static_cast<double>(display_bands_[i].centre_hz)) / sigma;
                smooth_weight_[i * count + j] = std::exp(-0.5 * u * u);
            }
        }
        smooth_weight_for_ = smoothing_;
    }
    return smooth_weight_;
}

// Each smoothed level is a weighted mean of dB values, not of powers. The zero-width case must
// return early, since smoothing_weights divides by a sigma made from the width.
void RtaBandAnalysis::smooth_levels() {
    const size_t count = display_bands_.size();
    smoothed_db_.resize(count);
    if (smoothing_width_octaves(smoothing_) <= 0.0) {
        for (size_t i = 0; i < count; ++i) smoothed_db_[i] = display_bands_[i].level_db;
        return;
    }
    const std::vector<double>& weight = smoothing_weights();
    for (size_t i = 0; i < count; ++i) {
        const double* row = weight.data() + i * count;
        double weighted = 0.0;
        double total = 0.0;
        for (size_t j = 0; j < count; ++j) {
            weighted += row[j] * static_cast<double>(display_bands_[j].level_db);
            total += row[j];
        }
        // Dividing by the total makes up for the part of the Gaussian that falls outside the
        // layout near its ends, so a flat curve stays flat there.
        smoothed_db_[i] = total > 0.0 ? static_cast<float>(weighted / total) : display_bands_[i].level_db;
    }
}

void RtaBandAnalysis::set_avg_frames(int32_t n) {
    avg_frames_ = n <= 0 ? 1 : n;
    reset_history();
    view_.avg_frames = avg_frames_;
}

void RtaBandAnalysis::set_bands_per_octave(int32_t b) {
    // A resolution of zero or less has no bands (and 2^(1/(2b)) would divide by zero).
    if (b <= 0 || b == bands_per_octave_) return;
    bands_per_octave_ = b;
    rebuild_bands(layout_sample_rate_);
}

void RtaBandAnalysis::set_weighting(int32_t w) {
    if (w == weighting_) return;
    weighting_ = w;
    // The frames held were summed with the old gains. The gain table itself notices the change
    // through gain_weighting_.
    reset_history();
    view_.weighting = weighting_;
}

void RtaBandAnalysis::set_window(FftWindowType type, float kaiser_beta) {
    if (type == window_ && kaiser_beta == kaiser_beta_) return;
    window_ = type;
    kaiser_beta_ = kaiser_beta;
    enbw_fft_size_ = 0;
    reset_history();
}

void RtaBandAnalysis::set_average_all(bool on) {
    if (on == average_all_) return;
    average_all_ = on;
    // The two modes count frames differently, by all_frames_ or by the history size, so a sum
    // carried over would be divided by the wrong number.
    reset_history();
}

void RtaBandAnalysis::set_mic_correction(std::shared_ptr<const MicCalibration> correction) {
    mic_correction_ = std::move(correction);
    gain_valid_ = false;
    reset_history();
}

void RtaBandAnalysis::set_cal_mode(int32_t m) {
    cal_mode_ = m;
    view_.cal_mode = m;
}

void RtaBandAnalysis::set_smoothing(int32_t s) {
    smoothing_ = s;
    view_.smoothing = s;
}

void RtaBandAnalysis::set_y_range(double min_db, double max_db) {
    // The negated comparison also turns away a NaN limit, leaving the old range in force.
    if (!(min_db < max_db)) return;
    y_min_db_ = min_db;
    y_max_db_ = max_db;
    view_.y_min_db = min_db;
    view_.y_max_db = max_db;
}

void RtaBandAnalysis::set_show_bars(bool on) {
    show_bars_ = on;
    view_.show_bars = on;
}

void RtaBandAnalysis::set_bar_alpha(double a) {
    if (a <= 0.0) {
        bar_alpha_ = 0.0;
    } else if (a < 1.0) {
        bar_alpha_ = a;
    } else {
        bar_alpha_ = 1.0;  // also NaN, which compares with nothing
    }
    view_.bar_alpha = bar_alpha_;
}

double RtaBandAnalysis::spl_offset_db() const {
    if (!level_.calibrated || cal_mode_ != kCalOff) return 0.0;
    return level_.offset_db() - 10.0 * std::log10(2.0);
}

RtaView RtaBandAnalysis::take_view() const {
    RtaView view = view_;
    view.bands = display_bands_;
    view.smoothed_db = smoothed_db_;
    if (level_.calibrated && cal_mode_ == kCalOff) {
        const double offset = spl_offset_db();
        view.spl = true;
        // Only the copy is shifted, so repeated calls do not add the offset twice.
        for (RtaBand& b : view.bands) b.level_db = static_cast<float>(b.level_db + offset);
        for (float& v : view.smoothed_db) v = static_cast<float>(v + offset);
        // The range moves by a multiple of 10 dB, so that its ends stay on the grid's lines
        // (every grid step divides 10 dB) and keep their labels.
        const double shift = 10.0 * std::round(offset / 10.0);
        // With an offset of 117 dB the shift is 120, and a range of -140 to 40 becomes -20 to 160.
        view.y_min_db += shift;
        view.y_max_db += shift;
    }
    return view;
}

}  // namespace rer
