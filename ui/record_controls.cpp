/*
 * Turns the window's Start, Stop, Marker and Monitor actions into calls on its recording session.
 * Start and Monitor share one path: start_entries_error checks the texts, read_start_args then
 * converts the widgets into a StartArgs, and the session gets the result. The state between calls
 * lives in the MainWindow: last_start_ms for the debounce, monitor_syncing to silence a toggle
 * made by code, and monitor_restart_due for a restart that waits for follow_monitor_choice.
 * Unlocking in set_recording_lock ends with update_kaiser_sensitivity, which reads a sensitivity
 * set just before it.
 */
#include "ui/record_controls.h"

#include <algorithm>
#include <utility>

#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/source_lists.h"
#include "ui/ui_clock.h"

namespace rer {

namespace {
// Counted from the last accepted click: after one at 5000 ms, a click at 5999 is ignored and one
// at 6000 goes through.
constexpr uint64_t kStartDebounceMs = 1000;

MainWindow& window_of(gpointer data) { return *static_cast<MainWindow*>(data); }

// The text belongs to the entry and changes with it, so the caller gets a copy. An empty entry
// gives an empty string, not nullopt.
std::optional<std::string> entry_text(GtkWidget* entry) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// Unlike an entry's text, this one is allocated for the caller, hence the g_free after the copy. A
// combo with no active row gives nullopt.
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

void show_error(MainWindow& mw, const std::string& text) {
    MessageDialogRequest request;
    request.parent = GTK_WINDOW(mw.window);
    request.flags = GTK_DIALOG_MODAL;
    request.type = GTK_MESSAGE_ERROR;
    request.text = text;
    run_message_dialog(request);
}
}  // namespace

// Expects start_entries_error to have passed, as both callers here ensure. Combo indices are -1
// when nothing is chosen; the device and source indices are handed on like that.
StartArgs read_start_args(MainWindow& mw) {
    StartArgs a;
    a.device_index = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.device_combo));
    a.backend = backend_for_combo_index(gtk_combo_box_get_active(GTK_COMBO_BOX(mw.backend_combo)));
    a.pw_source_index = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.pw_source_combo));
    a.analysis.vad_enabled = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mw.vad_check));
    a.analysis.vad_threshold_db = threshold_from_text(entry_text(mw.vad_threshold_entry));
    a.analysis.vad_episode_ms = episode_ms_from_text(entry_text(mw.episode_entry));
    a.analysis.vad_pre_roll_ms = pre_roll_ms_from_text(entry_text(mw.pre_roll_entry));
    a.analysis.vad_hangover_ms = hangover_ms_from_text(entry_text(mw.hangover_entry));
    a.analysis.fft_size = fft_size_from_text(combo_active_text(mw.fft_size_combo));
    const int window = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.fft_window_combo));
    // No chosen row (-1) counts as the uniform window.
    a.analysis.window = window < 0 ? kWindowUniform : window;
    a.analysis.kaiser_beta = kaiser_beta_from_text(entry_text(mw.kaiser_entry));
    a.analysis.view_channel = view_channel_of(mw.view_choice.wanted);
    a.minutes = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(mw.minutes_spin));
    // Without this control the StartArgs default stays. The clamp comes before the cast because a
    // negative value would wrap to a huge uint32_t: -1 would become 4294967295.
    if (mw.pre_record_spin != nullptr)
        a.pre_record_seconds =
            static_cast<uint32_t>(std::max(0, gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(mw.pre_record_spin))));
    a.encoding = encoding_choice(mw);
    a.segments.split_seconds = split_choice_seconds(mw);
    // The format is built from both entries together, so if one widget is absent the default
    // format stays.
    if (mw.take_rate_entry != nullptr && mw.take_channels_entry != nullptr)
        a.format = take_format_from_texts(entry_text(mw.take_rate_entry).value_or(""),
                                          entry_text(mw.take_channels_entry).value_or(""));
    return a;
}

// Runs each entry's text through its own check and joins the refusals with newlines, so two bad
// entries give "first\nsecond" and the user sees both at once. Absent widgets are skipped. The
// Kaiser entry is checked whatever window is chosen.
std::string start_entries_error(MainWindow& mw) {
    const std::pair<GtkWidget*, std::string (*)(std::string_view)> checks[] = {
        {mw.vad_threshold_entry, threshold_entry_error},
        {mw.episode_entry, episode_entry_error},
        {mw.pre_roll_entry, pre_roll_entry_error},
        {mw.hangover_entry, hangover_entry_error},
        {mw.kaiser_entry, kaiser_beta_entry_error},
        {mw.take_rate_entry, take_rate_entry_error},
        {mw.take_channels_entry, take_channels_entry_error},
    };
    std::string errors;
    for (const auto& [entry, check] : checks) {
        if (entry == nullptr) continue;
        const std::string error = check(entry_text(entry).value_or(""));
        if (!error.empty()) errors += (errors.empty() ? "" : "\n") + error;
    }
    return errors;
}

