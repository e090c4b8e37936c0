/*
 * Paints the fractional-octave plot with Cairo and converts frequencies, levels and pointer
 * positions into pixels and text. The painting has two halves: an opaque background with grid,
 * status line and labels, then a foreground with bars, curve and pointer readout, which has to
 * come second. Both halves take their rectangle from plot_rect and map into it with freq_to_x and
 * db_to_y, so they line up only when given the same width and height. Nothing is remembered
 * between calls; plot_background_key gives the caller a string to compare when deciding whether a
 * kept background still fits the view.
 */
#include "ui/rta_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "ui/gtk_handles.h"

namespace rer {

namespace {

// The ends of the logarithmic frequency axis. kMajorHz, is_decade_or_end and the decade loop in
// draw_grid repeat these limits as literal numbers, so a change here has to be carried over to
// them.
constexpr double kAxisMinHz = 20.0;
constexpr double kAxisMaxHz = 20000.0;

// Labels and the status line use one fixed face and size, so a redraw looks the same whether
// or not the pointer readout (bold, 36) was drawn before them.
constexpr const char* kFontFace = "Sans";
constexpr double kLabelSize = 12.0;
constexpr double kMinorLabelSize = 10.0;
constexpr double kReadoutSize = 36.0;

// Bright grid lines, each with a label in the upper row under the plot. draw_labels picks the text
// for entries from 1000 up by exact comparison, so a new one needs its own case there.
constexpr double kMajorHz[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
// Lines between the round multiples of each decade; draw_grid starts them 6 pixels below the top
// edge so that they look subordinate.
constexpr double kFineHz[] = {110,  120,  130,  140,  150,  160,  170,  180,  190,  1100, 1200, 1300,
                              1400, 1500, 1600, 1700, 1800, 1900, 2200, 2400, 2600, 2800, 3000};
constexpr double kMinorLabelHz[] = {30,   40,   60,   70,   80,   90,   110,  120,  130,  140,  150,
                                    160,  170,  180,  190,  300,  400,  600,  700,  800,  900,  1100,
                                    1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2200, 2400, 2600,
                                    2800, 3000, 4000, 6000, 7000, 8000, 9000, 12000, 14000, 16000, 18000};


void set_text_colour(cairo_t* cr) { cairo_set_source_rgb(cr, 0.6, 1.0, 0.6); }

// Cairo takes y as the text's baseline, not its top, which is why callers add the text height or a
// few pixels to the position they want.
void text_at(cairo_t* cr, double x, double y, const char* text) {
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text);
}

// Adds a vertical line to the path; the caller strokes lines of one colour together (they do
// not overlap, so one stroke paints what a stroke each would, at a fraction of the cost).
void vertical_line(cairo_t* cr, double x, double top, double bottom) {
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, bottom);
}

// Compares with a tolerance because draw_grid computes its candidates with std::pow, whose result
// need not equal the literal exactly.
bool is_major(double f) {
    for (double m : kMajorHz) {
        if (std::abs(f - m) < 1e-9) return true;
    }
    return false;
}

// Later strokes cover earlier ones, so the order runs from the black fill through the dim lines to
// the bright major lines and finally the border. Cairo applies the source colour at the moment of
// the stroke, so each group must be stroked before the next colour is set.
void draw_grid(cairo_t* cr, const PlotRect& r, const RtaView& view) {
    cairo_set_line_width(cr, 1.0);
    cairo_set_source_rgb(cr, 0.0, 0.0, 0.0);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);

    cairo_set_source_rgb(cr, 0.0, 0.7, 0.0);
    for (double v : db_grid_values(view.y_min_db, view.y_max_db)) {
        const double y = db_to_y(r, v, view.y_min_db, view.y_max_db);
        cairo_move_to(cr, r.x, y);
        cairo_line_to(cr, r.right(), y);
    }
    cairo_stroke(cr);

    cairo_set_source_rgba(cr, 0.0, 0.25, 0.0, 0.85);
    for (int d = 1; d <= 4; ++d) {
        for (int m = 2; m <= 9; ++m) {
            const double f = m * std::pow(10.0, d);
            // For d = 1 this leaves 30, 40, 60, 70, 80 and 90, since 20 and 50 belong to the major
            // pass. For d = 4 nothing is left: 20000 is major and the rest lies beyond the axis.
            if (f < kAxisMinHz || f > kAxisMaxHz || is_major(f)) continue;
            vertical_line(cr, freq_to_x(r, f), r.y, r.bottom());
        }
    }
    cairo_stroke(cr);

