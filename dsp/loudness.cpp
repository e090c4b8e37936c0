#include "dsp/loudness.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "dsp/avx2_clones.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace rer {

namespace {

constexpr uint32_t kMinRate = 16;
constexpr uint32_t kMaxRate = 2822400;

// The short-term histogram: 0.01 LU bins from the absolute gate, -70 LUFS, to +10 LUFS.
constexpr double kHistogramFloor = -70.0;
constexpr double kHistogramStep = 0.01;
constexpr size_t kHistogramBins = 8000;

// The gating blocks' histogram (Bounded): 0.1 LU bins from -70 to +30 LUFS.
constexpr double kBlockBinStep = 0.1;
constexpr size_t kBlockBins = 1000;

double to_db(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -INFINITY; }

// BS.1770: loudness is -0.691 + 10 log10 of the channel-weighted mean square.
constexpr double kLoudnessOffset = -0.691;
double energy_of(double lufs) { return std::isfinite(lufs) ? std::pow(10.0, (lufs - kLoudnessOffset) / 10.0) : 0.0; }
double lufs_of(double energy) { return energy > 0.0 ? kLoudnessOffset + 10.0 * std::log10(energy) : -INFINITY; }

// Gates of the integrated loudness: blocks below -70 LUFS do not count, nor blocks more than
// 10 LU below the mean of those that do.
const double kAbsoluteGate = energy_of(-70.0);
constexpr double kRelativeGate = 0.1;  // -10 LU

constexpr size_t kMomentaryWindows = 4;   // 400 ms
constexpr size_t kShortTermWindows = 30;  // 3 s

constexpr double kPi = 3.14159265358979323846;

// Weights of BS.1770 in libebur128's layouts for each channel count.
double channel_weight(uint16_t channel, uint16_t channels) {
    constexpr double kSurround = 1.41;
    if (channels == 4) return channel < 2 ? 1.0 : kSurround;  // L R Ls Rs
    if (channels == 5) return channel < 3 ? 1.0 : kSurround;  // L R C Ls Rs
    if (channel < 3) return 1.0;                              // L R C
    if (channel == 4 || channel == 5) return kSurround;       // Ls Rs (3 is the LFE)
    return 0.0;
}

// The weight of a wave mask position (its bit).
double position_weight(uint32_t bit) {
    constexpr uint32_t kLowFrequency = 0x8;
    // Back left, back right, back centre, side left, side right, and the top back positions
    // (as ffmpeg's meter weighs them).
    constexpr uint32_t kSurrounds = 0x10 | 0x20 | 0x100 | 0x200 | 0x400 | 0x8000 | 0x10000 | 0x20000;
    if (bit == kLowFrequency) return 0.0;
    if ((bit & kSurrounds) != 0) return 1.41;
    return 1.0;
}

// Keeps a decaying filter out of subnormal numbers, which cost a hundred times a normal
// operation, while it runs; the caller's mode comes back afterwards.
class FlushSubnormals {
public:
#if defined(__SSE__)
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // FTZ and DAZ
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

}  // namespace

LoudnessMeter::LoudnessMeter(Memory memory) : memory_(memory) {}

std::vector<double> LoudnessMeter::channel_weights(uint16_t channels, std::optional<uint32_t> channel_mask) {
    std::vector<double> w(channels, 1.0);
    if (!channel_mask) {
        for (uint16_t c = 0; c < channels; ++c) w[c] = channel_weight(c, channels);
        return w;
    }
    uint32_t rest = *channel_mask;
    for (uint16_t c = 0; c < channels && rest != 0; ++c) {
        const uint32_t bit = rest & (~rest + 1);  // the lowest position left
        rest &= rest - 1;
        w[c] = position_weight(bit);
    }
    return w;
}

bool LoudnessMeter::reset(uint32_t sample_rate, uint16_t channels, std::optional<uint32_t> channel_mask) {
    ready_ = false;
    frames_ = 0;
    window_next_ = 0;
    frame_next_ = 0;
    blocks_.clear();
    block_count_ = 0;
    block_energy_ = 0.0;
    short_term_histogram_.assign(kHistogramBins, 0);
    short_term_count_ = 0;
    short_term_energy_ = 0.0;
    mark_reading_ = LoudnessReading{};
    max_momentary_ = -INFINITY;
    max_short_term_ = -INFINITY;
    true_peak_.reset(channels, sample_rate);
    sample_rate_ = sample_rate;
    channels_ = channels;
    channel_mask_ = channel_mask;
    mark_frames_ = 0;
    if (channels == 0 || channels > kMaxChannels || sample_rate < kMinRate || sample_rate > kMaxRate) return false;

    mark_frames_ = (static_cast<uint64_t>(sample_rate) + 5) / 10;
    filters_.assign(channels, ChannelFilter{});
    weights_ = channel_weights(channels, channel_mask);
    counted_.clear();
    uncounted_.clear();
    for (uint16_t c = 0; c < channels; ++c) (weights_[c] != 0.0 ? counted_ : uncounted_).push_back(c);
    sample_peaks_.assign(channels, 0.0);
    piece_energy_.assign(mark_frames_, 0.0);
    frame_energy_.assign(kShortTermWindows * mark_frames_, 0.0);
    window_energy_.assign(kShortTermWindows, 0.0);
    if (memory_ == Memory::Bounded) {
        block_bin_count_.assign(kBlockBins, 0);
        block_bin_energy_.assign(kBlockBins, 0.0);
    }

    // The K-weighting of BS.1770 from its analogue prototypes by the bilinear transform: at
    // 48 kHz these are the coefficients the recommendation lists.
    const double fs = static_cast<double>(sample_rate);
    {
        const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(kPi * f0 / fs);
        const double vh = std::pow(10.0, gain_db / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(kPi * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        high_pass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    ready_ = true;
    return true;
}

namespace {

// Whether none of `count` floats is NaN or infinite: eight lanes of exponent tests, which the
// compiler keeps in vector registers, and no early exit (a block is almost always all finite).
bool all_finite(const float* s, uint64_t count) {
    typedef uint32_t Words4 __attribute__((vector_size(16)));
    const Words4 exponent = Words4{} + 0x7f800000u;
    Words4 bad0 = {}, bad1 = {};
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Words4 a, b;
        std::memcpy(&a, s + i, sizeof a);
        std::memcpy(&b, s + i + 4, sizeof b);
        bad0 |= (a & exponent) == exponent;
        bad1 |= (b & exponent) == exponent;
    }
    bool finite = true;
    for (int k = 0; k < 4; ++k) finite = finite && bad0[k] == 0 && bad1[k] == 0;
    for (; i < count; ++i) finite = finite && std::isfinite(s[i]);
    return finite;
}

}  // namespace

bool LoudnessMeter::add(const float* samples, uint64_t frames) {
    if (!ready_) return false;
    if (samples == nullptr || frames == 0) return true;
    const uint64_t count = frames * channels_;
    const float* input = samples;
    if (!all_finite(samples, count)) {
        // One NaN would make every later figure NaN; measure it as silence instead.
        clean_.assign(samples, samples + count);
        for (float& v : clean_)
            if (!std::isfinite(v)) v = 0.0f;
        input = clean_.data();
    }
    FlushSubnormals flush;
    // In pieces that end on the 100 ms marks.
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t piece = std::min(frames - done, mark_frames_ - frames_ % mark_frames_);
        measure(input + done * channels_, piece);
        // Not oversampled, the true peaks are the sample peaks measure() takes.
        if (true_peak_.oversamples()) true_peak_.add(input + done * channels_, piece);
        done += piece;
        frames_ += piece;
        if (frames_ % mark_frames_ == 0) on_mark();
    }
    return true;
}

namespace {

// One biquad in transposed direct form II: returns its output for `x` and moves its state on.
inline double biquad(const LoudnessMeter::Biquad& f, double x, double& s1, double& s2) {
    const double y = f.b0 * x + s1;
    s1 = f.b1 * x - f.a1 * y + s2;
    s2 = f.b2 * x - f.a2 * y;
    return y;
}

// One channel through both stages: the shelf's output feeds the high-pass.
inline double k_weight(const LoudnessMeter::Biquad& shelf, const LoudnessMeter::Biquad& high_pass, double x,
                       double& s1, double& s2, double& t1, double& t2) {
    return biquad(high_pass, biquad(shelf, x, s1, s2), t1, t2);
}

// Lanes of four (AVX2 and the baseline) or eight (AVX-512) doubles, with the floats and the
// integers of as many lanes.
template <int W>
struct Lanes;
template <>
struct Lanes<4> {
    typedef double Doubles __attribute__((vector_size(32)));
    typedef float Floats __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
    typedef double Doubles __attribute__((vector_size(64)));
    typedef float Floats __attribute__((vector_size(32)));
    typedef int32_t Ints __attribute__((vector_size(32)));
};

// A biquad's coefficients in every lane.
template <int W>
struct BiquadLanes {
    using Doubles = typename Lanes<W>::Doubles;
    Doubles b0, b1, b2, a1, a2;
    explicit BiquadLanes(const LoudnessMeter::Biquad& f)
        : b0(f.b0 + Doubles{}), b1(f.b1 + Doubles{}), b2(f.b2 + Doubles{}), a1(f.a1 + Doubles{}),
          a2(f.a2 + Doubles{}) {}
};

// biquad() in W lanes: the same operations in the same order, so each lane's output is the
// scalar filter's to the bit (no fused multiply-add: see k_weight_16).
// (Results through references: a vector by value would change the call's ABI.)
template <int W>
[[gnu::always_inline]] inline void biquad_lanes(const BiquadLanes<W>& f, const typename Lanes<W>::Doubles& x,
                                                typename Lanes<W>::Doubles& s1, typename Lanes<W>::Doubles& s2,
                                                typename Lanes<W>::Doubles& y) {
    y = f.b0 * x + s1;
    s1 = f.b1 * x - f.a1 * y + s2;
    s2 = f.b2 * x - f.a2 * y;
}

// A group of counted channels filtered side by side. `state` holds each lane's s1, s2, t1, t2
// as state[lane * 4 + j]; `peak` each lane's sample peak so far.
struct LaneGroup {
    const uint16_t* channel;  // the lanes' channel indices, in the order the pairs are summed
    double* state;
    const double* weight;
    double* peak;
};

// K-weights W * V channels of `frames` interleaved frames of `ch` floats in one pass: two
// neighbouring lanes are one pair of the scalar loop, and each frame's weighted squares are
// added to energy[i] pair after pair, in the order and with the roundings the pairwise loop
// gives (energy[i] is set, not added to, when `first`). The lanes' filter chains run
// independently, which hides each chain's wait for its previous sample; the frame is read once
// per group rather than once per pair, and its sample peaks come with it.
template <int W, int V>
[[gnu::always_inline]] inline void k_weight_lanes(const float* samples, uint64_t frames, uint64_t ch,
                                                  const LaneGroup& g, const LoudnessMeter::Biquad& shelf_coefs,
                                                  const LoudnessMeter::Biquad& high_pass_coefs, double* energy,
                                                  bool first) {
    using Doubles = typename Lanes<W>::Doubles;
    using Floats = typename Lanes<W>::Floats;
    using Ints = typename Lanes<W>::Ints;
    const BiquadLanes<W> shelf(shelf_coefs), high_pass(high_pass_coefs);
    Doubles s1[V], s2[V], t1[V], t2[V], w[V];
    Floats pk[V];
    bool contiguous = true;
    for (int k = 1; k < W * V; ++k) contiguous = contiguous && g.channel[k] == g.channel[0] + k;
    for (int v = 0; v < V; ++v) {
        for (int k = 0; k < W; ++k) {
            const int lane = W * v + k;
            s1[v][k] = g.state[lane * 4 + 0];
            s2[v][k] = g.state[lane * 4 + 1];
            t1[v][k] = g.state[lane * 4 + 2];
            t2[v][k] = g.state[lane * 4 + 3];
            w[v][k] = g.weight[lane];
            pk[v][k] = static_cast<float>(g.peak[lane]);
        }
    }
    const Ints magnitude = Ints{} + 0x7fffffff;
    for (uint64_t i = 0; i < frames; ++i) {
        const float* frame = samples + i * ch;
        double e = 0.0;
        // Unrolled, so that the lanes' states stay in registers rather than in stack arrays
        // (a store and reload on every filter chain's step).
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            Floats xf;
            if (contiguous) {
                std::memcpy(&xf, frame + g.channel[0] + W * v, sizeof xf);
            } else {
                for (int k = 0; k < W; ++k) xf[k] = frame[g.channel[W * v + k]];
            }
            const Floats a = (Floats)((Ints)xf & magnitude);  // |xf|, the bits reinterpreted
            pk[v] = pk[v] < a ? a : pk[v];
            const Doubles x = __builtin_convertvector(xf, Doubles);
            Doubles y, z;
            biquad_lanes<W>(shelf, x, s1[v], s2[v], y);
            biquad_lanes<W>(high_pass, y, t1[v], t2[v], z);
            const Doubles wz = w[v] * z * z;
#pragma GCC unroll 4
            for (int k = 0; k < W; k += 2) {
                const double pair = wz[k] + wz[k + 1];
                e = v == 0 && k == 0 ? (first ? pair : energy[i] + pair) : e + pair;
            }
        }
        energy[i] = e;
    }
    for (int v = 0; v < V; ++v) {
        for (int k = 0; k < W; ++k) {
            const int lane = W * v + k;
            g.state[lane * 4 + 0] = s1[v][k];
            g.state[lane * 4 + 1] = s2[v][k];
            g.state[lane * 4 + 2] = t1[v][k];
            g.state[lane * 4 + 3] = t2[v][k];
            g.peak[lane] = static_cast<double>(pk[v][k]);
        }
    }
}

// Sixteen lanes in two vectors of eight, on processors with AVX-512 (32 vector registers hold
// them all), else none: false, having done nothing. Contraction into fused multiply-adds, which
// AVX-512 has, stays off: it would round differently from the scalar filter.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define RER_HAVE_K_WEIGHT_16 1
__attribute__((target("avx512f"), optimize("fp-contract=off"))) void k_weight_16_avx512(
    const float* samples, uint64_t frames, uint64_t ch, const LaneGroup& g, const LoudnessMeter::Biquad& shelf,
    const LoudnessMeter::Biquad& high_pass, double* energy, bool first) {
    k_weight_lanes<8, 2>(samples, frames, ch, g, shelf, high_pass, energy, first);
}
#endif

bool k_weight_16(const float* samples, uint64_t frames, uint64_t ch, const LaneGroup& g,
                 const LoudnessMeter::Biquad& shelf, const LoudnessMeter::Biquad& high_pass, double* energy,
                 bool first) {
#if defined(RER_HAVE_K_WEIGHT_16)
    static const bool usable = __builtin_cpu_supports("avx512f");
    if (!usable) return false;
    k_weight_16_avx512(samples, frames, ch, g, shelf, high_pass, energy, first);
    return true;
#else
    (void)samples, (void)frames, (void)ch, (void)g, (void)shelf, (void)high_pass, (void)energy, (void)first;
    return false;
#endif
}

RER_AVX2_CLONES
void k_weight_8(const float* samples, uint64_t frames, uint64_t ch, const LaneGroup& g,
                const LoudnessMeter::Biquad& shelf, const LoudnessMeter::Biquad& high_pass, double* energy,
                bool first) {
    k_weight_lanes<4, 2>(samples, frames, ch, g, shelf, high_pass, energy, first);
}

RER_AVX2_CLONES
void k_weight_4(const float* samples, uint64_t frames, uint64_t ch, const LaneGroup& g,
                const LoudnessMeter::Biquad& shelf, const LoudnessMeter::Biquad& high_pass, double* energy,
                bool first) {
    k_weight_lanes<4, 1>(samples, frames, ch, g, shelf, high_pass, energy, first);
}

}  // namespace

void LoudnessMeter::measure(const float* samples, uint64_t frames) {
    const uint16_t ch = channels_;
    // Local copies: the stores into `energy` could otherwise alias them and reload every sample.
    const Biquad shelf = shelf_, high_pass = high_pass_;
    double* energy = piece_energy_.data();
    // The channels that count, in groups of sixteen (with AVX-512), eight, then four, side by
    // side in vector lanes;
    // what is left two at a time (two independent filter chains in one loop keep the processor
    // busy while each waits for its previous sample), then one. Every group keeps the pairs of
    // consecutive counted channels, so the sums come out as a pair by pair loop gives them.
    const uint16_t* counted = counted_.data();
    const size_t n = counted_.size();
    size_t next = 0;
    bool first = true;
    double lane_state[4 * 16], lane_weight[16], lane_peak[16];
    auto lanes_of = [&](size_t at, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const uint16_t c = counted[at + k];
            const ChannelFilter& f = filters_[c];
            lane_state[k * 4 + 0] = f.s1;
            lane_state[k * 4 + 1] = f.s2;
            lane_state[k * 4 + 2] = f.t1;
            lane_state[k * 4 + 3] = f.t2;
            lane_weight[k] = weights_[c];
            lane_peak[k] = sample_peaks_[c];
        }
    };
    auto lanes_back = [&](size_t at, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const uint16_t c = counted[at + k];
            filters_[c] = {lane_state[k * 4 + 0], lane_state[k * 4 + 1], lane_state[k * 4 + 2],
                           lane_state[k * 4 + 3]};
            sample_peaks_[c] = lane_peak[k];
        }
    };
    const LaneGroup lanes{nullptr, lane_state, lane_weight, lane_peak};
    for (; n - next >= 16; next += 16) {
        lanes_of(next, 16);
        LaneGroup g = lanes;
        g.channel = counted + next;
        if (!k_weight_16(samples, frames, ch, g, shelf, high_pass, energy, first)) break;
        lanes_back(next, 16);
        first = false;
    }
    for (; n - next >= 8; next += 8) {
        lanes_of(next, 8);
        LaneGroup g = lanes;
        g.channel = counted + next;
        k_weight_8(samples, frames, ch, g, shelf, high_pass, energy, first);
        lanes_back(next, 8);
        first = false;
    }
    if (n - next >= 4) {
        lanes_of(next, 4);
        LaneGroup g = lanes;
        g.channel = counted + next;
        k_weight_4(samples, frames, ch, g, shelf, high_pass, energy, first);
        lanes_back(next, 4);
        next += 4;
        first = false;
    }
    const size_t scalar_from = next;
    for (; next < n;) {
        const uint16_t c = counted[next];
        ChannelFilter& p = filters_[c];
        double s1 = p.s1, s2 = p.s2, t1 = p.t1, t2 = p.t2;
        const double wc = weights_[c];
        if (next + 1 < n) {
            const uint16_t d = counted[next + 1];
            ChannelFilter& q = filters_[d];
            double u1 = q.s1, u2 = q.s2, v1 = q.t1, v2 = q.t2;
            const double wd = weights_[d];
            for (uint64_t i = 0; i < frames; ++i) {
                const double zc = k_weight(shelf, high_pass, samples[i * ch + c], s1, s2, t1, t2);
                const double zd = k_weight(shelf, high_pass, samples[i * ch + d], u1, u2, v1, v2);
                const double e = wc * zc * zc + wd * zd * zd;
                energy[i] = first ? e : energy[i] + e;
            }
            q = {u1, u2, v1, v2};
            next += 2;
        } else {
            for (uint64_t i = 0; i < frames; ++i) {
                const double zc = k_weight(shelf, high_pass, samples[i * ch + c], s1, s2, t1, t2);
                const double e = wc * zc * zc;
                energy[i] = first ? e : energy[i] + e;
            }
            next += 1;
        }
        p = {s1, s2, t1, t2};
        first = false;
    }
    // The peaks of the channels filtered in lanes came with their filtering; the others' here.
    auto scalar_peak = [&](uint16_t c) {
        float peak = 0.0f;
        for (uint64_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i * ch + c]));
        sample_peaks_[c] = std::max(sample_peaks_[c], static_cast<double>(peak));
    };
    for (size_t k = scalar_from; k < n; ++k) scalar_peak(counted[k]);
    for (const uint16_t c : uncounted_) scalar_peak(c);

    // Into the 3 s ring.
    const size_t ring = frame_energy_.size();
    for (uint64_t i = 0; i < frames;) {
        const uint64_t run = std::min<uint64_t>(frames - i, ring - frame_next_);
        std::copy(energy + i, energy + i + run, frame_energy_.begin() + static_cast<std::ptrdiff_t>(frame_next_));
        i += run;
        frame_next_ = (frame_next_ + run) % ring;
    }

}

