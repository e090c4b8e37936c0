/*
 * Measures sound levels from interleaved samples. Each sample passes through recursive A and C
 * weighting filters; the squares are averaged over the channels and feed running sums, exponential
 * time averages, extremes and a histogram, which the readings turn into dB only when asked. A
 * filter is designed when it is constructed, from bilinear high-pass sections and a fitted section
 * that shapes the top end. reset must succeed before add accepts samples, and start_interval
 * begins a new stretch without disturbing the filters, the time averages or the totals.
 */
#include "dsp/sound_level_meter.h"

#include "dsp/rta_bands.h"

#include <algorithm>
#include <array>
#include <complex>

namespace rer {

namespace {

using Complex = std::complex<double>;

// The pole frequencies of IEC 61672-1's weightings, in Hz.
constexpr double kF1 = 20.598997;
constexpr double kF2 = 107.65265;
constexpr double kF3 = 737.86223;
constexpr double kF4 = 12194.217;
constexpr double kPi = 3.14159265358979323846;

// Order of the fitted numerator of the 12.2 kHz section.
constexpr int kFitOrder = 4;

// LAF histogram: 0.01 dB bins over this range of mean-square levels (dBFS).
constexpr double kHistogramFloorDb = -250.0;
constexpr double kHistogramStepDb = 0.01;
constexpr size_t kHistogramBins = 35000;  // up to +100 dBFS

// A first-order high-pass s / (s + w) by the bilinear transform, as (b0, b1, a1).
std::array<double, 3> bilinear_high_pass(double hz, double fs) {
    // The corner is not pre-warped, so the digital response drifts from the analogue one towards
    // the Nyquist frequency; the fitted section takes up that difference. At 48000 Hz and 20.6 Hz
    // the result is about (0.99865, -0.99865, -0.99731), and b0 + b1 = 0 blocks a constant input.
    const double w = 2.0 * kPi * hz;
    const double k = 2.0 * fs;
    return {k / (k + w), -k / (k + w), (w - k) / (k + w)};
}

// The product of two first-order sections as one second-order section.
void combine(const std::array<double, 3>& p, const std::array<double, 3>& q, double* b, double& a1, double& a2) {
    // Multiplies the polynomials in z^-1, with the leading 1 of each denominator implied. Only
    // b[0] to b[2] are written, while squared_magnitude reads five coefficients, so b[3] and b[4]
    // must be zero beforehand.
    b[0] = p[0] * q[0];
    b[1] = p[0] * q[1] + p[1] * q[0];
    b[2] = p[1] * q[1];
    a1 = p[2] + q[2];
    a2 = p[2] * q[2];
}

// |H(e^{jw})|^2 of a section with numerator b[0..4] and denominator 1 + a1 z^-1 + a2 z^-2.
double squared_magnitude(const double* b, double a1, double a2, double w) {
    // w is in radians per sample, so pi is the Nyquist frequency.
    const Complex z1 = std::polar(1.0, -w);
    Complex num = 0.0;
    Complex zk = 1.0;
    for (int k = 0; k < 5; ++k) {
        num += b[k] * zk;
        zk *= z1;
    }
    const Complex den = 1.0 + a1 * z1 + a2 * z1 * z1;
    return std::norm(num) / std::norm(den);
}

// Roots of c[0] + c[1] x + ... + c[n] x^n (Durand-Kerner; n is small, the roots simple).
std::vector<Complex> polynomial_roots(const std::vector<double>& c) {
    const int n = static_cast<int>(c.size()) - 1;
    std::vector<Complex> r(static_cast<size_t>(n));
    // The starting points are powers of one complex number: distinct, so that no difference below
    // is zero at the start, and mostly off the real axis, so that complex root pairs can be
    // reached.
    for (int i = 0; i < n; ++i) r[static_cast<size_t>(i)] = std::pow(Complex(0.4, 0.9), i);
    // Horner's scheme, divided by the leading coefficient because the iteration step assumes a
    // polynomial that starts with 1 x^n. c[n] must therefore not be zero.
    const auto value = [&](Complex x) {
        Complex s = 0.0;
        for (int k = n; k >= 0; --k) s = s * x + c[static_cast<size_t>(k)];
        return s / c[static_cast<size_t>(n)];
    };
    for (int iteration = 0; iteration < 500; ++iteration) {
        double moved = 0.0;
        for (int i = 0; i < n; ++i) {
            Complex d = 1.0;
            for (int j = 0; j < n; ++j) {
                if (j != i) d *= r[static_cast<size_t>(i)] - r[static_cast<size_t>(j)];
            }
            const Complex step = value(r[static_cast<size_t>(i)]) / d;
            // Updated at once, so the roots that follow in the same sweep already use the new
            // value.
            r[static_cast<size_t>(i)] -= step;
            moved = std::max(moved, std::abs(step));
        }
        if (moved < 1e-15) break;
    }
    return r;
}

// Solves the small dense system m x = v in place (Gaussian elimination with pivoting).
std::vector<double> solve(std::vector<double> m, std::vector<double> v) {
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
        size_t pivot = i;
        for (size_t r = i + 1; r < n; ++r) {
            // The largest entry of the column becomes the divisor, which keeps the factors f small
            // and limits rounding error. The matrix must not be singular.
            if (std::fabs(m[r * n + i]) > std::fabs(m[pivot * n + i])) pivot = r;
        }
        for (size_t c = 0; c < n; ++c) std::swap(m[i * n + c], m[pivot * n + c]);
        std::swap(v[i], v[pivot]);
        // Clears the column above the pivot as well as below it. The matrix ends up diagonal, so
        // the final loop only divides and needs no back substitution.
        for (size_t r = 0; r < n; ++r) {
            if (r == i) continue;
            // Taken before the inner loop, which overwrites m[r * n + i] with zero.
            const double f = m[r * n + i] / m[i * n + i];
            for (size_t c = 0; c < n; ++c) m[r * n + c] -= f * m[i * n + c];
            v[r] -= f * v[i];
        }
    }
    for (size_t i = 0; i < n; ++i) v[i] /= m[i * n + i];
    return v;
}

}  // namespace