    cairo_set_source_rgba(cr, 0.0, 0.25, 0.0, 0.55);
    for (double f : kFineHz) vertical_line(cr, freq_to_x(r, f), r.y + 6.0, r.bottom());
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0.0, 0.7, 0.0);
    for (double f : kMajorHz) vertical_line(cr, freq_to_x(r, f), r.y, r.bottom());
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0.0, 1.0, 0.0);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_stroke(cr);
}

void draw_bars(cairo_t* cr, const PlotRect& r, const RtaView& view) {
    const double alpha = std::clamp(view.bar_alpha, 0.0, 1.0);
    // std::clamp passes NaN through unchanged, so a NaN opacity is drawn as fully opaque.
    cairo_set_source_rgba(cr, 0.12, 0.75, 0.92, std::isnan(alpha) ? 1.0 : alpha);
    for (const RtaBand& band : view.bands) {
        const double x0 = std::clamp(freq_to_x(r, band.lower_hz), r.x, r.right());
        const double x1 = std::clamp(freq_to_x(r, band.upper_hz), r.x, r.right());
        // freq_to_x pins frequencies to the axis ends, so a band wholly outside 20..20000 Hz
        // collapses to zero width and is skipped, while one that straddles an end is cut there.
        if (x0 >= x1) continue;
        const double y = db_to_y(r, band.level_db, view.y_min_db, view.y_max_db);
        // Half a pixel is left free on each side so that neighbouring bars stay distinct: edges at
        // 100 and 104 give a bar from 100.5 to 103.5. The 0.8 minimum keeps very narrow bands
        // visible. A level at or below y_min_db gives a height of zero.
        cairo_rectangle(cr, x0 + 0.5, y, std::max(x1 - x0 - 1.0, 0.8), r.bottom() - y);
        cairo_fill(cr);
    }
}

void draw_curve(cairo_t* cr, const PlotRect& r, const RtaView& view) {
    // The levels are read by band index, so without exactly one smoothed value per band no curve
    // is drawn.
    if (view.smoothed_db.size() != view.bands.size()) return;
    cairo_set_source_rgb(cr, 1.0, 0.85, 0.1);
    cairo_set_line_width(cr, 2.0);
    for (size_t i = 0; i < view.bands.size(); ++i) {
        const double x = freq_to_x(r, view.bands[i].centre_hz);
        const double y = db_to_y(r, view.smoothed_db[i], view.y_min_db, view.y_max_db);
        if (i == 0) {
            cairo_move_to(cr, x, y);
        } else {
            cairo_line_to(cr, x, y);
        }
    }
    cairo_stroke(cr);
}

// Marks the band nearest the pointer with a vertical line, a dot and a text box. The marker sits
// on that band's point of the smoothed curve, not at the pointer itself.
void draw_readout(cairo_t* cr, const PlotRect& r, const RtaView& view, const RtaHover& hover) {
    const std::optional<HoverBand> band = find_hover_band(view, hover, r);
    if (!band) return;

    cairo_set_line_width(cr, 1.0);
    cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.88);
    vertical_line(cr, band->x, r.y, r.bottom());
    cairo_stroke(cr);
    cairo_arc(cr, band->x, band->y, 4.5, 0.0, 2.0 * std::numbers::pi);
    cairo_fill(cr);

    const std::string text = hover_text(band->centre_hz, band->level_db);
    cairo_select_font_face(cr, kFontFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, kReadoutSize);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);

    // The box allows 12 pixels of padding left and right of the measured text; the 26 extra in
    // height are 10 above the text and 16 below its baseline.
    const double box_w = ext.width + 24.0;
    const double box_h = ext.height + 26.0;
    double left = band->x + 14.0;
    // The box prefers the upper right of the dot and flips to the left when it would cross the
    // right edge. With the dot at 1100, the edge at 1162 and a box 324 wide, 1114 + 324 is too
    // far, so left becomes 1100 - 324 - 14 = 762.
    if (left + box_w > r.right()) left = band->x - box_w - 14.0;
    double top = band->y - box_h - 14.0;
    if (top < r.y) top = band->y + 14.0;
    // Runs after the flip below the dot, as that flip can push the box past the bottom edge.
    if (top + box_h > r.bottom()) top = r.bottom() - box_h - 4.0;

    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.82);
    cairo_rectangle(cr, left, top, box_w, box_h);
    cairo_fill(cr);
    set_text_colour(cr);
    text_at(cr, left + 12.0, top + 10.0 + ext.height, text.c_str());
    cairo_set_font_size(cr, 12.0);
}

