#include "core/level_meter.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// Peak and sum of squares of channels 0 and 1 of `frames` frames `stride` floats apart. With a
// stride known at compile time (1 or 2) the loop body has no branch.
template <int Stride>
void measure(const float* s, uint64_t frames, uint64_t stride, float peak[2], double sum[2]) noexcept {
    const uint64_t step = Stride > 0 ? static_cast<uint64_t>(Stride) : stride;
    const int used = (Stride == 1) ? 1 : 2;
    float p0 = 0.0f, p1 = 0.0f;
    double d0 = 0.0, d1 = 0.0;
    for (uint64_t start = 0; start < frames; start += kRunFrames) {
        const uint64_t end = std::min(frames, start + kRunFrames);
        float a0 = 0.0f, a1 = 0.0f;
        for (uint64_t f = start; f < end; ++f) {
            const float x0 = s[f * step];
            p0 = std::max(p0, std::fabs(x0));
            a0 += x0 * x0;
            if (used == 2) {
                const float x1 = s[f * step + 1];
                p1 = std::max(p1, std::fabs(x1));
                a1 += x1 * x1;
            }
        }
        d0 += a0;
        d1 += a1;
    }
    peak[0] = p0;
    peak[1] = p1;
    sum[0] = d0;
    sum[1] = d1;
}

// The usual one or two channels, whose samples lie back to back, are measured as one run of
// floats split into the even-indexed and the odd-indexed ones: left and right of a stereo block,
// or two halves of a mono one that are joined afterwards. No sample is moved between lanes.
struct EvenOdd {
    float peak[2] = {0.0f, 0.0f};
    double sum[2] = {0.0, 0.0};
};

// Floats of one single-precision run: kRunFrames stereo frames.
constexpr uint64_t kRunFloats = 2 * kRunFrames;

// The floats from `i` to `end` one at a time (the tail of a run, or every float where no vector
// form is built). `i` counts from the block's start, so its parity is the lane's.
void measure_tail(const float* s, uint64_t i, uint64_t end, float peak[2], float run[2]) noexcept {
    for (; i < end; ++i) {
        const int lane = static_cast<int>(i & 1);
        peak[lane] = std::max(peak[lane], std::fabs(s[i]));
        run[lane] += s[i] * s[i];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Vector forms: several independent sums, so that the loop runs at the machine's rate of
// additions and not at the latency of one. The peak keeps its old value where a sample is NaN
// (the accumulator is the second operand of max), as std::max does above.
EvenOdd measure_even_odd_sse2(const float* s, uint64_t n) noexcept {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 p0 = _mm_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;
    float tail_peak[2] = {0.0f, 0.0f};
    EvenOdd r;
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = std::min(n, i + kRunFloats);
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; i + 16 <= end; i += 16) {
            const __m128 x0 = _mm_loadu_ps(s + i), x1 = _mm_loadu_ps(s + i + 4);
            const __m128 x2 = _mm_loadu_ps(s + i + 8), x3 = _mm_loadu_ps(s + i + 12);
            a0 = _mm_add_ps(a0, _mm_mul_ps(x0, x0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(x1, x1));
            a2 = _mm_add_ps(a2, _mm_mul_ps(x2, x2));
            a3 = _mm_add_ps(a3, _mm_mul_ps(x3, x3));
            p0 = _mm_max_ps(_mm_and_ps(x0, magnitude), p0);
            p1 = _mm_max_ps(_mm_and_ps(x1, magnitude), p1);
            p2 = _mm_max_ps(_mm_and_ps(x2, magnitude), p2);
            p3 = _mm_max_ps(_mm_and_ps(x3, magnitude), p3);
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
        float run[2] = {lanes[0] + lanes[2], lanes[1] + lanes[3]};
        measure_tail(s, i, end, tail_peak, run);
        i = end;
        r.sum[0] += run[0];
        r.sum[1] += run[1];
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(p0, p1), _mm_max_ps(p2, p3)));
    r.peak[0] = std::max({tail_peak[0], lanes[0], lanes[2]});
    r.peak[1] = std::max({tail_peak[1], lanes[1], lanes[3]});
    return r;
}

__attribute__((target("avx"))) EvenOdd measure_even_odd_avx(const float* s, uint64_t n) noexcept {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;
    float tail_peak[2] = {0.0f, 0.0f};
    EvenOdd r;
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = std::min(n, i + kRunFloats);
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; i + 32 <= end; i += 32) {
            const __m256 x0 = _mm256_loadu_ps(s + i), x1 = _mm256_loadu_ps(s + i + 8);
            const __m256 x2 = _mm256_loadu_ps(s + i + 16), x3 = _mm256_loadu_ps(s + i + 24);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(x0, x0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(x1, x1));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(x2, x2));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(x3, x3));
            p0 = _mm256_max_ps(_mm256_and_ps(x0, magnitude), p0);
            p1 = _mm256_max_ps(_mm256_and_ps(x1, magnitude), p1);
            p2 = _mm256_max_ps(_mm256_and_ps(x2, magnitude), p2);
            p3 = _mm256_max_ps(_mm256_and_ps(x3, magnitude), p3);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        float run[2] = {(lanes[0] + lanes[2]) + (lanes[4] + lanes[6]), (lanes[1] + lanes[3]) + (lanes[5] + lanes[7])};
        measure_tail(s, i, end, tail_peak, run);
        i = end;
        r.sum[0] += run[0];
        r.sum[1] += run[1];
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(p0, p1), _mm256_max_ps(p2, p3)));
    r.peak[0] = std::max({tail_peak[0], lanes[0], lanes[2], lanes[4], lanes[6]});
    r.peak[1] = std::max({tail_peak[1], lanes[1], lanes[3], lanes[5], lanes[7]});
    return r;
}
#endif