// The windows end on the marks, so the last 4 (30) of them are exactly the 400 ms (3 s) the
// momentary (short-term) loudness measures; before the stream is that long, the missing
// windows count as silence, as libebur128's sums do.
void LoudnessMeter::on_mark() {
    // The window that just ended is the newest 100 ms of the frame ring.
    window_energy_[window_next_] = recent_energy(mark_frames_);
    window_next_ = (window_next_ + 1) % kShortTermWindows;
    auto mean_of_last = [&](size_t count) {
        double sum = 0.0;
        for (size_t i = 1; i <= count; ++i) sum += window_energy_[(window_next_ + kShortTermWindows - i) % kShortTermWindows];
        return sum / static_cast<double>(count);
    };
    const uint64_t marks_seen = marks();
    const double momentary = mean_of_last(kMomentaryWindows);
    // A gating block of 400 ms every 100 ms, the first once 400 ms are in.
    if (marks_seen >= kMomentaryWindows) add_block(momentary);
    const double short_term = lufs_of(mean_of_last(kShortTermWindows));
    if (marks_seen >= kShortTermWindows) add_short_term_value(short_term);
    max_momentary_ = std::max(max_momentary_, lufs_of(momentary));
    max_short_term_ = std::max(max_short_term_, short_term);
    // The exact integrated loudness walks every gating block so far: for whole files, read once.
    if (memory_ != Memory::Bounded) return;

    LoudnessReading& r = mark_reading_;
    r.frames = frames_;
    r.momentary_lufs = lufs_of(momentary);
    r.short_term_lufs = short_term;
    r.integrated_lufs = lufs_of(integrated_energy());
    r.range_lu = loudness_range();
    fill_peaks(r);
    r.max_momentary_lufs = max_momentary_;
    r.max_short_term_lufs = max_short_term_;
}

