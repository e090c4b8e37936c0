/*
 * Builds the level meter's column, wires its widgets, and keeps the panel's calibration fields,
 * the settings store and the users of a calibration (monitor, level meters, analyzer) in step.
 * Each change of calibration ends in apply_calibration, which pushes the panel's fields outwards:
 * follow_input first fills them from the store, while set_input_sensitivity and set_input_mic_file
 * change field and store together. refresh_slm_panel is the recurring entry: it follows the
 * selected input, then takes up a finished calibration step, then decides on a repaint.
 * build_slm_panel has to run before the other functions that take the window, because they use the
 * widget pointers it fills in.
 */
#include "ui/slm_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/status_snapshot.h"
#include "core/slm_monitor.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/settings.h"
#include "ui/status.h"

namespace rer {

namespace {

constexpr const char* kGroup = "calibration";
constexpr const char* kMainGroup = "main";
constexpr const char* kIntervalKey = "slm_log_interval_s";
// Indexed by the active row of calibrator_combo, so the order here must match the order in which
// build_slm_panel appends the entries.
constexpr double kCalibrators[] = {94.0, 114.0};

SlmMonitor& monitor(MainWindow& mw) { return mw.session.level_meter_monitor(); }

void message(MainWindow& mw, GtkMessageType type, const std::string& text) {
    MessageDialogRequest r;
    r.parent = GTK_WINDOW(mw.window);
    r.type = type;
    r.text = text;
    r.title = "Sound Level Meter";
    run_message_dialog(r);
}

// The identifier an input is remembered by, as the device is (ui/settings.cpp).
std::string input_key_of(const UiSnapshot& s) {
    // With no valid device the key is empty. The setters then still change the panel's fields, but
    // write nothing to the store.
    if (s.device_index < 0 || static_cast<size_t>(s.device_index) >= s.devices.size()) return "";
    const AudioDeviceInfo& d = s.devices[static_cast<size_t>(s.device_index)];
    // The backend number in front keeps equal names of two backends apart: id "mic" on backend 1
    // becomes "1:mic". Changing this form would orphan the calibrations already stored.
    return std::to_string(static_cast<int>(d.backend)) + ":" + (d.backend == kBackendPortAudio ? d.label : d.id);
}

// Rounds to two decimals with the locale's decimal separator; parse_db accepts a point or a comma,
// so text written into the entry can be read back.
std::string format_db(double db) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", db);
    return buffer;
}

// Gives the meter what the panel holds for the current input.
void apply_calibration(MainWindow& mw) {
    SlmPanel& p = mw.slm_panel;
    LevelCalibration level;
    // Without a sensitivity the level stays uncalibrated, even when the microphone file has a Sens
    // Factor. With one, the factor is added here and nowhere earlier: -26.00 with a factor of
    // -1.50 gives -27.50. The field itself keeps the value before the factor, so swapping the file
    // needs no correction of the stored number.
    if (p.sensitivity_dbfs) {
        level.calibrated = true;
        level.sensitivity_dbfs = *p.sensitivity_dbfs + (p.mic ? p.mic->sens_factor_db().value_or(0.0) : 0.0);
    }
    monitor(mw).set_level_calibration(level);
    // The meters' scale reads the same calibration.
    mw.meters.set_calibration(level.calibrated ? std::optional<double>(level.sensitivity_dbfs) : std::nullopt);
    if (mw.meter_area != nullptr) gtk_widget_queue_draw(mw.meter_area);
    monitor(mw).set_mic_calibration(p.mic);
    std::string text = slm_unit_text(level.calibrated);
    if (level.calibrated) text += " (sensitivity " + format_db(level.sensitivity_dbfs) + " dBFS at 94 dB SPL)";
    set_label_text(p.calibration_label, text);
    // Shows the value before the factor, the one that "Set" would store again, whereas the label
    // above shows the sum. A refused entry never gets here, so its text stays for the user to
    // correct.
    gtk_entry_set_text(GTK_ENTRY(p.sensitivity_entry), p.sensitivity_dbfs ? format_db(*p.sensitivity_dbfs).c_str() : "");
    set_label_text(p.mic_file_label, p.mic ? p.mic_path : std::string("no microphone file"));
    mw.analyzer.set_mic_correction(p.mic);
    mw.analyzer.set_level_calibration(level);
    gtk_widget_queue_draw(mw.scope_area);
}

// The input changed: its remembered calibration, or none.
void follow_input(MainWindow& mw, const std::string& key) {
    SlmPanel& p = mw.slm_panel;
    p.input_key = key;
    // Everything is cleared first, so an input with no stored values, or whose file no longer
    // loads, cannot inherit those of the previous input.
    p.sensitivity_dbfs.reset();
    p.mic.reset();
    p.mic_path.clear();
    if (!key.empty()) {
        p.sensitivity_dbfs = mw.settings.get_double(kGroup, input_settings_key("sensitivity_", key).c_str());
        if (const auto path = mw.settings.get_string(kGroup, input_settings_key("mic_file_", key).c_str())) {
            std::string error;
            // A file that fails to load is passed over without a dialog, as this runs from the
            // refresh and not from a user's choice. Its path stays in the store, so it is tried
            // again the next time this input is followed.
            if (std::optional<MicCalibration> cal = MicCalibration::load(*path, error)) {
                p.mic = std::make_shared<const MicCalibration>(std::move(*cal));
                p.mic_path = *path;
            }
        }
    }
    apply_calibration(mw);
}

// Reads a whole entry as one number, or nothing. "-26,5 " becomes "-26.5 " and yields -26.5 after
// the trailing space is skipped; "-26.5 dB" is rejected for the text left over, and "1,234.5"
// because parsing stops at the second point.
std::optional<double> parse_db(const char* text) {
    // A decimal point or a comma, whatever the locale.
    std::string t = text;
    for (char& c : t)
        if (c == ',') c = '.';
    gchar* end = nullptr;
    const double v = g_ascii_strtod(t.c_str(), &end);
    // No digits were consumed, as with an empty entry. Without this test an empty text would count
    // as 0.
    if (end == t.c_str()) return std::nullopt;
    while (*end == ' ') ++end;
    // The finiteness test is needed because g_ascii_strtod also accepts words such as "inf" and
    // "nan".
    if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Serves both the button's "clicked" and the entry's "activate". The two signals pass their
// arguments alike and the first one is ignored, so its declared type does not matter.
void on_set_clicked_signal(GtkButton*, gpointer data) {
    MainWindow& mw = *static_cast<MainWindow*>(data);
    const std::optional<double> v = parse_db(gtk_entry_get_text(GTK_ENTRY(mw.slm_panel.sensitivity_entry)));
    if (!v) {
        message(mw, GTK_MESSAGE_ERROR, "The sensitivity is a number: the dBFS RMS level that 94 dB SPL reads");
        return;
    }
    set_input_sensitivity(mw, v);
}

// An empty optional means uncalibrated: it also removes the input's key from the store.
void on_clear_clicked_signal(GtkButton*, gpointer data) { set_input_sensitivity(*static_cast<MainWindow*>(data), {}); }

void on_calibrate_clicked_signal(GtkButton*, gpointer data) {
    MainWindow& mw = *static_cast<MainWindow*>(data);
    const int i = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.slm_panel.calibrator_combo));
    // The active row is -1 when nothing is selected. Comparing with 1 keeps the index inside the
    // array, and anything but the second row means 94 dB.
    start_calibration_step(mw, kCalibrators[i == 1 ? 1 : 0]);
}

