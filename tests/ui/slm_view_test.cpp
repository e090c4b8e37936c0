// The sound level meter's panel drawn on an image surface: pixels at the places its geometry
// computes.
#include "ui/slm_view.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace rer {
namespace {

// Owns one off-screen surface of the panel's full size; the unique_ptr's deleter destroys it, so
// each test case starts on a fresh image.
struct Image {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kSlmPanelWidth, kSlmPanelHeight), cairo_surface_destroy};

    void draw(const SlmPanelData& d) {
        cairo_t* cr = cairo_create(surface.get());
        draw_slm_panel(cr, kSlmPanelWidth, kSlmPanelHeight, d);
        cairo_destroy(cr);
        // Cairo needs a flush before the pixel memory is read directly, as at() does; without it,
        // pending drawing could be missing.
        cairo_surface_flush(surface.get());
    }
    // 0xRRGGBB at (x, y).
    uint32_t at(double x, double y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        // The stride counts bytes, so the row offset is added to the byte pointer before the cast
        // to 32-bit pixels. Coordinates are truncated and not range-checked, so callers must stay
        // inside the panel.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<int>(y) * stride);
        // RGB24 leaves the top 8 bits of each pixel undefined; the mask drops them.
        return row[static_cast<int>(x)] & 0xffffff;
    }
};

int red(uint32_t p) { return static_cast<int>(p >> 16) & 0xff; }
int green(uint32_t p) { return static_cast<int>(p >> 8) & 0xff; }

// The bar ends at the level on the scale of the unit (20..140 dB SPL, -100..0 dBFS), the
// maximum is marked, and the overload light is lit only after an overload.
TEST(SlmView, BarMaximumAndOverloadLightAtTheirPlaces) {
    // Worked positions: 80 on 20..140 is (80 - 20) / 120, half the bar, with its maximum at three
    // quarters; -50 on -100..0 is also half. Each maximum lies well past the level, so its mark
    // stays clear of the pixel sampled just beyond the bar's end.
    const struct {
        bool calibrated;
        double laf, lafmax;
        bool overload;
    } cases[] = {{true, 80.0, 110.0, false}, {false, -50.0, -20.0, true}, {true, 30.0, 60.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.laf);
        Image img;
        SlmPanelData d;
        d.calibrated = c.calibrated;
        d.laf = c.laf;
        d.lafmax = c.lafmax;
        d.overload = c.overload;
        img.draw(d);
        const SlmPanelGeometry g = slm_panel_geometry(kSlmPanelWidth, kSlmPanelHeight, c.calibrated);
        const double mid_y = g.bar_top + g.bar_height / 2.0;
        const double end = slm_bar_x(g, c.laf);
        EXPECT_NEAR(end, g.bar_left + (c.laf - g.bar_floor_db) / (g.bar_top_db - g.bar_floor_db) *
                                          (g.bar_right - g.bar_left),
                    1e-9);
        // Sampling 3 pixels to either side keeps clear of the blended edge, where the colour would
        // be neither bar nor background.
        const uint32_t inside = img.at(end - 3.0, mid_y);
        const uint32_t beyond = img.at(end + 3.0, mid_y);
        EXPECT_GT(green(inside), 150) << std::hex << inside;
        EXPECT_LT(green(beyond), 100) << std::hex << beyond;
        const uint32_t mark = img.at(slm_bar_x(g, c.lafmax) + 1.0, mid_y);
        EXPECT_GT(red(mark), 200) << std::hex << mark;
        EXPECT_GT(green(mark), 180) << std::hex << mark;
        const uint32_t light = img.at(g.light_left + g.light_size / 2, g.light_top + g.light_size / 2);
        EXPECT_EQ(red(light) > 200, c.overload) << std::hex << light;
    }
}

TEST(SlmView, LevelsAndUnitAsShown) {
    const struct {
        // -0.04 rounds to zero and must not keep its sign; 119.96 carries over into 120.0.
        double level;
        const char* shown;
    } cases[] = {{94.04, "94.0"}, {-12.34, "\u221212.3"}, {-0.04, "0.0"}, {-INFINITY, "—"}, {119.96, "120.0"}};
    for (const auto& c : cases) EXPECT_EQ(format_slm_level(c.level), c.shown) << c.level;
    EXPECT_STREQ(slm_unit_text(false), "uncalibrated: dBFS");
    EXPECT_STREQ(slm_unit_text(true), "dB SPL");
    // Silence draws an empty bar.
    const SlmPanelGeometry g = slm_panel_geometry(kSlmPanelWidth, kSlmPanelHeight, true);
    // Levels outside the scale, even infinite ones, are clamped exactly to the bar's ends.
    EXPECT_EQ(slm_bar_x(g, -INFINITY), g.bar_left);
    EXPECT_EQ(slm_bar_x(g, 500.0), g.bar_right);
}

}  // namespace
}  // namespace rer
