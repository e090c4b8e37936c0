#include "dsp/audio_processor.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "dsp/avx2_clones.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace rer {

namespace {

constexpr double kTwoPi = 6.283185307179586;

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A NaN would pass into every sum it touches and never leave the spectrum; an infinity would
// turn its whole FFT block into NaN. Both are taken as silence. They are the floats whose
// exponent bits are all set; testing the bits and masking keeps the per-sample loops free of
// branches, so that they vectorise.
constexpr uint32_t kExponentBits = 0x7f800000u;

bool non_finite(float v) { return (std::bit_cast<uint32_t>(v) & kExponentBits) == kExponentBits; }

float finite_or_silence(float v) {
    const uint32_t keep = non_finite(v) ? 0u : ~0u;
    return std::bit_cast<float>(std::bit_cast<uint32_t>(v) & keep);
}

typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));

// The per-sample kernels of process(). Each works four samples (or frames) at a time and
// finishes the rest one by one with the same arithmetic.

Floats4 load4(const float* p) {
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The vector form of finite_or_silence; every lane that was not finite counts one in `count`.
Floats4 silence_non_finite(Floats4 v, Ints4& count) {
    const Ints4 exponent = {int32_t(kExponentBits), int32_t(kExponentBits), int32_t(kExponentBits),
                            int32_t(kExponentBits)};
    const Ints4 bits = std::bit_cast<Ints4>(v);
    const Ints4 bad = (bits & exponent) == exponent;  // -1 where not finite
    count -= bad;
    const Ints4 kept = bits & ~bad;
    return std::bit_cast<Floats4>(kept);
}

// Channel 0 of the four frames at p, every sample of which lies in the chunk.
Floats4 channel0_of_4(const float* p, uint64_t channels) {
    if (channels == 1) return load4(p);
    return __builtin_shuffle(load4(p), load4(p + 4), Ints4{0, 2, 4, 6});  // stereo
}

struct SquareSum {
    double sum = 0.0;
    uint64_t non_finite = 0;
};

// The sum of the squares of x[0 ... count) in double precision, in eight partial sums instead
// of one: the order of the additions moves the sum by a few units of double rounding, far below
// anything a level in dBFS can show. Without `silence`, a NaN or an infinity makes the sum NaN
// or infinite, and finite samples cannot (2^64 squares of the largest float stay far below the
// largest double), so a finite sum says there was none. With it, non-finite samples are
// counted and taken as 0, added in the same order, so that a chunk reads exactly as the same
// chunk with zeros in their place.
template <bool silence>
[[gnu::always_inline]] inline SquareSum squares(const float* x, uint64_t count) {
    SquareSum out;
    Doubles4 acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
    uint64_t i = 0;
    const uint64_t whole = count & ~uint64_t{7};
    while (i < whole) {
        // The lanes count at most two per step: emptied every 2^20 steps, they cannot overflow.
        const uint64_t end = std::min(whole, i + (uint64_t{8} << 20));
        Ints4 bad = {0, 0, 0, 0};
        for (; i < end; i += 8) {
            Floats4 a4 = load4(x + i), b4 = load4(x + i + 4);
            if constexpr (silence) {
                a4 = silence_non_finite(a4, bad);
                b4 = silence_non_finite(b4, bad);
            }
            const Doubles4 a = __builtin_convertvector(a4, Doubles4);
            const Doubles4 b = __builtin_convertvector(b4, Doubles4);
            acc0 += a * a;
            acc1 += b * b;
        }
        out.non_finite += static_cast<uint64_t>(bad[0]) + static_cast<uint64_t>(bad[1]) + static_cast<uint64_t>(bad[2]) +
                          static_cast<uint64_t>(bad[3]);
    }
    const Doubles4 acc = acc0 + acc1;
    double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < count; ++i) {
        float v = x[i];
        if constexpr (silence) {
            out.non_finite += non_finite(v) ? 1 : 0;
            v = finite_or_silence(v);
        }
        sum += static_cast<double>(v) * v;
    }
    out.sum = sum;
    return out;
}

RER_AVX2_CLONES
double sum_of_squares(const float* x, uint64_t count) { return squares<false>(x, count).sum; }