double WeightingFilter::formula_db(SlmWeighting weighting, double f) {
    if (weighting == SlmWeighting::Z) return 0.0;
    // The A and C curves fall to nothing at 0 Hz, whereas weighting_db answers 0 dB there, so that
    // case is settled first. The negated test catches NaN too.
    if (!(f > 0.0)) return -INFINITY;
    // The standard's curves, the same ones the analyzer's band weighting reads.
    return weighting_db(weighting == SlmWeighting::C ? kWeightingC : kWeightingA, f);
}

WeightingFilter::WeightingFilter(SlmWeighting weighting, double fs) : weighting_(weighting), sample_rate_(fs) {
    if (weighting == SlmWeighting::Z) {
        // Sections that pass their input unchanged let response_db multiply all three without a
        // special case; step returns before using them.
        low_pass_.b[0] = 1.0;
        high_pass_low_.b[0] = 1.0;
        high_pass_mid_.b[0] = 1.0;
        return;
    }
    const bool a = weighting == SlmWeighting::A;
    // Both curves have this pole twice, so the same first-order section is squared.
    combine(bilinear_high_pass(kF1, fs), bilinear_high_pass(kF1, fs), high_pass_low_.b, high_pass_low_.a1,
            high_pass_low_.a2);
    if (a) {
        combine(bilinear_high_pass(kF2, fs), bilinear_high_pass(kF3, fs), high_pass_mid_.b, high_pass_mid_.a1,
                high_pass_mid_.a2);
    } else {
        // C has no middle poles; the unit section keeps the product in response_db right, and step
        // skips it.
        high_pass_mid_.b[0] = 1.0;
    }

    // The 12.2 kHz double pole, matched.
    const double p = std::exp(-2.0 * kPi * kF4 / fs);
    // The double pole sits at p, which lies between 0 and 1 at any positive rate, so the section
    // is stable. At 48000 Hz p is about 0.2027, giving a1 = -0.4053 and a2 = 0.0411. These must be
    // set before target is called, since it reads them.
    low_pass_.a1 = -2.0 * p;
    low_pass_.a2 = p * p;

    // What its numerator's squared magnitude should be at w: the analogue low-pass times the
    // analogue high-pass sections over their digital forms, times the denominator.
    const auto target = [&](double hz) {
        const double w = 2.0 * kPi * hz / fs;
        const double f2 = hz * hz;
        double analogue = 1.0 / ((1.0 + f2 / (kF4 * kF4)) * (1.0 + f2 / (kF4 * kF4)));
        double hp = f2 / (f2 + kF1 * kF1);
        analogue *= hp * hp;
        if (a) analogue *= f2 / (f2 + kF2 * kF2) * f2 / (f2 + kF3 * kF3);
        // Dividing by the digital high-pass response moves its departure from the analogue curve
        // into the target, so the fitted numerator corrects it.
        double digital = squared_magnitude(high_pass_low_.b, high_pass_low_.a1, high_pass_low_.a2, w);
        if (a) digital *= squared_magnitude(high_pass_mid_.b, high_pass_mid_.a1, high_pass_mid_.a2, w);
        const Complex z1 = std::polar(1.0, -w);
        const double den = std::norm(1.0 + low_pass_.a1 * z1 + low_pass_.a2 * z1 * z1);
        return analogue / digital * den;
    };

    // Least squares on |B|^2 = r0 + 2 sum r_k cos(k w), relative error, over 10 Hz to just
    // below the Nyquist frequency (above 20 kHz with a small weight: it only has to stay
    // sensible there).
    constexpr size_t kTerms = kFitOrder + 1;
    std::vector<double> normal(kTerms * kTerms, 0.0);
    std::vector<double> rhs(kTerms, 0.0);
    // Steps of 1 % put the same number of points in every octave; even steps in Hz would let the
    // top octave dominate the fit. At 48000 Hz this makes about 780 points.
    for (double hz = 10.0; hz < 0.999 * fs / 2.0; hz *= 1.01) {
        const double w = 2.0 * kPi * hz / fs;
        const double e = target(hz);
        double row[kTerms];
        row[0] = 1.0;
        // The terms for +k and -k of the squared magnitude are equal, and their exponentials add
        // up to 2 cos(k w).
        for (size_t k = 1; k < kTerms; ++k) row[k] = 2.0 * std::cos(static_cast<double>(k) * w);
        const double weight = (hz <= 20000.0 ? 1.0 : 0.05) / (e * e);
        for (size_t r = 0; r < kTerms; ++r) {
            // Adds this point straight into the normal equations, so no list of points is kept.
            rhs[r] += weight * row[r] * e;
            for (size_t c = 0; c < kTerms; ++c) normal[r * kTerms + c] += weight * row[r] * row[c];
        }
    }
    const std::vector<double> r = solve(normal, rhs);

    // Factor: with y = z + 1/z, z^k + z^-k = 2 T_k(y / 2), so |B|^2 is a polynomial in y.
    // Each root y gives z^2 - y z + 1 = 0, whose root inside the unit circle is a zero of the
    // minimum-phase numerator.
    static const std::vector<std::vector<double>> kChebyshev = {
        {2.0}, {0.0, 1.0}, {-2.0, 0.0, 1.0}, {0.0, -3.0, 0.0, 1.0}, {2.0, 0.0, -4.0, 0.0, 1.0}};
    std::vector<double> poly(kTerms, 0.0);
    // r[0] appears once in the sum, without the factor 2 of the other terms, so the first table
    // row is not used for it.
    poly[0] = r[0];
    for (size_t k = 1; k < kTerms; ++k) {
        // Row k holds z^k + 1/z^k in powers of y. For k = 2 it is y^2 - 2, because y^2 = z^2 + 2 +
        // 1/z^2.
        for (size_t j = 0; j < kChebyshev[k].size(); ++j) poly[j] += r[k] * kChebyshev[k][j];
    }
    std::vector<Complex> numerator = {1.0};
    for (const Complex& y : polynomial_roots(poly)) {
        const Complex d = std::sqrt(y * y - 4.0);
        const Complex z1 = (y + d) / 2.0;
        // The two solutions multiply to 1, so if one lies outside the unit circle the other lies
        // inside. For y = 2.5, d is 1.5 and the candidates are 2 and 0.5; 0.5 is taken.
        const Complex z = std::abs(z1) <= 1.0 ? z1 : (y - d) / 2.0;
        std::vector<Complex> next(numerator.size() + 1, 0.0);
        // Multiplies the numerator by (1 - z z^-1). Four roots turn the single coefficient into
        // five.
        for (size_t i = 0; i < numerator.size(); ++i) {
            next[i] += numerator[i];
            next[i + 1] -= numerator[i] * z;
        }
        numerator = std::move(next);
    }
    // Complex zeros come in conjugate pairs, so the imaginary parts cancel apart from rounding.
    for (size_t k = 0; k < numerator.size() && k < 5; ++k) low_pass_.b[k] = numerator[k].real();

    // Scale so that 1 kHz reads 0 dB exactly.
    gain_ = 1.0;
    // response_db includes gain_, which is why it had to be 1 for this call. The factor also
    // restores the scale lost when the numerator was rebuilt from its roots with a leading 1.
    gain_ = std::pow(10.0, -response_db(1000.0) / 20.0);
}

