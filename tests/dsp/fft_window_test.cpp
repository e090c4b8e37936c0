// The FFT against a direct DFT, the windows against their closed forms, and bessel_i0 against
// its power series.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/audio_processor.h"
#include "dsp/fft_plan.h"
#include "tests/support/tone_analysis.h"

namespace rer {
namespace {

constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// --- FFT -------------------------------------------------------------------------------------

// Bins of X[k] = sum_j x[j] e^(-2 pi i jk/m) by direct summation in double precision, with the
// exact twiddles taken from a table indexed by jk mod m.
std::vector<std::complex<double>> direct_dft(const std::vector<std::complex<float>>& x,
                                             const std::vector<size_t>& bins) {
    const size_t m = x.size();
    std::vector<double> c(m), s(m);
    for (size_t r = 0; r < m; ++r) {
        c[r] = static_cast<double>(std::cos(2.0L * kPiL * r / m));
        s[r] = static_cast<double>(std::sin(2.0L * kPiL * r / m));
    }
    std::vector<std::complex<double>> out;
    for (size_t k : bins) {
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < m; ++j) {
            const size_t r = (j * k) & (m - 1);
            re += x[j].real() * c[r] + x[j].imag() * s[r];
            im += x[j].imag() * c[r] - x[j].real() * s[r];
        }
        out.emplace_back(re, im);
    }
    return out;
}

// Error bound per bin, relative to the input's L2 norm. The twiddles are rounded once from
// double precision, so every butterfly level adds a few roundings and none of them grows with
// the size: bound 2 u log2(m) + u, u = 2^-24. (Twiddles by recurrence drift by about u per
// step over m/2 steps, which fails this from a few thousand points on.)
double fft_error_bound(size_t m) {
    return std::ldexp(1.0, -24) * (2.0 * std::log2(static_cast<double>(m)) + 1.0);
}

TEST(Fft, MatchesDirectDftForEveryPowerOfTwo) {
    std::mt19937 gen(20240601);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t m = 2; m <= 65536; m *= 2) {
        SCOPED_TRACE("m = " + std::to_string(m));
        std::vector<std::complex<float>> x(m);
        for (auto& v : x) v = {dist(gen), dist(gen)};
        // Every bin up to 4096 points; above that 256 evenly spread bins plus the last one,
        // which keeps the direct sums affordable.
        std::vector<size_t> bins;
        const size_t step = m <= 4096 ? 1 : m / 256;
        for (size_t k = 0; k < m; k += step) bins.push_back(k);
        if (step > 1) bins.push_back(m - 1);
        const auto ref = direct_dft(x, bins);
        double norm = 0.0;
        for (const auto& v : x) norm += std::norm(std::complex<double>(v));
        norm = std::sqrt(norm);

        FftPlan(m).transform(x);
        double worst = 0.0;
        for (size_t i = 0; i < bins.size(); ++i) {
            worst = std::max(worst, std::abs(std::complex<double>(x[bins[i]]) - ref[i]));
        }
        EXPECT_LE(worst / norm, fft_error_bound(m));
    }
}

// Every bin of every size up to the largest the analyzer offers, against the double-precision
// FFT of the same input (itself checked against the direct sums above for small sizes by
// agreeing with them to 1e-12). Bound per bin relative to the input's norm: the same as above
// up to 65,536 points; above that a quarter more, for the longer chains of additions.
TEST(Fft, MatchesADoublePrecisionTransformUpToOneMebiPoint) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t m = 2; m <= 1048576; m *= 2) {
        SCOPED_TRACE("m = " + std::to_string(m));
        std::vector<std::complex<float>> x(m);
        for (auto& v : x) v = {dist(gen), dist(gen)};
        std::vector<std::complex<double>> ref(x.begin(), x.end());
        test::reference_fft(ref);
        if (m <= 64) {
            std::vector<size_t> all(m);
            for (size_t k = 0; k < m; ++k) all[k] = k;
            const auto direct = direct_dft(x, all);
            for (size_t k = 0; k < m; ++k) ASSERT_LT(std::abs(direct[k] - ref[k]), 1e-12) << "bin " << k;
        }
        double norm = 0.0;
        for (const auto& v : x) norm += std::norm(std::complex<double>(v));
        norm = std::sqrt(norm);

        FftPlan(m).transform(x);
        double worst = 0.0;
        for (size_t k = 0; k < m; ++k) worst = std::max(worst, std::abs(std::complex<double>(x[k]) - ref[k]));
        const double bound = m <= 65536 ? fft_error_bound(m) : 1.25 * fft_error_bound(m);
        EXPECT_LE(worst / norm, bound);
    }
}

