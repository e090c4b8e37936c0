// Loudness of a stream by EBU R 128 / ITU-R BS.1770: momentary (400 ms) and short-term (3 s)
// loudness, integrated loudness and loudness range since the last reset, and the true peak (4x
// oversampled) and sample peak of all channels.
//
// The measurement is this program's own and reads what libebur128 reads (the tests hold it to
// that): the K-weighting of BS.1770 for any rate from 16 Hz to 2,822,400 Hz (two biquads per
// channel in double precision) and its channel weights (see channel_weights()).
//
// Channel weights. With the stream's positions (a wave channel mask, its set bits in order are
// channels 0, 1, ...): front left, right and centre and the front inner pair (FLC, FRC) weigh
// 1.0; the surround, side and back positions (BL, BR, BC, SL, SR, and the top back ones TBL,
// TBC, TBR) 1.41 (+1.5 dB); the LFE is left out; the other height positions (top centre, top
// front) and channels beyond the mask's positions (aux or unnamed channels) weigh 1.0. Without positions (no mask
// given): libebur128's layout for the channel count (4: L R Ls Rs; 5: L R C Ls Rs; 6 and more:
// L R C LFE Ls Rs, the LFE and channels after the sixth left out). libebur128 itself took most of a
// recording's CPU: a serial filter, and the last 400 ms summed again every 100 ms for the
// gating blocks. Here the channels are filtered eight (then four) at a time in vector lanes, in
// one pass over the block that also takes their sample peaks, and the lanes' squares are summed
// pair by pair as a loop over channel pairs would; the energy of the current 100 ms window
// follows, and the gating blocks are the means of 4 consecutive windows.
//
// The loudness range follows EBU Tech 3342 with the short-term loudness taken every 100 ms (the
// rate the recommendation asks for, and the one ffmpeg's filter uses), kept in a 0.01 LU
// histogram of fixed size.
//
// Every tenth of a second of stream (a mark) the meter also takes a reading as of that mark,
// mark_reading(): its momentary and short-term loudness are the means of the last 4 and 30
// energies of 100 ms, so a live reader that follows the marks costs one sum of 30 values per
// mark instead of summing the last 3 s again for each look. reading() is exact at any point.
//
// The true peak is this program's own 4x interpolator (dsp/true_peak.h), vectorised.
//
// One thread at a time; not for the real-time thread (the exact measurement allocates as the
// stream grows). Input is interleaved 32-bit float, full scale 1.0; non-finite samples are
// measured as silence. Units: LUFS for loudness, LU for the range, dBTP and dBFS for the peaks;
// a figure with nothing to measure yet (silence, or less audio than its window) reads -inf
// (range: 0).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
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
    // The highest momentary and short-term loudness at any 100 ms mark since the reset.
    double max_momentary_lufs = -INFINITY;
    double max_short_term_lufs = -INFINITY;
    uint64_t frames = 0;  // frames measured since the reset
};

class LoudnessMeter {
public:
    // How the integrated loudness is kept. Exact keeps the energy of every gating block (memory
    // grows by 80 bytes a second): for whole files. Bounded keeps a 0.1 LU histogram of the
    // blocks with the exact energy sum of each bin (fixed memory, within 0.01 LU of the exact
    // figure): for live takes of any length.
    enum class Memory { Exact, Bounded };

