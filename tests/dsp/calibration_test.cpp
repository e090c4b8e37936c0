#include "dsp/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "dsp/rta_bands.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

// The shapes real files come in: a quoted Sens Factor header, comments and column names,
// blanks, tabs, commas or semicolons between fields, CRLF line ends, a '+' sign, an optional
// phase, rows out of order.
TEST(MicCalibrationParse, ReadsTheCommonTextForm) {
    const std::string text =
        "\"Sens Factor =-1.378dB, SERNO: 7023270\"\r\n"
        "* measured in an anechoic room\r\n"
        "Freq(Hz)\tSPL(dB)\tPhase(degrees)\r\n"
        "20.0\t-1.50\t12.5\r\n"
        "  1000 , +0.00 ,0\r\n"
        "100;-0.25\r\n"
        "\r\n"
        "10000 2.5 -40\r\n"
        ".5e1 -3\n";
    std::string error;
    const std::optional<MicCalibration> cal = MicCalibration::parse(text, error);
    ASSERT_TRUE(cal) << error;
    ASSERT_TRUE(cal->sens_factor_db());
    EXPECT_DOUBLE_EQ(*cal->sens_factor_db(), -1.378);
    const MicCalPoint expected[] = {{5, -3, 0}, {20, -1.5, 12.5}, {100, -0.25, 0}, {1000, 0, 0}, {10000, 2.5, -40}};
    ASSERT_EQ(cal->points().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_DOUBLE_EQ(cal->points()[i].hz, expected[i].hz) << i;
        EXPECT_DOUBLE_EQ(cal->points()[i].gain_db, expected[i].gain_db) << i;
        EXPECT_DOUBLE_EQ(cal->points()[i].phase_deg, expected[i].phase_deg) << i;
    }
    const std::optional<MicCalibration> plain = MicCalibration::parse("100 1\n200 2\n", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->sens_factor_db());
}

