// Per-channel level detection of the captured stream for the meters: sample peak and RMS of the
// interval since the meter's reader last took it, the take's highest peak, and the take's clip
// count (samples that reached full scale before the normalizer clamped them).
//
// Limits: one writer (the capture thread: process() and add_clips()), one interval reader
// (take_interval(), the window's status tick or rer-record's progress line); totals() and
// generation() may be read by anyone at any time. Up to kMeterChannels channels are measured;
// channels beyond them are left out of every figure.
// Real-time side: allocates nothing, takes no lock, throws nothing. A sample is one float of
// the interleaved block; levels are linear full-scale amplitudes (1.0 = 0 dBFS).
// reset() runs on the main thread at each Start, before capture begins; it may race with a late
// block of the previous take only in that the block's figures land in the new take.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/vector_kernels.h"

namespace rer {

inline constexpr int kMeterChannels = 64;

struct ChannelLevel {
    float peak = 0.0f;          // highest |sample| of the interval
    float rms = 0.0f;           // RMS of the interval; 0 when it held no frames
    float highest_peak = 0.0f;  // highest |sample| of the take
    uint64_t clips = 0;         // samples of the take that reached full scale before the clamp
};

struct LevelReading {
    uint16_t channels = 0;  // channels measured of the stream last seen (1 .. kMeterChannels), 0 before any block
    uint64_t interval_frames = 0;
    uint64_t generation = 0;  // increased by every reset(): a new take
    ChannelLevel channel[kMeterChannels];
    // Streams of more than two channels: the channel (1-based) with the interval's highest
    // peak, and that peak; 0 for streams of one or two. (The pair is written without a lock:
    // a block landing while the reader takes it may pair a channel with the next one's peak.)
    // The same figures as channel[loudest_channel - 1].peak, kept for readers of one number.
    uint16_t loudest_channel = 0;
    float loudest_peak = 0.0f;

    // The largest of the channels' figures (clips: their sum): what one-number displays show.
    float max_peak() const;
    float max_highest_peak() const;
    uint64_t total_clips() const;
};

class LevelMeter {
public:
    LevelMeter() = default;
    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;

    // Capture thread: one delivered block of `frames` interleaved frames of `channels` floats.
    void process(const float* samples, uint64_t frames, uint16_t channels) noexcept;
    // Capture thread: process() of a block of one or two channels (nothing for others) whose
    // `frames` * `channels` floats the caller has measured already, with measure_even_odd() or
    // copy_measuring_even_odd() from the block's first float.
    void process_measured(const EvenOddLevels& levels, uint64_t frames, uint16_t channels) noexcept;
    // Capture thread (inside the normalizer, before its clamp): samples of one block at or beyond
    // full scale on the left and on the right input channel, and frames where either was. A mono
    // stream counts `either` as its one channel's clips.
    void add_clips(uint64_t left, uint64_t right, uint64_t either) noexcept;
    // Capture thread, as add_clips() for a delivered stream of `channels` channels picked from
    // the input: `per_channel[c]` samples of delivered channel c reached full scale, `either`
    // frames had any such sample. Channels past kMeterChannels are not counted.
    void add_channel_clips(const uint64_t* per_channel, uint16_t channels, uint64_t either) noexcept;

    // The interval reader: peaks and RMS since its previous call (which they then restart), with
    // the take's totals.
    LevelReading take_interval() noexcept;
    // The take's totals only (interval figures 0); changes nothing.
    LevelReading totals() const noexcept;
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    // Main thread, at Start: a new take with no figures.
    void reset() noexcept;

private:
    struct Channel {
        std::atomic<float> interval_peak{0.0f};
        std::atomic<double> interval_sum_squares{0.0};
        std::atomic<float> highest_peak{0.0f};
        std::atomic<uint64_t> clips{0};
    };
    void account(const float* peak, const double* sum, uint64_t frames, int measured) noexcept;
    void fill_totals(LevelReading& r) const noexcept;

    Channel channel_[kMeterChannels];
    std::atomic<uint64_t> interval_frames_{0};
    std::atomic<uint64_t> either_clips_{0};
    std::atomic<float> interval_loudest_peak_{0.0f};
    std::atomic<uint16_t> interval_loudest_channel_{0};
    std::atomic<uint16_t> channels_{0};
    std::atomic<uint64_t> generation_{0};
};

// 20·log10(level) limited to -120 dBFS below (silence reads -120).
float level_to_dbfs(float level);

}  // namespace rer