RER_AVX2_CLONES
SquareSum sum_of_finite_squares(const float* x, uint64_t count) { return squares<true>(x, count); }

// dst[i] = channel 0 of frame i, non-finite samples as 0, times window[i] if `windowed`.
template <bool windowed>
[[gnu::always_inline]] inline void channel0_into(const float* src, uint64_t channels, uint64_t frames,
                                                 const float* window, float* dst) {
    uint64_t i = 0;
    if (channels <= 2) {
        Ints4 unused = {0, 0, 0, 0};
        for (; i + 4 <= frames; i += 4) {
            Floats4 v = silence_non_finite(channel0_of_4(src + i * channels, channels), unused);
            if constexpr (windowed) v *= load4(window + i);
            std::memcpy(dst + i, &v, sizeof v);
        }
    }
    for (; i < frames; ++i) {
        const float v = finite_or_silence(src[i * channels]);
        dst[i] = windowed ? window[i] * v : v;
    }
}

RER_AVX2_CLONES
void copy_channel0(const float* src, uint64_t channels, uint64_t frames, float* dst) {
    channel0_into<false>(src, channels, frames, nullptr, dst);
}

// The block goes into the transform's buffer windowed as it arrives, not in a pass of its own
// once it is full.
RER_AVX2_CLONES
void window_channel0(const float* src, uint64_t channels, uint64_t frames, const float* window, float* dst) {
    channel0_into<true>(src, channels, frames, window, dst);
}

Floats4 sqrt4(Floats4 v) {
#if defined(__SSE2__)
    return std::bit_cast<Floats4>(_mm_sqrt_ps(std::bit_cast<__m128>(v)));
#else
    return Floats4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// |re + i im| * scale in double precision, where neither the squares nor their sum can
// overflow or lose digits for any finite float; one rounding to float.
float scaled_magnitude(float re, float im, float scale) {
    const double r = re, i = im;
    return static_cast<float>(std::sqrt(r * r + i * i) * scale);
}

bool any(Ints4 mask) {
#if defined(__SSE2__)
    return _mm_movemask_ps(std::bit_cast<__m128>(mask)) != 0;
#else
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
#endif
}

// The bins X[k] = E[k] + W^k O[k] of the n-point transform of a real block y, for
// k = 1 ... m - 1 (m = n/2, W = e^(-2 pi i/n)), from the m-point transform Z of the block read
// as complex values z[j] = y[2j] + i y[2j+1]: E and O, the transforms of the even and the odd
// samples, are (Z[k] + conj Z[m-k]) / 2 and (Z[k] - conj Z[m-k]) / 2i. Computed here as 2X,
// without the halving, from Z[k] = a + ib, Z[m-k] = c + id and W^k = w_re + i w_im, for one
// bin (T = float) or four (T = Floats4).
template <typename T>
struct Bin2 {
    T re, im;
};

template <typename T>
Bin2<T> doubled_bin(T a, T b, T c, T d, T w_re, T w_im) {
    const T e_re = a + c, e_im = b - d, o_re = b + d, o_im = c - a;
    return {e_re + (w_re * o_re - w_im * o_im), e_im + (w_re * o_im + w_im * o_re)};
}

// out[k - 1] = |2X[k]| * scale for k = 1 ... m - 1: the amplitudes between DC and Nyquist.
// `z` holds Z interleaved, `w` holds W^k at 2k, 2k + 1.
// Four at a time in single precision, scaled before they are squared, which is good to a few
// roundings while the larger part of each value, scaled, lies within 2^-50 ... 2^62 or is 0:
// no square overflows, and the larger square stays a normal float, so the smaller part loses
// at most what is below the sum's last digit. Only four with a value outside that range need
// the care of hypotf (a libm call per bin): they take the double-precision form. (The
// amplitudes of a block of samples within full scale are at most a few units.)
RER_AVX2_CLONES
void inner_amplitudes(const float* z, const float* w, uint64_t m, float scale, float* out) {
    const Floats4 s = {scale, scale, scale, scale};
    const float tiny = 0x1p-50f, huge = 0x1p62f;
    const Ints4 magnitude_bits = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    uint64_t k = 1;
    for (; k + 4 <= m; k += 4) {
        // Z[k ... k+3], and Z[m-k-3 ... m-k] in reverse, so that lane j holds Z[m-k-j].
        const Floats4 z0 = load4(z + 2 * k), z1 = load4(z + 2 * k + 4);
        const Floats4 r0 = load4(z + 2 * (m - k - 3)), r1 = load4(z + 2 * (m - k - 3) + 4);
        const Floats4 w0 = load4(w + 2 * k), w1 = load4(w + 2 * k + 4);
        const Floats4 a = __builtin_shuffle(z0, z1, Ints4{0, 2, 4, 6});
        const Floats4 b = __builtin_shuffle(z0, z1, Ints4{1, 3, 5, 7});
        const Floats4 c = __builtin_shuffle(r0, r1, Ints4{6, 4, 2, 0});
        const Floats4 d = __builtin_shuffle(r0, r1, Ints4{7, 5, 3, 1});
        const Floats4 w_re = __builtin_shuffle(w0, w1, Ints4{0, 2, 4, 6});
        const Floats4 w_im = __builtin_shuffle(w0, w1, Ints4{1, 3, 5, 7});
        const Bin2<Floats4> x = doubled_bin(a, b, c, d, w_re, w_im);

        const Floats4 re = x.re * s, im = x.im * s;
        const Floats4 abs_re = std::bit_cast<Floats4>(std::bit_cast<Ints4>(re) & magnitude_bits);
        const Floats4 abs_im = std::bit_cast<Floats4>(std::bit_cast<Ints4>(im) & magnitude_bits);
        const Floats4 larger = abs_re > abs_im ? abs_re : abs_im;
        const Ints4 outside = (larger > huge) | ((larger < tiny) & (larger != 0.0f));
        if (any(outside)) {
            for (int j = 0; j < 4; ++j) out[k - 1 + j] = scaled_magnitude(x.re[j], x.im[j], scale);
            continue;
        }
        const Floats4 amplitude = sqrt4(re * re + im * im);
        std::memcpy(out + k - 1, &amplitude, sizeof amplitude);
    }
    for (; k < m; ++k) {
        const Bin2<float> x = doubled_bin(z[2 * k], z[2 * k + 1], z[2 * (m - k)], z[2 * (m - k) + 1], w[2 * k], w[2 * k + 1]);
        out[k - 1] = scaled_magnitude(x.re, x.im, scale);
    }
}

}  // namespace

