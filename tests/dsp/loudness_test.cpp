// Loudness against references nobody here wrote: the signals of EBU Tech 3341 (loudness) and
// 3342 (loudness range) that can be generated exactly, with their published answers, and
// libebur128 on the same samples. rer-analyze --loudness against ffmpeg is in
// tests/tools/analyze_loudness_test.cpp.
#include "dsp/loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tone_analysis.h"


namespace rer {
namespace {

constexpr uint32_t kRate = 48000;

using test::Segment;
using test::sine_program;

LoudnessReading measure(const std::vector<float>& stereo, LoudnessMeter::Memory memory, uint64_t block = 4800,
                        uint32_t rate = kRate) {
    LoudnessMeter meter(memory);
    EXPECT_TRUE(meter.reset(rate, 2));
    const uint64_t frames = stereo.size() / 2;
    for (uint64_t f = 0; f < frames; f += block) EXPECT_TRUE(meter.add(stereo.data() + 2 * f, std::min(block, frames - f)));
    return meter.reading();
}

struct ReferenceCase {
    const char* name;
    std::vector<Segment> program;
    double integrated;
};

// EBU Tech 3341 cases 1-5 and a 10 s / 10 s alternation: the relative and absolute gates.
TEST(Loudness, Tech3341IntegratedLoudness) {
    const std::vector<ReferenceCase> cases = {
        {"1: -23 dBFS", {{20, -23}}, -23.0},
        {"2: -33 dBFS", {{20, -33}}, -33.0},
        {"-36 then -23, 10 s each: the relative gate drops the quiet half", {{10, -36}, {10, -23}}, -23.0},
        {"3: -36 / -23 / -36", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"4: -72 / -36 / -23 / -36 / -72: the absolute gate",
         {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}},
         -23.0},
        {"5: -26 / -20 / -26", {{20, -26}, {20.1, -20}, {19.9, -26}}, -23.0},
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> program = sine_program(c.program);
        const LoudnessReading exact = measure(program, LoudnessMeter::Memory::Exact);
        const LoudnessReading bounded = measure(program, LoudnessMeter::Memory::Bounded);
        EXPECT_NEAR(exact.integrated_lufs, c.integrated, 0.1);
        EXPECT_NEAR(bounded.integrated_lufs, c.integrated, 0.1);
        EXPECT_EQ(exact.frames, program.size() / 2);
    }
}

TEST(Loudness, SteadyToneMomentaryShortTermAndPeaks) {
    const LoudnessReading r = measure(sine_program({{5, -23}}), LoudnessMeter::Memory::Bounded);
    EXPECT_NEAR(r.momentary_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.short_term_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.sample_peak_dbfs, -23.0, 0.01);
    EXPECT_NEAR(r.true_peak_dbtp, -23.0, 0.1);
    EXPECT_NEAR(r.range_lu, 0.0, 0.1);
}

// The maxima of the momentary and short-term loudness outlast the loud part, in both memories
// and whatever the blocks fed (a block over several marks included): a -20 dBFS second after
// silence and before more silence reads -20 LUFS momentary at most, and 10 log10(1/3) lower
// short-term (one second of tone in the 3 s window).
TEST(Loudness, MaximaOfMomentaryAndShortTermOutlastTheLoudPart) {
    const std::vector<float> program = sine_program({{2, -200}, {1, -20}, {4, -200}});
    for (const auto memory : {LoudnessMeter::Memory::Exact, LoudnessMeter::Memory::Bounded}) {
        for (const uint64_t block : {uint64_t{480}, uint64_t{4800}, uint64_t{32768}}) {
            SCOPED_TRACE(block);
            const LoudnessReading r = measure(program, memory, block);
            EXPECT_LT(r.momentary_lufs, -150.0);  // the loud part has left the window
            EXPECT_NEAR(r.max_momentary_lufs, -20.0, 0.05);
            EXPECT_NEAR(r.max_short_term_lufs, -20.0 + 10.0 * std::log10(1.0 / 3.0), 0.05);
        }
    }
    EXPECT_EQ(LoudnessReading{}.max_momentary_lufs, -INFINITY);
}

// EBU Tech 3342 cases 1 and 2: two levels, 20 s each.
TEST(Loudness, Tech3342LoudnessRange) {
    const struct {
        std::vector<Segment> program;
        double range;
    } cases[] = {{{{20, -20}, {20, -30}}, 10.0}, {{{20, -20}, {20, -15}}, 5.0}, {{{20, -20}, {20, -40}}, 20.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const std::vector<float> program = sine_program(c.program);
        EXPECT_NEAR(measure(program, LoudnessMeter::Memory::Exact).range_lu, c.range, 1.0);
        EXPECT_NEAR(measure(program, LoudnessMeter::Memory::Bounded).range_lu, c.range, 1.0);
    }
}

// A quarter-rate sine at 45 degrees: every sample is at 0.707 of the peak, so the sample peak is
// 3 dB below the true peak between the samples.
TEST(Loudness, TruePeakBetweenSamples) {
    std::vector<float> v;
    const double amp = 0.5;
    for (uint32_t n = 0; n < kRate * 2; ++n) {
        const float s = static_cast<float>(amp * std::sin(M_PI / 2.0 * n + M_PI / 4.0));
        v.push_back(s);
        v.push_back(s);
    }
    const LoudnessReading r = measure(v, LoudnessMeter::Memory::Exact);
    EXPECT_NEAR(r.sample_peak_dbfs, 20.0 * std::log10(amp) - 3.01, 0.01);
    EXPECT_NEAR(r.true_peak_dbtp, 20.0 * std::log10(amp), 0.3);
}

// The true peak is the program's own interpolator: it must read what libebur128's reads, on
// signals whose peaks fall between the samples and on ones whose do not; at 192 kHz, where
// neither oversamples, the samples' own peak.
TEST(Loudness, TruePeakAgreesWithLibebur128) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.6f, 0.6f);
    std::vector<float> white(kRate);
    for (float& v : white) v = noise(rng);
    const struct {
        const char* name;
        std::function<float(uint32_t)> sample;
    } cases[] = {
        {"quarter-rate sine at 45 degrees", [](uint32_t n) { return float(0.5 * std::sin(M_PI / 2.0 * n + M_PI / 4.0)); }},
        {"997 Hz", [](uint32_t n) { return float(0.7 * std::sin(2.0 * M_PI * 997.0 * n / kRate)); }},
        {"19 kHz", [](uint32_t n) { return float(0.7 * std::sin(2.0 * M_PI * 19000.0 * n / kRate + 0.3)); }},
        {"white noise", [&](uint32_t n) { return white[n]; }},
        {"a two-sample click", [](uint32_t n) { return n == 24000 ? 0.9f : n == 24001 ? -0.9f : 0.0f; }},
    };
    for (const uint32_t rate : {kRate, 192000u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << rate << " Hz");
            std::vector<float> v;
            for (uint32_t n = 0; n < kRate; ++n) {
                v.push_back(c.sample(n));
                v.push_back(0.5f * c.sample(n));
            }
            ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_TRUE_PEAK);
            ASSERT_NE(st, nullptr);
            ASSERT_EQ(ebur128_add_frames_float(st, v.data(), kRate), EBUR128_SUCCESS);
            double theirs = 0.0;
            ASSERT_EQ(ebur128_true_peak(st, 0, &theirs), EBUR128_SUCCESS);
            ebur128_destroy(&st);
            // In blocks that do not line up with the filter, so the history carries across.
            const LoudnessReading ours = measure(v, LoudnessMeter::Memory::Exact, 1237, rate);
            EXPECT_NEAR(ours.true_peak_dbtp, 20.0 * std::log10(theirs), 0.001);
            EXPECT_GE(ours.true_peak_dbtp, ours.sample_peak_dbfs);
        }
    }
}

