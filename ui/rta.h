// The real-time analyzer: fractional-octave band analysis of the live spectrum, its own
// top-level window "RTA - Fractional Octave Response" with one row of controls, and the plot.
//
// Threads: every operation, every handler and the draw run on the GTK main thread; nothing here
// is safe to call from another thread (the analysis state is not guarded, as the widgets are not).
// Lifetime: construct after gtk_init; the object builds its window at once (hidden until
// show()). The widget handles are borrowed: GTK owns the widgets. The object is neither copied
// nor moved (its address is the user data of its signal handlers). Destroying it disconnects
// its handlers but destroys no widget.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/rta_bands.h"
#include "ui/gtk_handles.h"

namespace rer {

// A "save as" question: the analyzer's exports ask it through run_save_dialog, so that a test
// can answer it.
struct SaveDialogRequest {
    GtkWindow* parent = nullptr;
    std::string title;           // "Save CSV", "Save PNG"
    std::string suggested_name;  // file name offered in the chooser
    std::string filter_name;     // e.g. "CSV files"
    std::string pattern;         // e.g. "*.csv"
};
// The chosen path, or nothing when the user cancelled.
using SaveDialogHook = std::function<std::optional<std::string>(const SaveDialogRequest&)>;

// Shows a modal file chooser for saving (it asks before replacing a file) and returns the chosen
// path; with a hook installed, the hook answers instead. Main thread only.
std::optional<std::string> run_save_dialog(const SaveDialogRequest& request);
// Installs a hook that answers every save dialog; an empty function restores the real chooser.
void set_save_dialog_hook(SaveDialogHook hook);

// Size of the exported picture when the plot has not been laid out yet.
inline constexpr int kRtaPlotExportWidth = 1180;
inline constexpr int kRtaPlotExportHeight = 500;

// What "Save CSV" says, in an information dialog, while the analyzer has no bands to save.
inline constexpr const char* kNothingToSaveText =
    "There is nothing to save yet: the analyzer has no data. Start a recording, then save.";

class Rta {
public:
    // Builds the window and its controls, then lays out the bands for 48000 Hz.
    // Throws what the construction throws; nothing is left behind then.
    Rta();
    ~Rta();
    Rta(const Rta&) = delete;
    Rta& operator=(const Rta&) = delete;

    // One averaging frame: `spectrum` holds fft_size/2 + 1 single-sided linear amplitudes (the
    // spectrum of the latest analysis result). Ignored when the spectrum is empty, fft_size <= 7
    // or sample_rate <= 7999. A new sample rate re-lays out the bands. Requests a redraw.
    void update(std::span<const float> spectrum, uint32_t fft_size, uint32_t sample_rate);

    void set_sample_rate(uint32_t rate);
    // The FFT window the spectra are made with: band powers are divided by its noise
    // bandwidth, so the bands read the same with every window. A change restarts the average.
    void set_window(FftWindowType type, float kaiser_beta);
    // The input's microphone file to correct every bin by; null for none. A change restarts
    // the average.
    void set_mic_correction(std::shared_ptr<const MicCalibration> correction);
    // The input's sensitivity (Sens Factor included): the plot reads in dB SPL while no
    // reference band is calibrated; redraws.
    void set_level_calibration(const LevelCalibration& level);
    void set_avg_frames(int32_t n);        // n <= 0 stores 1; restarts the average
    void set_bands_per_octave(int32_t b);  // 1, 3, 6, 8, 12, 24; a change re-lays out the bands
    void set_weighting(int32_t w);         // 0 Z, 1 A, 2 C; a change restarts the average
    void set_cal_mode(int32_t m);          // 0 off, 1 = 1000 Hz reads 0 dB, 2 = 240 Hz reads 0 dB
    void set_smoothing(int32_t s);         // 0 off, 1..4 = 1/24, 1/12, 1/6, 1/3 octave
    void set_y_range(double min_db, double max_db);  // ignored unless min_db < max_db
    void set_show_bars(bool on);
    void set_bar_alpha(double a);          // clamped to 0..1