AudioProcessor::AudioProcessor() {
    std::lock_guard<std::mutex> lock(mutex_);
    rebuild();
}

AnalysisConfig AudioProcessor::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

std::optional<FftWindowType> window_type_from_name(std::string_view name) {
    const std::string n(name);
    for (int i = 0; i < kFftWindowCount; ++i)
        if (strcasecmp(n.c_str(), kFftWindowNames[i].name) == 0) return static_cast<FftWindowType>(i);
    if (strcasecmp(n.c_str(), "flattop") == 0 || strcasecmp(n.c_str(), "flat top") == 0) return kWindowFlatTop;
    return std::nullopt;
}

const char* window_type_name(FftWindowType type) {
    return type >= 0 && type < kFftWindowCount ? kFftWindowNames[type].name : "unknown";
}

void AudioProcessor::configure(const AnalysisConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool needs_rebuild = config.fft_size != settings_.fft_size || config.window != settings_.window ||
                               std::fabs(config.kaiser_beta - settings_.kaiser_beta) > 1e-6f ||
                               config.views != settings_.views;
    settings_ = config;
    vad_enabled_.store(config.vad_enabled, std::memory_order_release);
    if (needs_rebuild) rebuild();
}

void AudioProcessor::set_view_channel(int view_channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.view_channel = view_channel;
}

float AudioProcessor::coherent_gain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return coherent_gain_;
}

std::vector<float> AudioProcessor::window_table() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_table_;
}

uint64_t AudioProcessor::fill() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fill_;
}