// The measurement is this program's own: it must read what libebur128 reads, at any rate and in
// every channel layout, at points on and off the 100 ms marks. Noise at levels that change every
// 1.7 s (the gates see blocks above and below them), different in every channel, and a tone in
// the first.
TEST(Loudness, AgreesWithLibebur128AtEveryRateAndLayout) {
    const struct {
        uint32_t rate;
        uint16_t channels;
    } cases[] = {{48000, 2}, {44100, 1}, {11025, 2}, {22050, 4}, {32000, 5}, {96000, 6}, {192000, 2}, {48000, 8}};
    const double levels[] = {-20.0, -45.0, -30.0, -80.0, -15.0, -33.0};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const uint64_t frames = static_cast<uint64_t>(c.rate) * 21 / 2;  // 10.5 s
        std::vector<float> v(frames * c.channels);
        std::mt19937 rng(c.rate + c.channels);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (uint64_t f = 0; f < frames; ++f) {
            const double level = levels[(f * 10 / (c.rate * 17)) % std::size(levels)];
            for (uint16_t k = 0; k < c.channels; ++k) {
                double x = std::pow(10.0, (level - 3.0 * k) / 20.0) * 0.3 * noise(rng);
                if (k == 0) x += 0.1 * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(f) / c.rate);
                v[f * c.channels + k] = static_cast<float>(x);
            }
        }
        ebur128_state* st = ebur128_init(c.channels, c.rate,
                                         EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
        ASSERT_NE(st, nullptr);
        LoudnessMeter exact(LoudnessMeter::Memory::Exact);
        LoudnessMeter bounded(LoudnessMeter::Memory::Bounded);
        ASSERT_TRUE(exact.reset(c.rate, c.channels));
        ASSERT_TRUE(bounded.reset(c.rate, c.channels));
        int compared = 0;
        for (uint64_t f = 0; f < frames;) {
            const uint64_t n = std::min<uint64_t>(frames - f, 1237 + f % 3001);
            ASSERT_EQ(ebur128_add_frames_float(st, v.data() + f * c.channels, n), EBUR128_SUCCESS);
            ASSERT_TRUE(exact.add(v.data() + f * c.channels, n));
            ASSERT_TRUE(bounded.add(v.data() + f * c.channels, n));
            f += n;
            // About every 0.8 s, and at the end.
            if (f != frames && (f - n) * 5 / (4 * c.rate) == f * 5 / (4 * c.rate)) continue;
            ++compared;
            double momentary = 0.0, short_term = 0.0, integrated = 0.0;
            ASSERT_EQ(ebur128_loudness_momentary(st, &momentary), EBUR128_SUCCESS);
            ASSERT_EQ(ebur128_loudness_shortterm(st, &short_term), EBUR128_SUCCESS);
            ASSERT_EQ(ebur128_loudness_global(st, &integrated), EBUR128_SUCCESS);
            double peak = 0.0;
            for (uint16_t k = 0; k < c.channels; ++k) {
                double p = 0.0;
                ASSERT_EQ(ebur128_sample_peak(st, k, &p), EBUR128_SUCCESS);
                peak = std::max(peak, p);
            }
            const LoudnessReading ours = exact.reading();
            SCOPED_TRACE("at frame " + std::to_string(f));
            const auto same = [](double theirs, double mine, double tolerance) {
                if (std::isinf(theirs)) return mine == theirs;
                return std::fabs(mine - theirs) <= tolerance;
            };
            EXPECT_PRED3(same, momentary, ours.momentary_lufs, 1e-6);
            EXPECT_PRED3(same, short_term, ours.short_term_lufs, 1e-6);
            EXPECT_PRED3(same, integrated, ours.integrated_lufs, 1e-6);
            EXPECT_PRED3(same, 20.0 * std::log10(peak), ours.sample_peak_dbfs, 1e-9);
            // The bounded histogram: within a hundredth of a LU.
            EXPECT_PRED3(same, integrated, bounded.reading().integrated_lufs, 0.01);
        }
        EXPECT_GE(compared, 12);
        ebur128_destroy(&st);
    }
}