double WeightingFilter::response_db(double hz) const {
    const double w = 2.0 * kPi * hz / sample_rate_;
    double m = squared_magnitude(high_pass_low_.b, high_pass_low_.a1, high_pass_low_.a2, w) *
               squared_magnitude(high_pass_mid_.b, high_pass_mid_.a1, high_pass_mid_.a2, w) *
               squared_magnitude(low_pass_.b, low_pass_.a1, low_pass_.a2, w);
    return 10.0 * std::log10(m * gain_ * gain_);
}

// Direct form II transposed sections; the state holds two values for each of the first two
// sections and four for the fitted one.
double WeightingFilter::step(State& st, double x) const {
    if (weighting_ == SlmWeighting::Z) return x;
    double* s = st.s;
    const Section& h = high_pass_low_;
    // Each section reads its first state value before replacing it, and s[0] takes the old s[1]
    // before s[1] changes; this order must be kept.
    double y = h.b[0] * x + s[0];
    s[0] = h.b[1] * x - h.a1 * y + s[1];
    s[1] = h.b[2] * x - h.a2 * y;
    x = y;
    if (weighting_ == SlmWeighting::A) {
        const Section& m = high_pass_mid_;
        y = m.b[0] * x + s[2];
        s[2] = m.b[1] * x - m.a1 * y + s[3];
        s[3] = m.b[2] * x - m.a2 * y;
        x = y;
    }
    // The fitted section has four delays in its numerator but two in its denominator, so s[6] and
    // s[7] receive no feedback from y.
    const Section& l = low_pass_;
    y = l.b[0] * x + s[4];
    s[4] = l.b[1] * x - l.a1 * y + s[5];
    s[5] = l.b[2] * x - l.a2 * y + s[6];
    s[6] = l.b[3] * x + s[7];
    s[7] = l.b[4] * x;
    // The gain is applied outside the recursion, so the state holds unscaled values.
    return y * gain_;
}