void AudioProcessor::rebuild() {
    // Without views no block is collected: no tables either.
    const uint32_t n = settings_.views ? settings_.fft_size : 0;
    fft_work_.resize((n + 1) / 2, std::complex<float>(0.0f, 0.0f));
    window_table_.resize(n, 0.0f);
    // An unknown window kind keeps the previous coefficients.
    compute_window(settings_.window, n, settings_.kaiser_beta, window_table_.data());
    if (n == 0) {
        coherent_gain_ = 1.0f;
    } else {
        double sum = 0.0;
        for (float w : window_table_) sum += w;
        coherent_gain_ = static_cast<float>(sum / n);
    }
    // The block is transformed as n/2 complex values (see amplitudes()).
    if (half_plan_.size() != n / 2) {
        half_plan_ = FftPlan(n / 2);
        bin_twiddles_.resize(n / 2);
        for (uint32_t k = 0; k < n / 2; ++k) bin_twiddles_[k] = fft_twiddle(k, n);
    }
    fill_ = 0;
}

double AudioProcessor::bessel_i0(double x) {
    const double ax = std::fabs(x);
    if (ax < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        return 1.0 +
               t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    }
    const double y = 3.75 / ax;
    const double poly =
        0.39894228 +
        y * (0.01328592 +
             y * (0.00225319 +
                  y * (-0.00157565 +
                       y * (0.00916281 + y * (-0.02057706 + y * (0.02635537 + y * (-0.01647633 + y * 0.00392377)))))));
    return (std::exp(ax) / std::sqrt(ax)) * poly;
}

bool AudioProcessor::compute_window(FftWindowType type, uint32_t n, float kaiser_beta, float* out) {
    if (type < kWindowUniform || type > kWindowKaiser) return false;
    if (n == 0) return true;
    if (n == 1) {
        out[0] = 1.0f;
        return true;
    }
    const double d = static_cast<double>(n - 1);
    const double beta = kaiser_beta > 0.0f ? static_cast<double>(kaiser_beta) : 0.0;
    const double i0_beta = bessel_i0(beta);
    for (uint32_t i = 0; i < n; ++i) {
        const double theta = kTwoPi * static_cast<double>(i) / d;
        double w = 1.0;
        switch (type) {
            case kWindowUniform:
                w = 1.0;
                break;
            case kWindowHann:
                w = 0.5 - 0.5 * std::cos(theta);
                break;
            case kWindowBlackman:
                w = 0.42 - 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
                break;
            case kWindowBlackmanHarris:
                w = 0.35875 - 0.48829 * std::cos(theta) + 0.14128 * std::cos(2.0 * theta) -
                    0.01168 * std::cos(3.0 * theta);
                break;
            case kWindowFlatTop:
                w = 1.0 - 1.93 * std::cos(theta) + 1.29 * std::cos(2.0 * theta) - 0.388 * std::cos(3.0 * theta) +
                    0.0322 * std::cos(4.0 * theta);
                break;
            case kWindowKaiser: {
                const double x = 2.0 * static_cast<double>(i) / d - 1.0;
                w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - x * x))) / i0_beta;
                break;
            }
        }
        out[i] = static_cast<float>(w);
    }
    return true;
}

std::vector<float> AudioProcessor::make_window(FftWindowType type, uint32_t n, float kaiser_beta) {
    std::vector<float> w(n, 0.0f);
    compute_window(type, n, kaiser_beta, w.data());
    return w;
}

void AudioProcessor::process(const float* samples, uint64_t bytes, AnalysisResult& result) {
    if (samples == nullptr || bytes == 0) return;

    const AnalysisConfig cfg = config();
    const uint64_t ch = cfg.channels;
    const uint64_t s = bytes / 4;
    const uint64_t f = ch == 0 ? 0 : s / ch;

    result.rms_dbfs = level_dbfs(samples, s);
    if (cfg.views) update_views(samples, f, ch, cfg.view_channel, result);
    const float gate_level = cfg.vad_enabled ? gate_level_dbfs(samples, f, ch, result.rms_dbfs) : result.rms_dbfs;
    update_voice_activity(cfg, bytes, gate_level, result);
}

