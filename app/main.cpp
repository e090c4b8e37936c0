// Program entry: the composition root. Builds the model, the windows and the timer, runs the
// GTK main loop, and tears everything down in order when the main window has been closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <memory>

#include "app/app_model.h"
#include "core/event_log.h"

namespace {

// SIGINT and SIGTERM close the main window exactly as the window manager's close button does.
gboolean on_terminate_signal(gpointer window) {
    gtk_window_close(GTK_WINDOW(window));
    return G_SOURCE_CONTINUE;
}

void on_window_destroy(GtkWidget*, gpointer model) {
    static_cast<rer::AppModel*>(model)->stop_recording();
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    rer::log_section("Application Startup");
    rer::log_message(rer::kLogInfo, false, "Initializing...");

    {
        auto model = std::make_unique<rer::AppModel>();
        model->create_processor();

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Rer Production Recorder");
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), model.get());
        const guint sigint = g_unix_signal_add(SIGINT, on_terminate_signal, window);
        const guint sigterm = g_unix_signal_add(SIGTERM, on_terminate_signal, window);
        gtk_widget_show_all(window);
        gtk_window_resize(GTK_WINDOW(window), 1200, 600);

        gtk_main();

        g_source_remove(sigint);
        g_source_remove(sigterm);
        rer::log_message(rer::kLogInfo, false, "Application shutdown complete");
    }
    return 0;
}
