#include "dsp/rta_bands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace rer {
namespace {

// A spectrum of n/2 + 1 bins whose power |a_j|^2 is power_of(j).
template <typename F>
std::vector<float> spectrum_with_power(uint32_t fft_size, F power_of) {
    std::vector<float> s(fft_size / 2 + 1);
    for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<float>(std::sqrt(power_of(j)));
    return s;
}

size_t band_index(const std::vector<RtaBand>& bands, float centre) {
    for (size_t i = 0; i < bands.size(); ++i) {
        if (std::abs(bands[i].centre_hz - centre) < 0.01f * centre) return i;
    }
    ADD_FAILURE() << "no band centred on " << centre;
    return 0;
}

// Analyzer with averaging over one frame, no smoothing, no calibration.
RtaBandAnalysis plain_analysis(int32_t bands_per_octave, uint32_t rate = 48000) {
    RtaBandAnalysis a;
    a.set_bands_per_octave(bands_per_octave);
    a.set_sample_rate(rate);
    a.set_avg_frames(1);
    a.set_smoothing(0);
    return a;
}

struct LayoutCase {
    int32_t bands_per_octave;
    size_t count;
    float first_hz;
    float last_hz;
};

TEST(RtaLayout, BandCountsAndEndsAt48kAnd44k1) {
    const LayoutCase cases[] = {{1, 11, 15.625f, 16000.0f},  {3, 30, 19.686f, 16000.0f},
                                {6, 60, 19.686f, 17959.4f},  {8, 80, 20.263f, 19027.3f},
                                {12, 120, 19.686f, 19027.3f}, {24, 239, 20.263f, 19584.9f}};
    for (uint32_t rate : {48000u, 44100u}) {
        for (const LayoutCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "1/" << c.bands_per_octave << " octave at " << rate);
            RtaBandAnalysis a = plain_analysis(c.bands_per_octave, rate);
            const std::vector<RtaBand>& bands = a.bands();
            ASSERT_EQ(bands.size(), c.count);
            EXPECT_NEAR(bands.front().centre_hz, c.first_hz, 0.01);
            EXPECT_NEAR(bands.back().centre_hz, c.last_hz, 0.1);
            EXPECT_GE(bands.front().upper_hz, 20.0f);
            EXPECT_EQ(bands[band_index(bands, 1000.0f)].centre_hz, 1000.0f);
            for (size_t i = 1; i < bands.size(); ++i) {
                EXPECT_NEAR(bands[i].lower_hz, bands[i - 1].upper_hz, 1e-3 * bands[i].lower_hz);
                EXPECT_EQ(bands[i].level_db, -80.0f);
            }
        }
    }
}

TEST(RtaLayout, LastBandAt8kHzIsCentredOn4kHz) {
    for (int32_t b : {1, 3, 6, 8, 12, 24}) {
        RtaBandAnalysis a = plain_analysis(b, 8000);
        ASSERT_FALSE(a.bands().empty());
        EXPECT_FLOAT_EQ(a.bands().back().centre_hz, 4000.0f) << "1/" << b;
    }
}

TEST(RtaBandPower, SumsTheBinsBetweenTheBandEdges) {
    RtaBandAnalysis a = plain_analysis(3);
    // Bin j carries power j + 1, so the sum identifies the first and last bin (and the DC bin).
    const auto spectrum = spectrum_with_power(4096, [](size_t j) { return double(j + 1); });
    ASSERT_TRUE(a.update(spectrum, 4096, 48000));
    const std::vector<RtaBand>& d = a.display_bands();

    const RtaBand& k1 = d[band_index(d, 1000.0f)];
    EXPECT_NEAR(k1.lower_hz, 890.90, 0.01);
    EXPECT_NEAR(k1.upper_hz, 1122.46, 0.01);
    double bins_76_to_96 = 0.0;
    for (int j = 76; j <= 96; ++j) bins_76_to_96 += j + 1;
    EXPECT_NEAR(k1.level_db, 10.0 * std::log10(bins_76_to_96), 1e-4);

    ASSERT_NEAR(d.front().centre_hz, 19.686, 0.01);
    EXPECT_NEAR(d.front().level_db, 10.0 * std::log10(2.0 + 3.0), 1e-4);  // bins 1 and 2, never DC
}