// The waveform and the spectrum of the view: channel 0 straight from the chunk; another
// channel, or the mix, through one pass into a mono chunk of its own.
void AudioProcessor::update_views(const float* samples, uint64_t f, uint64_t ch, int view, AnalysisResult& result) {
    if (ch > 1 && (view == kViewMix || (view > 0 && static_cast<uint64_t>(view) < ch))) {
        if (view_.size() < f) view_.resize(f);
        if (view == kViewMix) {
            const float scale = 1.0f / static_cast<float>(ch);
            for (uint64_t i = 0; i < f; ++i) {
                const float* frame = samples + i * ch;
                float sum = 0.0f;
                for (uint64_t c = 0; c < ch; ++c) sum += finite_or_silence(frame[c]);
                view_[i] = sum * scale;
            }
        } else {
            for (uint64_t i = 0; i < f; ++i) view_[i] = finite_or_silence(samples[i * ch + static_cast<uint64_t>(view)]);
        }
        update_waveform(view_.data(), f, 1, result);
        update_spectrum(view_.data(), f, 1, result);
    } else {
        update_waveform(samples, f, ch, result);
        update_spectrum(samples, f, ch, result);
    }
}

// NaN and infinities count as silence.
float AudioProcessor::level_dbfs(const float* samples, uint64_t count) {
    if (count == 0) return -120.0f;
    double sum = sum_of_squares(samples, count);
    if (!std::isfinite(sum)) {
        const SquareSum finite = sum_of_finite_squares(samples, count);
        non_finite_samples_.fetch_add(finite.non_finite, std::memory_order_relaxed);
        sum = finite.sum;
    }
    const double rms = std::sqrt(sum / static_cast<double>(count));
    if (!(rms > 1e-12)) return -120.0f;
    const float level = 20.0f * std::log10(static_cast<float>(rms));
    if (level >= 0.0f) return 0.0f;
    if (level <= -120.0f) return -120.0f;
    return level;
}

// Of a chunk longer than the history only its last 1024 frames can remain, so those are all
// that is copied; the ring is written in at most two runs and read out in two.
void AudioProcessor::update_waveform(const float* samples, uint64_t frames, uint64_t channels, AnalysisResult& result) {
    const uint64_t take = std::min<uint64_t>(frames, kWaveformSamples);
    const float* src = samples + (frames - take) * channels;
    for (uint64_t done = 0; done < take;) {
        const uint64_t run = std::min(take - done, kWaveformSamples - history_pos_);
        copy_channel0(src + done * channels, channels, run, history_.data() + history_pos_);
        history_pos_ = (history_pos_ + run) % kWaveformSamples;
        done += run;
    }
    const auto oldest = history_.begin() + static_cast<std::ptrdiff_t>(history_pos_);
    std::copy(history_.begin(), oldest, std::copy(oldest, history_.end(), result.waveform.begin()));
}

// Non-overlapping blocks; the last one completed in this chunk stays in the result. The block
// length is the window's, which a rebuild keeps equal to fft_size.
void AudioProcessor::update_spectrum(const float* samples, uint64_t frames, uint64_t channels, AnalysisResult& result) {
    const uint64_t n = window_table_.size();
    if (n == 0) return;
    uint64_t i = 0;
    // A block that a later block of the same chunk replaces in the result is never seen: it is
    // counted, not transformed. This matters when the worker has fallen behind and reads many
    // blocks at once.
    const uint64_t completed = (fill_ + frames) / n;
    if (completed >= 2) {
        i = (completed - 1) * n - fill_;
        result.spectrum_blocks += completed - 1;
        fill_ = 0;
    }
    float* block = reinterpret_cast<float*>(fft_work_.data());
    while (i < frames) {
        const uint64_t run = std::min(frames - i, n - fill_);
        window_channel0(samples + i * channels, channels, run, window_table_.data() + fill_, block + fill_);
        fill_ += run;
        i += run;
        if (fill_ < n) break;
        result.spectrum.resize(n / 2 + 1);
        amplitudes(result.spectrum.data());
        ++result.spectrum_blocks;
        fill_ = 0;
    }
}

