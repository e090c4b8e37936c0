// The analyzer plot: a dark panel with a logarithmic frequency axis from 20 Hz to 20 kHz, a
// linear dB axis, translucent band bars, the smoothed response curve, a readout of the band
// under the pointer, axis labels and a one-line status text.
//
// The painter reads nothing but its arguments, so it can draw onto any cairo context (an image
// surface in tests). Coordinates are widget pixels, y growing downwards. Main thread only when
// drawing into a widget; the helpers are pure.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsp/rta_bands.h"
#include "ui/label_layout.h"

namespace rer {

struct PlotRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
};

// Pointer position over the plot, in widget pixels.
struct RtaHover {
    bool active = false;
    double x = 0.0;
    double y = 0.0;
};

// The band a readout shows: its index, its point on the curve, its centre and smoothed level.
struct HoverBand {
    size_t index = 0;
    double x = 0.0;
    double y = 0.0;
    double centre_hz = 0.0;
    double level_db = 0.0;
};

// The plotting rectangle inside a widget of width x height pixels (margins for the labels).
PlotRect plot_rect(double width, double height);
// Position of f Hz on the 20 Hz .. 20 kHz logarithmic axis; f is clamped to the axis.
double freq_to_x(const PlotRect& rect, double f);
// Position of level v dB on the y_min .. y_max axis; v is clamped to the range.
double db_to_y(const PlotRect& rect, double v, double y_min, double y_max);

// Spacing of the horizontal dB grid: 10 dB for spans over 25 dB, 5 dB over 12 dB, else 2 dB.
double db_grid_step(double y_min, double y_max);
// The levels of the horizontal grid lines (and of the dB labels), lowest first.
std::vector<double> db_grid_values(double y_min, double y_max);

// The band nearest the pointer, when the pointer is inside `rect` (edges included) and the view
// holds as many smoothed levels as bands; nothing otherwise.
std::optional<HoverBand> find_hover_band(const RtaView& view, const RtaHover& hover, const PlotRect& rect);

// "1.000k   -3.00 dB" from 1000 Hz on, "250.0 Hz   -3.00 dB" below.
std::string hover_text(double centre_hz, double level_db);
// The status line above the plot; it ends in the levels' unit, "dB SPL" or "uncalibrated:
// dBFS", unless a reference band is calibrated to 0 dB.
std::string status_text(const RtaView& view);

const char* resolution_name(int32_t bands_per_octave);
const char* weighting_name(int32_t weighting);
const char* cal_name(int32_t cal_mode);
const char* smoothing_name(int32_t smoothing);

// Paints the whole plot for a widget of width x height pixels. Leaves the context's state
// (source, line width, font) as it found it. The labels go through one LabelLayout, so no two
// overprint; `labels`, when not null, receives the boxes of the texts drawn.
void draw_plot(cairo_t* cr, double width, double height, const RtaView& view, const RtaHover& hover,
               std::vector<LabelBox>* labels = nullptr);

// draw_plot in two layers, for a window that keeps the first: the background, panel, grid and
// labels, which depend on nothing but the size and plot_background_key(view), and the bars,
// curve and readout over them. One after the other they paint what draw_plot paints (no label
// lies where a bar, the curve or the readout can be drawn).
void draw_plot_background(cairo_t* cr, double width, double height, const RtaView& view,
                          std::vector<LabelBox>* labels = nullptr);
void draw_plot_foreground(cairo_t* cr, double width, double height, const RtaView& view, const RtaHover& hover);
// What the background shows besides the size: the dB range and the status line.
std::string plot_background_key(const RtaView& view);

}  // namespace rer