// Direct per-bin reference for one band: sum of (g(f_j) * a_j)^2 over its bins.
double reference_band_db(const RtaBand& band, const std::vector<float>& s, uint32_t n, uint32_t fs, int32_t w) {
    long lo = static_cast<long>(std::floor(band.lower_hz * static_cast<float>(n) / static_cast<float>(fs)));
    long hi = static_cast<long>(std::ceil(static_cast<float>(n) * band.upper_hz / static_cast<float>(fs)));
    lo = std::max(lo, 1L);
    hi = std::min(hi, static_cast<long>(s.size()) - 1);
    double p = 0.0;
    for (long j = lo; j <= hi; ++j) {
        const double v = weighting_gain(w, double(j) * fs / n) * s[j];
        p += v * v;
    }
    return 10.0 * std::log10(std::max(p, 1e-24));
}

TEST(RtaBandPower, WeightedLevelsMatchAPerBinReferenceAcrossChanges) {
    RtaBandAnalysis a = plain_analysis(24);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> amp(0.0f, 1.0f);
    // The gains are reused between updates; each change of weighting, FFT size or rate must
    // give the same levels as evaluating the weighting bin by bin.
    struct Step {
        int32_t weighting;
        uint32_t fft_size;
        uint32_t rate;
    };
    const Step steps[] = {{kWeightingA, 16384, 48000}, {kWeightingC, 16384, 48000}, {kWeightingZ, 16384, 48000},
                          {kWeightingA, 16384, 48000}, {kWeightingA, 4096, 48000},  {kWeightingA, 4096, 44100},
                          {kWeightingC, 8192, 96000}};
    for (const Step& step : steps) {
        std::vector<float> s(step.fft_size / 2 + 1);
        for (float& v : s) v = amp(rng);
        a.set_weighting(step.weighting);
        ASSERT_TRUE(a.update(s, step.fft_size, step.rate));
        for (const RtaBand& band : a.display_bands()) {
            ASSERT_NEAR(band.level_db, reference_band_db(band, s, step.fft_size, step.rate, step.weighting), 1e-4)
                << "weighting " << step.weighting << " N " << step.fft_size << " fs " << step.rate << " band "
                << band.centre_hz;
        }
    }
}

// IEC 61672-1 nominal frequency weightings (dB, rounded to 0.1 dB) at the preferred
// frequencies, which are the exact base-ten frequencies 1000 * 10^(n/10) for n = -20 .. 13.
struct WeightingRow {
    double nominal_hz;
    double a_db;
    double c_db;
};
constexpr WeightingRow kIec61672[] = {
    {10, -70.4, -14.3},   {12.5, -63.4, -11.2}, {16, -56.7, -8.5},   {20, -50.5, -6.2},   {25, -44.7, -4.4},
    {31.5, -39.4, -3.0},  {40, -34.6, -2.0},    {50, -30.2, -1.3},   {63, -26.2, -0.8},   {80, -22.5, -0.5},
    {100, -19.1, -0.3},   {125, -16.1, -0.2},   {160, -13.4, -0.1},  {200, -10.9, 0.0},   {250, -8.6, 0.0},
    {315, -6.6, 0.0},     {400, -4.8, 0.0},     {500, -3.2, 0.0},    {630, -1.9, 0.0},    {800, -0.8, 0.0},
    {1000, 0.0, 0.0},     {1250, 0.6, 0.0},     {1600, 1.0, -0.1},   {2000, 1.2, -0.2},   {2500, 1.3, -0.3},
    {3150, 1.2, -0.5},    {4000, 1.0, -0.8},    {5000, 0.5, -1.3},   {6300, -0.1, -2.0},  {8000, -1.1, -3.0},
    {10000, -2.5, -4.4},  {12500, -4.3, -6.2},  {16000, -6.6, -8.5}, {20000, -9.3, -11.2},
};

