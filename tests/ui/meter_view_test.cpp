// The meters: ballistics, peak hold and the clip latch of MeterState; the painter drawn onto an
// image surface and checked at computed pixels; the take line of the status area.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/meter_view.h"

namespace rer::test {
namespace {

struct Pixel {
    int r, g, b;
    bool is(MeterColour c) const { return r == c.r && g == c.g && b == c.b; }
};

class Canvas {
public:
    Canvas(int w, int h)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy),
          cr_(cairo_create(surface_.get()), cairo_destroy) {}
    cairo_t* cr() { return cr_.get(); }
    Pixel at(int x, int y) {
        cairo_surface_flush(surface_.get());
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        const uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        return Pixel{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
    }

private:
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
};

LevelReading reading(float peak_left, float rms_left, float peak_right, float rms_right, uint64_t clips_left = 0,
                     uint64_t clips_right = 0, uint64_t generation = 1) {
    LevelReading r;
    r.channels = 2;
    r.interval_frames = 1584;
    r.generation = generation;
    r.channel[0] = ChannelLevel{peak_left, rms_left, peak_left, clips_left};
    r.channel[1] = ChannelLevel{peak_right, rms_right, peak_right, clips_right};
    return r;
}

TEST(MeterState, PeakJumpsFallsAndIsHeldForThreeSeconds) {
    MeterState m;
    m.update(reading(0.5f, 0.35f, 0.25f, 0.17f), 1000);
    EXPECT_NEAR(m.snapshot().peak_dbfs[0], -6.02f, 0.01f);
    EXPECT_NEAR(m.snapshot().peak_dbfs[1], -12.04f, 0.01f);
    EXPECT_NEAR(m.snapshot().hold_dbfs[0], -6.02f, 0.01f);

    // Quiet for a second: the peak bar falls 20 dB, the hold stays.
    uint64_t t = 1000;
    for (int i = 0; i < 30; ++i) m.update(reading(0.01f, 0.007f, 0.01f, 0.007f), t += 33);
    EXPECT_NEAR(m.snapshot().peak_dbfs[0], -6.02f - 20.0f * 0.99f, 0.2f);
    EXPECT_NEAR(m.snapshot().hold_dbfs[0], -6.02f, 0.01f);
    // The RMS follows with a 300 ms time constant: a second later it is still well above.
    EXPECT_GT(m.snapshot().rms_dbfs[0], -30.0f);

    // After three seconds the hold lets go and follows the bar.
    while (t < 1000 + MeterState::kPeakHoldMs + 40) m.update(reading(0.01f, 0.007f, 0.01f, 0.007f), t += 33);
    EXPECT_LT(m.snapshot().hold_dbfs[0], -30.0f);
    EXPECT_NEAR(m.snapshot().peak_dbfs[0], -40.0f, 0.01f);  // fallen to the signal's own peak
    EXPECT_NEAR(m.snapshot().rms_dbfs[0], 20.0f * std::log10(0.007f), 0.5f);

    // A louder peak takes the hold at once.
    m.update(reading(0.9f, 0.6f, 0.1f, 0.07f), t += 33);
    EXPECT_NEAR(m.snapshot().hold_dbfs[0], 20.0f * std::log10(0.9f), 0.01f);

    // Ticks without audio: a short gap between capture blocks changes nothing, a stopped take
    // lets the bars fall to the floor.
    LevelReading none = reading(0.0f, 0.0f, 0.0f, 0.0f);
    none.interval_frames = 0;
    const float rms = m.snapshot().rms_dbfs[0];
    m.update(none, t += 33);
    m.update(none, t += 33);
    EXPECT_FLOAT_EQ(m.snapshot().rms_dbfs[0], rms);
    for (int i = 0; i < 200; ++i) m.update(none, t += 33);
    EXPECT_LT(m.snapshot().rms_dbfs[0], kMeterFloorDb);  // an empty bar
    EXPECT_FLOAT_EQ(m.snapshot().peak_dbfs[0], -120.0f);
}

TEST(MeterState, ClipLightStaysUntilClearedOrANewTake) {
    MeterState m;
    uint64_t t = 0;
    m.update(reading(0.5f, 0.3f, 0.5f, 0.3f), t += 33);
    EXPECT_FALSE(m.snapshot().clip_lit[0]);
    m.update(reading(1.0f, 0.7f, 0.5f, 0.3f, 4, 0), t += 33);
    EXPECT_TRUE(m.snapshot().clip_lit[0]);
    EXPECT_FALSE(m.snapshot().clip_lit[1]);
    // Quiet again: still lit, whatever time passes.
    for (int i = 0; i < 300; ++i) m.update(reading(0.1f, 0.07f, 0.1f, 0.07f, 4, 0), t += 33);
    EXPECT_TRUE(m.snapshot().clip_lit[0]);
    m.clear_clips();
    EXPECT_FALSE(m.snapshot().clip_lit[0]);
    m.update(reading(0.1f, 0.07f, 0.1f, 0.07f, 4, 0), t += 33);
    EXPECT_FALSE(m.snapshot().clip_lit[0]);
    // A new clip lights it again, on its own channel.
    m.update(reading(0.1f, 0.07f, 1.0f, 0.7f, 4, 1), t += 33);
    EXPECT_FALSE(m.snapshot().clip_lit[0]);
    EXPECT_TRUE(m.snapshot().clip_lit[1]);
    // The next take (the meter was reset) starts dark and silent, without hold.
    m.update(reading(0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 2), t += 33);
    EXPECT_FALSE(m.snapshot().clip_lit[1]);
    EXPECT_FLOAT_EQ(m.snapshot().hold_dbfs[1], -120.0f);
    EXPECT_FLOAT_EQ(m.snapshot().peak_dbfs[1], -120.0f);
    // A clip of the new take counted from 1 again still lights.
    m.update(reading(1.0f, 0.7f, 0.0f, 0.0f, 1, 0, 2), t += 33);
    EXPECT_TRUE(m.snapshot().clip_lit[0]);
}

TEST(MeterPainter, BarsHoldAndClipLightsAtTheirPlaces) {
    const int w = kMeterWidth, h = kMeterHeight;
    Canvas c(w, h);
    MeterSnapshot s;
    s.peak_dbfs = {-6.0f, -30.0f};
    s.rms_dbfs = {-12.0f, -40.0f};
    s.hold_dbfs = {-3.0f, -20.0f};
    s.clip_lit = {true, false};
    draw_meters(c.cr(), w, h, s);
    const MeterGeometry g = meter_geometry(w, h, 2);

    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const int top = static_cast<int>(g.row_top[ch]) + 1;                         // RMS only
        const int mid = static_cast<int>(g.row_top[ch] + g.row_height * 0.5);        // peak bar
        const int rms_end = static_cast<int>(meter_x(g, s.rms_dbfs[ch]));
        const int peak_end = static_cast<int>(meter_x(g, s.peak_dbfs[ch]));
        EXPECT_TRUE(c.at(rms_end - 3, top).is(kMeterRms));
        EXPECT_TRUE(c.at(rms_end + 3, top).is(kMeterBackground));
        EXPECT_TRUE(c.at(peak_end - 3, mid).is(kMeterPeak));
        EXPECT_TRUE(c.at(peak_end + 3, mid).is(kMeterBackground));
        const int hold = static_cast<int>(meter_x(g, s.hold_dbfs[ch])) + 1;  // fully inside its 2 px
        EXPECT_TRUE(c.at(hold, top).is(kMeterHold));
        const Pixel clip = c.at(static_cast<int>(g.clip_left + g.clip_width / 2), mid);
        EXPECT_TRUE(clip.is(s.clip_lit[ch] ? kClipLit : kClipDark));
    }
    // 0 dBFS ends at the clip light's gap; the floor is the bar's left end.
    EXPECT_DOUBLE_EQ(meter_x(g, 0.0f), g.bar_right);
    EXPECT_DOUBLE_EQ(meter_x(g, -120.0f), g.bar_left);
    EXPECT_LT(g.bar_right, g.clip_left);
}

TEST(MeterPainter, HotPeakAndOneChannel) {
    const int w = kMeterWidth, h = kMeterHeight;
    Canvas c(w, h);
    MeterSnapshot s;
    s.channels = 1;
    s.peak_dbfs = {-1.0f, -120.0f};
    s.rms_dbfs = {-120.0f, -120.0f};
    s.hold_dbfs = {-120.0f, -120.0f};
    draw_meters(c.cr(), w, h, s);
    const MeterGeometry g = meter_geometry(w, h, 1);
    EXPECT_GT(g.row_height, (g.rows_bottom - g.rows_top) * 0.8);  // one row takes the bars' whole band
    const int mid = static_cast<int>(g.row_top[0] + g.row_height * 0.5);
    EXPECT_TRUE(c.at(static_cast<int>(meter_x(g, -3.0f)), mid).is(kMeterHot));
    EXPECT_TRUE(c.at(static_cast<int>(meter_x(g, -20.0f)), mid).is(kMeterPeak));
    EXPECT_TRUE(c.at(static_cast<int>(g.clip_left + 5), mid).is(kClipDark));
}

// The scale's numbers: the dBFS marks uncalibrated; calibrated, the multiples of 10 dB SPL the
// bars span, each at the dBFS that reads it.
TEST(MeterScale, NumbersInDbfsOrDbSpl) {
    struct Case {
        std::optional<double> sensitivity_dbfs;
        const char* unit;
        std::vector<std::pair<float, std::string>> marks;
    };
    const std::string m = "\u2212";
    const std::vector<Case> cases = {
        {std::nullopt, "uncalibrated: dBFS",
         {{0.0f, "0"}, {-6.0f, m + "6"}, {-12.0f, m + "12"}, {-20.0f, m + "20"}, {-30.0f, m + "30"},
          {-40.0f, m + "40"}, {-60.0f, m + "60"}}},
        // -30 dBFS at 94 dB SPL: 0 dBFS is 124 dB SPL, the floor 64.
        {-30.0, "dB SPL", {{-4.0f, "120"}, {-14.0f, "110"}, {-24.0f, "100"}, {-34.0f, "90"}, {-44.0f, "80"}, {-54.0f, "70"}}},
        // -14 dBFS: 0 dBFS is 108 dB SPL, the floor 48: 50 is the lowest number.
        {-14.0, "dB SPL", {{-8.0f, "100"}, {-18.0f, "90"}, {-28.0f, "80"}, {-38.0f, "70"}, {-48.0f, "60"}, {-58.0f, "50"}}},
        // -54 dBFS: 0 dBFS is 148 dB SPL, every number on the bars' span including its floor 88.
        {-54.0, "dB SPL", {{-8.0f, "140"}, {-18.0f, "130"}, {-28.0f, "120"}, {-38.0f, "110"}, {-48.0f, "100"}, {-58.0f, "90"}}},
        // Full scale on a round number: its mark at 0 dBFS, the floor's at -60.
        {-26.0, "dB SPL", {{0.0f, "120"}, {-10.0f, "110"}, {-20.0f, "100"}, {-30.0f, "90"}, {-40.0f, "80"}, {-50.0f, "70"},
                           {-60.0f, "60"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensitivity_dbfs.value_or(1.0));
        MeterState state;
        state.set_calibration(c.sensitivity_dbfs);
        const MeterSnapshot& s = state.snapshot();
        EXPECT_EQ(s.calibrated, c.sensitivity_dbfs.has_value());
        EXPECT_STREQ(meter_scale_unit(s.calibrated), c.unit);
        const std::vector<MeterScaleMark> marks = meter_scale_marks(s.calibrated, s.spl_at_full_scale);
        ASSERT_EQ(marks.size(), c.marks.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            EXPECT_NEAR(marks[i].dbfs, c.marks[i].first, 1e-4f) << i;
            EXPECT_EQ(marks[i].text, c.marks[i].second) << i;
        }
    }
    // A new take keeps the scale.
    MeterState state;
    state.set_calibration(-30.0);
    state.update(reading(0.5f, 0.3f, 0.5f, 0.3f, 0, 0, 7), 100);
    EXPECT_TRUE(state.snapshot().calibrated);
    EXPECT_DOUBLE_EQ(state.snapshot().spl_at_full_scale, 124.0);
}

// Many channels: a bar per channel in its own row, each at its own level with its own clip
// light, the rows inside the area and apart; numbers on every bar up to 8, every few beyond.
TEST(MeterPainter, OneBarPerChannelUpTo64) {
    for (uint16_t channels : {3, 8, 16, 64}) {
        SCOPED_TRACE(channels);
        const int w = 400, h = meter_height_for(channels);
        Canvas c(w, h);
        MeterState state;
        LevelReading r;
        r.channels = channels;
        r.interval_frames = 480;
        r.generation = 1;
        for (uint16_t ch = 0; ch < channels; ++ch) {
            const float level = std::pow(10.0f, -(2.0f + 50.0f * ch / channels) / 20.0f);
            r.channel[ch] = ChannelLevel{level, level, level, ch % 3 == 0 ? 1u : 0u};
        }
        state.update(r, 1000);
        const MeterSnapshot& s = state.snapshot();
        ASSERT_EQ(s.channels, channels);
        draw_meters(c.cr(), w, h, s);
        const MeterGeometry g = meter_geometry(w, h, channels);
        EXPECT_GE(g.row_height, 2.0);
        EXPECT_LE(g.row_top[channels - 1] + g.row_height, g.rows_bottom);
        for (uint16_t ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            EXPECT_NEAR(s.peak_dbfs[ch], -(2.0f + 50.0f * ch / channels), 0.01f);
            const int y = static_cast<int>(g.row_top[ch]);
            const int end = static_cast<int>(meter_x(g, s.peak_dbfs[ch]));
            EXPECT_FALSE(c.at(end - 3, y).is(kMeterBackground));
            EXPECT_TRUE(c.at(end + 4, y).is(kMeterBackground));
            EXPECT_TRUE(c.at(static_cast<int>(g.clip_left + 5), y).is(ch % 3 == 0 ? kClipLit : kClipDark));
            if (ch > 0) {
                EXPECT_GE(g.row_top[ch], g.row_top[ch - 1] + g.row_height + 1.0);
            }
        }
    }
    EXPECT_EQ(meter_label_step(8), 1);
    EXPECT_GT(meter_label_step(16), 1);
    EXPECT_GT(meter_label_step(64), meter_label_step(16));
    EXPECT_LE(meter_height_for(64), 256);
}

// The kept background is drawn again when what it shows changes (channels, scale), never for
// new levels.
TEST(MeterPainter, BackgroundKeyFollowsChannelsAndScale) {
    MeterSnapshot s;
    s.channels = 8;
    s.calibrated = true;
    s.spl_at_full_scale = 120.0;
    MeterSnapshot louder = s;
    louder.peak_dbfs[0] = 0.0f;
    EXPECT_EQ(meter_background_key(s), meter_background_key(louder));
    MeterSnapshot uncalibrated = s;
    uncalibrated.calibrated = false;
    EXPECT_NE(meter_background_key(s), meter_background_key(uncalibrated));
    MeterSnapshot wider = s;
    wider.channels = 16;
    EXPECT_NE(meter_background_key(s), meter_background_key(wider));
}

TEST(TakeLine, PeakClipsAndLoudness) {
    LevelReading totals = reading(0.7f, 0.0f, 0.5f, 0.0f, 2, 1);
    LoudnessReading loud;
    loud.momentary_lufs = -18.24;
    loud.short_term_lufs = -18.44;
    loud.integrated_lufs = -18.91;
    loud.range_lu = 3.06;
    loud.true_peak_dbtp = -1.23;
    EXPECT_EQ(format_take_line(totals, loud),
              "Take: peak \u22123.1 dBFS  3 clips  M \u221218.2  S \u221218.4  I \u221218.9 LUFS  LRA 3.1 LU  "
              "TP \u22121.2 dBTP");
    totals = reading(0.0f, 0.0f, 0.0f, 0.0f, 1, 0);
    EXPECT_EQ(format_take_line(totals, LoudnessReading{}),
              "Take: peak \u2212inf dBFS  1 clip  M \u2212inf  S \u2212inf  I \u2212inf LUFS  LRA 0.0 LU  "
              "TP \u2212inf dBTP");
}

}  // namespace
}  // namespace rer::test