void on_mic_file_set_signal(GtkFileChooserButton* button, gpointer data) {
    // GTK returns a newly allocated string, or null when there is no local file name. The call
    // below takes it as a std::string, a copy, so freeing it afterwards is fine.
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(button));
    if (path == nullptr) return;
    set_input_mic_file(*static_cast<MainWindow*>(data), path);
    g_free(path);
}

void on_mic_clear_clicked_signal(GtkButton*, gpointer data) { set_input_mic_file(*static_cast<MainWindow*>(data), ""); }

void on_interval_changed_signal(GtkSpinButton* spin, gpointer data) {
    set_slm_log_interval(*static_cast<MainWindow*>(data), gtk_spin_button_get_value(spin));
}

// Connects a handler and hands its id to the owner. The address of the window is the handler's
// data, so the MainWindow must stay where it is for as long as the connection exists.
template <typename Handler>
void connect(SignalConnection& owner, GtkWidget* widget, const char* signal, Handler handler, MainWindow& mw) {
    owner.reset(widget, g_signal_connect_data(widget, signal, G_CALLBACK(handler), &mw, nullptr, GConnectFlags(0)));
}

GtkWidget* labelled(GtkWidget* row, const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    return label;
}

void pack(GtkWidget* box, GtkWidget* child, bool expand = false) {
    gtk_box_pack_start(GTK_BOX(box), child, expand, expand, 0);
}

}  // namespace