TEST(RtaWeighting, MatchesIec61672NominalValues) {
    int n = -20;
    for (const WeightingRow& row : kIec61672) {
        const double f = 1000.0 * std::pow(10.0, n++ / 10.0);
        ASSERT_NEAR(f, row.nominal_hz, 0.03 * row.nominal_hz);
        EXPECT_NEAR(weighting_db(kWeightingA, f), row.a_db, 0.05 + 1e-9) << "A at " << row.nominal_hz;
        EXPECT_NEAR(weighting_db(kWeightingC, f), row.c_db, 0.05 + 1e-9) << "C at " << row.nominal_hz;
        EXPECT_NEAR(weighting_gain(kWeightingA, f), std::pow(10.0, weighting_db(kWeightingA, f) / 20.0), 1e-12);
    }
    EXPECT_NEAR(weighting_db(kWeightingA, 1000.0), 0.0, 1e-12);
    EXPECT_NEAR(weighting_db(kWeightingC, 1000.0), 0.0, 1e-12);
    EXPECT_EQ(weighting_db(kWeightingZ, 50.0), 0.0);
    EXPECT_EQ(weighting_db(7, 50.0), 0.0);
    EXPECT_EQ(weighting_db(kWeightingA, 0.0), 0.0);
    EXPECT_EQ(weighting_db(kWeightingA, -10.0), 0.0);
    EXPECT_EQ(weighting_gain(kWeightingA, 0.0), 1.0);
}

TEST(RtaAveraging, RunningMeanOverTheLastAvgFramesUpdates) {
    RtaBandAnalysis a = plain_analysis(8);
    a.set_avg_frames(8);
    const size_t band = band_index(a.bands(), 1000.0f);
    std::vector<double> band_powers;
    for (int k = 1; k <= 12; ++k) {
        const double p = std::pow(2.0, k);  // distinct per update
        const auto s = spectrum_with_power(4096, [p](size_t) { return p; });
        ASSERT_TRUE(a.update(s, 4096, 48000));
        // Every bin has power p, so the band power is p times its bin count.
        const std::vector<RtaBand>& d = a.display_bands();
        band_powers.push_back(std::pow(10.0, d[band].level_db / 10.0));
        const size_t held = std::min<size_t>(k, 8);
        ASSERT_EQ(a.history_size(), held);
        double mean = 0.0;
        for (int j = k - static_cast<int>(held) + 1; j <= k; ++j) mean += std::pow(2.0, j);
        mean /= static_cast<double>(held);
        const double bins = band_powers.front() / 2.0;  // first update had p = 2
        EXPECT_NEAR(d[band].level_db, 10.0 * std::log10(mean * bins), 1e-3) << "update " << k;
    }
}

TEST(RtaAveraging, WeightingAndLayoutChangesRestartWhileCalibrationAndSmoothingKeep) {
    RtaBandAnalysis a = plain_analysis(8);
    a.set_avg_frames(8);
    const auto s = spectrum_with_power(4096, [](size_t j) { return 1.0 + double(j % 7); });
    auto feed = [&](int count) {
        for (int i = 0; i < count; ++i) a.update(s, 4096, 48000);
    };
    feed(3);
    a.set_cal_mode(kCal1k);
    a.set_smoothing(4);
    EXPECT_EQ(a.history_size(), 3u);
    a.set_weighting(kWeightingZ);  // unchanged value: keeps the history
    EXPECT_EQ(a.history_size(), 3u);
    a.set_weighting(kWeightingA);
    EXPECT_EQ(a.history_size(), 0u);
    EXPECT_TRUE(a.has_data());  // the display keeps its last levels until the next update

    feed(2);
    a.set_avg_frames(8);
    EXPECT_EQ(a.history_size(), 0u);

    feed(2);
    a.set_bands_per_octave(24);
    EXPECT_EQ(a.history_size(), 0u);
    EXPECT_FALSE(a.has_data());
    EXPECT_EQ(a.bands().size(), 239u);
    EXPECT_EQ(a.power_sum().size(), 239u);

    feed(2);
    a.update(spectrum_with_power(4096, [](size_t) { return 1.0; }), 4096, 44100);
    EXPECT_EQ(a.layout_sample_rate(), 44100u);
    EXPECT_EQ(a.history_size(), 1u);
    EXPECT_EQ(a.take_view().sample_rate, 44100u);
}

TEST(RtaAveraging, IgnoredUpdatesChangeNothing) {
    RtaBandAnalysis a = plain_analysis(8);
    const std::vector<float> good(2049, 0.5f);
    EXPECT_FALSE(a.update({}, 4096, 48000));
    EXPECT_FALSE(a.update(good, 7, 48000));
    EXPECT_FALSE(a.update(good, 4096, 7999));
    EXPECT_EQ(a.history_size(), 0u);
    EXPECT_FALSE(a.has_data());

    ASSERT_TRUE(a.update(good, 4096, 48000));
    const float before = a.display_bands()[10].level_db;
    // A single value is no spectrum: no frame is added, the display is recomputed from the held ones.
    const std::vector<float> one(1, 100.0f);
    EXPECT_TRUE(a.update(one, 4096, 48000));
    EXPECT_EQ(a.history_size(), 1u);
    EXPECT_EQ(a.display_bands()[10].level_db, before);
}