bool SoundLevelMeter::reset(uint32_t sample_rate, uint16_t channels) {
    // Cleared first, so that after a refused format add and the readings stay inactive until a
    // later reset succeeds.
    ready_ = false;
    if (channels == 0 || channels > 64 || sample_rate < 8000 || sample_rate > 1536000) return false;
    sample_rate_ = sample_rate;
    channels_ = channels;
    const double fs = sample_rate;
    filters_.clear();
    filters_.emplace_back(SlmWeighting::A, fs);
    filters_.emplace_back(SlmWeighting::C, fs);
    // Channel c uses entry 2c for A and 2c + 1 for C; add relies on this layout and on the filter
    // order above.
    states_.assign(static_cast<size_t>(channels) * 2, WeightingFilter::State{});
    // The exact per-sample step of an exponential average: after one time constant it has covered
    // 63 % of a jump, whatever the sample rate.
    alpha_f_ = 1.0 - std::exp(-1.0 / (kTauF * fs));
    alpha_s_ = 1.0 - std::exp(-1.0 / (kTauS * fs));
    alpha_i_ = 1.0 - std::exp(-1.0 / (kTauI * fs));
    decay_i_ = std::exp(-1.0 / (kTauIDecay * fs));
    // The averages start from zero. After ten time constants the remaining gap is e^-10, about
    // 0.0002 dB for a steady sound, so the minima do not record the initial rise.
    settle_f_ = static_cast<uint64_t>(std::llround(10.0 * kTauF * fs));
    settle_s_ = static_cast<uint64_t>(std::llround(10.0 * kTauS * fs));
    // At least 1, because add uses it as a divisor.
    percentile_frames_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(kPercentileStep * fs)));

    frames_ = 0;
    f_ = s_ = i_ = i_hold_ = 0.0;
    sum_a_ = sum_c_ = sum_z_ = 0.0;
    f_max_ = s_max_ = 0.0;
    // The first settled value replaces infinity; reading reports one that is still infinite as
    // -infinity.
    f_min_ = s_min_ = INFINITY;
    peak_c_ = peak_z_ = 0.0;
    overload_ = 0;
    non_finite_ = 0;
    histogram_.assign(kHistogramBins, 0);
    histogram_count_ = 0;
    interval_histogram_.assign(kHistogramBins, 0);
    // Must follow the reset of frames_ and the sizing of the interval histogram, since it copies
    // the one and clears the other in place.
    start_interval();
    ready_ = true;
    return true;
}

