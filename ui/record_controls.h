// Start, Stop and window close: reading and clamping the controls (by the rules of
// app/start_args.h), handing them to the window's recording session, and the sensitivity of
// the controls a recording locks.
//
// Main thread only. Stop returns at once: the session stops the capture and converts on its
// own thread while the window repaints and shows the progress; the tick (ui/status.h) unlocks
// the controls when it is done and shows a conversion failure in a modal error dialog. A failed
// Start shows why in an error dialog.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/start_args.h"

namespace rer {

struct MainWindow;

// Reads every Start control and converts it as above.
StartArgs read_start_args(MainWindow& mw);
// Why Start refuses the entries' texts (one line per refused entry, as rer-record words it);
// empty when every entry holds a valid value.
std::string start_entries_error(MainWindow& mw);

// What Start calls with the arguments; by default the window's RecordingSession::start. Tests
// may replace it to see the arguments; an empty function restores the default.
using StartRecordingFn = std::function<bool(const StartArgs&)>;
void set_start_recording_fn(StartRecordingFn fn);

// Sensitivity of the controls a recording locks, and of the Marker button, which only a take
// makes usable: `recording` true is the state after a
// successful Start, false the state after Stop.
void set_recording_lock(MainWindow& mw, bool recording);

// Kaiser β is a setting of the Kaiser window only: its entry is usable while "Kaiser" is the
// chosen window and no take runs. Called when the window choice changes and at every unlock.
void update_kaiser_sensitivity(MainWindow& mw);
void on_fft_window_changed_signal(GtkComboBox* combo, gpointer mw);

// After the session reported a finished stop or conversion: unlocks the controls and shows a
// conversion failure ("Conversion failed: %s").
void on_session_finished(MainWindow& mw);

// The Monitor check button. On: the session runs the chosen source's capture and analysis
// without a take; a failure says why in an error dialog and turns the button off again. Off:
// the capture stops (after the running take, if any). A change of the source, format or
// analysis settings while it is on marks a restart, done by follow_monitor_choice at the next
// tick (once the lists have settled), not at every keystroke's signal.
void on_monitor_toggled(MainWindow& mw);
void on_capture_choice_changed(MainWindow& mw);
// Each tick: the marked restart, and the button turned off when the session ended the
// monitoring (a lost capture).
void follow_monitor_choice(MainWindow& mw);
void on_monitor_toggled_signal(GtkToggleButton* button, gpointer mw);
void on_capture_choice_changed_signal(GtkWidget* widget, gpointer mw);

void on_start_clicked(MainWindow& mw);
void on_stop_clicked(MainWindow& mw);
// The Marker button and Ctrl+M: a marker "Marker N" in the running take (see
// RecordingSession::add_marker); one that cannot be kept shows why in an error dialog.
void on_marker_clicked(MainWindow& mw);
void on_marker_clicked_signal(GtkButton* button, gpointer mw);
void on_window_destroy(MainWindow& mw);

// Whether the window may close now. During a take it asks: "Stop and Save" stops the take and
// writes its WAV before it answers true (blocking for the conversion), "Keep Recording" (also
// Return, Escape, a dismissed question) answers false. A stop or recovery still converting is
// completed first. Idle: true at once.
bool confirm_close(MainWindow& mw);
// The window's "delete-event" (the close button, Alt+F4, Ctrl+Q): connected before any other
// handler of it, it stops the close when confirm_close says no.
gboolean on_main_delete_during_take_signal(GtkWidget* window, GdkEvent* event, gpointer mw);

void on_start_clicked_signal(GtkButton* button, gpointer mw);
void on_stop_clicked_signal(GtkButton* button, gpointer mw);
void on_window_destroy_signal(GtkWidget* window, gpointer mw);

}  // namespace rer
