// The sound level meter in the main window: the panel (drawn by ui/slm_view's painter from the
// snapshot's reading, repainted only when the reading changed), the input's calibration (a
// sensitivity typed in or measured by the calibration step with a 94 or 114 dB calibrator),
// the input's microphone calibration file, and the logging interval of the take's CSV.
//
// Calibrations are kept per input in the settings store, group "calibration", under the
// input's identifier (the one the device is remembered by), hex-encoded so any server name is
// a valid key: "sensitivity_<hex>" (dBFS RMS at 94 dB SPL) and "mic_file_<hex>" (a path). The
// log interval is "slm_log_interval_s" in group "main" (0: no log).
//
// Main thread only. The meter itself runs on the analysis worker (core/slm_monitor.h); the
// panel only sets it up and reads the snapshot.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/calibration.h"
#include "ui/gtk_handles.h"
#include "ui/slm_view.h"

namespace rer {

struct MainWindow;
struct UiSnapshot;
class Settings;

struct SlmPanel {
    GtkWidget* area = nullptr;               // the painter's drawing area
    GtkWidget* calibration_label = nullptr;  // the unit and where the calibration came from
    GtkWidget* sensitivity_entry = nullptr;
    GtkWidget* set_button = nullptr;
    GtkWidget* clear_button = nullptr;
    GtkWidget* calibrator_combo = nullptr;   // "94 dB", "114 dB"
    GtkWidget* calibrate_button = nullptr;
    GtkWidget* step_label = nullptr;         // the calibration step's progress or result
    GtkWidget* mic_file_button = nullptr;
    GtkWidget* mic_file_label = nullptr;
    GtkWidget* mic_clear_button = nullptr;
    GtkWidget* interval_spin = nullptr;

    SlmPanelData drawn;  // what the area showed at its last requested paint
    bool drawn_valid = false;
    uint64_t answered_step = 0;  // the calibration step whose result was last taken up

    // The input whose calibration applies now (settings key part), its own values and the
    // microphone file loaded for it.
    std::string input_key;
    bool input_stale = true;  // the store changed: apply the input's values at the next refresh
    std::optional<double> sensitivity_dbfs;  // as given, before the file's Sens Factor
    std::string mic_path;
    std::shared_ptr<const MicCalibration> mic;

    // The spectrum view's copy corrected by `mic`, and the per-bin gains it was made with.
    std::vector<float> corrected;
    std::vector<float> bin_gains;
    const MicCalibration* gains_for = nullptr;
    uint32_t gains_fft_size = 0;
    uint32_t gains_sample_rate = 0;

    std::array<SignalConnection, 8> connections;
};

// The amplitude spectrum (bins 0 .. fft_size/2) corrected by the panel's microphone file: the
// spectrum itself when there is none, else the panel's corrected copy (valid until the next
// call). The per-bin gains are computed once per file, FFT size and rate.
const std::vector<float>& mic_corrected_spectrum(SlmPanel& panel, const std::vector<float>& spectrum,
                                                 uint32_t fft_size, uint32_t sample_rate);

// The drawing area's requested height: with the unit line and the settings button below it,
// the column is no taller than the waveform and spectrum view's smallest size.
inline constexpr int kSlmColumnAreaHeight = 150;

// Creates the panel's column at the end of the horizontal box `row` (beside the view): the
// painter's area, the unit line and a button whose popover holds the settings.
void build_slm_panel(MainWindow& mw, GtkWidget* row);
void connect_slm_panel(MainWindow& mw);
// Once per status refresh: follows the selected input (applying its calibration), takes up a
// finished calibration step (a dialog says what came of it), and repaints the panel when the
// reading changed.
void refresh_slm_panel(MainWindow& mw, const UiSnapshot& s);

// The handlers' actions, also for tests. A sensitivity out of -120 .. 0 dBFS is refused with
// a dialog. set_mic_file loads the file; a file that cannot be used leaves the old one and says
// why in a dialog. An empty path removes the file.
bool set_input_sensitivity(MainWindow& mw, std::optional<double> sensitivity_dbfs);
bool set_input_mic_file(MainWindow& mw, const std::string& path);
void start_calibration_step(MainWindow& mw, double reference_db);
void set_slm_log_interval(MainWindow& mw, double seconds);
// After the settings store was read: the log interval from it, and the input's calibration
// again at the next refresh.
void reload_slm_settings(MainWindow& mw);

// The settings key of an input's value: `prefix` + the hex of its identifier.
std::string input_settings_key(const char* prefix, const std::string& input_key);

// The panel's record from a snapshot's reading.
SlmPanelData slm_panel_data(const UiSnapshot& s);

gboolean on_slm_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw);

}  // namespace rer
