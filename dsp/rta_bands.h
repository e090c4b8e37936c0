// Fractional-octave band analysis of the real-time analyzer: the band layout (base-2 fractions
// of an octave anchored at 1000 Hz, 20 Hz to 20 kHz), band powers of an FFT amplitude spectrum
// with Z/A/C weighting, a running average over the most recent updates, dB levels with optional
// calibration to a reference band, Gaussian smoothing over log frequency, and the copy a redraw
// draws from (RtaView).
//
// Threads: RtaBandAnalysis is not thread-safe; its owner (the analyzer object, ui/rta.h) calls
// every operation under its own mutex. No GTK here.
// Units: frequencies in Hz, levels in dB (power, 10*log10), spectrum values are single-sided
// linear amplitudes (bin k at k * sample_rate / fft_size Hz, fft_size/2 + 1 values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "dsp/audio_processor.h"
#include "dsp/calibration.h"

namespace rer {

inline constexpr int32_t kWeightingZ = 0;
inline constexpr int32_t kWeightingA = 1;
inline constexpr int32_t kWeightingC = 2;

inline constexpr int32_t kCalOff = 0;
inline constexpr int32_t kCal1k = 1;
inline constexpr int32_t kCal240 = 2;

struct RtaBand {
    float centre_hz = 0.0f;
    float lower_hz = 0.0f;
    float upper_hz = 0.0f;
    float level_db = -80.0f;
};

// What one redraw of the plot works on: a copy of the display levels and the view settings.
struct RtaView {
    std::vector<RtaBand> bands;      // display bands with averaged, weighted, calibrated levels
    std::vector<float> smoothed_db;  // one level per band after smoothing (curve and readout)
    uint32_t sample_rate = 48000;
    uint32_t fft_size = 4096;
    int32_t avg_frames = 8;
    int32_t bands_per_octave = 8;
    int32_t weighting = kWeightingZ;
    int32_t cal_mode = kCalOff;
    int32_t smoothing = 2;
    double cal_offset_db = 0.0;
    double y_min_db = -140.0;
    double y_max_db = 40.0;
    // Levels and the dB range in dB SPL: a sensitivity is set and no band is the reference
    // (cal_mode off). Otherwise 0 dB is a full-scale sine's level, or the reference band's.
    bool spl = false;
    bool show_bars = true;
    double bar_alpha = 0.45;
    bool has_data = false;
};

// Frequency weighting in dB at f Hz: type 1 = A, 2 = C, anything else (and f <= 0) = 0 dB.
// Both curves read 0 dB at 1 kHz.
double weighting_db(int32_t type, double f);
// The same as a linear amplitude factor, 10^(dB/20).
double weighting_gain(int32_t type, double f);

// The equivalent noise bandwidth of a window of `type` and length n, in bins:
// n * sum(w^2) / (sum w)^2 over the window as the engine computes it (1 for the uniform window,
// 1.5 for Hann, about 3.77 for the flat top). Summing the squared amplitudes of a spectrum that
// is normalised by the window's coherent gain (a sine of amplitude A reads A on its bin) gives
// a band's power times this factor, for a sine and for noise alike. 1 for n < 2 and for an
// unknown type.
double window_noise_bandwidth(FftWindowType type, uint32_t n, float kaiser_beta);

class RtaBandAnalysis {
public:
    // Empty layout; settings and view values at their defaults (48000 Hz, 1/8 octave, Z,
    // uncalibrated, smoothing 1/12 octave, average over 8 updates, -140..40 dB, bars at 0.45).
    RtaBandAnalysis() = default;

    // One averaging frame from an amplitude spectrum. Does nothing (returns false) when the
    // spectrum is empty, fft_size <= 7 or sample_rate <= 7999. Otherwise re-lays out the bands
    // when the rate changed, then accumulate_frame and finish_frame; returns true.
    bool update(std::span<const float> spectrum, uint32_t fft_size, uint32_t sample_rate);

    // Re-lays out the bands when rate differs from the layout's rate or the layout is empty.
    void set_sample_rate(uint32_t rate);

    // Lays out the bands for `rate` at the current resolution; discards the averaging history
    // and the display data (has_data becomes false).
    void rebuild_bands(uint32_t rate);

    // Adds the weighted band powers of one spectrum to the running average (at most avg_frames
    // updates are kept, or every update since the last reset with set_average_all). Each band's
    // sum of squared amplitudes is divided by the noise bandwidth of the window the spectrum was
    // made with (set_window), so a band reads the same level with every window. Ignored when the layout is empty or the spectrum has fewer than two
    // values. A spectrum value that is NaN or infinite counts as 0 (silence), so one bad
    // block cannot stick in the average. The running sum stays within 1e-9 of the sum of the
    // frames it holds: each band keeps a bound of its rounding error and is summed afresh from
    // the history when the bound passes that (after a loud frame leaves a quiet average), so
    // loud input followed by silence reads the floor. Cost: one pass over the bins; the
    // weighting gains are computed once per (fft_size, sample_rate, weighting, spectrum
    // length) and reused.
    void accumulate_frame(std::span<const float> spectrum, uint32_t fft_size, uint32_t sample_rate);

    // Turns the running sum into display levels in dB (floor -240 dB), applies calibration
    // and smoothing. Ignored while the history is empty.
    void finish_frame();

    // The calibration offset for the current cal_mode and display levels: minus the level of
    // the band whose centre is nearest the reference (1000 Hz, or 240 Hz for mode 2; the lower
    // band on a tie). 0 when calibration is off or there are no bands.
    double calibration_offset() const;

