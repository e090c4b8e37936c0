// The sound level meter against signals whose readings are known in closed form.
#include "dsp/sound_level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace rer {
namespace {

constexpr double kPi = std::numbers::pi;

// Amplitude of a sine whose mean square reads `db` dBFS.
double amplitude_for(double db) { return std::sqrt(2.0) * std::pow(10.0, db / 20.0); }

std::vector<float> sine(double hz, double amplitude, size_t frames, double fs, double phase = 0.0) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / fs + phase));
    }
    return v;
}

SlmReading measure(const std::vector<float>& mono, double fs, LevelCalibration cal = {}) {
    SoundLevelMeter meter;
    EXPECT_TRUE(meter.reset(static_cast<uint32_t>(fs), 1));
    meter.set_calibration(cal);
    meter.add(mono.data(), mono.size());
    return meter.reading();
}

// The nominal third-octave frequencies of the standard are the exact base-ten ones.
std::vector<double> third_octaves(double top_hz) {
    std::vector<double> f;
    for (int k = -20; k <= 13; ++k) {
        const double hz = 1000.0 * std::pow(10.0, k / 10.0);
        if (hz <= top_hz * 1.001) f.push_back(hz);
    }
    return f;
}

// The digital filters against the standard's formula at every third-octave frequency from
// 10 Hz to 20 kHz: within 0.1 dB (a plain bilinear design is 8 dB low at 16 kHz at 44.1 kHz).
TEST(WeightingFilter, MatchesTheFormulaAtEveryThirdOctaveUpTo20kHz) {
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        for (SlmWeighting w : {SlmWeighting::A, SlmWeighting::C}) {
            const WeightingFilter filter(w, fs);
            for (double hz : third_octaves(20000.0)) {
                EXPECT_NEAR(filter.response_db(hz), WeightingFilter::formula_db(w, hz), 0.1)
                    << fs << " Hz, " << (w == SlmWeighting::A ? "A" : "C") << " at " << hz;
            }
            EXPECT_NEAR(filter.response_db(1000.0), 0.0, 1e-9);
        }
    }
    // Published values of the weightings (IEC 61672-1, rounded to 0.1 dB) at the exact
    // base-ten frequencies 1000 * 10^(k/10) that its nominal ones stand for.
    const struct {
        int k;
        double a, c;
    } table[] = {{-20, -70.4, -14.3}, {-15, -39.4, -3.0}, {-10, -19.1, -0.3}, {0, 0.0, 0.0},
                 {6, 1.0, -0.8},      {10, -2.5, -4.4},   {12, -6.6, -8.5},   {13, -9.3, -11.2}};
    for (const auto& t : table) {
        const double hz = 1000.0 * std::pow(10.0, t.k / 10.0);
        EXPECT_NEAR(WeightingFilter::formula_db(SlmWeighting::A, hz), t.a, 0.05) << hz;
        EXPECT_NEAR(WeightingFilter::formula_db(SlmWeighting::C, hz), t.c, 0.05) << hz;
    }
}

// Steady sines through the running meter: LAeq - LZeq and LCeq - LZeq follow the formula.
TEST(SoundLevelMeter, SteadySinesFollowTheWeightingFormula) {
    for (double fs : {44100.0, 48000.0}) {
        for (double hz : {31.5, 100.0, 1000.0, 4000.0, 8000.0, 12500.0, 16000.0}) {
            // A long tone: its switch-on transient is a small part of 3 s.
            const size_t frames = static_cast<size_t>(3 * fs);
            const std::vector<float> tone = sine(hz, 0.5, frames, fs);
            SoundLevelMeter meter;
            ASSERT_TRUE(meter.reset(static_cast<uint32_t>(fs), 1));
            meter.add(tone.data(), static_cast<uint64_t>(fs));
            meter.add(tone.data() + static_cast<size_t>(fs), frames - static_cast<size_t>(fs));
            const SlmReading r = meter.reading();
            EXPECT_NEAR(r.lzeq, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.01) << hz;
            EXPECT_NEAR(r.laeq - r.lzeq, WeightingFilter::formula_db(SlmWeighting::A, hz), 0.1) << fs << " " << hz;
            EXPECT_NEAR(r.lceq - r.lzeq, WeightingFilter::formula_db(SlmWeighting::C, hz), 0.1) << fs << " " << hz;
        }
    }
}

