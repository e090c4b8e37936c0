// Calibration of a measurement to sound pressure: the sensitivity of the microphone and its
// input (the RMS level in dBFS that a 94 dB SPL tone reads), and a microphone calibration file
// with the microphone's frequency response, in the common text form:
//
//   "Sens Factor =-1.378dB, SERNO: 7023270"      optional header (any line that holds it)
//   * comments, titles, column names ...          lines not beginning with a number: skipped
//   20.0   -1.52   3.1                            frequency in Hz, gain in dB, optional phase
//
// Fields are separated by blanks, tabs, commas or semicolons; numbers use a decimal point
// whatever the locale. The gain is what the microphone reads above the true level at that
// frequency: the correction is its negative, a boost limited to kMaxBoostDb (a deep notch or a
// roll-off at the ends of a file would otherwise lift noise by tens of dB). Between rows the
// gain is interpolated linearly on log frequency; beyond the file's range the edge rows hold.
// The Sens Factor is the microphone's own deviation from its nominal sensitivity: it is added
// to the sensitivity the user gives (and does nothing without one).
//
// Plain values; no threads, no allocation after loading.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/fft_plan.h"

namespace rer {

// The pressure of the reference tone of a calibrator, in dB SPL (1 Pa).
inline constexpr double kReferenceSplDb = 94.0;

// Level calibration: uncalibrated readings are dBFS (RMS, 20 lg of the RMS value, full scale
// 1.0); calibrated ones dB SPL.
struct LevelCalibration {
    bool calibrated = false;
    double sensitivity_dbfs = 0.0;  // the RMS level in dBFS that 94 dB SPL reads

    // What to add to a level in dBFS to get dB SPL (0 when uncalibrated).
    double offset_db() const { return calibrated ? kReferenceSplDb - sensitivity_dbfs : 0.0; }
    const char* unit() const { return calibrated ? "dB SPL" : "dBFS"; }
};

struct MicCalPoint {
    double hz = 0.0;
    double gain_db = 0.0;
    double phase_deg = 0.0;  // 0 when the row has none; kept, not used by the level readings
};

class MicCalibration {
public:
    static constexpr double kMaxBoostDb = 20.0;
    // Largest calibration file read (real ones are tens of kilobytes).
    static constexpr size_t kMaxFileBytes = 4 << 20;

    // Parses the text form. Nothing (with `error` naming the line) when a line that begins
    // with a number does not hold a positive finite frequency and a finite gain, or when no row
    // is found.
    static std::optional<MicCalibration> parse(std::string_view text, std::string& error);
    // Reads and parses a file: a regular file only (opened without blocking), at most
    // kMaxFileBytes.
    static std::optional<MicCalibration> load(const std::string& path, std::string& error);

    // The microphone's response at f Hz from the file, in dB (interpolated on log frequency,
    // the edge rows beyond the range).
    double response_db(double hz) const;
    // What a reading at f Hz is corrected by, in dB: -response, at most +kMaxBoostDb.
    double correction_db(double hz) const;
    // The same as an amplitude factor.
    double correction_gain(double hz) const;

    const std::vector<MicCalPoint>& points() const { return points_; }
    const std::optional<double>& sens_factor_db() const { return sens_factor_db_; }

private:
    std::vector<MicCalPoint> points_;  // ascending frequency
    std::optional<double> sens_factor_db_;
};

// The microphone correction as a filter for time-domain meters: a linear-phase FIR of `taps()`
// taps (a power of two near a twelfth of the sample rate: about 12 Hz resolution), designed by
// frequency sampling of correction_gain() and a Hann window, run by overlap-save FFT
// convolution on each channel. The filter delays by taps()/2 frames; the class hides that: the
// first frame out is the first frame in, and flush() gives the last ones.
//
// One thread; process() allocates only while its output grows.
class CorrectionFilter {
public:
    CorrectionFilter(const MicCalibration& calibration, uint32_t sample_rate, size_t channels);

    // Filters interleaved frames; returns the frames that are ready (fewer than given while
    // the delay fills, then whole blocks), valid until the next call.
    std::span<const float> process(std::span<const float> interleaved);
    // After the last process(): the frames still held, so that as many frames came out as went in.
    std::span<const float> flush();

    size_t taps() const { return taps_; }
    // The designed filter's response at f Hz, in dB (for tests).
    double response_db(double hz) const;

private:
    void run_block();

    size_t taps_ = 0;      // L: the FIR length and the hop
    size_t channels_ = 0;
    uint32_t sample_rate_ = 0;
    std::vector<float> fir_;                       // L taps
    FftPlan plan_;                                 // the 2L-point transform of every block
    std::vector<std::complex<float>> spectrum_;   // FFT of the taps zero-padded to 2L
    std::vector<float> input_;                     // per channel: 2L samples (previous L, new L)
    std::vector<std::complex<float>> work_;
    size_t pending_ = 0;   // frames of the current hop collected
    uint64_t frames_in_ = 0;
    uint64_t frames_out_ = 0;
    uint64_t to_skip_ = 0;  // leading frames of the delay not yet dropped
    std::vector<float> out_;
};

}  // namespace rer