// Writes two hex digits for each byte, so different identifiers give different keys: prefix
// "sensitivity_" with "1:a" gives "sensitivity_313a61". An empty identifier gives the bare prefix,
// which callers avoid using by testing input_key first.
std::string input_settings_key(const char* prefix, const std::string& input_key) {
    static const char kHex[] = "0123456789abcdef";
    std::string key = prefix;
    // Unsigned, so that bytes of 128 and above give a valid table index: 0xC3 splits into 12 and
    // 3, written "c3". A signed char could index before the table.
    for (const unsigned char c : input_key) {
        key += kHex[c >> 4];
        key += kHex[c & 15];
    }
    return key;
}

const std::vector<float>& mic_corrected_spectrum(SlmPanel& p, const std::vector<float>& spectrum, uint32_t fft_size,
                                                 uint32_t sample_rate) {
    // With nothing to correct, the caller's own vector is returned by reference, so the result
    // lives only as long as that argument. The test for a zero FFT size also guards the division
    // below.
    if (!p.mic || fft_size == 0 || spectrum.empty()) return spectrum;
    // The gains depend on the file, the FFT size and the rate. The length is compared too, since
    // the loop at the end reads one gain for each bin of the spectrum.
    if (p.gains_for != p.mic.get() || p.gains_fft_size != fft_size || p.gains_sample_rate != sample_rate ||
        p.bin_gains.size() != spectrum.size()) {
        p.bin_gains.resize(spectrum.size());
        // At 48000 Hz and 4096 points a bin is 11.71875 Hz wide, so bin 100 is looked up at
        // 1171.875 Hz. Bin 0 would be 0 Hz and is looked up at 1 Hz instead.
        const double hz_per_bin = static_cast<double>(sample_rate) / static_cast<double>(fft_size);
        for (size_t k = 0; k < spectrum.size(); ++k)
            p.bin_gains[k] = static_cast<float>(p.mic->correction_gain(std::max(1.0, k * hz_per_bin)));
        p.gains_for = p.mic.get();
        p.gains_fft_size = fft_size;
        p.gains_sample_rate = sample_rate;
    }
    p.corrected.resize(spectrum.size());
    // The gains are linear factors on amplitudes, not decibels, hence the multiplication.
    for (size_t k = 0; k < spectrum.size(); ++k) p.corrected[k] = spectrum[k] * p.bin_gains[k];
    return p.corrected;
}

SlmPanelData slm_panel_data(const UiSnapshot& s) {
    SlmPanelData d;
    d.calibrated = s.slm.calibrated;
    d.laf = s.slm.laf;
    d.las = s.slm.las;
    d.laeq = s.slm.laeq;
    d.lafmax = s.slm.lafmax;
    d.lcpeak = s.slm.lcpeak;
    d.laf10 = s.slm.laf10;
    d.laf90 = s.slm.laf90;
    d.seconds = s.slm.seconds;
    // One overloaded sample is enough, and the light stays on until the monitor's count is back at
    // zero.
    d.overload = s.slm.overload_samples > 0;
    return d;
}

