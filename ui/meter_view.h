// The per-channel meters of the main window: sample peak and RMS bars in dBFS, a peak hold of a
// few seconds and a clip indicator per channel that stays lit until the meters are clicked or
// the next take starts, for 1 to kMeterChannels channels (beyond 8 in a compact form: thinner
// bars, a number every few bars instead of one per bar); a numbered scale below the bars, in
// dBFS or, once the input is calibrated, in dB SPL, with its unit above them; and the take's
// summary line for the status area.
//
// MeterState turns the capture path's readings into what is shown (ballistics, hold, the clip
// latch); draw_meters is a painter over the plain MeterSnapshot it makes, so it can be drawn
// onto an image surface. The widget paints the parts that depend only on the channel count and
// the scale (labels, scale, dark clip lights) once into a kept background and draws the bars
// over a copy of it; a tick repaints only the rows whose bars moved. Main thread only.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/level_meter.h"
#include "dsp/loudness.h"

namespace rer {

struct MainWindow;

inline constexpr int kMeterWidth = 240;
inline constexpr float kMeterFloorDb = -60.0f;  // the left end of the bars

// The bands above and below the rows (unit; numbered scale), a bar's height and the gap between
// bars for `channels` bars, and the height the meters ask for (their width grows with the window).
inline constexpr int kMeterStrip = 10;
constexpr int meter_row_height(uint16_t channels) {
    return channels <= 2 ? 9 : channels <= 4 ? 8 : channels <= 8 ? 7 : channels <= 16 ? 4 : channels <= 32 ? 3 : 2;
}
constexpr int meter_row_gap(uint16_t channels) { return channels <= 8 ? 2 : 1; }
constexpr int meter_height_for(uint16_t channels) {
    const int rows = channels < 1 ? 1 : channels;
    return 2 * kMeterStrip + 2 + rows * meter_row_height(channels) + (rows - 1) * meter_row_gap(channels);
}
inline constexpr int kMeterHeight = meter_height_for(2);

using MeterLevels = std::array<float, kMeterChannels>;
inline constexpr MeterLevels silent_meter_levels() {
    MeterLevels l{};
    for (float& v : l) v = -120.0f;
    return l;
}

// What one paint shows; levels in dBFS, -120 for silence.
struct MeterSnapshot {
    uint16_t channels = 2;  // bars, 1 .. kMeterChannels
    MeterLevels peak_dbfs = silent_meter_levels();
    MeterLevels rms_dbfs = silent_meter_levels();
    MeterLevels hold_dbfs = silent_meter_levels();
    std::array<bool, kMeterChannels> clip_lit{};
    // The scale: in dB SPL when calibrated, 0 dBFS then reading `spl_at_full_scale`.
    bool calibrated = false;
    double spl_at_full_scale = 0.0;
};

// One number of the scale below the bars: its place (in dBFS) and its text.
struct MeterScaleMark {
    float dbfs;
    std::string text;
};
// Uncalibrated: 0, -6, -12, -20, -30, -40 and -60 dBFS. Calibrated: the multiples of 10 dB SPL
// the bars span. Minus signs are U+2212, as in the window's other levels.
std::vector<MeterScaleMark> meter_scale_marks(bool calibrated, double spl_at_full_scale);
// The scale's unit, drawn above the bars: "dB SPL" or "uncalibrated: dBFS".
const char* meter_scale_unit(bool calibrated);
// The dB SPL that 0 dBFS reads with a sensitivity (the dBFS RMS that 94 dB SPL reads).
double spl_at_full_scale(double sensitivity_dbfs);
// The bars numbered beside them: every bar up to 8 (L and R for two, M for one), beyond that
// every `meter_label_step` bars from the first.
int meter_label_step(uint16_t channels);

class MeterState {
public:
    static constexpr uint64_t kPeakHoldMs = 3000;
    static constexpr float kPeakFallDbPerSecond = 20.0f;
    static constexpr double kRmsTimeConstantS = 0.3;
    static constexpr uint64_t kNoAudioMs = 250;  // no audio for this long: the RMS falls

    // One status tick: the interval reading of the level meter at `now_ms`. A new take (the meter's generation changed) starts from silence with the
    // clip lights off.
    void update(const LevelReading& reading, uint64_t now_ms);
    // The input's calibration changed: the sensitivity, or none (the scale reads dBFS).
    void set_calibration(std::optional<double> sensitivity_dbfs);
    // The click on the meters: the clips counted so far no longer light the indicators.
    void clear_clips();
    const MeterSnapshot& snapshot() const { return shown_; }

private:
    MeterSnapshot shown_;
    std::array<double, kMeterChannels> mean_square_{};
    std::array<uint64_t, kMeterChannels> hold_since_ms_{};
    std::array<uint64_t, kMeterChannels> clips_{};
    std::array<uint64_t, kMeterChannels> clips_acknowledged_{};
    uint64_t generation_ = 0;
    uint64_t last_ms_ = 0;
    uint64_t last_audio_ms_ = 0;
    bool started_ = false;
};

// Where the painter puts things in a width x height area: the unit above the rows, the
// numbered scale below them.
struct MeterGeometry {
    double bar_left, bar_right;  // x of kMeterFloorDb and of 0 dBFS
    double rows_top, rows_bottom;  // the band the rows share
    double row_top[kMeterChannels];
    double row_height;
    double clip_left, clip_width;
    double scale_top;  // the numbers' band, to the bottom
};
MeterGeometry meter_geometry(double width, double height, uint16_t channels);
// x of a level on the bars, limited to the bar's ends.
double meter_x(const MeterGeometry& g, float dbfs);

// Colours (of 255), for the painter and its tests.
struct MeterColour {
    int r, g, b;
};
inline constexpr MeterColour kMeterBackground{24, 24, 24};
inline constexpr MeterColour kMeterRms{0, 150, 0};
inline constexpr MeterColour kMeterPeak{150, 255, 150};
inline constexpr MeterColour kMeterHot{255, 200, 0};  // peak bar above -6 dBFS
inline constexpr MeterColour kMeterHold{255, 255, 255};
inline constexpr MeterColour kClipLit{255, 0, 0};
inline constexpr MeterColour kClipDark{70, 0, 0};

// The whole picture; the same as draw_meter_background then draw_meter_bars.
void draw_meters(cairo_t* cr, double width, double height, const MeterSnapshot& s);
// What depends only on the channel count and the scale; and the levels over it.
void draw_meter_background(cairo_t* cr, double width, double height, const MeterSnapshot& s);
void draw_meter_bars(cairo_t* cr, double width, double height, const MeterSnapshot& s);
// The background's key: what it is drawn from besides the size.
std::string meter_background_key(const MeterSnapshot& s);

// The status area's line for the take: highest peak, clip count and loudness, e.g.
// "Take: peak −3.1 dBFS  0 clips  M −18.2  S −18.4  I −18.9 LUFS  LRA 3.1 LU  TP −1.2 dBTP".
std::string format_take_line(const LevelReading& totals, const LoudnessReading& loudness);

// Creates the meters' drawing area (its size request, its click events).
GtkWidget* new_meter_area();
// Its "draw" and "button-press-event" handlers; the press clears the clip indicators.
gboolean on_meter_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw);
gboolean on_meter_button_press_signal(GtkWidget* widget, GdkEventButton* event, gpointer mw);
// After a tick moved the meters from `before` to `now`: a new size request when the channel
// count changed, a repaint of the rows that changed (the whole area for a new background).
void queue_meter_redraw(GtkWidget* area, const MeterSnapshot& before, const MeterSnapshot& now);

}  // namespace rer