TEST(RtaLevels, SilenceReadsTheFloor) {
    RtaBandAnalysis a = plain_analysis(3);
    ASSERT_TRUE(a.update(std::vector<float>(2049, 0.0f), 4096, 48000));
    for (const RtaBand& b : a.display_bands()) EXPECT_FLOAT_EQ(b.level_db, -240.0f);
}

// Loud updates, then digital silence: once the loud ones have left the average every band
// reads the floor exactly, at any averaging depth, and the running sum equals the sum of the
// frames it holds after any mix of levels (here 240 dB apart).
TEST(RtaAveraging, SilenceAfterLoudInputReadsTheFloorAndTheSumStaysExact) {
    for (int32_t depth : {1, 2, 8, 32}) {
        SCOPED_TRACE("avg " + std::to_string(depth));
        RtaBandAnalysis a = plain_analysis(24);
        a.set_avg_frames(depth);
        uint32_t seed = 12345;
        auto random_level = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return std::pow(10.0, -12.0 * static_cast<double>(seed >> 8) / 16777216.0);  // 1 ... 1e-12
        };
        std::vector<std::vector<float>> fed;
        for (int k = 0; k < 200; ++k) {
            const double level = random_level();
            fed.push_back(spectrum_with_power(4096, [level](size_t j) { return level * (1.0 + double(j % 5)); }));
            ASSERT_TRUE(a.update(fed.back(), 4096, 48000));
        }
        // The sum against a fresh analysis of only the frames it should hold.
        RtaBandAnalysis fresh = plain_analysis(24);
        fresh.set_avg_frames(depth);
        for (size_t k = fed.size() - static_cast<size_t>(depth); k < fed.size(); ++k) fresh.update(fed[k], 4096, 48000);
        ASSERT_EQ(a.power_sum().size(), fresh.power_sum().size());
        for (size_t i = 0; i < a.power_sum().size(); ++i) {
            EXPECT_NEAR(a.power_sum()[i], fresh.power_sum()[i], 1e-9 * fresh.power_sum()[i]) << "band " << i;
        }

        const std::vector<float> silence(2049, 0.0f);
        for (int k = 0; k < depth; ++k) ASSERT_TRUE(a.update(silence, 4096, 48000));
        for (const RtaBand& b : a.display_bands()) ASSERT_FLOAT_EQ(b.level_db, -240.0f) << b.centre_hz << " Hz";
    }
}

// NaN and infinite spectrum values count as silence: the bands they touch stay finite while
// the frame is averaged, and read exactly as without it once it has left.
TEST(RtaAveraging, NonFiniteSpectrumValuesCountAsSilence) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    const auto clean = spectrum_with_power(4096, [](size_t j) { return 1e-4 * (1.0 + double(j % 3)); });
    RtaBandAnalysis reference = plain_analysis(3);
    reference.set_avg_frames(4);
    for (int k = 0; k < 4; ++k) reference.update(clean, 4096, 48000);
    const size_t band = band_index(reference.bands(), 1000.0f);

    for (float bad : bad_values) {
        SCOPED_TRACE(bad);
        RtaBandAnalysis a = plain_analysis(3);
        a.set_avg_frames(4);
        std::vector<float> spoilt = clean;
        for (size_t j = 0; j < spoilt.size(); j += 3) spoilt[j] = bad;
        spoilt[85] = bad;  // inside the 1 kHz band
        ASSERT_TRUE(a.update(spoilt, 4096, 48000));
        for (const RtaBand& b : a.display_bands()) ASSERT_TRUE(std::isfinite(b.level_db)) << b.centre_hz;
        EXPECT_LT(a.display_bands()[band].level_db, reference.display_bands()[band].level_db);
        for (int k = 0; k < 4; ++k) a.update(clean, 4096, 48000);
        for (size_t i = 0; i < a.display_bands().size(); ++i) {
            EXPECT_FLOAT_EQ(a.display_bands()[i].level_db, reference.display_bands()[i].level_db) << i;
        }
    }
}

