// Loudness of a stream by EBU R 128 / ITU-R BS.1770 (libebur128): momentary (400 ms) and
// short-term (3 s) loudness, integrated loudness and loudness range since the last reset, and
// the true peak (4x oversampled) and sample peak of all channels.
//
// The loudness range follows EBU Tech 3342 with the short-term loudness taken every 100 ms (the
// rate the recommendation asks for, and the one ffmpeg's filter uses), kept in a 0.01 LU
// histogram of fixed size.
//
// Every tenth of a second of stream (a mark) the meter also takes a reading as of that mark,
// mark_reading(): its momentary and short-term loudness are the means of the last 4 and 30
// energies of 100 ms, so a live reader that follows the marks costs one 100 ms sum per mark
// instead of summing the last 3 s again for each look. reading() is exact at any point.
//
// The true peak is this program's own 4x interpolator (dsp/true_peak.h), vectorised: the
// library's took a quarter of a recording's CPU.
//
// One thread at a time; not for the real-time thread (the exact measurement allocates as the
// stream grows). Input is interleaved 32-bit float, full scale 1.0; non-finite samples are
// measured as silence. Units: LUFS for loudness, LU for the range, dBTP and dBFS for the peaks;
// a figure with nothing to measure yet (silence, or less audio than its window) reads -inf
// (range: 0).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/true_peak.h"

namespace rer {

struct LoudnessReading {
    double momentary_lufs = -INFINITY;
    double short_term_lufs = -INFINITY;
    double integrated_lufs = -INFINITY;
    double range_lu = 0.0;
    double true_peak_dbtp = -INFINITY;
    double sample_peak_dbfs = -INFINITY;
    uint64_t frames = 0;  // frames measured since the reset
};

class LoudnessMeter {
public:
    // How the integrated loudness is kept. Exact keeps every gating block (memory grows by a few
    // hundred bytes a second): for whole files. Bounded keeps libebur128's 0.1 LU histogram
    // instead (fixed memory, within 0.05 LU of the exact figure): for live takes of any length.
    enum class Memory { Exact, Bounded };

    explicit LoudnessMeter(Memory memory = Memory::Exact);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Starts a new measurement of a stream of `channels` channels at `sample_rate`. False (and
    // nothing measured until the next successful reset) for 0 channels, a rate libebur128 does not
    // take, or no memory. Channels 0..2 are left, right, centre; six channels are taken as
    // L R C LFE Ls Rs with the LFE left out.
    bool reset(uint32_t sample_rate, uint16_t channels);
    // Adds `frames` interleaved frames. False when no measurement is set up or libebur128 fails.
    bool add(const float* samples, uint64_t frames);
    LoudnessReading reading() const;
    // The reading as of the last mark (nothing measured before the first). Kept in Bounded
    // memory only, the live meter's: in Exact memory it stays empty.
    const LoudnessReading& mark_reading() const { return mark_reading_; }
    // Marks passed since the reset: a reader looks again when this changed.
    uint64_t marks() const { return frames_ / mark_frames(); }

    bool ready() const { return state_ != nullptr; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }

private:
    void destroy();
    // At a mark: the last 100 ms energy into the window ring, the mark reading, and once 3 s
    // have been seen the short-term value for the range.
    void on_mark();
    void add_short_term_value(double value);
    double loudness_range() const;
    void fill_peaks(LoudnessReading& r) const;
    uint64_t mark_frames() const { return sample_rate_ < 10 ? 1 : sample_rate_ / 10; }

    Memory memory_;
    void* state_ = nullptr;  // ebur128_state*, kept out of this header
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    uint64_t frames_ = 0;
    std::vector<float> clean_;  // a block with its non-finite samples zeroed
    uint64_t frames_since_short_term_ = 0;
    std::vector<uint32_t> short_term_histogram_;  // 0.01 LU bins from -70 LUFS up
    uint64_t short_term_count_ = 0;
    double short_term_energy_ = 0.0;  // sum of 10^(L/10) of the counted values
    // Weighted mean square of each of the last 30 windows of 100 ms, newest at window_next_ - 1.
    std::vector<double> window_energy_;
    size_t window_next_ = 0;
    LoudnessReading mark_reading_;
    TruePeakMeter true_peak_;
};

// A level for people to read: one decimal, a real minus sign (U+2212) below zero, "−inf" for
// -inf (and anything at or below -1000). "-0.0" reads "0.0".
std::string format_decibels(double value);

}  // namespace rer
