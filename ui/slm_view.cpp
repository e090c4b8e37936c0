/*
 * Paints the sound level meter with cairo from a single record of readings. slm_panel_geometry
 * turns the area's size into positions and picks the bar's decibel range, slm_bar_x maps a level
 * onto that bar, and format_slm_level makes the text. draw_slm_panel computes the geometry once
 * and paints from the background up, so later shapes cover earlier ones. Nothing is kept between
 * calls.
 */
#include "ui/slm_view.h"

#include <algorithm>
#include <cstdio>

#include "ui/gtk_handles.h"

namespace rer {

namespace {

struct Colour {
    double r, g, b;
};
constexpr Colour kBackground{0.10, 0.11, 0.12};
constexpr Colour kBarTrack{0.22, 0.23, 0.25};
constexpr Colour kBarFill{0.20, 0.70, 0.35};
constexpr Colour kMaxMark{0.95, 0.85, 0.25};
constexpr Colour kText{0.90, 0.90, 0.90};
constexpr Colour kDimText{0.60, 0.62, 0.65};
constexpr Colour kLightOn{0.90, 0.10, 0.10};
constexpr Colour kLightOff{0.30, 0.12, 0.12};

void set(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void box(cairo_t* cr, Colour c, double x, double y, double w, double h) {
    // An empty bar, as for a level at or below the floor, arrives here with zero width and paints
    // nothing.
    if (w <= 0.0 || h <= 0.0) return;
    set(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// The y position is the text's baseline, not its top. The font face is whichever one the caller
// selected last.
void text(cairo_t* cr, Colour c, double size, double x, double y, const std::string& s) {
    set(cr, c);
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

}  // namespace

SlmPanelGeometry slm_panel_geometry(double width, double height, bool calibrated) {
    SlmPanelGeometry g{};
    g.light_size = std::clamp(height * 0.12, 8.0, 20.0);
    g.light_left = std::max(0.0, width - g.light_size - 8.0);
    g.light_top = 8.0;
    g.bar_left = 10.0;
    // The bar keeps a width of at least 10, even in an area too narrow for both margins, so it
    // never turns negative.
    g.bar_right = std::max(g.bar_left + 10.0, width - 10.0);
    g.bar_top = height * 0.42;
    g.bar_height = std::max(4.0, height * 0.10);
    g.bar_floor_db = calibrated ? 20.0 : -100.0;
    g.bar_top_db = calibrated ? 140.0 : 0.0;
    return g;
}

double slm_bar_x(const SlmPanelGeometry& g, double level) {
    if (!(level > g.bar_floor_db)) return g.bar_left;  // also -inf and NaN
    // A calibrated 80 dB gives (80 - 20) / 120 = 0.5, the middle of the bar. Levels over the top,
    // plus infinity included, stop at the right end.
    const double t = std::min(1.0, (level - g.bar_floor_db) / (g.bar_top_db - g.bar_floor_db));
    return g.bar_left + t * (g.bar_right - g.bar_left);
}

std::string format_slm_level(double level) {
    // NaN fails the comparison and gets the dash, like minus infinity.
    if (!std::isfinite(level)) return level > 0 ? "∞" : "—";
    char buf[32];
    // Rounded before the sign is tested: -0.04 becomes negative zero, which is not below 0 and
    // prints as "0.0" without a minus.
    const double rounded = std::round(level * 10.0) / 10.0;
    if (rounded < 0.0) {
        std::snprintf(buf, sizeof buf, "\u2212%.1f", -rounded);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", rounded == 0.0 ? 0.0 : rounded);
    }
    return buf;
}

const char* slm_unit_text(bool calibrated) { return calibrated ? "dB SPL" : "uncalibrated: dBFS"; }

void draw_slm_panel(cairo_t* cr, double width, double height, const SlmPanelData& d) {
    const SlmPanelGeometry g = slm_panel_geometry(width, height, d.calibrated);
    const CairoSaveGuard guard(cr);
    set(cr, kBackground);
    cairo_paint(cr);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);

    // The F level, large, with its name and unit.
    const double big = std::clamp(height * 0.22, 10.0, 48.0);
    // At a height of 150 the size is 33 and the baseline lies at 41. The name and unit start 3.6
    // sizes further right, leaving room for the digits.
    text(cr, kText, big, g.bar_left, 8.0 + big, format_slm_level(d.laf));
    text(cr, kDimText, big * 0.4, g.bar_left + big * 3.6, 8.0 + big * 0.45, "LAF");
    text(cr, kDimText, big * 0.4, g.bar_left + big * 3.6, 8.0 + big, slm_unit_text(d.calibrated));

    // The bar of LAF, the maximum as a mark.
    box(cr, kBarTrack, g.bar_left, g.bar_top, g.bar_right - g.bar_left, g.bar_height);
    box(cr, kBarFill, g.bar_left, g.bar_top, slm_bar_x(g, d.laf) - g.bar_left, g.bar_height);
    // Without a finite maximum above the floor there is no mark. At the top of the scale it is
    // moved left by its own width to stay on the track.
    if (std::isfinite(d.lafmax) && d.lafmax > g.bar_floor_db) {
        box(cr, kMaxMark, std::min(slm_bar_x(g, d.lafmax), g.bar_right - 2.0), g.bar_top, 2.0, g.bar_height);
    }

    // The other readings, two columns.
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    const double small = std::clamp(height * 0.075, 7.0, 14.0);
    const struct {
        const char* name;
        double value;
    } rows[] = {{"LAeq", d.laeq}, {"LAFmax", d.lafmax}, {"LCpeak", d.lcpeak},
                {"LAS", d.las},   {"LAF10", d.laf10},   {"LAF90", d.laf90}};
    // At a height of 150 the bar ends at 78 and the small size is 11.25, so the first baseline is
    // at 96.
    const double table_top = g.bar_top + g.bar_height + small * 1.6;
    const double column = (g.bar_right - g.bar_left) / 2.0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        // The first three rows fill the left column and the rest the right: LAF10, index 4, lands
        // in the right column's second line.
        const double x = g.bar_left + (i < 3 ? 0.0 : column);
        const double y = table_top + static_cast<double>(i % 3) * small * 1.5;
        text(cr, kDimText, small, x, y, rows[i].name);
        text(cr, kText, small, x + small * 4.5, y, format_slm_level(rows[i].value));
    }

    // Overload light, top right.
    box(cr, d.overload ? kLightOn : kLightOff, g.light_left, g.light_top, g.light_size, g.light_size);
}

}  // namespace rer