// Plans of two sizes, each built once and used in turn on fresh inputs, as an engine and a band
// analysis of different sizes would: each transform must be that of its own size, whatever
// the other plan did in between.
TEST(Fft, PlansOfTwoSizesUsedAlternatelyEachGiveTheirOwnTransform) {
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const FftPlan small(256), large(2048);
    for (int round = 0; round < 3; ++round) {
        for (const FftPlan* plan : {&small, &large}) {
            const size_t m = plan->size();
            SCOPED_TRACE("round " + std::to_string(round) + ", m = " + std::to_string(m));
            std::vector<std::complex<float>> x(m);
            for (auto& v : x) v = {dist(gen), dist(gen)};
            std::vector<size_t> all(m);
            for (size_t k = 0; k < m; ++k) all[k] = k;
            const auto ref = direct_dft(x, all);
            double norm = 0.0;
            for (const auto& v : x) norm += std::norm(std::complex<double>(v));
            norm = std::sqrt(norm);

            plan->transform(x);
            double worst = 0.0;
            for (size_t k = 0; k < m; ++k) worst = std::max(worst, std::abs(std::complex<double>(x[k]) - ref[k]));
            EXPECT_LE(worst / norm, fft_error_bound(m));
        }
    }
}

TEST(Fft, NonPowerOfTwoLengthIsLeftUntouched) {
    std::vector<std::complex<float>> x = {{1, 0}, {2, 0}, {3, 0}};
    FftPlan(3).transform(x);
    EXPECT_EQ(x[0], std::complex<float>(1, 0));
    EXPECT_EQ(x[2], std::complex<float>(3, 0));
    std::vector<std::complex<float>> empty;
    FftPlan().transform(empty);  // must not touch memory
    EXPECT_TRUE(empty.empty());
}

// --- Windows ---------------------------------------------------------------------------------

long double closed_form(FftWindowType type, uint32_t i, uint32_t n, float beta) {
    const long double d = n - 1;
    const long double t = 2.0L * kPiL * i / d;
    switch (type) {
        case kWindowUniform: return 1.0L;
        case kWindowHann: return 0.5L - 0.5L * std::cos(t);
        case kWindowBlackman: return 0.42L - 0.5L * std::cos(t) + 0.08L * std::cos(2 * t);
        case kWindowBlackmanHarris:
            return 0.35875L - 0.48829L * std::cos(t) + 0.14128L * std::cos(2 * t) - 0.01168L * std::cos(3 * t);
        case kWindowFlatTop:
            return 1.0L - 1.93L * std::cos(t) + 1.29L * std::cos(2 * t) - 0.388L * std::cos(3 * t) +
                   0.0322L * std::cos(4 * t);
        default: {
            const long double b = beta > 0 ? beta : 0.0L;
            const long double x = 2.0L * i / d - 1.0L;
            return AudioProcessor::bessel_i0(static_cast<double>(b * std::sqrt(std::max(0.0L, 1 - x * x)))) /
                   AudioProcessor::bessel_i0(static_cast<double>(b));
        }
    }
}

