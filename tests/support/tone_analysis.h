// Measurement of a single tone in a recorded or resampled signal, independent of the program's
// own analysis engine: a double-precision FFT with directly computed twiddles, a Kaiser window
// of beta 20 (side lobes below -180 dB, so a spur 140 dB down is not hidden under the tone's
// own leakage), and the tone's level, frequency and worst spur from that spectrum.
//
// Header only; single-threaded helpers for tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace rer::test {

// In-place forward DFT of a power-of-two length, double precision, unscaled. Every twiddle is
// computed directly from its index (no recurrence), so the error stays at rounding level at
// every size.
inline void reference_fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    if (n < 2 || (n & (n - 1)) != 0) return;
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    std::vector<std::complex<double>> w(n / 2);
    for (size_t k = 0; k < n / 2; ++k) {
        w[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const size_t stride = n / len;
        for (size_t s = 0; s < n; s += len) {
            for (size_t k = 0; k < half; ++k) {
                const std::complex<double> u = x[s + k];
                const std::complex<double> v = x[s + k + half] * w[k * stride];
                x[s + k] = u + v;
                x[s + k + half] = u - v;
            }
        }
    }
}

inline std::vector<double> kaiser_window(size_t n, double beta) {
    std::vector<double> w(n);
    const double i0 = std::cyl_bessel_i(0.0, beta);
    for (size_t i = 0; i < n; ++i) {
        const double x = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
        w[i] = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - x * x))) / i0;
    }
    return w;
}

struct ToneReport {
    bool ok = false;            // enough samples for the analysis
    double frequency_hz = 0.0;  // power centroid of the tone's main lobe
    double level_dbfs = -400.0; // peak amplitude in dB (a full-scale sine reads 0 dB)
    double worst_spur_db = 0.0; // strongest other component above 20 Hz, in dB relative to the tone
    double worst_spur_hz = 0.0;
};

// Analyses `n` samples (a power of two) of `mono` from `from` on, sampled at `rate`, for a
// tone near `hz`. The tone's main lobe (and the DC lobe) span +-12 bins; every other bin up
// to rate / 2 counts as a spur.
inline ToneReport analyse_tone(const std::vector<float>& mono, double rate, double hz, size_t from,
                               size_t n = 65536) {
    ToneReport r;
    if (from + n > mono.size() || n < 1024) return r;
    constexpr double kBeta = 20.0;
    constexpr long kLobe = 12;
    const std::vector<double> w = kaiser_window(n, kBeta);
    double wsum = 0.0;
    double wsq = 0.0;
    std::vector<std::complex<double>> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = w[i] * static_cast<double>(mono[from + i]);
        wsum += w[i];
        wsq += w[i] * w[i];
    }
    reference_fft(x);
    const long half = static_cast<long>(n / 2);
    const double bin_hz = rate / static_cast<double>(n);
    const long centre = std::lround(hz / bin_hz);

    double power = 0.0;
    double moment = 0.0;
    for (long k = std::max(1L, centre - kLobe); k <= std::min(half, centre + kLobe); ++k) {
        const double p = std::norm(x[static_cast<size_t>(k)]);
        power += p;
        moment += p * static_cast<double>(k);
    }
    if (power <= 0.0) return r;
    r.ok = true;
    r.frequency_hz = moment / power * bin_hz;
    // The lobe holds the tone's whole energy: sum |X|^2 = (A/2)^2 * n * sum w^2.
    const double amplitude = 2.0 * std::sqrt(power / (static_cast<double>(n) * wsq));
    r.level_dbfs = 20.0 * std::log10(amplitude);

    // A component of amplitude a shows a peak bin of about a/2 * sum w.
    double worst = 0.0;
    const long lowest = std::max(kLobe + 1, static_cast<long>(std::ceil(20.0 / bin_hz)));
    for (long k = lowest; k <= half; ++k) {
        if (std::labs(k - centre) <= kLobe) continue;
        const double a = 2.0 * std::abs(x[static_cast<size_t>(k)]) / wsum;
        if (a > worst) {
            worst = a;
            r.worst_spur_hz = static_cast<double>(k) * bin_hz;
        }
    }
    r.worst_spur_db = worst > 0.0 ? 20.0 * std::log10(worst / amplitude) : -400.0;
    return r;
}

// One stretch of a test program: `seconds` of a sine whose peak is `dbfs`.
struct Segment {
    double seconds;
    double dbfs;
};

// Consecutive sine segments at `hz`, stereo (the same sample in both channels), phase
// continuous across the segments.
inline std::vector<float> sine_program(const std::vector<Segment>& segments, double hz = 1000.0,
                                       uint32_t rate = 48000) {
    std::vector<float> out;
    uint64_t n = 0;
    for (const Segment& s : segments) {
        const double amp = std::pow(10.0, s.dbfs / 20.0);
        const uint64_t frames = static_cast<uint64_t>(std::llround(s.seconds * rate));
        for (uint64_t f = 0; f < frames; ++f, ++n) {
            const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate));
            out.push_back(v);
            out.push_back(v);
        }
    }
    return out;
}

}  // namespace rer::test
