#include "ui/meter_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/gtk_handles.h"
#include "ui/image_paint.h"
#include "ui/main_window.h"

namespace rer {

namespace {

constexpr double kLabelWidth = 14.0;
constexpr double kClipWidth = 22.0;
constexpr double kGap = 4.0;
constexpr float kHotDb = -6.0f;
constexpr float kTickDbs[] = {-48.0f, -36.0f, -24.0f, -18.0f, -12.0f, -6.0f, -3.0f};

void set_colour(cairo_t* cr, MeterColour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void fill(cairo_t* cr, MeterColour c, double x, double y, double w, double h) {
    if (w <= 0.0 || h <= 0.0) return;
    set_colour(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

float db_of_mean_square(double ms) {
    return ms > 1e-12 ? std::max(-120.0f, static_cast<float>(10.0 * std::log10(ms))) : -120.0f;
}

}  // namespace

void MeterState::update(const LevelReading& reading, uint64_t now_ms) {
    if (!started_ || reading.generation != generation_) {
        // A new take: silence, no hold, no clip light.
        shown_ = MeterSnapshot{};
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
    const double dt = std::clamp(static_cast<double>(now_ms - std::min(now_ms, last_ms_)) / 1000.0, 0.0, 1.0);
    last_ms_ = now_ms;
    if (reading.channels != 0) shown_.channels = reading.channels;

    const double follow = 1.0 - std::exp(-dt / kRmsTimeConstantS);
    for (int c = 0; c < kMeterChannels; ++c) {
        const ChannelLevel& in = reading.channel[c];
        // RMS: the interval's mean square, smoothed over about 300 ms. A tick without audio leaves
        // it where it was (capture blocks do not arrive every 33 ms); once no audio has come for
        // a while (the take stopped), it falls as silence does.
        if (reading.interval_frames != 0) {
            const double ms = static_cast<double>(in.rms) * static_cast<double>(in.rms);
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

        clips_[c] = in.clips;
        shown_.clip_lit[c] = clips_[c] > clips_acknowledged_[c];
    }
}

void MeterState::clear_clips() {
    clips_acknowledged_ = clips_;
    shown_.clip_lit.fill(false);
}

MeterGeometry meter_geometry(double width, double height, uint16_t channels) {
    const int rows = channels == 1 ? 1 : 2;
    MeterGeometry g{};
    g.bar_left = kLabelWidth;
    g.clip_width = kClipWidth;
    g.clip_left = std::max(g.bar_left + 10.0, width - kClipWidth - 1.0);
    g.bar_right = std::max(g.bar_left + 10.0, g.clip_left - kGap);
    g.row_height = std::max(2.0, (height - 2.0 - (rows - 1) * 2.0) / rows);
    for (int c = 0; c < kMeterChannels; ++c) g.row_top[c] = 1.0 + c * (g.row_height + 2.0);
    return g;
}

double meter_x(const MeterGeometry& g, float dbfs) {
    const double t = (static_cast<double>(std::clamp(dbfs, kMeterFloorDb, 0.0f)) - kMeterFloorDb) / -kMeterFloorDb;
    return g.bar_left + t * (g.bar_right - g.bar_left);
}

void draw_meters(cairo_t* cr, double width, double height, const MeterSnapshot& s) {
    const int rows = s.channels == 1 ? 1 : 2;
    const MeterGeometry g = meter_geometry(width, height, s.channels);
    const CairoSaveGuard guard(cr);
    set_colour(cr, kMeterBackground);
    cairo_paint(cr);
    cairo_set_line_width(cr, 1.0);

    for (int c = 0; c < rows; ++c) {
        const double top = g.row_top[c];
        const double h = g.row_height;
        // RMS fills the row; the peak is a narrower bar through its middle, hot above -6 dBFS.
        fill(cr, kMeterRms, g.bar_left, top, meter_x(g, s.rms_dbfs[c]) - g.bar_left, h);
        const double peak_x = meter_x(g, s.peak_dbfs[c]);
        const double hot_x = meter_x(g, kHotDb);
        fill(cr, kMeterPeak, g.bar_left, top + h * 0.3, std::min(peak_x, hot_x) - g.bar_left, h * 0.4);
        if (peak_x > hot_x) fill(cr, kMeterHot, hot_x, top + h * 0.3, peak_x - hot_x, h * 0.4);
        if (s.hold_dbfs[c] > kMeterFloorDb) {
            const double x = std::min(meter_x(g, s.hold_dbfs[c]), g.bar_right - 2.0);
            fill(cr, kMeterHold, x, top, 2.0, h);
        }
        fill(cr, s.clip_lit[c] ? kClipLit : kClipDark, g.clip_left, top, g.clip_width, h);
    }

    // Scale ticks on the bars' lower edges, and the channel letters.
    set_colour(cr, kMeterHold);
    for (float db : kTickDbs) {
        const double x = std::floor(meter_x(g, db)) + 0.5;
        for (int c = 0; c < rows; ++c) {
            cairo_move_to(cr, x, g.row_top[c] + g.row_height - 3.0);
            cairo_line_to(cr, x, g.row_top[c] + g.row_height);
        }
    }
    cairo_stroke(cr);
    cairo_set_font_size(cr, std::min(11.0, g.row_height));
    static const char* const kLetters[] = {"L", "R"};
    for (int c = 0; c < rows; ++c) {
        cairo_move_to(cr, 2.0, g.row_top[c] + g.row_height - 2.0);
        cairo_show_text(cr, rows == 1 ? "M" : kLetters[c]);
    }
}

std::string format_take_line(const LevelReading& totals, const LoudnessReading& loudness) {
    const float highest = totals.max_highest_peak();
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
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_tooltip_text(area, "Peak and RMS per channel; click to clear the clip lights");
    return area;
}

gboolean on_meter_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    const MeterSnapshot& s = static_cast<MainWindow*>(mw)->meters.snapshot();
    image_painter_of(widget).paint(cr, a.width, a.height, [&](cairo_t* image) { draw_meters(image, a.width, a.height, s); });
    return FALSE;
}

gboolean on_meter_button_press_signal(GtkWidget* widget, GdkEventButton* /*event*/, gpointer mw) {
    static_cast<MainWindow*>(mw)->meters.clear_clips();
    gtk_widget_queue_draw(widget);
    return TRUE;
}

}  // namespace rer
