// The sound level meter's panel as a painter: the F-weighted A level large, a bar of it with the
// maximum marked, the other readings in a table, the unit ("dB SPL", or "uncalibrated: dBFS"
// until a sensitivity is known) and an overload light. It reads nothing but the plain record it
// is given, so it can be drawn onto an image surface. The main window's panel (ui/slm_panel.h)
// draws it.
//
// Main thread (or any thread that owns the cairo_t). Levels in the record's unit; -inf for
// nothing measured, drawn as "—".
#pragma once

#include <cairo.h>

#include <cmath>
#include <string>

namespace rer {

struct SlmPanelData {
    bool calibrated = false;
    double laf = -INFINITY;
    double las = -INFINITY;
    double laeq = -INFINITY;
    double lafmax = -INFINITY;
    double lcpeak = -INFINITY;
    double laf10 = -INFINITY;
    double laf90 = -INFINITY;
    double seconds = 0.0;
    bool overload = false;  // an overload since the meter's start
};

inline constexpr int kSlmPanelWidth = 320;
inline constexpr int kSlmPanelHeight = 180;

// Where the panel's parts lie for a size; the tests look at pixels there.
struct SlmPanelGeometry {
    double bar_left, bar_right, bar_top, bar_height;
    double light_left, light_top, light_size;
    double bar_floor_db, bar_top_db;  // the bar's scale: 20 .. 140 dB SPL, or -100 .. 0 dBFS
};

SlmPanelGeometry slm_panel_geometry(double width, double height, bool calibrated);
// The x of a level on the bar, limited to its ends.
double slm_bar_x(const SlmPanelGeometry& g, double level);
// "94.0", "−12.3" (a real minus sign), "—" for -inf.
std::string format_slm_level(double level);
// The unit line: "dB SPL" or "uncalibrated: dBFS".
const char* slm_unit_text(bool calibrated);

void draw_slm_panel(cairo_t* cr, double width, double height, const SlmPanelData& data);

}  // namespace rer