// Label priorities: the ends of an axis and the decades stay; the others give way where the
// plot is too small for all of them.
constexpr int kEndLabel = 0;
constexpr int kCaptionLabel = 1;
constexpr int kMajorLabel = 2;
constexpr int kMinorLabel = 3;
constexpr int kFineLabel = 4;

// Exact comparison works here because the argument comes straight from the literals in kMajorHz.
bool is_decade_or_end(double f) { return f == 20.0 || f == 100.0 || f == 1000.0 || f == 10000.0 || f == 20000.0; }

// 30..90, 300..900, 3000..9000 and 12k..18k; the 110..190, 1100..1900 and 2200..2800 labels
// between them come last.
bool is_fine(double f) { return (f > 100.0 && f < 200.0) || (f > 1000.0 && f < 2000.0) || (f > 2000.0 && f < 3000.0); }

// Collects the labels with a priority first and draws them together at the end, so that placement
// can weigh them against each other when space is short.
void draw_labels(cairo_t* cr, const PlotRect& r, const RtaView& view, std::vector<LabelBox>* drawn) {
    char buf[64];
    LabelLayout labels(cr);
    set_text_colour(cr);
    cairo_select_font_face(cr, kFontFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kLabelSize);

    // The title leads the status line: at the top left it would sit on the top dB label.
    cairo_text_extents_t title;
    // Measured with the label font already selected, since the advance decides where the status
    // text starts: 10 pixels after the end of the title.
    cairo_text_extents(cr, "RTA", &title);
    labels.add("RTA", r.x + 8.0, 14.0, kEndLabel);
    labels.add(status_text(view), r.x + 8.0 + title.x_advance + 10.0, 14.0, kEndLabel);

    // The same function supplies the lines in draw_grid, so each label belongs to a drawn line. A
    // range without a grid gives an empty list and no dB numbers.
    const std::vector<double> grid = db_grid_values(view.y_min_db, view.y_max_db);
    for (size_t i = 0; i < grid.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%.0f", grid[i]);
        const bool end = i == 0 || i + 1 == grid.size();
        // The extra 4 pixels lower the baseline so that the digits are roughly centred on their
        // line.
        labels.add(buf, 14.0, db_to_y(r, grid[i], view.y_min_db, view.y_max_db) + 4.0, end ? kEndLabel : kMajorLabel);
    }

    static constexpr const char* kKiloLabels[] = {"1k", "2k", "5k", "10k", "20k"};
    for (double f : kMajorHz) {
        const char* text = buf;
        if (f < 1000.0) {
            std::snprintf(buf, sizeof buf, "%.0f", f);
        } else {
            // Any major frequency not listed here falls through to index 4 and would be labelled
            // "20k".
            const int k = f == 1000.0 ? 0 : f == 2000.0 ? 1 : f == 5000.0 ? 2 : f == 10000.0 ? 3 : 4;
            text = kKiloLabels[k];
        }
        labels.add(text, freq_to_x(r, f) - 12.0, r.bottom() + 16.0, is_decade_or_end(f) ? kEndLabel : kMajorLabel);
    }
    // The units: "Hz" on the frequency row between 10k and 20k, "dB" under the dB column (at the top left it would
    // sit on the top dB label).
    labels.add("Hz", r.right() - 50.0, r.bottom() + 16.0, kCaptionLabel);
    labels.add(view.spl ? "dB SPL" : "dB", 14.0, r.bottom() + 30.0, kCaptionLabel);

    cairo_set_font_size(cr, kMinorLabelSize);
    for (double f : kMinorLabelHz) {
        if (f < 1000.0) {
            std::snprintf(buf, sizeof buf, "%.0f", f);
        } else if (f < 10000.0) {
            // Keeps one decimal to tell 1100 ("1.1k") from 1200 ("1.2k"); from 10000 up the
            // entries are whole thousands, so 12000 becomes "12k".
            std::snprintf(buf, sizeof buf, "%.1fk", f / 1000.0);
        } else {
            std::snprintf(buf, sizeof buf, "%.0fk", f / 1000.0);
        }
        labels.add(buf, freq_to_x(r, f) - 11.0, r.bottom() + 30.0, is_fine(f) ? kFineLabel : kMinorLabel);
    }
    cairo_set_font_size(cr, kLabelSize);
    labels.place_and_draw(drawn);
}

}  // namespace