// Channel weights from the stream's positions: a 997 Hz tone in one channel of 5.1, 7.1 and a
// 16-channel stream without positions reads the closed-form loudness of a sine (its mean
// square, K-weighted at 997 Hz by the 0.691 dB the offset takes back), +1.5 dB (x 1.41) in a
// surround, side or back channel, nothing in the LFE; and libebur128 given the same channel
// map reads the same.
TEST(Loudness, ChannelWeightsFollowThePositions) {
    constexpr uint32_t k51 = 0x3F;    // FL FR FC LFE BL BR
    constexpr uint32_t k71 = 0x63F;   // FL FR FC LFE BL BR SL SR
    constexpr uint32_t k71b = 0x60F;  // FL FR FC LFE SL SR, then two without positions
    const struct {
        const char* name;
        uint16_t channels;
        std::optional<uint32_t> mask;
        std::vector<double> weights;
    } layouts[] = {
        {"5.1", 6, k51, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},
        {"7.1", 8, k71, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.41, 1.41}},
        {"5.1 side and aux", 8, k71b, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0}},
        {"16 aux", 16, 0u, std::vector<double>(16, 1.0)},
        {"count's layout", 6, std::nullopt, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},
        // FL FR FLC FRC TC TFL TBL TBR.
        {"front centre pair and heights", 8, 0x3u | 0xC0u | 0x800u | 0x1000u | 0x8000u | 0x20000u,
         {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.41, 1.41}},
    };
    constexpr double kAmplitude = 0.1;
    const double sine_lufs = 20.0 * std::log10(kAmplitude) - 10.0 * std::log10(2.0);
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(LoudnessMeter::channel_weights(l.channels, l.mask), l.weights);
        for (uint16_t tone_in = 0; tone_in < l.channels; ++tone_in) {
            SCOPED_TRACE(tone_in);
            const uint64_t frames = 5 * kRate;
            std::vector<float> v(frames * l.channels, 0.0f);
            for (uint64_t f = 0; f < frames; ++f)
                v[f * l.channels + tone_in] =
                    static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(f) / kRate));
            LoudnessMeter meter;
            ASSERT_TRUE(meter.reset(kRate, l.channels, l.mask));
            ASSERT_TRUE(meter.add(v.data(), frames));
            const double got = meter.reading().integrated_lufs;
            const double w = l.weights[tone_in];
            if (w == 0.0) {
                EXPECT_EQ(got, -INFINITY);
                continue;
            }
            EXPECT_NEAR(got, sine_lufs + 10.0 * std::log10(w), 0.02);

            ebur128_state* st = ebur128_init(l.channels, kRate, EBUR128_MODE_I);
            ASSERT_NE(st, nullptr);
            for (uint16_t c = 0; c < l.channels; ++c) {
                const int role = l.weights[c] == 0.0 ? EBUR128_UNUSED
                                 : l.weights[c] > 1.0 ? EBUR128_LEFT_SURROUND
                                                      : EBUR128_CENTER;
                ASSERT_EQ(ebur128_set_channel(st, c, role), EBUR128_SUCCESS);
            }
            ASSERT_EQ(ebur128_add_frames_float(st, v.data(), frames), EBUR128_SUCCESS);
            double theirs = 0.0;
            ASSERT_EQ(ebur128_loudness_global(st, &theirs), EBUR128_SUCCESS);
            EXPECT_NEAR(got, theirs, 1e-6);
            ebur128_destroy(&st);
        }
    }
}

