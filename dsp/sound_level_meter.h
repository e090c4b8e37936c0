// A sound level meter after IEC 61672-1: frequency weightings A, C and Z, exponential time
// weightings F (125 ms) and S (1 s) and I (35 ms rise, then a peak detector that falls with a
// 1.5 s time constant), the equivalent continuous levels, the exposure level, maxima, minima,
// peaks, the levels exceeded 10, 50 and 90 % of the time, and an overload count.
//
// Weighting filters. The analogue A and C weightings have poles at 20.6, 107.7, 737.9 and (a
// double pole) 12194 Hz. The three low poles are made digital by the bilinear transform, whose
// frequency warping is negligible that far below the Nyquist frequency. The double pole at
// 12.2 kHz is where a plain bilinear design fails (at 44.1 kHz it reads 8 dB low at 16 kHz):
// here its poles are matched (z = e^(-w T), the analogue pole's own impulse response) and its
// numerator is a fourth-order FIR fitted, by least squares on the squared magnitude, to the
// exact analogue response over 10 Hz to the Nyquist frequency, the fit also taking up the small
// error of the bilinear sections; the fitted squared magnitude is factored into its
// minimum-phase numerator. The result is within 0.05 dB of the standard's formula up to 16 kHz
// at 44.1, 48 and 96 kHz (the tests check every third-octave frequency from 10 Hz to 20 kHz),
// and the weighting reads 0 dB at 1 kHz exactly.
//
// The meter measures one sound pressure. A stream of several channels is taken as several
// microphones at one place: each is weighted on its own, the squared values are averaged over
// the channels (a mono signal recorded on two identical channels reads as itself), and peaks
// and overloads are the largest of any channel.
//
// Levels are in dBFS (10 lg of the mean square, full scale 1.0, so a full-scale sine reads
// -3.01 dBFS) until a LevelCalibration says what 94 dB SPL reads; then in dB SPL. Peak levels
// are 20 lg of the highest magnitude, on the same scale (a steady sine's peak reads 3.01 dB
// above its level). A level with nothing measured yet reads -inf.
//
// Min and percentile figures: a time-weighted level starts from silence, so its minimum is
// taken only after ten time constants (1.25 s for F, 10 s for S: the start is then below
// 0.001 dB); before that the minimum reads -inf. The F-weighted level is sampled every 10 ms for the percentiles, in 0.01 dB
// steps.
//
// One thread at a time; add() allocates nothing. Input is interleaved 32-bit float; a NaN or
// an infinity is measured as silence and counted.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/calibration.h"

namespace rer {

enum class SlmWeighting { A, C, Z };

// The digital A or C weighting for one sample rate, as cascaded sections in double precision.
// Z is the identity.
class WeightingFilter {
public:
    // Rates from 8000 Hz up; below that the 12 kHz pole lies above the Nyquist frequency.
    WeightingFilter(SlmWeighting weighting, double sample_rate);
    // The digital filter's response at f Hz, in dB.
    double response_db(double hz) const;
    // The standard's formula for the weighting at f Hz, in dB (0 at 1 kHz; -inf at 0 Hz).
    static double formula_db(SlmWeighting weighting, double hz);