TEST(RtaLevels, CalibrationMakesTheReferenceBandReadZero) {
    struct Case {
        int32_t bands_per_octave;
        int32_t mode;
        float reference_centre;
    };
    const Case cases[] = {{3, kCal1k, 1000.0f}, {3, kCal240, 250.0f}, {8, kCal240, 250.0f}, {24, kCal1k, 1000.0f}};
    // A sloped spectrum, so that no band reads 0 dB by itself.
    const auto s = spectrum_with_power(4096, [](size_t j) { return 0.01 / double(j + 1); });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "1/" << c.bands_per_octave << " mode " << c.mode);
        RtaBandAnalysis a = plain_analysis(c.bands_per_octave);
        a.set_smoothing(2);
        ASSERT_TRUE(a.update(s, 4096, 48000));
        const size_t ref = band_index(a.display_bands(), c.reference_centre);
        const float uncalibrated = a.display_bands()[ref].level_db;
        const float neighbour = a.display_bands()[ref + 1].level_db;
        ASSERT_LT(uncalibrated, -10.0f);
        EXPECT_EQ(a.take_view().cal_offset_db, 0.0);

        a.set_cal_mode(c.mode);
        ASSERT_TRUE(a.update(s, 4096, 48000));  // same input, so the uncalibrated level is unchanged
        EXPECT_EQ(a.display_bands()[ref].level_db, 0.0f);
        EXPECT_NEAR(a.display_bands()[ref + 1].level_db, neighbour - uncalibrated, 1e-4);
        EXPECT_NEAR(a.take_view().cal_offset_db, -uncalibrated, 1e-9);
        EXPECT_NEAR(a.calibration_offset(), 0.0, 1e-9);  // applied already
    }
}

// A sensitivity puts the view in dB SPL: a 1 kHz sine whose RMS reads the sensitivity (its
// amplitude 3.01 dB above) reads 94 dB SPL in its band; the range moves with the levels by the
// offset rounded to 10 dB. A reference band (relative calibration) or no sensitivity leaves the levels as
// they are; the tools' display_bands() never move.
TEST(RtaLevels, SensitivityPutsTheViewInDecibelsSpl) {
    constexpr double kSensitivity = -26.0;
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, kSensitivity / 20.0);
    const size_t bin = 1000 * 4096 / 48000;  // 1 kHz falls between bins 85 and 86: the band takes either
    const auto s = spectrum_with_power(4096, [&](size_t j) { return j == bin ? amplitude * amplitude : 1e-20; });
    RtaBandAnalysis a = plain_analysis(3);
    ASSERT_TRUE(a.update(s, 4096, 48000));
    const size_t band = band_index(a.display_bands(), 1000.0f);
    const float dbfs = a.display_bands()[band].level_db;
    ASSERT_NEAR(dbfs, kSensitivity + 3.0103, 0.01);
    const RtaView plain = a.take_view();
    EXPECT_FALSE(plain.spl);

    a.set_level_calibration(LevelCalibration{true, kSensitivity});
    const RtaView spl = a.take_view();
    EXPECT_TRUE(spl.spl);
    EXPECT_NEAR(spl.bands[band].level_db, 94.0, 0.01);
    EXPECT_NEAR(spl.smoothed_db[band], 94.0, 0.01);
    EXPECT_NEAR(a.spl_offset_db(), 94.0 - kSensitivity - 3.0103, 1e-3);
    EXPECT_EQ(spl.y_min_db, plain.y_min_db + 120.0);
    EXPECT_EQ(spl.y_max_db, plain.y_max_db + 120.0);
    EXPECT_EQ(a.display_bands()[band].level_db, dbfs);
    ASSERT_TRUE(a.update(s, 4096, 48000));  // the next update reads the same
    EXPECT_NEAR(a.take_view().bands[band].level_db, 94.0, 0.01);

    a.set_cal_mode(kCal1k);
    ASSERT_TRUE(a.update(s, 4096, 48000));
    EXPECT_FALSE(a.take_view().spl);
    EXPECT_EQ(a.take_view().bands[band].level_db, 0.0f);
    EXPECT_EQ(a.take_view().y_max_db, plain.y_max_db);

    a.set_cal_mode(kCalOff);
    a.set_level_calibration(LevelCalibration{});
    ASSERT_TRUE(a.update(s, 4096, 48000));
    EXPECT_FALSE(a.take_view().spl);
    EXPECT_NEAR(a.take_view().bands[band].level_db, dbfs, 1e-4);
}