void set_start_recording_fn(StartRecordingFn fn) { start_recording_fn() = std::move(fn); }

// Start and Stop get opposite sensitivities. The minutes, pre-record and monitor controls are not
// touched here, so a take does not lock them.
void set_recording_lock(MainWindow& mw, bool recording) {
    const gboolean usable = recording ? FALSE : TRUE;
    gtk_widget_set_sensitive(mw.start_button, usable);
    gtk_widget_set_sensitive(mw.stop_button, !usable);
    GtkWidget* const locked[] = {mw.device_combo,        mw.backend_combo,   mw.pw_source_combo,
                                 mw.vad_check,           mw.vad_threshold_entry, mw.episode_entry,
                                 mw.loopback_button,     mw.refresh_button,  mw.loopback_mode_combo,
                                 mw.target_combo,        mw.app_combo,       mw.fft_size_combo,
                                 mw.fft_window_combo,    mw.kaiser_entry,    mw.encoding_combo,
                                 mw.split_combo};
    for (GtkWidget* widget : locked) gtk_widget_set_sensitive(widget, usable);
    for (GtkWidget* widget : {mw.take_rate_entry, mw.take_channels_entry, mw.pre_roll_entry, mw.hangover_entry})
        if (widget != nullptr) gtk_widget_set_sensitive(widget, usable);
    // Takes go to the folder chosen before Start.
    if (mw.output_dir_button != nullptr) gtk_widget_set_sensitive(mw.output_dir_button, usable);
    if (mw.marker_button != nullptr) gtk_widget_set_sensitive(mw.marker_button, recording ? TRUE : FALSE);
    // Has to come after the loop above, which made the Kaiser entry usable regardless of the
    // window type and gave the window combo the sensitivity read here. When locking, the loop has
    // already disabled the entry.
    if (!recording) update_kaiser_sensitivity(mw);
}

// The window combo's own sensitivity flag serves as the "no take runs" sign, so set_recording_lock
// must keep that combo among the widgets it locks.
void update_kaiser_sensitivity(MainWindow& mw) {
    const bool kaiser = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.fft_window_combo)) == kWindowKaiser;
    const bool idle = gtk_widget_get_sensitive(mw.fft_window_combo);  // locked while recording
    gtk_widget_set_sensitive(mw.kaiser_entry, kaiser && idle);
}

void on_fft_window_changed_signal(GtkComboBox*, gpointer mw) { update_kaiser_sensitivity(window_of(mw)); }

namespace {
bool monitor_wanted(MainWindow& mw) {
    return mw.monitor_check != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mw.monitor_check));
}

// Setting the button emits "toggled" before the call returns. The flag makes on_monitor_toggled
// ignore that signal; otherwise a correction by code would be applied as if the user had clicked.
void set_monitor_toggle(MainWindow& mw, bool on) {
    mw.monitor_syncing = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw.monitor_check), on ? TRUE : FALSE);
    mw.monitor_syncing = false;
}

// Hands the window's choice to the session; entries that Start would refuse start nothing.
void apply_monitor_choice(MainWindow& mw) {
    mw.monitor_restart_due = false;
    if (!monitor_wanted(mw)) {
        mw.session.set_monitor(false, StartArgs{});
        return;
    }
    std::string error = start_entries_error(mw);
    if (error.empty() && mw.session.set_monitor(true, read_start_args(mw))) return;
    // The session's reason is fetched before set_monitor is called again, so the message belongs
    // to the failed attempt.
    if (error.empty()) error = mw.session.monitor_error();
    mw.session.set_monitor(false, StartArgs{});
    set_monitor_toggle(mw, false);
    show_error(mw, "Monitoring could not start: " + error);
}
}  // namespace

void on_monitor_toggled(MainWindow& mw) {
    if (mw.monitor_syncing) return;
    apply_monitor_choice(mw);
}

// Sets a mark and nothing more, so several changes between two ticks lead to one restart.
void on_capture_choice_changed(MainWindow& mw) {
    if (monitor_wanted(mw)) mw.monitor_restart_due = true;
}

// The lost-capture case is tested first and drops the mark, so a capture that has just ended is
// not started again by a pending change. While the session is busy the mark stays set and the
// restart waits for a tick that finds it idle.
void follow_monitor_choice(MainWindow& mw) {
    if (mw.monitor_check == nullptr) return;
    if (monitor_wanted(mw) && !mw.session.monitor_on() && mw.session.idle()) {
        // The session ended it (the capture was lost); its message says why.
        set_monitor_toggle(mw, false);
        mw.monitor_restart_due = false;
        return;
    }
    if (mw.monitor_restart_due && mw.session.idle()) apply_monitor_choice(mw);
}