EvenOdd measure_even_odd(const float* s, uint64_t n) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx")) return measure_even_odd_avx(s, n);
    return measure_even_odd_sse2(s, n);
#else
    EvenOdd r;
    for (uint64_t i = 0; i < n; i += kRunFloats) {
        float run[2] = {0.0f, 0.0f};
        measure_tail(s, i, std::min(n, i + kRunFloats), r.peak, run);
        r.sum[0] += run[0];
        r.sum[1] += run[1];
    }
    return r;
#endif
}

void measure_stereo(const float* s, uint64_t frames, float peak[2], double sum[2]) noexcept {
    const EvenOdd r = measure_even_odd(s, 2 * frames);
    peak[0] = r.peak[0];
    peak[1] = r.peak[1];
    sum[0] = r.sum[0];
    sum[1] = r.sum[1];
}

void measure_mono(const float* s, uint64_t frames, float peak[2], double sum[2]) noexcept {
    const EvenOdd r = measure_even_odd(s, frames);
    peak[0] = std::max(r.peak[0], r.peak[1]);
    peak[1] = 0.0f;
    sum[0] = r.sum[0] + r.sum[1];
    sum[1] = 0.0;
}

}  // namespace

float LevelReading::max_peak() const { return std::max(channel[0].peak, channel[1].peak); }
float LevelReading::max_highest_peak() const { return std::max(channel[0].highest_peak, channel[1].highest_peak); }
uint64_t LevelReading::total_clips() const { return channel[0].clips + channel[1].clips; }

void LevelMeter::process(const float* samples, uint64_t frames, uint16_t channels) noexcept {
    if (samples == nullptr || frames == 0 || channels == 0) return;
    float peak[2];
    double sum[2];
    if (channels == 1) {
        measure_mono(samples, frames, peak, sum);
    } else if (channels == 2) {
        measure_stereo(samples, frames, peak, sum);
    } else {
        measure<0>(samples, frames, channels, peak, sum);
    }
    const int measured = channels == 1 ? 1 : 2;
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

void LevelMeter::fill_totals(LevelReading& r) const noexcept {
    r.generation = generation_.load(std::memory_order_acquire);
    r.channels = channels_.load(std::memory_order_relaxed);
    for (int c = 0; c < kMeterChannels; ++c) {
        r.channel[c].highest_peak = channel_[c].highest_peak.load(std::memory_order_relaxed);
        r.channel[c].clips = channel_[c].clips.load(std::memory_order_relaxed);
    }
    if (r.channels == 1) {
        r.channel[0].clips = either_clips_.load(std::memory_order_relaxed);
        r.channel[1] = ChannelLevel{};
    }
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
    fill_totals(r);
    if (r.channels == 1) r.channel[1].peak = r.channel[1].rms = 0.0f;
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
    channels_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
}

float level_to_dbfs(float level) {
    if (!(level > 1e-6f)) return -120.0f;
    return std::max(-120.0f, 20.0f * std::log10(level));
}

}  // namespace rer