void build_slm_panel(MainWindow& mw, GtkWidget* row) {
    SlmPanel& p = mw.slm_panel;
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    p.area = gtk_drawing_area_new();
    gtk_widget_set_size_request(p.area, kSlmPanelWidth, kSlmColumnAreaHeight);
    atk_object_set_name(gtk_widget_get_accessible(p.area), "Sound level meter");
    pack(column, p.area);
    p.calibration_label = gtk_label_new(slm_unit_text(false));
    gtk_label_set_xalign(GTK_LABEL(p.calibration_label), 0.0f);
    // Together with the width of one character this lets the label shrink and cut its end, so the
    // long calibrated text does not raise the column's minimum width.
    gtk_label_set_ellipsize(GTK_LABEL(p.calibration_label), PANGO_ELLIPSIZE_END);
    gtk_label_set_width_chars(GTK_LABEL(p.calibration_label), 1);
    pack(column, p.calibration_label);

    // The settings in a popover of one button, so the column stays as small as the view.
    GtkWidget* menu_button = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(menu_button), "Calibration and Log");
    GtkWidget* popover = gtk_popover_new(menu_button);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(menu_button), popover);
    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(controls), 8);
    gtk_container_add(GTK_CONTAINER(popover), controls);
    pack(column, menu_button);

    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    labelled(line, "Sensitivity (dBFS at 94 dB SPL):");
    p.sensitivity_entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(p.sensitivity_entry), 8);
    pack(line, p.sensitivity_entry);
    p.set_button = gtk_button_new_with_label("Set");
    p.clear_button = gtk_button_new_with_label("Uncalibrated");
    pack(line, p.set_button);
    pack(line, p.clear_button);
    pack(controls, line);

    line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    labelled(line, "Calibrator:");
    p.calibrator_combo = gtk_combo_box_text_new();
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(p.calibrator_combo), "94 dB");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(p.calibrator_combo), "114 dB");
    gtk_combo_box_set_active(GTK_COMBO_BOX(p.calibrator_combo), 0);
    pack(line, p.calibrator_combo);
    p.calibrate_button = gtk_button_new_with_label("Calibrate");
    gtk_widget_set_tooltip_text(p.calibrate_button, "Averages 20 s of the calibrator's tone while monitoring or recording");
    pack(line, p.calibrate_button);
    p.step_label = gtk_label_new("");
    pack(line, p.step_label);
    pack(controls, line);

    line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    labelled(line, "Microphone file:");
    p.mic_file_button = gtk_file_chooser_button_new("Microphone Calibration File", GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_widget_set_size_request(p.mic_file_button, 200, -1);
    pack(line, p.mic_file_button);
    p.mic_clear_button = gtk_button_new_with_label("None");
    pack(line, p.mic_clear_button);
    pack(controls, line);
    p.mic_file_label = gtk_label_new("no microphone file");
    // Cut at the start, so the file name at the end of a long path stays readable.
    gtk_label_set_ellipsize(GTK_LABEL(p.mic_file_label), PANGO_ELLIPSIZE_START);
    gtk_label_set_xalign(GTK_LABEL(p.mic_file_label), 0.0f);
    pack(controls, p.mic_file_label);

    line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    labelled(line, "Log every (s, 0: off):");
    p.interval_spin = gtk_spin_button_new_with_range(0.0, kSlmMaxIntervalS, 1.0);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(p.interval_spin), 0.0);
    pack(line, p.interval_spin);
    pack(controls, line);
    // The popover is not packed into the column, so showing the window's widgets does not reach
    // its content. Without this call it would open empty.
    gtk_widget_show_all(controls);

    gtk_box_pack_start(GTK_BOX(row), column, FALSE, FALSE, 0);
}