void on_monitor_toggled_signal(GtkToggleButton*, gpointer mw) { on_monitor_toggled(window_of(mw)); }
void on_capture_choice_changed_signal(GtkWidget*, gpointer mw) { on_capture_choice_changed(window_of(mw)); }

void on_start_clicked(MainWindow& mw) {
    const uint64_t now = ui_now_ms();
    if (now < mw.last_start_ms + kStartDebounceMs) return;
    // Noted before the checks, so a refused or failed start also begins the debounce time.
    mw.last_start_ms = now;
    // A value rer-record would refuse starts nothing: the entry keeps its text to be corrected.
    if (const std::string error = start_entries_error(mw); !error.empty()) {
        show_error(mw, error);
        return;
    }
    const StartArgs args = read_start_args(mw);
    // The replacement function takes over completely: when it answers false the controls stay
    // unlocked and no message appears.
    if (const StartRecordingFn& fn = start_recording_fn()) {
        if (fn(args)) set_recording_lock(mw, true);
        return;
    }
    if (!mw.session.start(args)) {
        show_error(mw, mw.session.start_error());
        return;
    }
    // Locked after the session has accepted the start, so a failure leaves the controls usable for
    // another try.
    set_recording_lock(mw, true);
}

void on_stop_clicked(MainWindow& mw) {
    if (mw.session.state() != RecordingSession::State::Recording) {
        // Locked without a take of the session's (a start made through the test hook): unlock.
        if (mw.session.idle()) set_recording_lock(mw, false);
        return;
    }
    mw.session.stop();
    // Start stays locked with every other control until the conversion has ended.
    gtk_widget_set_sensitive(mw.stop_button, FALSE);
    gtk_widget_set_sensitive(mw.marker_button, FALSE);
}

// The button is disabled outside a take, but the shortcut can still arrive then, so the state is
// checked here. A result of 0 means that no marker was kept.
void on_marker_clicked(MainWindow& mw) {
    if (mw.session.state() != RecordingSession::State::Recording) return;
    if (mw.session.add_marker() == 0) show_error(mw, mw.session.marker_error());
}

void on_marker_clicked_signal(GtkButton*, gpointer mw) { on_marker_clicked(window_of(mw)); }

// Unlocks before the dialog, so the controls are usable again even if the conversion failed. An
// empty error is success.
void on_session_finished(MainWindow& mw) {
    set_recording_lock(mw, false);
    const RecordingSession::Outcome& outcome = mw.session.last_outcome();
    if (!outcome.error.empty()) show_error(mw, "Conversion failed: " + outcome.error);
}

void on_window_destroy(MainWindow& mw) {
    // The widgets are going away: a tick still due in this main-loop iteration must not
    // write into them. A take is stopped without conversion; a conversion is cancelled, so
    // no half WAV file is left and the RAW file stays.
    mw.timer.reset();
    mw.session.shutdown();
    // Under the application its loop ends with its last window; a plain gtk_main ends here.
    if (gtk_main_level() > 0) gtk_main_quit();
}

// Three cases by session state: a conversion under way is finished and the window closes, a
// running take needs the user's answer, and otherwise the window closes at once.
bool confirm_close(MainWindow& mw) {
    if (mw.session.state() == RecordingSession::State::Finishing) {
        // A stop or a recovery is converting: it completes rather than leave a RAW file only.
        mw.session.finish();
        return true;
    }
    if (mw.session.state() != RecordingSession::State::Recording) return true;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(mw.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "A take is being recorded.");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "Stop it and save it as WAV before closing, or keep recording?");
    gtk_window_set_title(GTK_WINDOW(dialog), "Close While Recording");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep Recording", GTK_RESPONSE_CANCEL, "_Stop and Save",
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Return or Escape by mistake keeps the take going.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Compared with the one accepting response, so Cancel, Escape and closing the question all
    // keep the window open.
    if (run_dismissable_dialog(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return false;
    mw.session.finish();
    return true;
}

// In GTK a TRUE from "delete-event" stops the close, so the answer is inverted.
gboolean on_main_delete_during_take_signal(GtkWidget*, GdkEvent*, gpointer mw) {
    return confirm_close(window_of(mw)) ? FALSE : TRUE;
}

void on_start_clicked_signal(GtkButton*, gpointer mw) { on_start_clicked(window_of(mw)); }
void on_stop_clicked_signal(GtkButton*, gpointer mw) { on_stop_clicked(window_of(mw)); }
void on_window_destroy_signal(GtkWidget*, gpointer mw) { on_window_destroy(window_of(mw)); }

}  // namespace rer