// The live reading at each tenth of a second is built from 100 ms window energies; it must be
// the exact reading at that point, however the stream is cut into blocks.
TEST(Loudness, MarkReadingsAreTheExactReadingsAtEachTenthOfASecond) {
    const std::vector<float> program = sine_program({{0.75, -20}, {1.3, -35}, {2.2, -14}, {0.9, -60}, {0.8, -26}});
    const uint64_t frames = program.size() / 2;
    const uint64_t mark = kRate / 10;

    LoudnessMeter exact(LoudnessMeter::Memory::Bounded);
    ASSERT_TRUE(exact.reset(kRate, 2));
    std::vector<LoudnessReading> at_marks;
    for (uint64_t f = 0; f + mark <= frames; f += mark) {
        ASSERT_TRUE(exact.add(program.data() + 2 * f, mark));
        const LoudnessReading r = exact.reading();
        const LoudnessReading& m = exact.mark_reading();
        SCOPED_TRACE(f + mark);
        EXPECT_EQ(m.frames, f + mark);
        EXPECT_NEAR(m.momentary_lufs, r.momentary_lufs, 1e-6);
        EXPECT_NEAR(m.short_term_lufs, r.short_term_lufs, 1e-6);
        EXPECT_EQ(m.integrated_lufs, r.integrated_lufs);
        EXPECT_EQ(m.range_lu, r.range_lu);
        EXPECT_EQ(m.true_peak_dbtp, r.true_peak_dbtp);
        at_marks.push_back(r);
    }

    LoudnessMeter odd(LoudnessMeter::Memory::Bounded);
    ASSERT_TRUE(odd.reset(kRate, 2));
    uint64_t seen = 0;
    for (uint64_t f = 0; f < frames; f += 1237) {
        ASSERT_TRUE(odd.add(program.data() + 2 * f, std::min<uint64_t>(1237, frames - f)));
        if (odd.marks() == seen) continue;
        seen = odd.marks();
        ASSERT_LE(seen, at_marks.size());
        const LoudnessReading& want = at_marks[seen - 1];
        EXPECT_EQ(odd.mark_reading().frames, want.frames);
        EXPECT_NEAR(odd.mark_reading().momentary_lufs, want.momentary_lufs, 1e-6);
        EXPECT_NEAR(odd.mark_reading().short_term_lufs, want.short_term_lufs, 1e-6);
    }
    EXPECT_EQ(seen, at_marks.size());
}