    // A filter's state for one channel.
    struct State {
        double s[8] = {};
    };
    // Filters one sample.
    double step(State& st, double x) const;
    SlmWeighting weighting() const { return weighting_; }

private:
    struct Section {
        double b[5] = {};  // b0 .. b4 (unused ones 0)
        double a1 = 0.0, a2 = 0.0;
    };
    SlmWeighting weighting_;
    double sample_rate_;
    double gain_ = 1.0;
    Section high_pass_low_;   // the double pole at 20.6 Hz
    Section high_pass_mid_;   // A only: the poles at 107.7 and 737.9 Hz
    Section low_pass_;        // the matched double pole at 12.2 kHz with its fitted numerator
};

struct SlmReading {
    double seconds = 0.0;  // measured since the reset
    // Time-weighted levels at the end of the measurement.
    double laf = -INFINITY, las = -INFINITY, lai = -INFINITY;
    double laeq = -INFINITY, lceq = -INFINITY, lzeq = -INFINITY;
    double lae = -INFINITY;  // A-weighted exposure level: LAeq + 10 lg(T / 1 s)
    double lafmax = -INFINITY, lafmin = -INFINITY, lasmax = -INFINITY, lasmin = -INFINITY;
    double lcpeak = -INFINITY, lzpeak = -INFINITY;
    double laf10 = -INFINITY, laf50 = -INFINITY, laf90 = -INFINITY;
    uint64_t overload_samples = 0;  // input samples at or beyond full scale (|x| >= 1)
    uint64_t non_finite_samples = 0;
    bool calibrated = false;
    const char* unit = "dBFS";
};

// The figures of one logging interval.
struct SlmIntervalReading {
    double start_s = 0.0;
    double seconds = 0.0;
    double laeq = -INFINITY, lceq = -INFINITY, lafmax = -INFINITY, lcpeak = -INFINITY;
    double laf10 = -INFINITY, laf50 = -INFINITY, laf90 = -INFINITY;
    uint64_t overload_samples = 0;
};

class SoundLevelMeter {
public:
    static constexpr double kTauF = 0.125;
    static constexpr double kTauS = 1.0;
    static constexpr double kTauI = 0.035;
    static constexpr double kTauIDecay = 1.5;
    static constexpr double kPercentileStep = 0.01;  // s between samples of LAF for the percentiles

    SoundLevelMeter() = default;

    // Starts a new measurement. False (nothing measured until a successful reset) for no
    // channels, more than 64, or a rate below 8000 Hz or above 1,536,000 Hz.
    bool reset(uint32_t sample_rate, uint16_t channels);
    void set_calibration(const LevelCalibration& calibration) { calibration_ = calibration; }
    const LevelCalibration& calibration() const { return calibration_; }

    // Adds `frames` interleaved frames. False when no measurement is set up.
    bool add(const float* samples, uint64_t frames);

    SlmReading reading() const;

    // Logging: the figures since the last start_interval() (or the reset), and a new interval
    // from here.
    SlmIntervalReading interval_reading() const;
    void start_interval();

    uint64_t frames() const { return frames_; }
    uint32_t sample_rate() const { return sample_rate_; }

private:
    // Levels of mean squares, with the calibration applied.
    double level(double mean_square) const;
    double peak_level(double peak) const;
    // The levels exceeded 10, 50 and 90 % of the time in a histogram of LAF samples, in one
    // pass from the top.
    void exceeded(const std::vector<uint64_t>& histogram, uint64_t count, double& l10, double& l50,
                  double& l90) const;
    void add_percentile_sample(double mean_square);

    bool ready_ = false;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    LevelCalibration calibration_;
    std::vector<WeightingFilter> filters_;  // A, C
    std::vector<WeightingFilter::State> states_;  // per channel: A, C
    double alpha_f_ = 0.0, alpha_s_ = 0.0, alpha_i_ = 0.0, decay_i_ = 0.0;
    uint64_t settle_f_ = 0, settle_s_ = 0;  // frames before the minima count
    uint64_t percentile_frames_ = 1;

    uint64_t frames_ = 0;
    double f_ = 0.0, s_ = 0.0, i_ = 0.0, i_hold_ = 0.0;
    double sum_a_ = 0.0, sum_c_ = 0.0, sum_z_ = 0.0;
    double f_max_ = 0.0, s_max_ = 0.0;
    double f_min_ = INFINITY, s_min_ = INFINITY;
    double peak_c_ = 0.0, peak_z_ = 0.0;
    uint64_t overload_ = 0;
    uint64_t non_finite_ = 0;
    std::vector<uint64_t> histogram_;
    uint64_t histogram_count_ = 0;

    // The current logging interval.
    uint64_t interval_start_ = 0;
    double interval_sum_a_ = 0.0;
    double interval_sum_c_ = 0.0;
    double interval_f_max_ = 0.0;
    double interval_peak_c_ = 0.0;
    uint64_t interval_overload_ = 0;
    std::vector<uint64_t> interval_histogram_;
    uint64_t interval_histogram_count_ = 0;
};

}  // namespace rer
