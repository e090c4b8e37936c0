// The waveform and spectrum view of the main window: two stacked panels, the last 1024 samples
// of the first channel with a chosen amplification on top, the amplitude spectrum on a
// logarithmic frequency axis (31.25 Hz to half the sample rate) in dB below.
//
// draw_scope is a painter: it draws onto any cairo context from the plain data it is given and
// reads no model and no widget, so it can be drawn onto an image surface. Main thread only for
// the "draw" handler.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/audio_processor.h"
#include "ui/gtk_handles.h"
#include "ui/label_layout.h"

namespace rer {

struct MainWindow;
struct UiSnapshot;

// The "Wave Amp:" choices in their order: the factor and its label.
struct WaveAmplification {
    float factor;
    const char* label;
};
inline constexpr WaveAmplification kWaveAmplifications[] = {
    {1, "x1"},     {2, "x2"},     {3, "x3"},     {10, "x10"},     {20, "x20"},
    {50, "x50"},   {100, "x100"}, {200, "x200"}, {1000, "x1000"},
};

// Amplification by the index of the "Wave Amp:" combo; 1 for no selection.
float wave_amp_factor(int index);

// Position of f on the log axis from 31.25 Hz to fmax, 0..1.
float log_position(float f, float fmax);

// Geometry of one paint, from the allocation size (pixels from the top left corner).
// Both panels start 10 px from the left edge and are panel_width wide; both plots start at
// x = 74 and are plot_width wide.
struct ScopeGeometry {
    double panel_width;           // of either panel
    double wave_panel_height;     // the waveform panel, from y = 10
    double plot_width;            // of either plot
    double wave_plot_height;      // the waveform plot, from y = 18
    double wave_centre_y;         // the waveform's zero line
    double spectrum_panel_top;
    double spectrum_panel_height;
    double spectrum_plot_top;
    double spectrum_plot_height;
    double spectrum_plot_bottom;  // the dB floor's line
};
ScopeGeometry scope_geometry(double width, double height);

// Whole-pixel rectangles of the view that a new waveform or spectrum repaints: each plot with
// the trace's half-width around it. Everything outside them depends only on the size, the
// rate and the amplification.
struct ScopeRegion {
    int x, y, width, height;
};
struct ScopeRegions {
    ScopeRegion waveform;
    ScopeRegion spectrum;
};
ScopeRegions scope_changing_regions(const ScopeGeometry& g);

// What one paint shows.
struct ScopeData {
    const std::array<float, kWaveformSamples>* waveform = nullptr;
    const std::vector<float>* spectrum = nullptr;  // may be empty
    uint32_t fft_size = 4096;
    uint32_t sample_rate = 48000;
    float amp_factor = 1.0f;
};

// Paints the whole view into a width x height area. Every text goes through one LabelLayout, so
// no two overprint; `labels`, when not null, receives the boxes of the texts drawn.
void draw_scope(cairo_t* cr, double width, double height, const ScopeData& data,
                std::vector<LabelBox>* labels = nullptr);

// draw_scope split in layers for the window: the background, panels, grids and frames in one
// cached surface and the labels in another, rebuilt only when the size, the rate or the
// amplification (its title) changes; each paint copies the first, draws the two traces and
// composites the labels' boxes of the second over them, the same picture as draw_scope.
// Main thread (or any one thread) only; the surfaces are made like the painted target's.
class ScopeLayers {
public:
    ScopeLayers() = default;
    ~ScopeLayers();
    ScopeLayers(const ScopeLayers&) = delete;
    ScopeLayers& operator=(const ScopeLayers&) = delete;

    void paint(cairo_t* cr, int width, int height, const ScopeData& data);
    // How often the cached layers were drawn (tests).
    uint64_t rebuilds() const { return rebuilds_; }

private:
    void rebuild(cairo_t* target, int width, int height, const ScopeData& data);
    void clear();

    CairoSurface base_;
    CairoSurface labels_;
    std::vector<LabelBox> boxes_;
    int width_ = 0, height_ = 0;
    uint32_t sample_rate_ = 0;
    float amp_factor_ = 0.0f;
    uint64_t rebuilds_ = 0;
};

// The "draw" handler: the last status refresh's snapshot (MainWindow::shown) and the chosen amplification, then the window's
// ScopeLayers over the widget's allocation. Returns FALSE.
gboolean on_scope_draw(GtkWidget* widget, cairo_t* cr, MainWindow& mw);
gboolean on_scope_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw);

}  // namespace rer