// Leaves 72 pixels on the left for the dB column, 18 at the right and top, and 40 below for two
// rows of frequency labels. An area of 1180 x 500 gives a plot of 1090 x 442. Below 290 x 238 the
// minimum size wins and the rectangle runs past the area.
PlotRect plot_rect(double width, double height) {
    return PlotRect{72.0, 18.0, std::max(width - 90.0, 200.0), std::max(height - 58.0, 180.0)};
}

// Clamps to the axis before taking the logarithm, so zero or negative frequencies land on the left
// edge. The axis spans three decades: 200 Hz is one third of the way, which is x = 72 + 1090 / 3,
// about 435, in a plot 1090 wide.
double freq_to_x(const PlotRect& rect, double f) {
    const double t = std::log10(std::min(std::max(f, kAxisMinHz), kAxisMaxHz) / kAxisMinHz) /
                     std::log10(kAxisMaxHz / kAxisMinHz);
    return rect.x + t * rect.width;
}

// Pixels grow downwards, so y_max maps to the top edge and y_min to the bottom; levels outside,
// minus infinity included, stop at the edges. Needs y_min < y_max, as the span is the divisor. In
// a range of -60..0, -20 dB lies two thirds of the way up.
double db_to_y(const PlotRect& rect, double v, double y_min, double y_max) {
    const double clamped = std::min(std::max(v, y_min), y_max);
    return rect.y + rect.height - (clamped - y_min) / (y_max - y_min) * rect.height;
}

// The limits are exclusive: a span of exactly 25 dB gets steps of 5, and one of exactly 12 gets
// steps of 2.
double db_grid_step(double y_min, double y_max) {
    const double span = y_max - y_min;
    if (span > 25.0) return 10.0;
    if (span > 12.0) return 5.0;
    return 2.0;
}

std::vector<double> db_grid_values(double y_min, double y_max) {
    std::vector<double> values;
    const double step = db_grid_step(y_min, y_max);
    // A degenerate or non-finite range has no grid (and must not loop for ever).
    if (!std::isfinite(y_min) || !std::isfinite(y_max) || !(y_min < y_max)) return values;
    // Starts at the first multiple of the step inside the range, so the lines fall on round
    // values: -55..5 gives -50, -40 and so on up to 0. The 0.001 keeps the top line when y_max is
    // a hair below its multiple.
    for (double v = std::ceil(y_min / step) * step; v <= y_max + 0.001; v += step) values.push_back(v);
    return values;
}