// The filters and time averages run on, so the first values of a new interval, its maximum
// included, carry the decay of the sound before it.
void SoundLevelMeter::start_interval() {
    interval_start_ = frames_;
    interval_sum_a_ = 0.0;
    interval_sum_c_ = 0.0;
    interval_f_max_ = 0.0;
    interval_peak_c_ = 0.0;
    interval_overload_ = 0;
    std::fill(interval_histogram_.begin(), interval_histogram_.end(), 0);
    interval_histogram_count_ = 0;
}

void SoundLevelMeter::add_percentile_sample(double mean_square) {
    double db = mean_square > 0.0 ? 10.0 * std::log10(mean_square) : kHistogramFloorDb;
    // Keeps the index inside the histogram: the top bin is 34999, at 99.99 dB. A level of -20 dB
    // goes to bin 23000. Levels are stored without the calibration offset, which exceeded adds
    // when read.
    db = std::clamp(db, kHistogramFloorDb, kHistogramFloorDb + kHistogramStepDb * (kHistogramBins - 1));
    const size_t bin = static_cast<size_t>(std::lround((db - kHistogramFloorDb) / kHistogramStepDb));
    ++histogram_[bin];
    ++histogram_count_;
    ++interval_histogram_[bin];
    ++interval_histogram_count_;
}

bool SoundLevelMeter::add(const float* samples, uint64_t frames) {
    if (!ready_) return false;
    const WeightingFilter& fa = filters_[0];
    const WeightingFilter& fc = filters_[1];
    const double per_channel = 1.0 / channels_;
    for (uint64_t n = 0; n < frames; ++n) {
        const float* frame = samples + n * channels_;
        double ma = 0.0, mc = 0.0, mz = 0.0;
        for (uint16_t c = 0; c < channels_; ++c) {
            double x = frame[c];
            // The filters are recursive, so one NaN would stay in their state and spoil every
            // later output.
            if (!std::isfinite(x)) {
                x = 0.0;
                ++non_finite_;
            }
            const double ax = std::fabs(x);
            if (ax >= 1.0) {
                ++overload_;
                ++interval_overload_;
            }
            peak_z_ = std::max(peak_z_, ax);
            const double a = fa.step(states_[2 * c], x);
            const double cw = fc.step(states_[2 * c + 1], x);
            const double acw = std::fabs(cw);
            peak_c_ = std::max(peak_c_, acw);
            interval_peak_c_ = std::max(interval_peak_c_, acw);
            ma += a * a;
            mc += cw * cw;
            mz += x * x;
        }
        // Channels are averaged as energy: with two channels, one silent, the result lies 3 dB
        // below the active one.
        ma *= per_channel;
        mc *= per_channel;
        mz *= per_channel;
        sum_a_ += ma;
        sum_c_ += mc;
        sum_z_ += mz;
        interval_sum_a_ += ma;
        interval_sum_c_ += mc;
        f_ += alpha_f_ * (ma - f_);
        s_ += alpha_s_ * (ma - s_);
        i_ += alpha_i_ * (ma - i_);
        // Follows a rise of i_ at once but falls no faster than decay_i_ allows.
        i_hold_ = std::max(i_, i_hold_ * decay_i_);
        ++frames_;
        f_max_ = std::max(f_max_, f_);
        s_max_ = std::max(s_max_, s_);
        interval_f_max_ = std::max(interval_f_max_, f_);
        // frames_ already counts this frame, so the minimum starts with the first frame after the
        // settling time.
        if (frames_ > settle_f_) f_min_ = std::min(f_min_, f_);
        if (frames_ > settle_s_) s_min_ = std::min(s_min_, s_);
        // Counted from reset, so the sampling rhythm does not depend on how the input is split
        // into calls or intervals.
        if (frames_ % percentile_frames_ == 0) add_percentile_sample(f_);
    }
    return true;
}