// The block is real, so its n-point transform comes from the n/2-point transform of its
// samples taken in pairs as complex values (see inner_amplitudes): half the work of
// transforming it with zero imaginary parts, the same bins up to rounding.
void AudioProcessor::amplitudes(float* spectrum) {
    const uint64_t n = window_table_.size();
    const uint64_t m = n / 2;
    float* y = reinterpret_cast<float*>(fft_work_.data());
    // DC and Nyquist once, every bin between twice: the single-sided amplitude. The bins
    // between come doubled, which the factor 2 absorbs.
    const float d = std::max(coherent_gain_, 1e-12f) * static_cast<float>(n);
    const float once = 1.0f / d;
    if (n < 2 || !is_power_of_two(n)) {
        // No caller configures such a size; the block stays untransformed, as fft() leaves
        // one of a length that is not a power of two.
        for (uint64_t k = 0; k <= m; ++k) spectrum[k] = scaled_magnitude(y[k], 0.0f, k == 0 || k == m ? once : 2.0f * once);
        return;
    }
    half_plan_.transform(fft_work_.data());
    // Z[0] = E[0] + i O[0]: X[0] = E[0] + O[0], X[m] = E[0] - O[0].
    spectrum[0] = scaled_magnitude(y[0] + y[1], 0.0f, once);
    spectrum[m] = scaled_magnitude(y[0] - y[1], 0.0f, once);
    if (m > 1) {
        inner_amplitudes(y, reinterpret_cast<const float*>(bin_twiddles_.data()), m, once, spectrum + 1);
    }
}

float AudioProcessor::gate_level_dbfs(const float* samples, uint64_t frames, uint64_t channels, float overall) {
    if (channels <= 2 || frames == 0) return overall;
    double loudest = 0.0;
    for (uint64_t c = 0; c < channels; ++c) {
        double sum = 0.0;
        for (uint64_t f = 0; f < frames; ++f) {
            const double v = samples[f * channels + c];
            if (std::isfinite(v)) sum += v * v;
        }
        loudest = std::max(loudest, sum);
    }
    const double rms = std::sqrt(loudest / static_cast<double>(frames));
    if (!(rms > 1e-12)) return -120.0f;
    return std::clamp(20.0f * std::log10(static_cast<float>(rms)), -120.0f, 0.0f);
}

// Without the gate every chunk is active. An episode begins with a chunk whose level reaches
// the threshold and lasts vad_episode_ms of the stream, and at least vad_hangover_ms past the
// last chunk at or above the threshold.
void AudioProcessor::update_voice_activity(const AnalysisConfig& cfg, uint64_t bytes, float level,
                                           AnalysisResult& result) {
    const uint64_t chunk_start = result.vad_stream_bytes;
    result.vad_stream_bytes += bytes;
    if (!cfg.vad_enabled) {
        result.vad_active = true;
        result.vad_continuing = false;
        result.vad_remaining_bytes = 0;
        result.vad_onset_bytes = chunk_start;
        return;
    }
    const uint64_t ch = cfg.channels;
    const uint64_t frame_bytes = ch * 4;
    const auto ms_bytes = [&](uint32_t ms) { return static_cast<uint64_t>(cfg.sample_rate) * ms / 1000 * frame_bytes; };
    const bool loud = level >= cfg.vad_threshold_db;
    if (result.vad_remaining_bytes == 0) {
        if (!loud) {
            result.vad_active = false;
            result.vad_continuing = false;
            return;
        }
        uint64_t episode = ms_bytes(cfg.vad_episode_ms);
        if (episode == 0) episode = ch * 8;
        result.vad_remaining_bytes = episode;
        // An episode straight after the previous one continues its audio.
        if (!result.vad_active) {
            const uint64_t pre_roll = ms_bytes(cfg.vad_pre_roll_ms);
            result.vad_onset_bytes = chunk_start > pre_roll ? chunk_start - pre_roll : 0;
        }
    }
    result.vad_active = true;
    if (result.vad_remaining_bytes >= bytes) {
        result.vad_remaining_bytes -= bytes;
        result.vad_continuing = true;
    } else {
        result.vad_continuing = false;
        result.vad_remaining_bytes = 0;
    }
    const uint64_t hangover = ms_bytes(cfg.vad_hangover_ms);
    if (loud && hangover > result.vad_remaining_bytes) {
        result.vad_remaining_bytes = hangover;
        result.vad_continuing = true;
    }
}

}  // namespace rer
