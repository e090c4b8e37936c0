// Every message dialog of the main window goes through run_message_dialog, so that a test can
// answer it: with a hook installed, the hook receives the request instead of a real dialog.
//
// Main thread only. The real dialog is modal: gtk_dialog_run runs a nested main loop (timers and
// repaints go on) and returns when the user closes it; the dialog is destroyed afterwards.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/audio_types.h"

namespace rer {

struct MainWindow;

struct MessageDialogRequest {
    GtkWindow* parent = nullptr;
    GtkDialogFlags flags = GTK_DIALOG_MODAL;
    GtkMessageType type = GTK_MESSAGE_INFO;
    std::string text;   // shown literally (passed through "%s")
    std::string title;  // window title; empty leaves the toolkit's default
};

using MessageDialogHook = std::function<void(const MessageDialogRequest&)>;

// Shows the dialog with an OK button and returns when it is closed (or hands it to the hook).
void run_message_dialog(const MessageDialogRequest& request);

// Runs `dialog` (which it destroys afterwards) as run_message_dialog runs its own, so that
// dismiss_running_dialog closes it too; the response, GTK_RESPONSE_DELETE_EVENT when dismissed.
gint run_dismissable_dialog(GtkDialog* dialog);

// Closes the dialog that run_message_dialog or run_dismissable_dialog is showing, as if the user had closed it; false when
// none is open. Used when the program is asked to end (SIGINT, SIGTERM) while a dialog is up.
bool dismiss_running_dialog();

// Installs a hook that answers every dialog; an empty function restores real dialogs.
void set_message_dialog_hook(MessageDialogHook hook);

// The body of the "ASIO Debug" dialog for the drivers listed, in list order.
std::string asio_diagnostics_text(const std::vector<AudioDeviceInfo>& devices);

// Reports what the driver enumeration found: an information dialog listing every driver, or a
// warning with the possible causes when the list is empty. Reads its own snapshot.
void show_asio_diagnostics(MainWindow& mw);

}  // namespace rer
