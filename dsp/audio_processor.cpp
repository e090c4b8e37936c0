#include "dsp/audio_processor.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace rer {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kTwoPiF = 6.2831855f;

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

AudioProcessor::AudioProcessor() {
    std::lock_guard<std::mutex> lock(mutex_);
    rebuild();
}

AnalysisConfig AudioProcessor::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void AudioProcessor::configure(const AnalysisConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool needs_rebuild = config.fft_size != settings_.fft_size || config.window != settings_.window ||
                               std::fabs(config.kaiser_beta - settings_.kaiser_beta) > 1e-6f;
    settings_ = config;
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

void AudioProcessor::fft(std::complex<float>* x, size_t m) {
    if (x == nullptr || !is_power_of_two(m) || m < 2) return;

    // Bit-reversal permutation with a reversed counter.
    size_t j = 0;
    for (size_t i = 1; i < m; ++i) {
        size_t bit = m >> 1;
        while (j & bit) {
            j &= ~bit;
            bit >>= 1;
        }
        j |= bit;
        if (i < j) std::swap(x[i], x[j]);
    }

    // Butterflies; the twiddle of each stage advances by one complex multiplication.
    for (size_t len = 2; len <= m; len <<= 1) {
        const float angle = -kTwoPiF / static_cast<float>(len);
        const float step_re = std::cos(angle);
        const float step_im = std::sin(angle);
        const size_t half = len / 2;
        for (size_t s = 0; s < m; s += len) {
            float w_re = 1.0f;
            float w_im = 0.0f;
            for (size_t k = 0; k < half; ++k) {
                const std::complex<float> u = x[s + k];
                const std::complex<float> b = x[s + k + half];
                const float v_re = b.real() * w_re - b.imag() * w_im;
                const float v_im = b.real() * w_im + b.imag() * w_re;
                x[s + k] = std::complex<float>(u.real() + v_re, u.imag() + v_im);
                x[s + k + half] = std::complex<float>(u.real() - v_re, u.imag() - v_im);
                const float next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

void AudioProcessor::process(const float* samples, uint64_t bytes, AnalysisResult& result) {
    if (samples == nullptr || bytes == 0) return;

    const AnalysisConfig cfg = config();
    const uint64_t ch = cfg.channels;
    const uint64_t s = bytes / 4;
    const uint64_t f = ch == 0 ? 0 : s / ch;

    // Level over every sample of every channel.
    float level = -120.0f;
    if (s != 0) {
        double sum = 0.0;
        for (uint64_t i = 0; i < s; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / static_cast<double>(s));
        if (rms > 1e-12) {
            level = 20.0f * std::log10(static_cast<float>(rms));
            if (level >= 0.0f) level = 0.0f;
            if (level <= -120.0f) level = -120.0f;
        }
    }
    result.rms_dbfs = level;

    // Waveform: the last 1024 channel-0 samples, oldest first.
    for (uint64_t i = 0; i < f; ++i) {
        history_[history_pos_] = samples[i * ch];
        history_pos_ = (history_pos_ + 1) % kWaveformSamples;
    }
    for (size_t i = 0; i < kWaveformSamples; ++i) {
        result.waveform[i] = history_[(history_pos_ + i) % kWaveformSamples];
    }

    // Spectrum of each completed, non-overlapping block; the last one stays in the result.
    // The block length is the buffers' size, which a rebuild keeps equal to fft_size.
    const uint64_t n = fft_input_.size();
    if (n != 0) {
        for (uint64_t i = 0; i < f; ++i) {
            fft_input_[fill_] = samples[i * ch];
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
            fill_ = 0;
        }
    }

    // Voice activity: fixed-length episodes counted in bytes of the analysed stream.
    if (!cfg.vad_enabled) {
        result.vad_active = true;
        result.vad_continuing = false;
        result.vad_remaining_bytes = 0;
        return;
    }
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
