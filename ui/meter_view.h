// The per-channel meters of the main window: sample peak and RMS bars in dBFS, a peak hold of a
// few seconds and a clip indicator per channel that stays lit until the meters are clicked or
// the next take starts; and the take's summary line for the status area.
//
// MeterState turns the capture path's readings into what is shown (ballistics, hold, the clip
// latch); draw_meters is a painter over the plain MeterSnapshot it makes, so it can be drawn
// onto an image surface. Main thread only.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/level_meter.h"
#include "dsp/loudness.h"

namespace rer {

struct MainWindow;

inline constexpr int kMeterWidth = 240;
inline constexpr int kMeterHeight = 30;
inline constexpr float kMeterFloorDb = -60.0f;  // the left end of the bars

// What one paint shows; levels in dBFS, -120 for silence.
struct MeterSnapshot {
    uint16_t channels = 2;  // 1 or 2 bars
    std::array<float, kMeterChannels> peak_dbfs{-120.0f, -120.0f};
    std::array<float, kMeterChannels> rms_dbfs{-120.0f, -120.0f};
    std::array<float, kMeterChannels> hold_dbfs{-120.0f, -120.0f};
    std::array<bool, kMeterChannels> clip_lit{false, false};
};

class MeterState {
public:
    static constexpr uint64_t kPeakHoldMs = 3000;
    static constexpr float kPeakFallDbPerSecond = 20.0f;
    static constexpr double kRmsTimeConstantS = 0.3;
    static constexpr uint64_t kNoAudioMs = 250;  // no audio for this long: the RMS falls

    // One status tick: the interval reading of the level meter at `now_ms`. A new take (the meter's generation changed) starts from silence with the
    // clip lights off.
    void update(const LevelReading& reading, uint64_t now_ms);
    // The click on the meters: the clips counted so far no longer light the indicators.
    void clear_clips();
    const MeterSnapshot& snapshot() const { return shown_; }

private:
    MeterSnapshot shown_;
    std::array<double, kMeterChannels> mean_square_{0.0, 0.0};
    std::array<uint64_t, kMeterChannels> hold_since_ms_{0, 0};
    std::array<uint64_t, kMeterChannels> clips_{0, 0};
    std::array<uint64_t, kMeterChannels> clips_acknowledged_{0, 0};
    uint64_t generation_ = 0;
    uint64_t last_ms_ = 0;
    uint64_t last_audio_ms_ = 0;
    bool started_ = false;
};

// Where the painter puts things in a width x height area.
struct MeterGeometry {
    double bar_left, bar_right;  // x of kMeterFloorDb and of 0 dBFS
    double row_top[kMeterChannels];
    double row_height;
    double clip_left, clip_width;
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

void draw_meters(cairo_t* cr, double width, double height, const MeterSnapshot& s);

// The status area's line for the take: highest peak, clip count and loudness, e.g.
// "Take: peak −3.1 dBFS  0 clips  M −18.2  S −18.4  I −18.9 LUFS  LRA 3.1 LU  TP −1.2 dBTP".
std::string format_take_line(const LevelReading& totals, const LoudnessReading& loudness);

// Creates the meters' drawing area (its size request, its click events).
GtkWidget* new_meter_area();
// Its "draw" and "button-press-event" handlers; the press clears the clip indicators.
gboolean on_meter_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw);
gboolean on_meter_button_press_signal(GtkWidget* widget, GdkEventButton* event, gpointer mw);

}  // namespace rer