    // Fills smoothed_db from the display levels for the current smoothing setting.
    void smooth_levels();

    // Settings. Each also updates its view copy.
    void set_avg_frames(int32_t n);          // n <= 0 stores 1; restarts the average
    void set_bands_per_octave(int32_t b);    // 1, 3, 6, 8, 12 or 24; a change re-lays out; b <= 0 ignored
    void set_weighting(int32_t w);           // a change restarts the average
    // The FFT window of the spectra that follow (as the engine's AnalysisConfig names it); a
    // change restarts the average. Default: Uniform.
    void set_window(FftWindowType type, float kaiser_beta);
    // On: the average holds every update since the last restart (a whole file), kept as a sum
    // and a count, not as a history. Off (the default): the last avg_frames updates. A change
    // restarts the average.
    void set_average_all(bool on);
    // A microphone's frequency response to correct every bin by (MicCalibration::
    // correction_gain at the bin's frequency, applied with the weighting); null for none. A
    // change restarts the average.
    void set_mic_correction(std::shared_ptr<const MicCalibration> correction);
    // The input's level calibration (its sensitivity with any Sens Factor included): the view
    // then reads in dB SPL (RtaView::spl) while cal_mode is off, its dB range moved by the
    // offset rounded to 10 dB. display_bands() and
    // smoothed_db() stay relative to full scale. Applies at once; the average goes on.
    void set_level_calibration(const LevelCalibration& level) { level_ = level; }
    // What take_view adds to a level for dB SPL: a band reads 20 lg of a sine's amplitude,
    // 3.01 dB above its mean square, which is what the sensitivity relates to sound pressure.
    // 0 when the view is not in dB SPL.
    double spl_offset_db() const;
    // Frames summed since the last restart (every update when averaging all, else at most
    // avg_frames).
    uint64_t frames_averaged() const { return average_all_ ? all_frames_ : power_history_.size(); }
    // Spectrum values that were NaN or infinite and counted as silence, since construction.
    uint64_t non_finite_bins() const { return non_finite_bins_; }
    void set_cal_mode(int32_t m);            // applies from the next update
    void set_smoothing(int32_t s);           // 0 off, 1..4 = 1/24, 1/12, 1/6, 1/3 octave
    void set_y_range(double min_db, double max_db);  // ignored unless min_db < max_db
    void set_show_bars(bool on);
    void set_bar_alpha(double a);            // clamped to 0..1; NaN becomes 1

    int32_t avg_frames() const { return avg_frames_; }
    int32_t bands_per_octave() const { return bands_per_octave_; }
    int32_t weighting() const { return weighting_; }
    int32_t cal_mode() const { return cal_mode_; }
    int32_t smoothing() const { return smoothing_; }
    double y_min_db() const { return y_min_db_; }
    double y_max_db() const { return y_max_db_; }
    bool show_bars() const { return show_bars_; }
    double bar_alpha() const { return bar_alpha_; }

    RtaView take_view() const;

    // State, for the tools and tests.
    const std::vector<RtaBand>& bands() const { return bands_; }
    const std::vector<RtaBand>& display_bands() const { return display_bands_; }
    const std::vector<float>& smoothed_db() const { return smoothed_db_; }
    const std::vector<double>& power_sum() const { return power_sum_; }
    size_t history_size() const { return power_history_.size(); }
    uint32_t layout_sample_rate() const { return layout_sample_rate_; }
    bool has_data() const { return view_.has_data; }

private:
    void reset_history();
    double noise_bandwidth(uint32_t fft_size);
    void copy_settings_to_view();
    const std::vector<double>& gains_for(uint32_t fft_size, uint32_t sample_rate, size_t bins);
    const std::vector<double>& smoothing_weights();

    std::vector<RtaBand> bands_;
    std::deque<std::vector<double>> power_history_;
    std::vector<double> power_sum_;
    std::vector<double> power_sum_error_;  // bound of the rounding error in each power_sum_ element
    int32_t avg_frames_ = 8;
    LevelCalibration level_;
    std::vector<RtaBand> display_bands_;
    std::vector<float> smoothed_db_;
    RtaView view_;  // view copies; its band arrays stay empty (take_view fills them)
    uint32_t layout_sample_rate_ = 48000;
    int32_t bands_per_octave_ = 8;
    int32_t weighting_ = kWeightingZ;
    int32_t cal_mode_ = kCalOff;
    int32_t smoothing_ = 2;
    double y_min_db_ = -140.0;
    double y_max_db_ = 40.0;
    bool show_bars_ = true;
    double bar_alpha_ = 0.45;

    // Per-bin weighting gains for one (fft_size, sample_rate, weighting, length).
    std::vector<double> gain_;
    uint32_t gain_fft_size_ = 0;
    uint32_t gain_sample_rate_ = 0;
    int32_t gain_weighting_ = -1;
    bool gain_valid_ = false;

    // Band-by-band Gaussian weights for the current layout and smoothing width.
    std::vector<double> smooth_weight_;
    int32_t smooth_weight_for_ = -1;  // smoothing value they were made for; -1 = stale

    std::vector<double> spare_frame_;  // recycled storage of the frame that dropped out last

    FftWindowType window_ = kWindowUniform;
    float kaiser_beta_ = 8.6f;
    // Noise bandwidth of window_ at enbw_fft_size_ (0: not computed yet).
    double enbw_ = 1.0;
    uint32_t enbw_fft_size_ = 0;
    bool average_all_ = false;
    uint64_t all_frames_ = 0;
    uint64_t non_finite_bins_ = 0;
    std::shared_ptr<const MicCalibration> mic_correction_;
};

}  // namespace rer