// Uses all eight slots of SlmPanel::connections. A further signal needs a larger array, or at()
// throws.
void connect_slm_panel(MainWindow& mw) {
    SlmPanel& p = mw.slm_panel;
    size_t n = 0;
    connect(p.connections.at(n++), p.area, "draw", on_slm_draw_signal, mw);
    connect(p.connections.at(n++), p.set_button, "clicked", on_set_clicked_signal, mw);
    connect(p.connections.at(n++), p.sensitivity_entry, "activate", on_set_clicked_signal, mw);
    connect(p.connections.at(n++), p.clear_button, "clicked", on_clear_clicked_signal, mw);
    connect(p.connections.at(n++), p.calibrate_button, "clicked", on_calibrate_clicked_signal, mw);
    connect(p.connections.at(n++), p.mic_file_button, "file-set", on_mic_file_set_signal, mw);
    connect(p.connections.at(n++), p.mic_clear_button, "clicked", on_mic_clear_clicked_signal, mw);
    connect(p.connections.at(n++), p.interval_spin, "value-changed", on_interval_changed_signal, mw);
}

void reload_slm_settings(MainWindow& mw) {
    // Only marks the input as stale, because which input is selected is known from the snapshot
    // that the next refresh brings.
    mw.slm_panel.input_stale = true;
    const double interval = mw.settings.get_double(kMainGroup, kIntervalKey).value_or(0.0);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw.slm_panel.interval_spin), interval);
    // Called directly because the spin button emits "value-changed" only when its value really
    // changes: a stored 0 on a spin already at 0 would never reach the monitor. Reading the value
    // back from the spin gives it limited to the spin's range.
    set_slm_log_interval(mw, gtk_spin_button_get_value(GTK_SPIN_BUTTON(mw.slm_panel.interval_spin)));
}

bool set_input_sensitivity(MainWindow& mw, std::optional<double> sensitivity_dbfs) {
    SlmPanel& p = mw.slm_panel;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well. An empty optional skips the test.
    if (sensitivity_dbfs && !(*sensitivity_dbfs >= -120.0 && *sensitivity_dbfs <= 0.0)) {
        message(mw, GTK_MESSAGE_ERROR, "A sensitivity lies between -120 and 0 dBFS");
        return false;
    }
    p.sensitivity_dbfs = sensitivity_dbfs;
    // With no input key the value applies at once but is not stored, and follow_input drops it as
    // soon as an input appears.
    if (!p.input_key.empty()) {
        const std::string key = input_settings_key("sensitivity_", p.input_key);
        if (sensitivity_dbfs) {
            mw.settings.set_double(kGroup, key.c_str(), *sensitivity_dbfs);
        } else {
            mw.settings.remove(kGroup, key.c_str());
        }
    }
    apply_calibration(mw);
    return true;
}

bool set_input_mic_file(MainWindow& mw, const std::string& path) {
    SlmPanel& p = mw.slm_panel;
    const std::string key = input_settings_key("mic_file_", p.input_key);
    if (path.empty()) {
        p.mic.reset();
        p.mic_path.clear();
        if (!p.input_key.empty()) mw.settings.remove(kGroup, key.c_str());
        apply_calibration(mw);
        return true;
    }
    std::string error;
    // Loaded into a local first: the panel and the store change only after success, so a bad file
    // leaves the current correction working.
    std::optional<MicCalibration> cal = MicCalibration::load(path, error);
    if (!cal) {
        message(mw, GTK_MESSAGE_ERROR, "Cannot use the microphone calibration file " + path + ": " + error);
        return false;
    }
    // Each file gets a new constant object in place of changing the old one, so anything still
    // sharing the old pointer keeps reading consistent data.
    p.mic = std::make_shared<const MicCalibration>(std::move(*cal));
    p.mic_path = path;
    if (!p.input_key.empty()) mw.settings.set_string(kGroup, key.c_str(), path);
    apply_calibration(mw);
    return true;
}

// Only starts the step. Its progress and result arrive in later snapshots and are handled in
// refresh_slm_panel, which also replaces this text.
void start_calibration_step(MainWindow& mw, double reference_db) {
    monitor(mw).begin_calibration(reference_db);
    set_label_text(mw.slm_panel.step_label, "Calibrating...");
}

