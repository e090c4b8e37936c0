/*
 * Turns level readings into what the channel meters show and paints it with cairo.
 * MeterState::update applies the ballistics (smoothed RMS, falling peak, held peak, clip lights)
 * and keeps the result in a snapshot, and the drawing functions read such a snapshot and change
 * nothing in it. Painting has two layers: a background that depends on size, channel count and
 * calibration, and the moving bars over it. Both layers and the repaint bands take their positions
 * from meter_geometry, so they line up only while they are given the same size and channel count.
 * queue_meter_redraw compares two snapshots and invalidates no more than the span of rows that
 * differ, unless the background changed.
 */
#include "ui/meter_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/gtk_handles.h"
#include "ui/image_paint.h"
#include "ui/main_window.h"
#include "ui/slm_view.h"

namespace rer {

namespace {

// Pixels: the column left of the bars for their numbers, the clip light at the right, and the
// space between bar and light.
constexpr double kLabelWidth = 16.0;
constexpr double kClipWidth = 22.0;
constexpr double kGap = 4.0;
constexpr float kHotDb = -6.0f;
constexpr float kDbfsMarks[] = {0.0f, -6.0f, -12.0f, -20.0f, -30.0f, -40.0f, -60.0f};
constexpr MeterColour kMeterText{200, 200, 200};

// Keeps every row index inside the per-channel arrays: a count of 0 still gives one row, and a
// count above kMeterChannels shows the first kMeterChannels.
int rows_of(uint16_t channels) { return std::clamp<int>(channels, 1, kMeterChannels); }

// A level with the window's minus sign.
std::string mark_text(double v) {
    // The sign is added apart from the digits, and only below -0.5, so that a value which rounds
    // to zero does not read as minus zero: -0.4 gives "0", -6 gives "6" with the minus sign before
    // it.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(v));
    return (v < -0.5 ? std::string("\u2212") : std::string()) + buffer;
}

void set_colour(cairo_t* cr, MeterColour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void fill(cairo_t* cr, MeterColour c, double x, double y, double w, double h) {
    if (w <= 0.0 || h <= 0.0) return;
    set_colour(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// The factor is 10, not 20, because the value is already squared: an RMS of 0.5 is a mean square
// of 0.25, about -6 dB. 1e-12 is exactly -120 dB, so the floor joins the curve without a step and
// log10 never sees zero.
float db_of_mean_square(double ms) {
    return ms > 1e-12 ? std::max(-120.0f, static_cast<float>(10.0 * std::log10(ms))) : -120.0f;
}

}  // namespace

// Advances the ballistics to now_ms. The fall and the smoothing are scaled by the time since the
// last call, so a late tick still lands near the right level. The first call, and each change of
// the reading's generation, starts afresh.
void MeterState::update(const LevelReading& reading, uint64_t now_ms) {
    if (!started_ || reading.generation != generation_) {
        // A new take: silence, no hold, no clip light; the same scale.
        const bool calibrated = shown_.calibrated;
        const double spl = shown_.spl_at_full_scale;
        shown_ = MeterSnapshot{};
        shown_.calibrated = calibrated;
        shown_.spl_at_full_scale = spl;
        mean_square_.fill(0.0);
        clips_.fill(0);
        clips_acknowledged_.fill(0);
        hold_since_ms_.fill(now_ms);
        generation_ = reading.generation;
        last_ms_ = now_ms;
        last_audio_ms_ = now_ms;
        started_ = true;
    }
    if (reading.interval_frames != 0) last_audio_ms_ = now_ms;
    // A clock that did not advance gives 0 rather than an unsigned wrap, and a long pause counts
    // as at most one second.
    const double dt = std::clamp(static_cast<double>(now_ms - std::min(now_ms, last_ms_)) / 1000.0, 0.0, 1.0);
    last_ms_ = now_ms;
    // A reading without a channel count keeps the rows already shown.
    if (reading.channels != 0) shown_.channels = reading.channels;

    // The share of the remaining distance to cover in this step: with a time constant of 0.3 s, a
    // 33 ms tick covers about 0.10 of it.
    const double follow = 1.0 - std::exp(-dt / kRmsTimeConstantS);
    for (int c = 0; c < rows_of(shown_.channels); ++c) {
        const ChannelLevel& in = reading.channel[c];
        // RMS: the interval's mean square, smoothed over about 300 ms. A tick without audio leaves
        // it where it was (capture blocks do not arrive every 33 ms); once no audio has come for
        // a while (the take stopped), it falls as silence does.
        if (reading.interval_frames != 0) {
            const double ms = static_cast<double>(in.rms) * static_cast<double>(in.rms);
            // Smoothing is done on power, not on decibels. When no time has passed, as in the call
            // that starts a new take, the interval's value is taken whole, so the bar starts at
            // the real level instead of creeping up from silence.
            mean_square_[c] += (ms - mean_square_[c]) * (dt > 0.0 ? follow : 1.0);
        } else if (now_ms - last_audio_ms_ >= kNoAudioMs) {
            mean_square_[c] -= mean_square_[c] * follow;
        }
        shown_.rms_dbfs[c] = db_of_mean_square(mean_square_[c]);

        // Peak: jumps up at once, falls at a fixed rate.
        const float peak = level_to_dbfs(in.peak);
        const float fallen = std::max(-120.0f, shown_.peak_dbfs[c] - kPeakFallDbPerSecond * static_cast<float>(dt));
        shown_.peak_dbfs[c] = std::max(peak, fallen);

        // Hold: the highest peak of the last few seconds.
        if (shown_.peak_dbfs[c] >= shown_.hold_dbfs[c] || now_ms - hold_since_ms_[c] >= kPeakHoldMs) {
            shown_.hold_dbfs[c] = shown_.peak_dbfs[c];
            hold_since_ms_[c] = now_ms;
        }

        // The light compares the take's clip count with the count at the last click. After a click
        // at 3 clips it stays dark while the count is 3 and lights again at 4.
        clips_[c] = in.clips;
        shown_.clip_lit[c] = clips_[c] > clips_acknowledged_[c];
    }
}

// Without a sensitivity the scale goes back to dBFS. Both fields are part of meter_background_key,
// so a change here leads to a new background.
void MeterState::set_calibration(std::optional<double> sensitivity_dbfs) {
    shown_.calibrated = sensitivity_dbfs.has_value();
    shown_.spl_at_full_scale = sensitivity_dbfs ? spl_at_full_scale(*sensitivity_dbfs) : 0.0;
}

// The sensitivity is the dBFS reading at 94 dB SPL: at -26 dBFS, full scale stands for 94 + 26 =
// 120 dB SPL.
double spl_at_full_scale(double sensitivity_dbfs) { return 94.0 - sensitivity_dbfs; }

std::vector<MeterScaleMark> meter_scale_marks(bool calibrated, double spl_at_full_scale) {
    std::vector<MeterScaleMark> marks;
    if (!calibrated) {
        for (float db : kDbfsMarks) marks.push_back({db, mark_text(db)});
        return marks;
    }
    // The bars span spl_at_full_scale + kMeterFloorDb .. spl_at_full_scale.
    for (double spl = std::floor(spl_at_full_scale / 10.0 + 1e-9) * 10.0; spl >= spl_at_full_scale + kMeterFloorDb - 1e-9;
         spl -= 10.0) {
        // The text shows the SPL value while the position stays in dBFS, which is what meter_x
        // takes. With full scale at 114 the first mark is 110, placed at -4 dBFS. The 1e-9 margins
        // keep a mark that rounding puts just past either end.
        marks.push_back({static_cast<float>(spl - spl_at_full_scale), mark_text(spl)});
    }
    return marks;
}

// The sound level meter's unit line: one text for the unit wherever levels are shown.
const char* meter_scale_unit(bool calibrated) { return slm_unit_text(calibrated); }

int meter_label_step(uint16_t channels) {
    if (channels <= 8) return 1;
    // About 10 px between numbers at the compact bar heights.
    const int pitch = meter_row_height(channels) + meter_row_gap(channels);
    // Doubles until the numbers stand far enough apart: a pitch of 3 px goes from 2 (6 px) to 4
    // (12 px). The pitch must be above 0 for the loop to end.
    int step = 2;
    while (step * pitch < 10) step *= 2;
    return step;
}

// Only the acknowledged counts move; the counts themselves are the take's and stay as they are.
void MeterState::clear_clips() {
    clips_acknowledged_ = clips_;
    shown_.clip_lit.fill(false);
}

MeterGeometry meter_geometry(double width, double height, uint16_t channels) {
    const int rows = rows_of(channels);
    const double gap = meter_row_gap(channels);
    MeterGeometry g{};
    g.bar_left = kLabelWidth;
    g.clip_width = kClipWidth;
    // Laid out from the right edge: a width of 200 puts the light at 177 and the bar's end at 173,
    // with the bar starting at 16. The minimum of 10 px keeps a very narrow area from turning the
    // bar inside out.
    g.clip_left = std::max(g.bar_left + 10.0, width - kClipWidth - 1.0);
    g.bar_right = std::max(g.bar_left + 10.0, g.clip_left - kGap);
    g.rows_top = kMeterStrip + 1.0;
    g.scale_top = std::max(g.rows_top + rows, height - kMeterStrip);
    g.rows_bottom = g.scale_top - 1.0;
    // Whole pixels per bar, so that a changed bar repaints a band of its own.
    g.row_height = std::max(1.0, std::floor((g.rows_bottom - g.rows_top - (rows - 1) * gap) / rows));
    for (int c = 0; c < kMeterChannels; ++c) g.row_top[c] = g.rows_top + c * (g.row_height + gap);
    return g;
}

// Linear in decibels, clamped at both ends: kMeterFloorDb falls on bar_left, half of it on the
// middle, and 0 or more on bar_right.
double meter_x(const MeterGeometry& g, float dbfs) {
    const double t = (static_cast<double>(std::clamp(dbfs, kMeterFloorDb, 0.0f)) - kMeterFloorDb) / -kMeterFloorDb;
    return g.bar_left + t * (g.bar_right - g.bar_left);
}

// Must name each snapshot value that draw_meter_background uses, or a cached background would stay
// stale after that value changes. The size is not in it; the draw handler passes that separately.
std::string meter_background_key(const MeterSnapshot& s) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%u %d %.3f", static_cast<unsigned>(rows_of(s.channels)), s.calibrated ? 1 : 0,
                  s.spl_at_full_scale);
    return buffer;
}

void draw_meter_background(cairo_t* cr, double width, double height, const MeterSnapshot& s) {
    const int rows = rows_of(s.channels);
    const MeterGeometry g = meter_geometry(width, height, s.channels);
    const CairoSaveGuard guard(cr);
    set_colour(cr, kMeterBackground);
    cairo_paint(cr);
    // Every light is painted dark here; draw_meter_bars covers the lit ones.
    for (int c = 0; c < rows; ++c) fill(cr, kClipDark, g.clip_left, g.row_top[c], g.clip_width, g.row_height);

    // The unit above the bars, the numbered scale below them with a tick at each number.
    set_colour(cr, kMeterText);
    cairo_set_font_size(cr, 9.0);
    cairo_move_to(cr, g.bar_left, kMeterStrip - 2.0);
    cairo_show_text(cr, meter_scale_unit(s.calibrated));
    cairo_set_line_width(cr, 1.0);
    for (const MeterScaleMark& m : meter_scale_marks(s.calibrated, s.spl_at_full_scale)) {
        // The half pixel centres the 1 px line on a pixel column, so it is sharp instead of
        // smeared over two.
        const double x = std::floor(meter_x(g, m.dbfs)) + 0.5;
        cairo_move_to(cr, x, g.scale_top);
        cairo_line_to(cr, x, g.scale_top + 3.0);
        cairo_stroke(cr);
        cairo_text_extents_t e;
        cairo_text_extents(cr, m.text.c_str(), &e);
        // Centred on its tick, kept inside the bars' span.
        const double left = std::clamp(x - e.x_advance / 2.0, g.bar_left - 4.0, g.clip_left - e.x_advance);
        cairo_move_to(cr, left, height - 1.0);
        cairo_show_text(cr, m.text.c_str());
    }

    // The bars' numbers: letters for one or two, every bar up to 8, every few beyond.
    const int step = meter_label_step(s.channels);
    cairo_set_font_size(cr, std::clamp(g.row_height + 1.0, 7.0, 10.0));
    static const char* const kLetters[] = {"L", "R"};
    // With a step of 4, sixteen bars are numbered 1, 5, 9 and 13.
    for (int c = 0; c < rows; c += step) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", c + 1);
        const char* text = rows == 1 ? "M" : rows == 2 ? kLetters[c] : number;
        cairo_text_extents_t e;
        cairo_text_extents(cr, text, &e);
        // On the bar's middle; a compact bar's number may reach into its neighbours.
        cairo_move_to(cr, 1.0, g.row_top[c] + g.row_height / 2.0 + e.height / 2.0);
        cairo_show_text(cr, text);
    }
}

void draw_meter_bars(cairo_t* cr, double width, double height, const MeterSnapshot& s) {
    const int rows = rows_of(s.channels);
    const MeterGeometry g = meter_geometry(width, height, s.channels);
    const double hot_x = meter_x(g, kHotDb);
    for (int c = 0; c < rows; ++c) {
        const double top = g.row_top[c];
        const double h = g.row_height;
        // RMS fills the row; the peak is a narrower bar through its middle, hot above -6 dBFS
        // (a bar of a pixel or two: the peak over the whole row).
        fill(cr, kMeterRms, g.bar_left, top, meter_x(g, s.rms_dbfs[c]) - g.bar_left, h);
        // A 10 px row gets a 4 px peak bar starting 3 px down, which leaves the RMS visible above
        // and below it.
        const double peak_top = h >= 4.0 ? top + h * 0.3 : top;
        const double peak_h = h >= 4.0 ? h * 0.4 : h;
        const double peak_x = meter_x(g, s.peak_dbfs[c]);
        if (s.peak_dbfs[c] > kMeterFloorDb) {
            fill(cr, kMeterPeak, g.bar_left, peak_top, std::min(peak_x, hot_x) - g.bar_left, peak_h);
            if (peak_x > hot_x) fill(cr, kMeterHot, hot_x, peak_top, peak_x - hot_x, peak_h);
        }
        // The hold line has a fixed width, so without this test a silent channel would show one at
        // the left end.
        if (s.hold_dbfs[c] > kMeterFloorDb) {
            // Keeps the 2 px line inside the bar at full scale.
            const double x = std::min(meter_x(g, s.hold_dbfs[c]), g.bar_right - 2.0);
            fill(cr, kMeterHold, x, top, 2.0, h);
        }
        if (s.clip_lit[c]) fill(cr, kClipLit, g.clip_left, top, g.clip_width, h);
    }
}

// The background must come first, since it paints over the whole surface.
void draw_meters(cairo_t* cr, double width, double height, const MeterSnapshot& s) {
    draw_meter_background(cr, width, height, s);
    draw_meter_bars(cr, width, height, s);
}

std::string format_take_line(const LevelReading& totals, const LoudnessReading& loudness) {
    const float highest = totals.max_highest_peak();
    // Digital silence has no logarithm, so it is passed on as minus infinity.
    const double peak_db = highest > 0.0f ? 20.0 * std::log10(static_cast<double>(highest)) : -INFINITY;
    const uint64_t clips = totals.total_clips();
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "Take: peak %s dBFS  %llu %s  M %s  S %s  I %s LUFS  LRA %s LU  TP %s dBTP",
                  format_decibels(peak_db).c_str(), static_cast<unsigned long long>(clips), clips == 1 ? "clip" : "clips",
                  format_decibels(loudness.momentary_lufs).c_str(), format_decibels(loudness.short_term_lufs).c_str(),
                  format_decibels(loudness.integrated_lufs).c_str(), format_decibels(loudness.range_lu).c_str(),
                  format_decibels(loudness.true_peak_dbtp).c_str());
    return buffer;
}