TEST(Windows, MatchClosedFormsAndAreSymmetric) {
    for (FftWindowType type = kWindowUniform; type <= kWindowKaiser; ++type) {
        for (uint32_t n : {2u, 5u, 64u, 4097u}) {
            SCOPED_TRACE("window " + std::to_string(type) + ", n " + std::to_string(n));
            const auto w = AudioProcessor::make_window(type, n, 8.6f);
            ASSERT_EQ(w.size(), n);
            for (uint32_t i = 0; i < n; ++i) {
                // Computed in double and rounded once to float: within half an ulp plus the
                // double-precision noise of the cosines.
                const long double ref = closed_form(type, i, n, 8.6f);
                EXPECT_NEAR(w[i], static_cast<double>(ref), 1e-7 * std::fabs(static_cast<double>(ref)) + 1e-12);
                EXPECT_NEAR(w[i], w[n - 1 - i], 1e-6);
            }
        }
    }
}

TEST(Windows, ListedValuesAndGains) {
    AudioProcessor p;
    // A new engine holds the 4096-point Hann window.
    EXPECT_EQ(p.window_table().size(), 4096u);
    EXPECT_NEAR(p.coherent_gain(), 0.499878f, 5e-7);

    AnalysisConfig cfg = p.config();
    cfg.fft_size = 4;
    p.configure(cfg);
    const std::vector<float> hann4 = p.window_table();
    ASSERT_EQ(hann4.size(), 4u);
    EXPECT_NEAR(hann4[0], 0.0f, 1e-7);
    EXPECT_NEAR(hann4[1], 0.75f, 1e-7);
    EXPECT_NEAR(hann4[2], 0.75f, 1e-7);
    EXPECT_NEAR(hann4[3], 0.0f, 1e-7);
    EXPECT_NEAR(p.coherent_gain(), 0.375f, 1e-7);

    // Flat Top is not scaled to 1: its centre is 1 + 1.93 + 1.29 + 0.388 + 0.0322.
    EXPECT_NEAR(AudioProcessor::make_window(kWindowFlatTop, 5, 0)[2], 4.6402f, 1e-6);

    cfg.window = kWindowUniform;
    cfg.fft_size = 1000;
    p.configure(cfg);
    EXPECT_FLOAT_EQ(p.coherent_gain(), 1.0f);

    // fft_size 1: the single value 1.0, whatever the window.
    for (FftWindowType type = kWindowUniform; type <= kWindowKaiser; ++type) {
        const auto w = AudioProcessor::make_window(type, 1, 8.6f);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0], 1.0f) << "window " << type;
    }
}

TEST(Windows, CoherentGainOfTheCosineSums) {
    // For w = a0 - a1 cos t + a2 cos 2t - ... over i = 0 ... n-1 with t = 2 pi i / (n - 1), the
    // cosines sum to 0 over the first n - 1 points and the last point repeats the first, so
    // the mean is a0 + (w[0] - a0) / n.
    struct Case {
        FftWindowType type;
        double a0, w0;
    };
    const Case cases[] = {
        {kWindowUniform, 1.0, 1.0},
        {kWindowHann, 0.5, 0.0},
        {kWindowBlackman, 0.42, 0.0},
        {kWindowBlackmanHarris, 0.35875, 0.35875 - 0.48829 + 0.14128 - 0.01168},
        {kWindowFlatTop, 1.0, 1.0 - 1.93 + 1.29 - 0.388 + 0.0322},
    };
    for (uint32_t n : {16u, 4096u}) {
        for (const Case& c : cases) {
            AudioProcessor p;
            AnalysisConfig cfg = p.config();
            cfg.fft_size = n;
            cfg.window = c.type;
            p.configure(cfg);
            EXPECT_NEAR(p.coherent_gain(), c.a0 + (c.w0 - c.a0) / n, 2e-7) << "window " << c.type << ", n " << n;
        }
    }
}