// Finds the band whose centre is closest to the pointer horizontally; the pointer's height only
// has to be inside the plot. Distance is measured in pixels, hence on the logarithmic scale, and
// on a tie the earlier band wins.
std::optional<HoverBand> find_hover_band(const RtaView& view, const RtaHover& hover, const PlotRect& rect) {
    if (!hover.active || view.bands.empty() || view.smoothed_db.size() != view.bands.size()) return std::nullopt;
    if (hover.x < rect.x || hover.x > rect.right() || hover.y < rect.y || hover.y > rect.bottom()) return std::nullopt;
    size_t best = 0;
    double best_distance = 1e30;
    for (size_t i = 0; i < view.bands.size(); ++i) {
        const double distance = std::abs(freq_to_x(rect, view.bands[i].centre_hz) - hover.x);
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    HoverBand band;
    band.index = best;
    band.centre_hz = view.bands[best].centre_hz;
    // Takes the smoothed level, the one the curve shows, which can differ from the height of the
    // bar below it.
    band.level_db = view.smoothed_db[best];
    band.x = freq_to_x(rect, band.centre_hz);
    band.y = db_to_y(rect, band.level_db, view.y_min_db, view.y_max_db);
    return band;
}

std::string hover_text(double centre_hz, double level_db) {
    char buf[160];
    // The unit is chosen before rounding: 1250 Hz reads "1.250k", but 999.96 Hz still reads
    // "1000.0 Hz".
    if (centre_hz >= 1000.0) {
        std::snprintf(buf, sizeof buf, "%.3fk   %.2f dB", centre_hz / 1000.0, level_db);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f Hz   %.2f dB", centre_hz, level_db);
    }
    return buf;
}

std::string status_text(const RtaView& view) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s | %s-weighted | %s | smooth=%s | Avg=%d | SR=%u | FFT=%u | Y[%.0f, %.0f] dB | offset=%+.2f dB | "
                  "bars=%s \xCE\xB1=%.2f",
                  resolution_name(view.bands_per_octave), weighting_name(view.weighting), cal_name(view.cal_mode),
                  smoothing_name(view.smoothing), static_cast<int>(view.avg_frames),
                  static_cast<unsigned>(view.sample_rate), static_cast<unsigned>(view.fft_size), view.y_min_db,
                  view.y_max_db, view.cal_offset_db, view.show_bars ? "on" : "off", view.bar_alpha);
    // The unit of the levels, unless a reference band makes them relative.
    if (view.cal_mode == kCalOff) return std::string(buf) + (view.spl ? " | dB SPL" : " | uncalibrated: dBFS");
    return buf;
}

const char* resolution_name(int32_t bands_per_octave) {
    switch (bands_per_octave) {
        case 1: return "1/1 octave";
        case 3: return "1/3 octave";
        case 6: return "1/6 octave";
        case 8: return "1/8 octave";
        case 12: return "1/12 octave";
        case 24: return "1/24 octave";
        default: return "Unknown";
    }
}

// Unknown values read "Z", the same as unweighted.
const char* weighting_name(int32_t weighting) {
    switch (weighting) {
        case kWeightingA: return "A";
        case kWeightingC: return "C";
        default: return "Z";
    }
}

const char* cal_name(int32_t cal_mode) {
    switch (cal_mode) {
        case kCal1k: return "cal@1k";
        case kCal240: return "cal@240";
        default: return "uncal";
    }
}

const char* smoothing_name(int32_t smoothing) {
    switch (smoothing) {
        case 1: return "1/24";
        case 2: return "1/12";
        case 3: return "1/6";
        case 4: return "1/3";
        default: return "off";
    }
}

void draw_plot(cairo_t* cr, double width, double height, const RtaView& view, const RtaHover& hover,
               std::vector<LabelBox>* labels) {
    draw_plot_background(cr, width, height, view, labels);
    draw_plot_foreground(cr, width, height, view, hover);
}

// Uses nothing from the band data, so new spectra alone do not call for painting it again.
void draw_plot_background(cairo_t* cr, double width, double height, const RtaView& view, std::vector<LabelBox>* labels) {
    const CairoSaveGuard guard(cr);
    const PlotRect r = plot_rect(width, height);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_rectangle(cr, 0.0, 0.0, width, height);
    cairo_fill(cr);
    draw_grid(cr, r, view);
    draw_labels(cr, r, view, labels);
}

void draw_plot_foreground(cairo_t* cr, double width, double height, const RtaView& view, const RtaHover& hover) {
    const CairoSaveGuard guard(cr);
    const PlotRect r = plot_rect(width, height);
    // Until there is data the background stands alone, without even a pointer readout. Otherwise
    // the curve goes over the bars and the readout over both.
    if (view.has_data && !view.bands.empty()) {
        if (view.show_bars) draw_bars(cr, r, view);
        draw_curve(cr, r, view);
        draw_readout(cr, r, view, hover);
    }
}

// The range is written with 17 significant digits, enough to tell any two different doubles apart,
// because the status text rounds it to whole dB: minima of -60.2 and -60.4 both show as -60 there
// but move the grid. The size is not part of the key, so it has to be compared separately.
std::string plot_background_key(const RtaView& view) {
    char range[64];
    std::snprintf(range, sizeof range, "%.17g %.17g ", view.y_min_db, view.y_max_db);
    return range + status_text(view);
}

}  // namespace rer