GtkWidget* new_meter_area() {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, kMeterWidth, kMeterHeight);
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(area, TRUE);  // the bars grow with the window
    // A drawing area does not receive button presses unless it asks for them, and the click that
    // clears the lights depends on it.
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_tooltip_text(area, "Peak and RMS per channel; click to clear the clip lights");
    return area;
}

gboolean on_meter_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    const MeterSnapshot& s = static_cast<MainWindow*>(mw)->meters.snapshot();
    image_painter_of(widget).paint_over(
        cr, a.width, a.height, meter_background_key(s),
        [&](cairo_t* image) { draw_meter_background(image, a.width, a.height, s); },
        [&](cairo_t* image) { draw_meter_bars(image, a.width, a.height, s); });
    return FALSE;
}

gboolean on_meter_button_press_signal(GtkWidget* widget, GdkEventButton* /*event*/, gpointer mw) {
    static_cast<MainWindow*>(mw)->meters.clear_clips();
    // The lights of several rows may go out at once, so the whole area is repainted.
    gtk_widget_queue_draw(widget);
    return TRUE;
}

}  // namespace rer

namespace rer {

// Paints nothing itself: it marks what on_meter_draw_signal will paint later from the record's
// current snapshot. A new background needs the whole area, and a different number of rows also a
// new requested height.
void queue_meter_redraw(GtkWidget* area, const MeterSnapshot& before, const MeterSnapshot& now) {
    if (meter_background_key(before) != meter_background_key(now)) {
        if (rows_of(before.channels) != rows_of(now.channels))
            gtk_widget_set_size_request(area, kMeterWidth, meter_height_for(now.channels));
        gtk_widget_queue_draw(area);
        return;
    }
    // The band from the first to the last row that changed.
    int first = -1, last = -1;
    for (int c = 0; c < rows_of(now.channels); ++c) {
        if (before.peak_dbfs[c] != now.peak_dbfs[c] || before.rms_dbfs[c] != now.rms_dbfs[c] ||
            before.hold_dbfs[c] != now.hold_dbfs[c] || before.clip_lit[c] != now.clip_lit[c]) {
            // Unchanged rows in between are included: changes in rows 2 and 5 repaint 2 to 5.
            if (first < 0) first = c;
            last = c;
        }
    }
    if (first < 0) return;
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    const MeterGeometry g = meter_geometry(a.width, a.height, now.channels);
    // Rounded outwards, so that a row edge between pixels is still covered.
    const int top = static_cast<int>(std::floor(g.row_top[first]));
    const int bottom = static_cast<int>(std::ceil(g.row_top[last] + g.row_height));
    gtk_widget_queue_draw_area(area, 0, top, a.width, bottom - top);
}

}  // namespace rer