// 4 kHz tone bursts from silence: LAFmax and LASmax below the steady level by
// 10 lg(1 - e^(-Tb / tau)), and LAE of the burst 10 lg(Tb / 1 s) against the steady level;
// within 0.1 dB, and 0.25 dB for bursts of one to four cycles, whose spread spectrum the A
// weighting lowers a little (the standard allows +1/-3 dB at 0.25 ms).
TEST(SoundLevelMeter, ToneBurstsFollowTheTimeWeightingAndExposure) {
    const double fs = 48000.0;
    const double amplitude = amplitude_for(-20.0);
    const double steady = measure(sine(4000.0, amplitude, static_cast<size_t>(10 * fs), fs), fs).las;
    for (double tb_ms : {1000.0, 500.0, 200.0, 100.0, 50.0, 20.0, 10.0, 5.0, 2.0, 1.0, 0.5, 0.25}) {
        SCOPED_TRACE(tb_ms);
        const size_t burst = static_cast<size_t>(std::llround(tb_ms * 1e-3 * fs));  // whole cycles of 4 kHz
        std::vector<float> signal(static_cast<size_t>(0.5 * fs), 0.0f);
        const std::vector<float> tone = sine(4000.0, amplitude, burst, fs);
        signal.insert(signal.end(), tone.begin(), tone.end());
        signal.resize(signal.size() + static_cast<size_t>(6 * fs), 0.0f);
        const SlmReading r = measure(signal, fs);
        const double tb = tb_ms * 1e-3;
        const double tolerance = tb_ms <= 1.0 ? 0.25 : 0.1;
        EXPECT_NEAR(r.lafmax - steady, 10.0 * std::log10(1.0 - std::exp(-tb / 0.125)), tolerance);
        EXPECT_NEAR(r.lasmax - steady, 10.0 * std::log10(1.0 - std::exp(-tb / 1.0)), tolerance);
        EXPECT_NEAR(r.lae - steady, 10.0 * std::log10(tb), tolerance);
    }
}

// C-weighted peaks of one cycle and of half cycles, against the steady C level of the same
// sine (IEC 61672-1's reference differences: 2.5, 3.5, 2.4 and 3.4 dB, class 1 tolerance
// 1 dB at 500 Hz and 2 dB at 31.5 Hz and 8 kHz). At 8 kHz a half cycle is three samples at
// 48 kHz, not the smooth pulse of the standard, and reads about 1 dB above it: the 8 kHz
// cases are held to the tolerance only, the others to half a decibel.
TEST(SoundLevelMeter, CPeakOfOneCycleAndHalfCycles) {
    const double fs = 48000.0;
    const struct {
        double hz;
        double cycles;   // 1 or 0.5
        double sign;     // +1 or -1: the half cycle's polarity
        double expected;
        double tolerance;
    } cases[] = {
        {31.5, 1.0, 1.0, 2.5, 2.0},  {500.0, 1.0, 1.0, 3.5, 1.0},  {500.0, 0.5, 1.0, 2.4, 1.0},
        {500.0, 0.5, -1.0, 2.4, 1.0}, {8000.0, 1.0, 1.0, 3.4, 2.0}, {8000.0, 0.5, 1.0, 2.4, 2.0},
        {8000.0, 0.5, -1.0, 2.4, 2.0},
    };
    const double amplitude = 0.25;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << c.cycles << " cycle, sign " << c.sign);
        const SlmReading steady = measure(sine(c.hz, amplitude, static_cast<size_t>(4 * fs), fs), fs);
        const double lc = steady.lceq;
        std::vector<float> signal(static_cast<size_t>(0.1 * fs), 0.0f);
        const size_t n = static_cast<size_t>(std::llround(c.cycles * fs / c.hz));
        for (size_t i = 0; i < n; ++i) {
            signal.push_back(static_cast<float>(c.sign * amplitude * std::sin(2.0 * kPi * c.hz * double(i) / fs)));
        }
        signal.resize(signal.size() + static_cast<size_t>(0.5 * fs), 0.0f);
        const SlmReading r = measure(signal, fs);
        EXPECT_NEAR(r.lcpeak - lc, c.expected, c.tolerance);
        if (c.hz < 1000.0) {
            EXPECT_NEAR(r.lcpeak - lc, c.expected, 0.5) << "well inside the tolerance";
        }
    }
}

// A calibrated 1 kHz sine: with 94 dB SPL reading -26 dBFS, a sine at -26 dBFS reads 94 dB
// in every A, C and Z reading and its peak 97.01 dB; uncalibrated, -26 dBFS. The tone fades
// in over 0.2 s: a sine switched on at once overshoots in the 20 Hz high-pass of C, as it
// would in the analogue filter.
TEST(SoundLevelMeter, CalibratedSineReadsItsSoundPressureLevel) {
    const double fs = 48000.0;
    std::vector<float> tone = sine(1000.0, amplitude_for(-26.0), static_cast<size_t>(40 * fs), fs);
    const size_t ramp = static_cast<size_t>(0.2 * fs);
    for (size_t i = 0; i < ramp; ++i) tone[i] *= static_cast<float>(0.5 - 0.5 * std::cos(kPi * double(i) / ramp));
    const LevelCalibration cal{true, -26.0};
    const SlmReading r = measure(tone, fs, cal);
    EXPECT_TRUE(r.calibrated);
    EXPECT_STREQ(r.unit, "dB SPL");
    for (double v : {r.laeq, r.lceq, r.lzeq, r.laf, r.las, r.lafmax, r.lasmax, r.laf10, r.laf50, r.laf90, r.lafmin,
                     r.lasmin}) {
        EXPECT_NEAR(v, 94.0, 0.05);
    }
    EXPECT_NEAR(r.lai, 94.0, 0.2);
    EXPECT_NEAR(r.lcpeak, 97.01, 0.05);
    EXPECT_NEAR(r.lzpeak, 97.01, 0.05);
    EXPECT_NEAR(r.lae, 94.0 + 10.0 * std::log10(40.0), 0.05);
    const SlmReading plain = measure(tone, fs);
    EXPECT_FALSE(plain.calibrated);
    EXPECT_STREQ(plain.unit, "dBFS");
    EXPECT_NEAR(plain.laeq, -26.0, 0.05);
}