TEST(Windows, KaiserEndsAndDegenerateBeta) {
    const auto k5 = AudioProcessor::make_window(kWindowKaiser, 5, 8.6f);
    EXPECT_FLOAT_EQ(k5[2], 1.0f);
    EXPECT_FLOAT_EQ(k5[0], static_cast<float>(1.0 / AudioProcessor::bessel_i0(8.6f)));
    EXPECT_EQ(k5[0], k5[4]);
    EXPECT_EQ(k5[1], k5[3]);
    EXPECT_LT(k5[0], k5[1]);
    for (float beta : {0.0f, -3.0f}) {
        for (float v : AudioProcessor::make_window(kWindowKaiser, 33, beta)) EXPECT_EQ(v, 1.0f) << "beta " << beta;
    }
}

TEST(Windows, UnknownKindKeepsThePreviousTable) {
    AudioProcessor p;
    AnalysisConfig cfg = p.config();
    cfg.fft_size = 8;
    cfg.window = kWindowBlackman;
    p.configure(cfg);
    const auto before = p.window_table();
    cfg.window = 6;
    p.configure(cfg);
    EXPECT_EQ(p.window_table(), before);
    // Growing with an unknown kind keeps the old values and zeros the new ones.
    cfg.fft_size = 16;
    p.configure(cfg);
    const auto grown = p.window_table();
    ASSERT_EQ(grown.size(), 16u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(grown[i], before[i]);
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(grown[i], 0.0f);
}

TEST(Configure, RebuildsOnlyForSizeWindowOrBeta) {
    // A rebuild restarts block collection, which fill() shows.
    struct Case {
        const char* what;
        void (*change)(AnalysisConfig&);
        bool rebuilds;
    };
    const Case cases[] = {
        {"beta +1e-7", [](AnalysisConfig& c) { c.kaiser_beta += 1e-7f; }, false},
        {"beta +1e-5", [](AnalysisConfig& c) { c.kaiser_beta += 1e-5f; }, true},
        {"sample_rate", [](AnalysisConfig& c) { c.sample_rate = 44100; }, false},
        {"channels", [](AnalysisConfig& c) { c.channels = 1; }, false},
        {"vad fields", [](AnalysisConfig& c) { c.vad_enabled = true, c.vad_threshold_db = -10, c.vad_episode_ms = 5; }, false},
        {"window", [](AnalysisConfig& c) { c.window = kWindowBlackmanHarris; }, true},
        {"fft_size", [](AnalysisConfig& c) { c.fft_size = 8192; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioProcessor p;  // Hann, so the beta cases also show that the window kind does not matter
        std::vector<float> frames(2 * 100, 0.25f);
        AnalysisResult r;
        p.process(frames.data(), frames.size() * 4, r);
        ASSERT_EQ(p.fill(), 100u);
        AnalysisConfig cfg = p.config();
        c.change(cfg);
        p.configure(cfg);
        EXPECT_EQ(p.fill(), c.rebuilds ? 0u : 100u);
    }
}

// --- Bessel I0 -------------------------------------------------------------------------------

long double i0_series(long double x) {
    long double term = 1.0L, sum = 1.0L;
    const long double q = x * x / 4.0L;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<long double>(k) * k);
        sum += term;
        if (term < sum * 1e-21L) break;
    }
    return sum;
}

TEST(BesselI0, FollowsTheSeriesOnBothSidesOf375) {
    EXPECT_EQ(AudioProcessor::bessel_i0(0.0), 1.0);
    // The polynomial branch is good to 1.6e-7 absolute, the asymptotic one to 1.9e-7 of its
    // bracket, i.e. relative; both stay within 2e-7 relative of I0 over this range.
    for (double x = -20.0; x <= 20.0; x += 0.0625) {
        const long double ref = i0_series(x);
        EXPECT_NEAR(AudioProcessor::bessel_i0(x) / static_cast<double>(ref), 1.0, 2e-7) << "x = " << x;
    }
    // Where the branches meet they agree to about 1e-7 relative.
    const double below = AudioProcessor::bessel_i0(std::nextafter(3.75, 0.0));
    const double at = AudioProcessor::bessel_i0(3.75);
    EXPECT_NEAR(below / at, 1.0, 3e-7);
    EXPECT_NE(below, at);  // two different formulas are in use
}

}  // namespace
}  // namespace rer