double SoundLevelMeter::level(double mean_square) const {
    // Silence, NaN and negative values read -infinity; only a positive infinity is passed through.
    if (!(mean_square > 0.0) || !std::isfinite(mean_square)) {
        return mean_square == INFINITY ? INFINITY : -INFINITY;
    }
    return 10.0 * std::log10(mean_square) + calibration_.offset_db();
}

double SoundLevelMeter::peak_level(double peak) const { return level(peak * peak); }

void SoundLevelMeter::exceeded(const std::vector<uint64_t>& histogram, uint64_t count, double& l10, double& l50,
                               double& l90) const {
    l10 = l50 = l90 = -INFINITY;
    if (count == 0) return;
    // The level that a fraction of the samples reach or exceed: counted from the top; the
    // floor bin is silence.
    double* const out[] = {&l10, &l50, &l90};
    const double wanted[] = {0.10 * static_cast<double>(count), 0.50 * static_cast<double>(count),
                             0.90 * static_cast<double>(count)};
    size_t next = 0;
    uint64_t above = 0;
    // Stops after bin 1, leaving out the silent floor bin. If 20 % of the samples are silent, the
    // count reaches only 80 %, so l90 stays at -infinity.
    for (size_t bin = histogram.size(); bin-- > 1 && next < 3;) {
        above += histogram[bin];
        // One bin can satisfy several fractions: with all samples in a single bin, the three
        // levels are equal.
        while (next < 3 && static_cast<double>(above) >= wanted[next]) {
            *out[next++] = kHistogramFloorDb + kHistogramStepDb * static_cast<double>(bin) + calibration_.offset_db();
        }
    }
}

SlmReading SoundLevelMeter::reading() const {
    SlmReading r;
    r.calibrated = calibration_.calibrated;
    r.unit = calibration_.unit();
    // Before the first frame only the calibration fields are filled, which also avoids a division
    // by zero below.
    if (!ready_ || frames_ == 0) return r;
    const double n = static_cast<double>(frames_);
    r.seconds = n / sample_rate_;
    r.laf = level(f_);
    r.las = level(s_);
    r.lai = level(i_hold_);
    r.laeq = level(sum_a_ / n);
    r.lceq = level(sum_c_ / n);
    r.lzeq = level(sum_z_ / n);
    r.lae = level(sum_a_ / sample_rate_);  // the integral over time, against 1 s
    r.lafmax = level(f_max_);
    r.lasmax = level(s_max_);
    r.lafmin = std::isfinite(f_min_) ? level(f_min_) : -INFINITY;
    r.lasmin = std::isfinite(s_min_) ? level(s_min_) : -INFINITY;
    r.lcpeak = peak_level(peak_c_);
    r.lzpeak = peak_level(peak_z_);
    exceeded(histogram_, histogram_count_, r.laf10, r.laf50, r.laf90);
    r.overload_samples = overload_;
    r.non_finite_samples = non_finite_;
    return r;
}

SlmIntervalReading SoundLevelMeter::interval_reading() const {
    SlmIntervalReading r;
    if (!ready_) return r;
    r.start_s = static_cast<double>(interval_start_) / sample_rate_;
    const uint64_t frames = frames_ - interval_start_;
    r.seconds = static_cast<double>(frames) / sample_rate_;
    r.overload_samples = interval_overload_;
    // An interval without frames still reports its start, with a length of zero; the means below
    // would divide by that count.
    if (frames == 0) return r;
    r.laeq = level(interval_sum_a_ / static_cast<double>(frames));
    r.lceq = level(interval_sum_c_ / static_cast<double>(frames));
    r.lafmax = level(interval_f_max_);
    r.lcpeak = peak_level(interval_peak_c_);
    // An interval that ends before a percentile sample falls due has a count of 0 and reads
    // -infinity for all three.
    exceeded(interval_histogram_, interval_histogram_count_, r.laf10, r.laf50, r.laf90);
    return r;
}

}  // namespace rer
