/*
 * Shows message dialogs and blocks until they are answered: a request goes to the installed hook
 * if there is one, otherwise it becomes a GTK dialog run in a nested main loop. A shared pointer
 * holds the dialog now running, so that code reached from inside that loop can end it. The ASIO
 * report is built as plain text first and then sent down the same path.
 */
#include "ui/dialogs.h"

#include <utility>

#include "ui/main_window.h"
#include "ui/status.h"

namespace rer {

namespace {
MessageDialogHook& current_hook() {
    static MessageDialogHook hook;
    return hook;
}

GtkWidget* g_running_dialog = nullptr;  // the dialog inside gtk_dialog_run, if any
}  // namespace

bool dismiss_running_dialog() {
    if (g_running_dialog == nullptr) return false;
    // The response makes gtk_dialog_run return; run_dismissable_dialog then destroys the dialog
    // and resets the pointer. With nested dialogs this ends the innermost one.
    gtk_dialog_response(GTK_DIALOG(g_running_dialog), GTK_RESPONSE_DELETE_EVENT);
    return true;
}

void set_message_dialog_hook(MessageDialogHook hook) { current_hook() = std::move(hook); }

void run_message_dialog(const MessageDialogRequest& request) {
    if (const MessageDialogHook& hook = current_hook()) {
        hook(request);
        return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(request.parent, request.flags, request.type, GTK_BUTTONS_OK, "%s", request.text.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    run_dismissable_dialog(GTK_DIALOG(dialog));
}

gint run_dismissable_dialog(GtkDialog* dialog) {
    // Our own reference keeps the object valid even if the parent's destruction takes the
    // dialog with it while it runs.
    g_object_ref(dialog);
    // With dialog B opened while A runs, the pointer goes A, B, A, then null as the two calls
    // return in turn.
    GtkWidget* outer = g_running_dialog;  // a dialog opened from inside another one
    g_running_dialog = GTK_WIDGET(dialog);
    const gint response = gtk_dialog_run(dialog);
    g_running_dialog = outer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    g_object_unref(dialog);
    return response;
}

std::string asio_diagnostics_text(const std::vector<AudioDeviceInfo>& devices) {
    std::string text = "ASIO debug enumeration result\n\n";
    text += "Detected source count: " + std::to_string(devices.size()) + "\n\n";
    if (devices.empty()) {
        text += "No ASIO sources were enumerated.\n";
        text += "Possible causes:\n";
        text += "1. Steinberg registry enumeration returned zero drivers.\n";
        text += "2. Driver names were found but backend probing discarded them.\n";
        text += "3. UI source list refreshed but stayed empty.\n";
        return text;
    }
    text += "Detected ASIO sources:\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        text += "  [" + std::to_string(i) + "] " + devices[i].label + " | id=" + devices[i].id + "\n";
    }
    return text;
}

void show_asio_diagnostics(MainWindow& mw) {
    const std::vector<AudioDeviceInfo>& devices = mw.catalogue.devices(mw.catalogue.backend());
    MessageDialogRequest request;
    request.parent = GTK_WINDOW(mw.window);
    request.flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    request.type = devices.empty() ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text is complete before the nested main loop starts, so the reference to the device list
    // is not read while other callbacks run.
    request.text = asio_diagnostics_text(devices);
    request.title = "ASIO Debug";
    run_message_dialog(request);
}

}  // namespace rer