void set_slm_log_interval(MainWindow& mw, double seconds) {
    // Anything below the minimum, negative values and NaN included, turns the log off, and larger
    // values stop at the maximum. The limited value is what gets stored.
    const double s = seconds >= kSlmMinIntervalS ? std::min(seconds, kSlmMaxIntervalS) : 0.0;
    monitor(mw).set_log_interval(s);
    mw.settings.set_double(kMainGroup, kIntervalKey, s);
}

void refresh_slm_panel(MainWindow& mw, const UiSnapshot& s) {
    SlmPanel& p = mw.slm_panel;
    const std::string key = input_key_of(s);
    // The stale flag starts out true, so the first refresh applies a calibration even with no
    // device, when both keys are empty and compare equal. Following the input comes before the
    // step below, so that a result is stored under this snapshot's input and uses its microphone
    // file.
    if (p.input_stale || key != p.input_key) {
        p.input_stale = false;
        follow_input(mw, key);
    }

    const CalibrationStep& step = s.calibration;
    if (step.state == CalibrationStep::State::Running) {
        char text[64];
        std::snprintf(text, sizeof text, "Calibrating... %.0f%%", step.progress * 100.0);
        set_label_text(p.step_label, text);
    } else if (step.id != p.answered_step &&
               (step.state == CalibrationStep::State::Accepted || step.state == CalibrationStep::State::Refused)) {
        // A finished step stays in the snapshots that follow, and its id makes sure it is taken up
        // once. The id is noted before the dialog opens, so a refresh that arrives while it is
        // open does not answer the step again. The field starts at 0, so a step with id 0 would be
        // ignored.
        p.answered_step = step.id;
        if (step.state == CalibrationStep::State::Accepted) {
            // The step measured the sensitivity as the meter sees the input, file included: the
            // stored value is before the file's Sens Factor, as a typed one is.
            const double sens_factor = p.mic ? p.mic->sens_factor_db().value_or(0.0) : 0.0;
            // With a factor of -1.50, a measured -28.00 is stored as -26.50, and apply_calibration
            // adds the factor again to reach -28.00. Without the subtraction it would count twice.
            set_input_sensitivity(mw, step.sensitivity_dbfs - sens_factor);
            set_label_text(p.step_label, "Calibrated");
            message(mw, GTK_MESSAGE_INFO,
                    "Calibrated: the " + format_db(step.reference_db) + " dB SPL calibrator read " +
                        format_db(step.measured_dbfs) + " dBFS; sensitivity " + format_db(step.sensitivity_dbfs) +
                        " dBFS at 94 dB SPL");
        } else {
            set_label_text(p.step_label, "Calibration refused");
            message(mw, GTK_MESSAGE_WARNING, "Calibration refused: " + step.reason);
        }
    }

    const SlmPanelData d = slm_panel_data(s);
    // Compares the values the painter shows; a new reading in the picture has to be added here or
    // it will not refresh. The elapsed seconds are left out because they are not drawn and would
    // force a repaint as they advance. A NaN reading never equals itself, so it repaints at each
    // refresh, while an unchanged minus infinity does not.
    const bool same = p.drawn_valid && d.calibrated == p.drawn.calibrated && d.laf == p.drawn.laf &&
                      d.las == p.drawn.las && d.laeq == p.drawn.laeq && d.lafmax == p.drawn.lafmax &&
                      d.lcpeak == p.drawn.lcpeak && d.laf10 == p.drawn.laf10 && d.laf90 == p.drawn.laf90 &&
                      d.overload == p.drawn.overload;
    if (same) return;
    // Stored before the repaint is requested, since the draw handler paints from this copy and not
    // from a snapshot.
    p.drawn = d;
    p.drawn_valid = true;
    gtk_widget_queue_draw(p.area);
}

// Also runs when GTK needs the area again for its own reasons, and then repeats the last record.
// The context's origin is the widget's corner, so only the size is needed. FALSE lets other draw
// handlers run.
gboolean on_slm_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer data) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    draw_slm_panel(cr, a.width, a.height, static_cast<MainWindow*>(data)->slm_panel.drawn);
    return FALSE;
}

}  // namespace rer