TEST(RtaLevels, SmoothingMatchesAGaussianReferenceAfterLayoutChanges) {
    RtaBandAnalysis a = plain_analysis(8);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> power(1e-6, 1.0);
    std::vector<double> powers(2049);
    for (double& p : powers) p = power(rng);
    const auto s = spectrum_with_power(4096, [&](size_t j) { return powers[j]; });
    const double widths[] = {0.0, 1.0 / 24, 1.0 / 12, 1.0 / 6, 1.0 / 3};
    for (int32_t b : {8, 24, 3}) {
        a.set_bands_per_octave(b);
        for (int32_t sm : {4, 1, 0}) {
            a.set_smoothing(sm);
            ASSERT_TRUE(a.update(s, 4096, 48000));
            const std::vector<RtaBand>& d = a.display_bands();
            const std::vector<float>& out = a.smoothed_db();
            ASSERT_EQ(out.size(), d.size());
            for (size_t i = 0; i < d.size(); ++i) {
                double expected = d[i].level_db;
                if (sm != 0) {
                    const double sigma = widths[sm] / 2.355;
                    double num = 0.0, den = 0.0;
                    for (const RtaBand& other : d) {
                        const double u = std::log2(double(other.centre_hz) / d[i].centre_hz) / sigma;
                        num += std::exp(-0.5 * u * u) * other.level_db;
                        den += std::exp(-0.5 * u * u);
                    }
                    expected = num / den;
                }
                ASSERT_NEAR(out[i], expected, 1e-4) << "1/" << b << " smoothing " << sm << " band " << i;
            }
        }
    }
}

TEST(RtaSettings, SettersClampAndFillTheView) {
    RtaBandAnalysis a;
    a.set_avg_frames(0);
    EXPECT_EQ(a.avg_frames(), 1);
    a.set_avg_frames(-5);
    EXPECT_EQ(a.avg_frames(), 1);
    a.set_avg_frames(32);
    EXPECT_EQ(a.take_view().avg_frames, 32);

    const std::pair<double, double> alphas[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.3, 0.3}, {NAN, 1.0}, {1.0, 1.0}};
    for (auto [in, stored] : alphas) {
        a.set_bar_alpha(in);
        EXPECT_EQ(a.bar_alpha(), stored) << in;
        EXPECT_EQ(a.take_view().bar_alpha, stored);
    }

    a.set_y_range(-10.0, 10.0);
    a.set_y_range(5.0, 5.0);  // not a range: ignored
    a.set_y_range(20.0, -20.0);
    EXPECT_EQ(a.y_min_db(), -10.0);
    EXPECT_EQ(a.y_max_db(), 10.0);
    EXPECT_EQ(a.take_view().y_min_db, -10.0);

    a.set_bands_per_octave(0);  // no such resolution: ignored
    EXPECT_EQ(a.bands_per_octave(), 8);

    a.set_show_bars(false);
    a.set_cal_mode(kCal240);
    a.set_smoothing(3);
    a.set_weighting(kWeightingC);
    const RtaView v = a.take_view();
    EXPECT_FALSE(v.show_bars);
    EXPECT_EQ(v.cal_mode, kCal240);
    EXPECT_EQ(v.smoothing, 3);
    EXPECT_EQ(v.weighting, kWeightingC);
}

TEST(RtaSettings, FreshLayoutHasTheDefaultView) {
    RtaBandAnalysis a;
    a.set_sample_rate(48000);
    const RtaView v = a.take_view();
    EXPECT_EQ(v.bands.size(), 80u);
    EXPECT_TRUE(v.smoothed_db.empty());
    EXPECT_FALSE(v.has_data);
    EXPECT_EQ(v.sample_rate, 48000u);
    EXPECT_EQ(v.fft_size, 4096u);
    EXPECT_EQ(v.avg_frames, 8);
    EXPECT_EQ(v.bands_per_octave, 8);
    EXPECT_EQ(v.smoothing, 2);
    EXPECT_EQ(v.bar_alpha, 0.45);
    a.update(std::vector<float>(1025, 0.1f), 2048, 48000);
    EXPECT_EQ(a.take_view().fft_size, 2048u);
    a.set_bands_per_octave(3);
    EXPECT_EQ(a.take_view().fft_size, 4096u);  // a new layout resets the view's FFT size
}

}  // namespace
}  // namespace rer