// Level linearity: a 8 kHz sine from 0 down to -140 dBFS reads its level at every step.
TEST(SoundLevelMeter, LevelLinearity) {
    const double fs = 48000.0;
    const double a8k = WeightingFilter::formula_db(SlmWeighting::A, 8000.0);
    for (double db = 0.0; db >= -140.0; db -= 10.0) {
        const SlmReading r = measure(sine(8000.0, amplitude_for(db), static_cast<size_t>(2 * fs), fs), fs);
        EXPECT_NEAR(r.laeq - a8k, db, 0.1) << db;
        EXPECT_NEAR(r.lzeq, db, 0.01) << db;
    }
}

// Percentiles, minima, overload, non-finite input and the logging intervals.
TEST(SoundLevelMeter, PercentilesMinimaOverloadAndIntervals) {
    const double fs = 48000.0;
    // 4 s at -20 dBFS, then 16 s at -40 dBFS (1 kHz, so A reads as Z): LAF10 is the loud part,
    // LAF50 and LAF90 the quiet one; LAFmin and LASmin the quiet level.
    std::vector<float> signal = sine(1000.0, amplitude_for(-20.0), static_cast<size_t>(4 * fs), fs);
    const std::vector<float> quiet = sine(1000.0, amplitude_for(-40.0), static_cast<size_t>(16 * fs), fs);
    signal.insert(signal.end(), quiet.begin(), quiet.end());
    signal[100] = 1.0f;
    signal[101] = -1.5f;
    signal[102] = std::numeric_limits<float>::quiet_NaN();
    SoundLevelMeter meter;
    ASSERT_TRUE(meter.reset(48000, 1));
    std::vector<SlmIntervalReading> intervals;
    for (size_t at = 0; at < signal.size(); at += 48000) {
        meter.add(signal.data() + at, 48000);
        intervals.push_back(meter.interval_reading());
        meter.start_interval();
    }
    const SlmReading r = meter.reading();
    EXPECT_NEAR(r.laf10, -20.0, 0.1);
    EXPECT_NEAR(r.laf50, -40.0, 0.1);
    EXPECT_NEAR(r.laf90, -40.0, 0.1);
    EXPECT_NEAR(r.lafmin, -40.0, 0.1);
    EXPECT_NEAR(r.lasmin, -40.0, 0.1);
    EXPECT_NEAR(r.lafmax, -20.0, 0.1);
    EXPECT_EQ(r.overload_samples, 2u);
    EXPECT_EQ(r.non_finite_samples, 1u);
    EXPECT_NEAR(r.laeq, 10.0 * std::log10((4 * 0.01 + 16 * 0.0001) / 20.0), 0.05);
    ASSERT_EQ(intervals.size(), 20u);
    EXPECT_EQ(intervals[0].overload_samples, 2u);
    EXPECT_EQ(intervals[1].overload_samples, 0u);
    EXPECT_NEAR(intervals[1].laeq, -20.0, 0.05);
    EXPECT_NEAR(intervals[10].start_s, 10.0, 1e-9);
    EXPECT_NEAR(intervals[10].laeq, -40.0, 0.05);
    EXPECT_NEAR(intervals[10].lafmax, -40.0, 0.05);
    EXPECT_NEAR(intervals[10].laf90, -40.0, 0.05);
    EXPECT_NEAR(intervals[10].lcpeak, -40.0 + 3.01, 0.05);
    EXPECT_NEAR(intervals[4].lafmax, -20.0, 0.1) << "the F level still falls from the loud part";

    // Shorter than the settling of S: its minimum is not known yet.
    const SlmReading brief = measure(sine(1000.0, 0.1, 2 * 48000, fs), fs);
    EXPECT_EQ(brief.lasmin, -INFINITY);
    EXPECT_TRUE(std::isfinite(brief.lafmin));
    EXPECT_FALSE(SoundLevelMeter().add(signal.data(), 1));
    EXPECT_FALSE(meter.reset(7999, 1));
    EXPECT_FALSE(meter.reset(48000, 0));
}

}  // namespace
}  // namespace rer