void LoudnessMeter::add_block(double energy) {
    if (!(energy >= kAbsoluteGate)) return;
    ++block_count_;
    block_energy_ += energy;
    if (memory_ == Memory::Exact) {
        blocks_.push_back(energy);
        return;
    }
    const double bin = std::floor((lufs_of(energy) - kHistogramFloor) / kBlockBinStep);
    const size_t i = std::min(kBlockBins - 1, static_cast<size_t>(std::max(0.0, bin)));
    ++block_bin_count_[i];
    block_bin_energy_[i] += energy;
}

// The mean energy of the blocks at or above the relative gate. In Bounded memory the bin that
// holds the gate counts whole when its own mean passes it: at most that bin's blocks, all
// within 0.1 LU of the gate, are counted wrongly.
double LoudnessMeter::integrated_energy() const {
    if (block_count_ == 0) return 0.0;
    const double gate = block_energy_ / static_cast<double>(block_count_) * kRelativeGate;
    double sum = 0.0;
    uint64_t n = 0;
    if (memory_ == Memory::Exact) {
        for (double e : blocks_) {
            if (e >= gate) {
                sum += e;
                ++n;
            }
        }
    } else {
        const double gate_bin = std::floor((lufs_of(gate) - kHistogramFloor) / kBlockBinStep);
        const size_t first = static_cast<size_t>(std::clamp(gate_bin, 0.0, static_cast<double>(kBlockBins - 1)));
        for (size_t i = first; i < kBlockBins; ++i) {
            const uint64_t count = block_bin_count_[i];
            if (count == 0) continue;
            if (i == first && block_bin_energy_[i] / static_cast<double>(count) < gate) continue;
            sum += block_bin_energy_[i];
            n += count;
        }
    }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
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

double LoudnessMeter::recent_energy(uint64_t frames) const {
    // In at most two runs: the ring's end, then its start up to the newest.
    const size_t ring = frame_energy_.size();
    const size_t wrapped = frames > frame_next_ ? frames - frame_next_ : 0;
    const auto begin = frame_energy_.begin();
    double sum = std::accumulate(begin + static_cast<std::ptrdiff_t>(ring - wrapped), frame_energy_.end(), 0.0);
    sum = std::accumulate(begin + static_cast<std::ptrdiff_t>(frame_next_ + wrapped - frames),
                          begin + static_cast<std::ptrdiff_t>(frame_next_), sum);
    return sum / static_cast<double>(frames);
}

LoudnessReading LoudnessMeter::reading() const {
    LoudnessReading r;
    r.frames = frames_;
    if (!ready_) return r;
    r.momentary_lufs = lufs_of(recent_energy(kMomentaryWindows * mark_frames_));
    r.short_term_lufs = lufs_of(recent_energy(kShortTermWindows * mark_frames_));
    r.integrated_lufs = lufs_of(integrated_energy());
    r.range_lu = loudness_range();
    fill_peaks(r);
    r.max_momentary_lufs = max_momentary_;
    r.max_short_term_lufs = max_short_term_;
    return r;
}

void LoudnessMeter::fill_peaks(LoudnessReading& r) const {
    double true_peak = 0.0, sample_peak = 0.0;
    for (uint16_t c = 0; c < channels_; ++c) {
        true_peak = std::max(true_peak, true_peak_.oversamples() ? true_peak_.peak(c) : sample_peaks_[c]);
        sample_peak = std::max(sample_peak, sample_peaks_[c]);
    }
    r.true_peak_dbtp = to_db(true_peak);
    r.sample_peak_dbfs = to_db(sample_peak);
}

std::string format_decibels(double value, MinusSign minus) {
    const char* const kMinus = minus == MinusSign::kAscii ? "-" : "\u2212";
    if (std::isnan(value)) return "nan";
    if (value <= -1000.0) return std::string(kMinus) + "inf";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", std::fabs(value));
    const bool negative = value < 0.0 && std::string(buffer) != "0.0";
    return negative ? std::string(kMinus) + buffer : std::string(buffer);
}

}  // namespace rer
