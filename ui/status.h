// The 33 ms status refresh of the main window: the timer callback, which lets the recording
// session end a take (time limit, full disk, lost capture) and finishes a stop once its
// conversion is done, and the refresh that writes a snapshot (app/status_snapshot.h) into the
// widgets. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "app/status_snapshot.h"

namespace rer {

struct MainWindow;

// The timer callback (every 33 ms): automatic stop, loopback check, list re-read when asked,
// refresh. Always TRUE.
gboolean on_timer_tick(MainWindow& mw);

// Sets the label's text when it differs from the text shown; returns whether it did.
bool set_label_text(GtkWidget* label, const std::string& text);

// Writes a fresh snapshot into the lists, labels and progress bar, feeds the analyzer and asks
// the view for a repaint when it has something new to show. The snapshot is kept in
// MainWindow::shown, which the view's draw handler paints.
void refresh_status(MainWindow& mw);

}  // namespace rer
