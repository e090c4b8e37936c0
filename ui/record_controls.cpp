#include "ui/record_controls.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "app/app_model.h"
#include "convert/converter.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/source_lists.h"
#include "ui/ui_clock.h"

namespace rer {

namespace {
constexpr uint64_t kStartDebounceMs = 1000;
constexpr uint32_t kMinFftSize = 256;
constexpr uint32_t kMaxFftSize = 1048576;

MainWindow& window_of(gpointer data) { return *static_cast<MainWindow*>(data); }

// The number at the start of the text in the locale's notation; 0 when there is none.
double leading_number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::optional<std::string> entry_text(GtkWidget* entry) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> combo_active_text(GtkWidget* combo) {
    gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    if (text == nullptr) return std::nullopt;
    std::string value(text);
    g_free(text);
    return value;
}

StartRecordingFn& start_recording_fn() {
    static StartRecordingFn fn;
    return fn;
}

bool start_model_recording(AppModel& model, const StartArgs& a) {
    if (const StartRecordingFn& fn = start_recording_fn()) return fn(model, a);
    return model.start_recording(a.device_index, a.backend, a.pw_source_index, a.vad_enabled, a.vad_threshold_db,
                                 a.vad_episode_ms, a.fft_size, a.window, a.kaiser_beta, a.minutes);
}
}  // namespace

float threshold_from_text(const std::optional<std::string>& text) {
    if (!text) return -40.0f;
    const float db = static_cast<float>(leading_number(*text));
    if (std::isnan(db)) return 0.0f;
    if (db >= 0.0f) return 0.0f;
    if (db <= -120.0f) return -120.0f;
    return db;
}

uint32_t episode_ms_from_text(const std::optional<std::string>& text) {
    double seconds = text ? leading_number(*text) : 0.0;
    if (std::isnan(seconds)) return 0;
    if (seconds <= 0.0) seconds = 2.0;
    if (seconds > 3600.0) seconds = 3600.0;
    return static_cast<uint32_t>(seconds * 1000.0 + 0.5);
}

uint32_t fft_size_from_text(const std::optional<std::string>& text) {
    if (!text) return 4096;
    unsigned long long n = std::strtoull(text->c_str(), nullptr, 10);
    if (n > kMaxFftSize) n = kMaxFftSize;
    if (n < kMinFftSize) n = kMinFftSize;
    uint32_t size = 1;
    while (size < n) size <<= 1;
    return size > kMaxFftSize ? kMaxFftSize : size;
}

float kaiser_beta_from_text(const std::optional<std::string>& text) {
    if (!text) return 8.6f;
    const float beta = static_cast<float>(leading_number(*text));
    if (!std::isfinite(beta)) return 8.6f;
    if (beta >= 30.0f) return 30.0f;
    if (beta <= 0.0f) return 0.0f;
    return beta;
}

StartArgs read_start_args(MainWindow& mw) {
    StartArgs a;
    a.device_index = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.device_combo));
    a.backend = backend_for_combo_index(gtk_combo_box_get_active(GTK_COMBO_BOX(mw.backend_combo)));
    a.pw_source_index = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.pw_source_combo));
    a.vad_enabled = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mw.vad_check));
    a.vad_threshold_db = threshold_from_text(entry_text(mw.vad_threshold_entry));
    a.vad_episode_ms = episode_ms_from_text(entry_text(mw.episode_entry));
    a.fft_size = fft_size_from_text(combo_active_text(mw.fft_size_combo));
    const int window = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.fft_window_combo));
    a.window = window < 0 ? kWindowUniform : window;
    a.kaiser_beta = kaiser_beta_from_text(entry_text(mw.kaiser_entry));
    a.minutes = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(mw.minutes_spin));
    return a;
}

void set_start_recording_fn(StartRecordingFn fn) { start_recording_fn() = std::move(fn); }

void set_recording_lock(MainWindow& mw, bool recording) {
    const gboolean usable = recording ? FALSE : TRUE;
    gtk_widget_set_sensitive(mw.start_button, usable);
    gtk_widget_set_sensitive(mw.stop_button, !usable);
    GtkWidget* const locked[] = {mw.device_combo,        mw.backend_combo,   mw.pw_source_combo,
                                 mw.vad_check,           mw.vad_threshold_entry, mw.episode_entry,
                                 mw.loopback_button,     mw.refresh_button,  mw.loopback_mode_combo,
                                 mw.target_combo,        mw.app_combo,       mw.fft_size_combo,
                                 mw.fft_window_combo,    mw.kaiser_entry};
    for (GtkWidget* widget : locked) gtk_widget_set_sensitive(widget, usable);
}

void on_start_clicked(MainWindow& mw) {
    const uint64_t now = ui_now_ms();
    if (now < mw.last_start_ms + kStartDebounceMs) return;
    mw.last_start_ms = now;
    const StartArgs args = read_start_args(mw);
    if (!start_model_recording(*mw.model, args)) return;
    set_recording_lock(mw, true);
}

void on_stop_clicked(MainWindow& mw) {
    AppModel& model = *mw.model;
    model.stop_recording();
    set_recording_lock(mw, false);
    const OpResult result = convert_raw_to_wav(model.disk_writer.params());
    if (result.ok) return;
    MessageDialogRequest request;
    request.parent = GTK_WINDOW(mw.window);
    request.flags = GTK_DIALOG_MODAL;
    request.type = GTK_MESSAGE_ERROR;
    request.text = "Conversion failed: " + result.error_text.value_or(std::string());
    run_message_dialog(request);
}

void on_window_destroy(MainWindow& mw) {
    // The widgets are going away: a tick still due in this main-loop iteration must not
    // write into them.
    mw.timer.reset();
    mw.model->stop_recording();
    gtk_main_quit();
}

void on_start_clicked_signal(GtkButton*, gpointer mw) { on_start_clicked(window_of(mw)); }
void on_stop_clicked_signal(GtkButton*, gpointer mw) { on_stop_clicked(window_of(mw)); }
void on_window_destroy_signal(GtkWidget*, gpointer mw) { on_window_destroy(window_of(mw)); }

}  // namespace rer