    explicit LoudnessMeter(Memory memory = Memory::Exact);
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Starts a new measurement of a stream of `channels` channels at `sample_rate`. False (and
    // nothing measured until the next successful reset) for 0 or more than 64 channels, or a
    // rate outside 16 ... 2,822,400 Hz (the ones libebur128 takes).
    // `channel_mask`: the stream's positions, for the channel weights (nullopt: libebur128's
    // layout for the count; 0: no positions, every channel 1.0).
    bool reset(uint32_t sample_rate, uint16_t channels, std::optional<uint32_t> channel_mask = std::nullopt);
    // The weight of each of `channels` channels, 0 for one left out (the rule above).
    static std::vector<double> channel_weights(uint16_t channels, std::optional<uint32_t> channel_mask);
    // Adds `frames` interleaved frames. False when no measurement is set up.
    bool add(const float* samples, uint64_t frames);
    LoudnessReading reading() const;
    // The reading as of the last mark (nothing measured before the first). Kept in Bounded
    // memory only, the live meter's: in Exact memory it stays empty.
    const LoudnessReading& mark_reading() const { return mark_reading_; }
    // Marks passed since the reset: a reader looks again when this changed.
    uint64_t marks() const { return mark_frames_ == 0 ? 0 : frames_ / mark_frames_; }

    bool ready() const { return ready_; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }
    std::optional<uint32_t> channel_mask() const { return channel_mask_; }

    static constexpr uint16_t kMaxChannels = 64;

    // A biquad's coefficients, a0 = 1. The K-weighting of each channel is two: the pre-filter (a
    // high shelf) and the RLB high-pass.
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };

private:
    struct ChannelFilter {
        double s1 = 0.0, s2 = 0.0, t1 = 0.0, t2 = 0.0;  // states of the shelf, then the high-pass
    };

    // Filters a piece that does not cross a mark: each frame's weighted mean square into the
    // 3 s frame ring and the window sum, each channel's sample peak.
    void measure(const float* samples, uint64_t frames);
    // At a mark: the window's energy into the window ring, a gating block once 400 ms have been
    // seen, the short-term value for the range once 3 s have, and the mark reading.
    void on_mark();
    void add_block(double energy);
    double integrated_energy() const;
    void add_short_term_value(double value);
    double loudness_range() const;
    // Mean weighted square of the last `frames` frames of the frame ring (zeros before the start).
    double recent_energy(uint64_t frames) const;
    void fill_peaks(LoudnessReading& r) const;

    Memory memory_;
    bool ready_ = false;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    std::optional<uint32_t> channel_mask_;
    uint64_t mark_frames_ = 0;  // frames of 100 ms
    uint64_t frames_ = 0;
    Biquad shelf_{}, high_pass_{};
    std::vector<ChannelFilter> filters_;
    std::vector<double> weights_;      // per channel; 0 for one left out
    std::vector<uint16_t> counted_;    // the channels whose weight is not 0, in order
    std::vector<uint16_t> uncounted_;  // the others
    std::vector<double> sample_peaks_;
    std::vector<double> piece_energy_;  // one piece's weighted squares, frame by frame
    std::vector<float> clean_;          // a block with its non-finite samples zeroed
    // The weighted mean square of each of the last 3 s of frames, the newest at frame_next_ - 1.
    std::vector<double> frame_energy_;
    size_t frame_next_ = 0;
    // Energy of each of the last 30 windows of 100 ms, newest at window_next_ - 1.
    std::vector<double> window_energy_;
    size_t window_next_ = 0;
    // Gating blocks above the absolute gate: every energy (Exact), or per 0.1 LU bin the count
    // and the energy sum (Bounded); both count and sum them all.
    std::vector<double> blocks_;
    std::vector<uint64_t> block_bin_count_;
    std::vector<double> block_bin_energy_;
    uint64_t block_count_ = 0;
    double block_energy_ = 0.0;
    std::vector<uint32_t> short_term_histogram_;  // 0.01 LU bins from -70 LUFS up
    uint64_t short_term_count_ = 0;
    double short_term_energy_ = 0.0;  // sum of 10^(L/10) of the counted values
    double max_momentary_ = -INFINITY;
    double max_short_term_ = -INFINITY;
    LoudnessReading mark_reading_;
    TruePeakMeter true_peak_;
};

// How a negative level is written: the typographic minus sign (U+2212) for the window, the
// ASCII hyphen-minus for terminal output that people and scripts search with grep.
enum class MinusSign { kTypographic, kAscii };

// A level for people to read: one decimal, a minus sign below zero, "−inf" (with that sign) for
// -inf (and anything at or below -1000). "-0.0" reads "0.0".
std::string format_decibels(double value, MinusSign minus = MinusSign::kTypographic);

}  // namespace rer