TEST(MicCalibrationParse, RefusesRowsThatAreNotFrequencyAndGain) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"100 1\n200\n", "line 2 "},
        {"* header\n100 abc\n", "line 2 "},
        {"0 1.0\n", "line 1 "},
        {"-20 1.0\n", "line 1 "},
        {"100 nan\n", "line 1 "},
        {"1e999 1\n", "line 1 "},
        {"100 1 inf\n", "line 1 "},
        {"* only comments\nFreq SPL\n", "no rows"},
        {"", "no rows"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(MicCalibration::parse(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// Linear on log frequency between rows, the edge rows beyond them, boosts at most 20 dB.
TEST(MicCalibrationCorrection, InterpolatesOnLogFrequencyAndLimitsBoosts) {
    std::string error;
    const std::optional<MicCalibration> cal = MicCalibration::parse("100 0\n1000 6\n2000 -30\n", error);
    ASSERT_TRUE(cal) << error;
    const struct {
        double hz, response, correction;
    } cases[] = {
        {10, 0, 0},
        {100, 0, 0},
        {std::sqrt(10.0) * 100, 3, -3},
        {1000, 6, -6},
        {std::sqrt(2.0) * 1000, -12, 12},
        {1800, 6 - 36 * std::log2(1.8), 20},
        {2000, -30, 20},
        {20000, -30, 20},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(cal->response_db(c.hz), c.response, 1e-9) << c.hz;
        EXPECT_NEAR(cal->correction_db(c.hz), std::min(20.0, c.correction), 1e-9) << c.hz;
    }
    EXPECT_NEAR(cal->correction_gain(1000), std::pow(10.0, -6.0 / 20.0), 1e-12);
}

TEST(MicCalibrationLoad, RegularFilesOnly) {
    test::TempDir dir;
    const std::string good = dir.file("mic.txt");
    FILE* f = std::fopen(good.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("Sens Factor = 0.5 dB\n100 1\n", f);
    std::fclose(f);
    const std::string fifo = dir.file("fifo.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    const std::optional<MicCalibration> cal = MicCalibration::load(good, error);
    ASSERT_TRUE(cal) << error;
    EXPECT_DOUBLE_EQ(cal->sens_factor_db().value_or(0), 0.5);
    EXPECT_FALSE(MicCalibration::load(fifo, error));
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(MicCalibration::load(dir.file("missing.txt"), error));
    EXPECT_FALSE(MicCalibration::load(dir.path(), error));
}

// A microphone with a known bump (+6 dB from 1.7 to 2.4 kHz, which holds the whole 2 kHz
// third octave, flat below 1 kHz and above 4 kHz) read through the band analysis: a flat
// spectrum's 2 kHz band reads 6 dB lower with the correction, the bands away from the bump
// as before, the 1 and 4 kHz bands a little lower (their upper or lower edge reaches the slope).
TEST(MicCalibrationCorrection, BandsOfAFlatSpectrumShowTheBumpRemoved) {
    std::string error;
    const std::optional<MicCalibration> cal = MicCalibration::parse("1000 0\n1700 6\n2400 6\n4000 0\n", error);
    ASSERT_TRUE(cal) << error;
    const std::vector<float> flat(4097, 0.01f);
    auto levels = [&](std::shared_ptr<const MicCalibration> correction) {
        RtaBandAnalysis a;
        a.set_bands_per_octave(3);
        a.set_sample_rate(48000);
        a.set_smoothing(0);
        a.set_mic_correction(std::move(correction));
        a.update(flat, 8192, 48000);
        return a.display_bands();
    };
    const std::vector<RtaBand> plain = levels(nullptr);
    const std::vector<RtaBand> corrected = levels(std::make_shared<const MicCalibration>(*cal));
    ASSERT_EQ(plain.size(), corrected.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        const double c = plain[i].centre_hz;
        const double drop = plain[i].level_db - corrected[i].level_db;
        if (std::abs(c - 2000) < 20) {
            EXPECT_NEAR(drop, 6.0, 1e-4) << c;
        } else if (c < 700 || c > 6000) {
            EXPECT_NEAR(drop, 0.0, 1e-4) << c;
        } else if (std::abs(c - 1000) < 10 || std::abs(c - 4000) < 40) {
            EXPECT_GT(drop, 0.0) << c;
            EXPECT_LT(drop, 1.5) << c;
        }
    }
}

// The time-domain correction: its FIR follows the correction within 0.2 dB from 100 Hz to
// 16 kHz for a smooth microphone curve, at 44.1 and 48 kHz; a flat file passes the stream
// through unchanged and in time (the delay hidden), frame for frame.
TEST(CorrectionFilter, FollowsTheCorrectionAndKeepsTheStreamInTime) {
    std::string error;
    const std::optional<MicCalibration> cal =
        MicCalibration::parse("20 -3\n50 -1\n200 0\n1000 0\n4000 1\n10000 3\n16000 -2\n20000 -6\n", error);
    ASSERT_TRUE(cal) << error;
    for (uint32_t rate : {44100u, 48000u}) {
        const CorrectionFilter filter(*cal, rate, 2);
        for (int k = -10; k <= 12; ++k) {
            const double hz = 1000.0 * std::pow(10.0, k / 10.0);
            EXPECT_NEAR(filter.response_db(hz), cal->correction_db(hz), 0.2) << rate << " Hz rate, " << hz;
        }
    }

    const std::optional<MicCalibration> flat = MicCalibration::parse("100 0\n", error);
    ASSERT_TRUE(flat) << error;
    CorrectionFilter filter(*flat, 48000, 2);
    std::vector<float> in(2 * 10007);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.01 * double(i * i % 1000)));
    std::vector<float> out;
    for (size_t at = 0; at < in.size(); at += 2 * 1001) {
        const size_t count = std::min<size_t>(2 * 1001, in.size() - at);
        const std::span<const float> piece = filter.process(std::span<const float>(in.data() + at, count));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    const std::span<const float> tail = filter.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), in.size());
    double worst = 0.0;
    for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::fabs(double(out[i]) - in[i]));
    EXPECT_LT(worst, 2e-3) << "the Hann-windowed unit impulse passes the signal";
}

}  // namespace
}  // namespace rer