namespace rer {
namespace {

// Band levels from the engine's real spectra: `signal` (mono) through AudioProcessor with
// `window`, every complete block one update, averaged over all of them.
std::vector<RtaBand> engine_bands(const std::vector<float>& signal, FftWindowType window, int32_t bands_per_octave) {
    constexpr uint32_t kSize = 4096;
    AudioProcessor engine;
    AnalysisConfig config = engine.config();
    config.channels = 1;
    config.fft_size = kSize;
    config.window = window;
    engine.configure(config);
    RtaBandAnalysis a = plain_analysis(bands_per_octave);
    a.set_window(window, config.kaiser_beta);
    a.set_average_all(true);
    AnalysisResult result;
    for (size_t at = 0; at + kSize <= signal.size(); at += kSize) {
        engine.process(signal.data() + at, kSize * sizeof(float), result);
        a.accumulate_frame(result.spectrum, kSize, 48000);
    }
    a.finish_frame();
    return a.display_bands();
}

// A sine and white noise read the same band level with every window: the band sum of a
// windowed spectrum is divided by the window's noise bandwidth. A -12 dB 1 kHz sine reads
// 20 lg(A) in its 1/3-octave band; noise of variance s^2 reads 4 s^2 / N per bin of the band
// (the uniform window's expectation), here over 400 blocks in octave bands.
TEST(RtaBandPower, SineAndNoiseReadTheSameLevelWithEveryWindow) {
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    std::vector<float> sine(8 * 4096);
    for (size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
    }
    const double sigma = 0.05;
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, sigma);
    std::vector<float> noise(400 * 4096);
    for (float& v : noise) v = static_cast<float>(gauss(rng));

    const float noise_centres[] = {500.0f, 2000.0f, 8000.0f};
    for (int w = 0; w < kFftWindowCount; ++w) {
        SCOPED_TRACE(kFftWindowNames[w].name);
        const std::vector<RtaBand> s = engine_bands(sine, w, 3);
        EXPECT_NEAR(s[band_index(s, 1000.0f)].level_db, -12.0, 0.1);

        const std::vector<RtaBand> n = engine_bands(noise, w, 1);
        for (float centre : noise_centres) {
            const RtaBand& band = n[band_index(n, centre)];
            const long lo = static_cast<long>(std::floor(band.lower_hz * 4096.0f / 48000.0f));
            const long hi = static_cast<long>(std::ceil(4096.0f * band.upper_hz / 48000.0f));
            const double expected = 10.0 * std::log10(double(hi - lo + 1) * 4.0 * sigma * sigma / 4096.0);
            EXPECT_NEAR(band.level_db, expected, 0.15) << centre << " Hz";
        }
    }
}

TEST(RtaBandPower, NoiseBandwidthOfTheWindows) {
    const struct {
        FftWindowType type;
        double bins;
    } cases[] = {{kWindowUniform, 1.0}, {kWindowHann, 1.5}, {kWindowBlackman, 1.7268},
                 {kWindowBlackmanHarris, 2.0044}, {kWindowFlatTop, 3.7702}};
    for (const auto& c : cases) {
        EXPECT_NEAR(window_noise_bandwidth(c.type, 65536, 8.6f), c.bins, 2e-3) << c.type;
    }
    EXPECT_EQ(window_noise_bandwidth(kWindowHann, 1, 8.6f), 1.0);
    EXPECT_EQ(window_noise_bandwidth(7, 4096, 8.6f), 1.0);
}

// Averaging every update keeps the plain mean of all frames, however many.
TEST(RtaAveraging, AverageAllIsThePowerMeanOfEveryUpdate) {
    RtaBandAnalysis a = plain_analysis(3);
    a.set_average_all(true);
    const auto loud = spectrum_with_power(4096, [](size_t) { return 1.0; });
    const auto silent = spectrum_with_power(4096, [](size_t) { return 0.0; });
    for (int k = 0; k < 100; ++k) a.accumulate_frame(loud, 4096, 48000);
    for (int k = 0; k < 300; ++k) a.accumulate_frame(silent, 4096, 48000);
    a.finish_frame();
    EXPECT_EQ(a.frames_averaged(), 400u);
    const RtaBand& k1 = a.display_bands()[band_index(a.bands(), 1000.0f)];
    EXPECT_NEAR(k1.level_db, 10.0 * std::log10(21.0 * 0.25), 1e-6);  // 21 bins, a quarter of the time
    a.set_average_all(false);  // back to the last avg_frames (1 here)
    EXPECT_EQ(a.frames_averaged(), 0u);
}

}  // namespace
}  // namespace rer