    int32_t avg_frames() const;
    int32_t bands_per_octave() const;
    int32_t weighting() const;
    int32_t cal_mode() const;
    int32_t smoothing() const;
    double y_min_db() const;
    double y_max_db() const;
    bool show_bars() const;
    double bar_alpha() const;

    // Copy of the display data and view settings.
    RtaView take_view() const;
    // Number of updates currently averaged (for tests and diagnostics).
    size_t history_size() const;

    // The band table shown, in the columns of rer-analyze, written to `path` through a
    // temporary file and a rename. False with the reason in `error` when there is no analysis
    // yet or the file cannot be written.
    bool export_csv(const std::string& path, std::string* error) const;
    // The plot as a PNG picture of width x height pixels (the plot's size on screen), written
    // the same way. The pointer readout is left out.
    bool export_png(const std::string& path, int width, int height, std::string* error) const;
    // "Save CSV" and "Save PNG": ask for a path, then export; a failure is shown in an error
    // dialog. The PNG has the plot's current size.
    void save_csv_clicked();
    void save_png_clicked();

    // Window. Each does nothing once the window has been destroyed.
    void show();
    void hide();
    void set_visible(bool on);
    void set_title(const char* text);  // null is ignored
    bool is_visible() const { return visible_; }

    // Widget handles (null before construction finished and after the window was destroyed).
    GtkWidget* rta_window = nullptr;
    GtkWidget* vbox = nullptr;
    GtkWidget* control_row = nullptr;
    GtkWidget* avg_combo = nullptr;
    GtkWidget* resolution_combo = nullptr;
    GtkWidget* weighting_combo = nullptr;
    GtkWidget* cal_combo = nullptr;
    GtkWidget* y_range_combo = nullptr;
    GtkWidget* smoothing_combo = nullptr;
    GtkWidget* bars_check = nullptr;
    GtkWidget* alpha_scale = nullptr;
    GtkWidget* plot_area = nullptr;
    GtkWidget* csv_button = nullptr;  // "Save CSV"
    GtkWidget* png_button = nullptr;  // "Save PNG"

    // Pointer over the plot, in plot_area pixels; written by the motion and leave handlers and
    // read by the draw handler, all on the GTK main thread.
    bool hover_active = false;
    double hover_x = 0.0;
    double hover_y = 0.0;

private:
    void build_window();
    void connect_handlers();
    void connect(size_t slot, gpointer instance, const char* signal, GCallback handler);
    void clear_handles();
    void request_redraw();
    // After new data: only the plot's rectangle when the kept background (its key) still holds
    // and no pointer readout (which may reach past the plot) is shown; the whole area otherwise.
    void request_data_redraw();

    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_avg_changed(GtkComboBox* combo, gpointer self);
    static void on_resolution_changed(GtkComboBox* combo, gpointer self);
    static void on_weighting_changed(GtkComboBox* combo, gpointer self);
    static void on_cal_changed(GtkComboBox* combo, gpointer self);
    static void on_smoothing_changed(GtkComboBox* combo, gpointer self);
    static void on_y_range_changed(GtkComboBox* combo, gpointer self);
    static void on_bars_toggled(GtkToggleButton* button, gpointer self);
    static void on_alpha_changed(GtkRange* range, gpointer self);
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);  // paints with draw_plot
    static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
    static gboolean on_leave(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
    static void on_save_csv(GtkButton* button, gpointer self);
    static void on_save_png(GtkButton* button, gpointer self);

    RtaBandAnalysis analysis_;
    // The background key of the last paint (main thread; written by the draw handler).
    std::string drawn_background_key_;
    bool visible_ = true;
    std::array<SignalConnection, 15> connections_;  // disconnected on destruction
};

}  // namespace rer
