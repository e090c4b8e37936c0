#include "dsp/true_peak.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace rer {

namespace {

constexpr int kFactor = 4;
constexpr int kTaps = 49;  // odd: the centre tap falls on an input sample
constexpr int kCentre = (kTaps - 1) / 2;
constexpr int kTaps_ = TruePeakMeter::kPhaseTaps;

// The three phases between the input samples: coefficient k of phase p (1..3) is tap
// p + 4k of the windowed sinc, applied to the sample k steps back. The fourth phase's taps
// are the sinc's zeros and its centre, so it is the input delayed by six samples.
struct Phases {
    std::array<std::array<float, kTaps_>, kFactor - 1> c{};
    Phases() {
        for (int j = 0; j < kTaps; ++j) {
            const int phase = j % kFactor;
            if (phase == 0) continue;
            const double m = static_cast<double>(j - kCentre) / kFactor;
            const double sinc = std::sin(M_PI * m) / (M_PI * m);
            const double window = 0.5 * (1.0 - std::cos(2.0 * M_PI * j / (kTaps - 1)));
            c[static_cast<size_t>(phase - 1)][static_cast<size_t>(j / kFactor)] = static_cast<float>(sinc * window);
        }
    }
};

const Phases& phases() {
    static const Phases p;
    return p;
}

// Highest |output| of the three in-between phases over `n` outputs; `x` holds kPhaseTaps - 1
// samples of history before the first of the n new ones. Built twice, and the processor's own
// picked at load time: eight lanes with fused multiply-adds where AVX2 is there (under half the
// time of the four SSE2 lanes every x86-64 has). Not in sanitizer builds: ThreadSanitizer
// crashes in the loader's resolver, which runs before its runtime is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2,fma", "default")))
#endif
float phase_peak(const float* x, uint64_t n) {
    const Phases& p = phases();
    float peak = 0.0f;
    for (size_t phase = 0; phase < p.c.size(); ++phase) {
        const std::array<float, kTaps_>& h = p.c[phase];
#pragma omp simd reduction(max : peak)
        for (uint64_t t = 0; t < n; ++t) {
            float y = 0.0f;
            for (int k = 0; k < kTaps_; ++k) y += h[static_cast<size_t>(k)] * x[t + kTaps_ - 1 - k];
            peak = std::max(peak, std::fabs(y));
        }
    }
    return peak;
}

}  // namespace

void TruePeakMeter::reset(uint16_t channels, uint32_t sample_rate) {
    channels_ = channels;
    oversample_ = sample_rate < kPlainRate;
    history_.assign(static_cast<size_t>(channels) * (kTaps_ - 1), 0.0f);
    peaks_.assign(channels, 0.0f);
}

void TruePeakMeter::add(const float* samples, uint64_t frames) {
    if (channels_ == 0 || samples == nullptr || frames == 0) return;
    if (!oversample_) {
        for (uint64_t f = 0; f < frames; ++f) {
            const float* frame = samples + f * channels_;
            for (uint16_t c = 0; c < channels_; ++c) peaks_[c] = std::max(peaks_[c], std::fabs(frame[c]));
        }
        return;
    }
    const size_t keep = kTaps_ - 1;
    if (line_.size() < keep + frames) line_.resize(keep + frames);
    for (uint16_t c = 0; c < channels_; ++c) {
        float* history = history_.data() + static_cast<size_t>(c) * keep;
        std::copy(history, history + keep, line_.begin());
        float sample_peak = 0.0f;
        float* block = line_.data() + keep;
        for (uint64_t f = 0; f < frames; ++f) {
            block[f] = samples[f * channels_ + c];
            sample_peak = std::max(sample_peak, std::fabs(block[f]));
        }
        const float peak = std::max(sample_peak, phase_peak(line_.data(), frames));
        peaks_[c] = std::max(peaks_[c], peak);
        std::copy(line_.begin() + static_cast<std::ptrdiff_t>(frames), line_.begin() + static_cast<std::ptrdiff_t>(frames + keep),
                  history);
    }
}

double TruePeakMeter::peak(uint16_t channel) const { return channel < peaks_.size() ? peaks_[channel] : 0.0; }

}  // namespace rer
