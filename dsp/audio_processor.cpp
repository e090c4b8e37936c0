#include "dsp/audio_processor.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace rer {

namespace {

constexpr double kTwoPi = 6.283185307179586;

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A NaN would pass into every sum it touches and never leave the spectrum; an infinity would
// turn its whole FFT block into NaN. Both are taken as silence.
float finite_or_silence(float v) { return std::isfinite(v) ? v : 0.0f; }

// The tables of one transform size. Built once, never changed or freed, so any thread may use
// them without a lock once it has seen the pointer.
struct FftTables {
    // The twiddles of the stage with half-length h (h = 1, 2, 4, ... m/2) at h ... 2h-1:
    // e^(-i pi k / h) for k = 0 ... h-1, computed in double and rounded once to float.
    std::vector<std::complex<float>> twiddles;
    // Index pairs (i, j), i < j, j the bit reversal of i: the swaps of the permutation.
    std::vector<uint32_t> swaps;
};

constexpr int kMaxFftLog2 = 31;  // the swap table holds 32-bit indices
std::mutex g_fft_tables_mutex;
std::unique_ptr<FftTables> g_fft_tables_store[kMaxFftLog2 + 1];
std::atomic<const FftTables*> g_fft_tables[kMaxFftLog2 + 1];

const FftTables& fft_tables_for(size_t m) {
    const int log2m = std::countr_zero(m);
    const FftTables* t = g_fft_tables[log2m].load(std::memory_order_acquire);
    if (t != nullptr) return *t;
    std::lock_guard<std::mutex> lock(g_fft_tables_mutex);
    t = g_fft_tables[log2m].load(std::memory_order_acquire);
    if (t != nullptr) return *t;

    auto built = std::make_unique<FftTables>();
    built->twiddles.resize(m);
    for (size_t half = 1; half < m; half <<= 1) {
        for (size_t k = 0; k < half; ++k) {
            const double angle = -kTwoPi * 0.5 * static_cast<double>(k) / static_cast<double>(half);
            built->twiddles[half + k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
        }
    }
    built->swaps.reserve(m);
    size_t j = 0;
    for (size_t i = 1; i < m; ++i) {
        size_t bit = m >> 1;
        while (j & bit) {
            j &= ~bit;
            bit >>= 1;
        }
        j |= bit;
        if (i < j) {
            built->swaps.push_back(static_cast<uint32_t>(i));
            built->swaps.push_back(static_cast<uint32_t>(j));
        }
    }
    t = built.get();
    g_fft_tables_store[log2m] = std::move(built);
    g_fft_tables[log2m].store(t, std::memory_order_release);
    return *t;
}

// The butterflies of the stages of length 8 ... m, four at a time: u = x[k], v = x[k + h] * w,
// x[k] = u + v, x[k + h] = u - v on interleaved (re, im) floats. The complex product is
// b * re(w) + swap(b) * (-im(w), im(w)), the same roundings as the scalar form. Built for AVX2
// and for the baseline instruction set; the loader picks the one the processor runs. (Not in
// sanitizer builds: ThreadSanitizer crashes in the loader's resolver, which runs before its
// runtime is set up.)
typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
void fft_stages(float* x, size_t m, const std::complex<float>* twiddles) {
    const Floats8 sign = {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
    for (size_t half = 4; half < m; half <<= 1) {
        const size_t len = 2 * half;
        const float* w = reinterpret_cast<const float*>(twiddles + half);
        for (size_t s = 0; s < m; s += len) {
            float* a = x + 2 * s;
            float* b = x + 2 * (s + half);
            for (size_t k = 0; k < half; k += 4) {
                Floats8 wv, u, bv;
                std::memcpy(&wv, w + 2 * k, sizeof wv);
                std::memcpy(&u, a + 2 * k, sizeof u);
                std::memcpy(&bv, b + 2 * k, sizeof bv);
                const Floats8 w_re = __builtin_shuffle(wv, Ints8{0, 0, 2, 2, 4, 4, 6, 6});
                const Floats8 w_im = __builtin_shuffle(wv, Ints8{1, 1, 3, 3, 5, 5, 7, 7}) * sign;
                const Floats8 v = bv * w_re + __builtin_shuffle(bv, Ints8{1, 0, 3, 2, 5, 4, 7, 6}) * w_im;
                const Floats8 sum = u + v;
                const Floats8 diff = u - v;
                std::memcpy(a + 2 * k, &sum, sizeof sum);
                std::memcpy(b + 2 * k, &diff, sizeof diff);
            }
        }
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
                               std::fabs(config.kaiser_beta - settings_.kaiser_beta) > 1e-6f;
    settings_ = config;
    vad_enabled_.store(config.vad_enabled, std::memory_order_release);
    if (needs_rebuild) rebuild();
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
    const uint32_t n = settings_.fft_size;
    fft_input_.resize(n, 0.0f);
    fft_work_.resize(n, std::complex<float>(0.0f, 0.0f));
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
    prepare_fft(n);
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

void AudioProcessor::prepare_fft(size_t n) {
    if (is_power_of_two(n) && n >= 4) fft_tables_for(n);
}

void AudioProcessor::fft(std::complex<float>* data, size_t m) {
    if (data == nullptr || !is_power_of_two(m) || m < 2) return;
    float* x = reinterpret_cast<float*>(data);
    if (m == 2) {
        const float ar = x[0], ai = x[1], br = x[2], bi = x[3];
        x[0] = ar + br;
        x[1] = ai + bi;
        x[2] = ar - br;
        x[3] = ai - bi;
        return;
    }
    const FftTables& tables = fft_tables_for(m);

    // Bit-reversal permutation, as the pairs the reversed counter would swap.
    const uint32_t* swaps = tables.swaps.data();
    for (size_t p = 0; p < tables.swaps.size(); p += 2) std::swap(data[swaps[p]], data[swaps[p + 1]]);

    // Stages of length 2 and 4 in one pass: their twiddles are 1 and -i, exact.
    for (size_t s = 0; s < m; s += 4) {
        float* q = x + 2 * s;
        const float a0r = q[0] + q[2], a0i = q[1] + q[3];
        const float a1r = q[0] - q[2], a1i = q[1] - q[3];
        const float a2r = q[4] + q[6], a2i = q[5] + q[7];
        const float a3r = q[4] - q[6], a3i = q[5] - q[7];
        q[0] = a0r + a2r;
        q[1] = a0i + a2i;
        q[4] = a0r - a2r;
        q[5] = a0i - a2i;
        q[2] = a1r + a3i;  // a1 + (-i) a3
        q[3] = a1i - a3r;
        q[6] = a1r - a3i;  // a1 - (-i) a3
        q[7] = a1i + a3r;
    }
    fft_stages(x, m, tables.twiddles.data());
}

void AudioProcessor::process(const float* samples, uint64_t bytes, AnalysisResult& result) {
    if (samples == nullptr || bytes == 0) return;

    const AnalysisConfig cfg = config();
    const uint64_t ch = cfg.channels;
    const uint64_t s = bytes / 4;
    const uint64_t f = ch == 0 ? 0 : s / ch;

    result.rms_dbfs = level_dbfs(samples, s);
    update_waveform(samples, f, ch, result);
    update_spectrum(samples, f, ch, result);
    update_voice_activity(cfg, bytes, result);
}

// NaN and infinities count as silence.
float AudioProcessor::level_dbfs(const float* samples, uint64_t count) {
    if (count == 0) return -120.0f;
    double sum = 0.0;
    uint64_t non_finite = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        if (std::isfinite(v)) {
            sum += static_cast<double>(v) * v;
        } else {
            ++non_finite;
        }
    }
    if (non_finite != 0) non_finite_samples_.fetch_add(non_finite, std::memory_order_relaxed);
    const double rms = std::sqrt(sum / static_cast<double>(count));
    if (!(rms > 1e-12)) return -120.0f;
    const float level = 20.0f * std::log10(static_cast<float>(rms));
    if (level >= 0.0f) return 0.0f;
    if (level <= -120.0f) return -120.0f;
    return level;
}

void AudioProcessor::update_waveform(const float* samples, uint64_t frames, uint64_t channels, AnalysisResult& result) {
    for (uint64_t i = 0; i < frames; ++i) {
        history_[history_pos_] = finite_or_silence(samples[i * channels]);
        history_pos_ = (history_pos_ + 1) % kWaveformSamples;
    }
    for (size_t i = 0; i < kWaveformSamples; ++i) {
        result.waveform[i] = history_[(history_pos_ + i) % kWaveformSamples];
    }
}

// Non-overlapping blocks; the last one completed in this chunk stays in the result. The block
// length is the buffers' size, which a rebuild keeps equal to fft_size.
void AudioProcessor::update_spectrum(const float* samples, uint64_t frames, uint64_t channels, AnalysisResult& result) {
    const uint64_t n = fft_input_.size();
    if (n == 0) return;
    for (uint64_t i = 0; i < frames; ++i) {
        fft_input_[fill_] = finite_or_silence(samples[i * channels]);
        ++fill_;
        if (fill_ < n) continue;
        for (uint64_t l = 0; l < n; ++l) fft_work_[l] = std::complex<float>(window_table_[l] * fft_input_[l], 0.0f);
        fft(fft_work_.data(), n);
        result.spectrum.resize(n / 2 + 1);
        const float d = std::max(coherent_gain_, 1e-12f) * static_cast<float>(n);
        for (uint64_t k = 0; k <= n / 2; ++k) {
            float a = std::abs(fft_work_[k]) / d;
            if (k > 0 && k < n / 2) a *= 2.0f;
            result.spectrum[k] = a;
        }
        ++result.spectrum_blocks;
        fill_ = 0;
    }
}

// Without the gate every chunk is active. An episode begins with a chunk whose level reaches
// the threshold and lasts vad_episode_ms of the stream whatever follows.
void AudioProcessor::update_voice_activity(const AnalysisConfig& cfg, uint64_t bytes, AnalysisResult& result) {
    if (!cfg.vad_enabled) {
        result.vad_active = true;
        result.vad_continuing = false;
        result.vad_remaining_bytes = 0;
        return;
    }
    const uint64_t ch = cfg.channels;
    if (result.vad_remaining_bytes == 0) {
        if (!(result.rms_dbfs >= cfg.vad_threshold_db)) {
            result.vad_active = false;
            result.vad_continuing = false;
            return;
        }
        uint64_t episode = static_cast<uint64_t>(cfg.sample_rate) * cfg.vad_episode_ms / 1000 * (ch * 4);
        if (episode == 0) episode = ch * 8;
        result.vad_remaining_bytes = episode;
    }
    result.vad_active = true;
    if (result.vad_remaining_bytes >= bytes) {
        result.vad_remaining_bytes -= bytes;
        result.vad_continuing = true;
    } else {
        result.vad_continuing = false;
        result.vad_remaining_bytes = 0;
    }
}

}  // namespace rer
