#include "core/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/avx2_clones.h"

namespace rer {

namespace {

// Frames summed in single precision before the partial sum joins the double total: short runs
// keep the float sum exact to well below the meter's resolution.
constexpr uint64_t kRunFrames = 256;

// Raises `a` to `v` when `v` is larger. The reader only ever lowers it (to 0), so the loop ends
// after at most a retry or two.
void raise_to(std::atomic<float>& a, float v) noexcept {
    float current = a.load(std::memory_order_relaxed);
    while (v > current && !a.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
}

// Channels [first, first + kLanes) of a run of frames, in one vector of eight lanes held in
// registers (two halves without AVX2): lanes kept in arrays went through memory on every frame
// (a store and a reload on each lane's chain), which made the meter most of the capture path's
// cost at many channels. Each lane's operations are the scalar loop's: v * v added in single
// precision, and the peak raised as std::max(peak, |v|) raises it (a NaN never replaces it).
constexpr uint16_t kLanes = 8;
typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void measure_lanes(const float* s, uint64_t start, uint64_t end, uint64_t stride,
                                                 uint16_t first, float* peak, float* run) noexcept {
    const Ints8 magnitude = Ints8{} + 0x7fffffff;
    Floats8 p, r = {};
    std::memcpy(&p, peak + first, sizeof p);
    for (uint64_t f = start; f < end; ++f) {
        Floats8 v;
        std::memcpy(&v, s + f * stride + first, sizeof v);
        r += v * v;
        const Floats8 a = (Floats8)((Ints8)v & magnitude);  // |v|, the bits reinterpreted
        p = p < a ? a : p;
    }
    std::memcpy(peak + first, &p, sizeof p);
    std::memcpy(run + first, &r, sizeof r);
}

// Streams of more than two channels, `frames` frames of `stride` floats: the peak and the sum of
// squares of each of the first `counted` channels, in one pass over the block per 8 channels.
RER_AVX2_CLONES
void measure_strided(const float* s, uint64_t frames, uint64_t stride, uint16_t counted, float peak[],
                     double sum[]) noexcept {
    std::fill(peak, peak + counted, 0.0f);
    std::fill(sum, sum + counted, 0.0);
    float run[kMeterChannels];
    const uint16_t laned = static_cast<uint16_t>(counted - counted % kLanes);
    for (uint64_t start = 0; start < frames; start += kRunFrames) {
        const uint64_t end = std::min(frames, start + kRunFrames);
        for (uint16_t first = 0; first < laned; first += kLanes) measure_lanes(s, start, end, stride, first, peak, run);
        std::fill(run + laned, run + counted, 0.0f);
        for (uint64_t f = start; f < end; ++f) {
            const float* frame = s + f * stride;
            for (uint16_t c = laned; c < counted; ++c) {
                const float v = frame[c];
                run[c] += v * v;
                peak[c] = std::max(peak[c], std::fabs(v));
            }
        }
        for (uint16_t c = 0; c < counted; ++c) sum[c] += run[c];
    }
}

}  // namespace

float LevelReading::max_peak() const {
    float m = 0.0f;
    for (const ChannelLevel& c : channel) m = std::max(m, c.peak);
    return m;
}
float LevelReading::max_highest_peak() const {
    float m = 0.0f;
    for (const ChannelLevel& c : channel) m = std::max(m, c.highest_peak);
    return m;
}
uint64_t LevelReading::total_clips() const {
    uint64_t n = 0;
    for (const ChannelLevel& c : channel) n += c.clips;
    return n;
}

void LevelMeter::process(const float* samples, uint64_t frames, uint16_t channels) noexcept {
    if (samples == nullptr || frames == 0 || channels == 0) return;
    if (channels <= 2) {
        // Samples back to back: left and right are the even and odd floats of a stereo block; a
        // mono block's two halves are joined.
        process_measured(measure_even_odd(samples, frames * channels), frames, channels);
        return;
    }
    float peaks[kMeterChannels];
    double sum[kMeterChannels];
    const uint16_t n = channels > kMeterChannels ? kMeterChannels : channels;
    measure_strided(samples, frames, channels, n, peaks, sum);
    account(peaks, sum, frames, n);
    // The loudest of every channel, for the progress line.
    uint16_t loudest = 0;
    for (uint16_t c = 1; c < n; ++c)
        if (peaks[c] > peaks[loudest]) loudest = c;
    if (peaks[loudest] > interval_loudest_peak_.load(std::memory_order_relaxed) ||
        interval_loudest_channel_.load(std::memory_order_relaxed) == 0) {
        interval_loudest_channel_.store(static_cast<uint16_t>(loudest + 1), std::memory_order_relaxed);
        interval_loudest_peak_.store(peaks[loudest], std::memory_order_relaxed);
    }
}

void LevelMeter::process_measured(const EvenOddLevels& l, uint64_t frames, uint16_t channels) noexcept {
    if (frames == 0) return;
    if (channels == 2) {
        account(l.peak, l.sum_squares, frames, 2);
    } else if (channels == 1) {
        const float peak[2] = {std::max(l.peak[0], l.peak[1]), 0.0f};
        const double sum[2] = {l.sum_squares[0] + l.sum_squares[1], 0.0};
        account(peak, sum, frames, 1);
    }
}

void LevelMeter::account(const float* peak, const double* sum, uint64_t frames, int measured) noexcept {
    for (int c = 0; c < measured; ++c) {
        raise_to(channel_[c].interval_peak, peak[c]);
        raise_to(channel_[c].highest_peak, peak[c]);
        channel_[c].interval_sum_squares.fetch_add(sum[c], std::memory_order_relaxed);
    }
    interval_frames_.fetch_add(frames, std::memory_order_relaxed);
    channels_.store(static_cast<uint16_t>(measured), std::memory_order_relaxed);
}

void LevelMeter::add_clips(uint64_t left, uint64_t right, uint64_t either) noexcept {
    if (left != 0) channel_[0].clips.fetch_add(left, std::memory_order_relaxed);
    if (right != 0) channel_[1].clips.fetch_add(right, std::memory_order_relaxed);
    if (either != 0) either_clips_.fetch_add(either, std::memory_order_relaxed);
}

void LevelMeter::add_channel_clips(const uint64_t* per_channel, uint16_t channels, uint64_t either) noexcept {
    const uint16_t n = channels > kMeterChannels ? kMeterChannels : channels;
    for (uint16_t c = 0; c < n; ++c)
        if (per_channel[c] != 0) channel_[c].clips.fetch_add(per_channel[c], std::memory_order_relaxed);
    if (either != 0) either_clips_.fetch_add(either, std::memory_order_relaxed);
}

void LevelMeter::fill_totals(LevelReading& r) const noexcept {
    r.generation = generation_.load(std::memory_order_acquire);
    r.channels = channels_.load(std::memory_order_relaxed);
    for (int c = 0; c < kMeterChannels; ++c) {
        r.channel[c].highest_peak = channel_[c].highest_peak.load(std::memory_order_relaxed);
        r.channel[c].clips = channel_[c].clips.load(std::memory_order_relaxed);
    }
    // Channels the stream no longer has (its format changed within the take) read nothing.
    for (int c = r.channels; r.channels != 0 && c < kMeterChannels; ++c) r.channel[c] = ChannelLevel{};
    if (r.channels == 1) r.channel[0].clips = either_clips_.load(std::memory_order_relaxed);
}

LevelReading LevelMeter::totals() const noexcept {
    LevelReading r;
    fill_totals(r);
    return r;
}

LevelReading LevelMeter::take_interval() noexcept {
    LevelReading r;
    // Frames first: a block landing between the exchanges adds its frames to the next interval
    // and its squares to this one or the next, which moves one block's weight, never more.
    const uint64_t frames = interval_frames_.exchange(0, std::memory_order_relaxed);
    for (int c = 0; c < kMeterChannels; ++c) {
        r.channel[c].peak = channel_[c].interval_peak.exchange(0.0f, std::memory_order_relaxed);
        const double sum = channel_[c].interval_sum_squares.exchange(0.0, std::memory_order_relaxed);
        r.channel[c].rms = frames == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(frames)));
    }
    r.interval_frames = frames;
    r.loudest_channel = interval_loudest_channel_.exchange(0, std::memory_order_relaxed);
    r.loudest_peak = interval_loudest_peak_.exchange(0.0f, std::memory_order_relaxed);
    fill_totals(r);
    return r;
}

void LevelMeter::reset() noexcept {
    for (Channel& c : channel_) {
        c.interval_peak.store(0.0f, std::memory_order_relaxed);
        c.interval_sum_squares.store(0.0, std::memory_order_relaxed);
        c.highest_peak.store(0.0f, std::memory_order_relaxed);
        c.clips.store(0, std::memory_order_relaxed);
    }
    interval_frames_.store(0, std::memory_order_relaxed);
    either_clips_.store(0, std::memory_order_relaxed);
    interval_loudest_peak_.store(0.0f, std::memory_order_relaxed);
    interval_loudest_channel_.store(0, std::memory_order_relaxed);
    channels_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
}

float level_to_dbfs(float level) {
    if (!(level > 1e-6f)) return -120.0f;
    return std::max(-120.0f, 20.0f * std::log10(level));
}

}  // namespace rer