TEST(Loudness, SilenceNonFiniteSamplesAndBadFormats) {
    const LoudnessReading silent = measure(std::vector<float>(2 * kRate * 3, 0.0f), LoudnessMeter::Memory::Exact);
    EXPECT_TRUE(std::isinf(silent.integrated_lufs) && silent.integrated_lufs < 0);
    EXPECT_TRUE(std::isinf(silent.true_peak_dbtp) && silent.true_peak_dbtp < 0);
    EXPECT_EQ(silent.range_lu, 0.0);

    // A NaN or infinity in a tone is measured as silence, not as a NaN that spoils every figure.
    std::vector<float> tone = sine_program({{10, -23}});
    tone[1000] = std::numeric_limits<float>::quiet_NaN();
    tone[5001] = std::numeric_limits<float>::infinity();
    const LoudnessReading r = measure(tone, LoudnessMeter::Memory::Exact);
    EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.true_peak_dbtp, -23.0, 0.1);

    LoudnessMeter meter;
    EXPECT_FALSE(meter.reset(kRate, 0));
    EXPECT_FALSE(meter.add(tone.data(), 10));
    EXPECT_TRUE(std::isinf(meter.reading().integrated_lufs));
}

TEST(Loudness, DecibelTextUsesARealMinusSign) {
    EXPECT_EQ(format_decibels(-18.44), "\u221218.4");
    EXPECT_EQ(format_decibels(3.06), "3.1");
    EXPECT_EQ(format_decibels(-0.04), "0.0");
    EXPECT_EQ(format_decibels(-INFINITY), "\u2212inf");
}

// Terminal output takes the ASCII minus, so that grep and scripts find the negative levels.
TEST(Loudness, DecibelTextForTheTerminalUsesAnAsciiMinus) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{-18.44, "-18.4"}, {3.06, "3.1"}, {-0.04, "0.0"}, {-INFINITY, "-inf"}, {-1000.0, "-inf"}};
    for (const Case& c : cases) EXPECT_EQ(format_decibels(c.value, MinusSign::kAscii), c.text) << c.value;
}

}  // namespace
}  // namespace rer
