// Program entry: the composition root. Builds the source catalogue, the recording session,
// the windows and the timer, runs the
// GTK main loop, and tears everything down in order when the main window has been closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "app/recording_session.h"
#include "app/source_catalogue.h"
#include "app/start_up.h"
#include "core/event_log.h"
#include "ui/dialogs.h"
#include "ui/gtk_handles.h"
#include "ui/main_window.h"
#include "ui/settings.h"
#include "ui/status.h"

namespace {

// SIGINT, SIGTERM and SIGHUP (a logout) close the main window exactly as the window manager's
// close button does, whatever popup is open, but a take under way is first stopped and its WAV
// written: the signal handler blocks until then. The window's "destroy" handler quits the main
// loop. `window` is a weak pointer, cleared when the window is gone, so a late signal does
// nothing there.
struct SignalTarget {
    GtkWidget* window = nullptr;
    rer::RecordingSession* session = nullptr;
};

gboolean close_main_window(gpointer target) {
    GtkWidget* window = static_cast<SignalTarget*>(target)->window;
    if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
}

// A dialog that is open runs a nested main loop inside the handler that opened it; it is closed
// first, and the window only once that handler has returned to the main loop.
gboolean close_main_window_after_dialogs(gpointer target) {
    if (rer::dismiss_running_dialog()) return G_SOURCE_CONTINUE;  // a dialog under it, if any
    return close_main_window(target);
}

// An open drop-down list or menu holds the pointer and keyboard grab, and GTK drops a delete
// event for a window outside the grab: the close would be lost. Every popup menu (a combo's
// list, an entry's context menu) is closed first.
void close_popup_menus() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t != nullptr; t = t->next) {
        GtkWidget* child = GTK_IS_BIN(t->data) ? gtk_bin_get_child(GTK_BIN(t->data)) : nullptr;
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) gtk_menu_popdown(GTK_MENU(child));
    }
    g_list_free(toplevels);
}

gboolean on_terminate_signal(gpointer target) {
    rer::RecordingSession& session = *static_cast<SignalTarget*>(target)->session;
    if (!session.idle()) {
        rer::log_message(rer::kLogInfo, true, "Ending: the take is stopped and saved first");
        session.finish();
    }
    close_popup_menus();
    if (rer::dismiss_running_dialog()) {
        g_idle_add(close_main_window_after_dialogs, target);
    } else {
        close_main_window(target);
    }
    return G_SOURCE_CONTINUE;
}

// Start-up, main loop and shutdown. Whatever is built is owned by a local, so an exception
// during start-up unwinds it in reverse order.
void run() {
    rer::log_section("Application Startup");
    rer::log_message(rer::kLogInfo, false, "Initializing...");

    // Declared first so they are destroyed last: the sources and the session outlive the
    // windows, and the catalogue outlives the session over it.
    auto sources = std::make_unique<rer::SourceCatalogue>();
    auto session = std::make_unique<rer::RecordingSession>(*sources);
    rer::start_up(*sources, rer::StartUpPlan{});

    {
        // Constructing the record builds the analyzer and its window.
        auto mw = std::make_unique<rer::MainWindow>(*sources, *session);
        rer::build_main_window(*mw);
        rer::connect_main_window_signals(*mw);
        rer::refresh_status(*mw);

        mw->analyzer.set_title("RTA - Fractional Octave Response");
        mw->analyzer.set_avg_frames(8);
        mw->analyzer.set_bands_per_octave(8);
        mw->analyzer.set_weighting(0);
        // The choices of the last run, over the defaults; closing the main window saves them.
        rer::load_window_settings(*mw);
        mw->analyzer.show();

        gtk_widget_show_all(mw->window);
        // 1200 x 600, or the size the window had when it was last closed.
        int width = rer::kMainWindowWidth;
        int height = rer::kMainWindowHeight;
        gtk_window_get_default_size(GTK_WINDOW(mw->window), &width, &height);
        gtk_window_resize(GTK_WINDOW(mw->window), width, height);
        mw->analyzer.show();
        SignalTarget target{mw->window, session.get()};
        g_object_add_weak_pointer(G_OBJECT(mw->window), reinterpret_cast<gpointer*>(&target.window));
        {
            // Installed before anything can ask a question, so that a signal during the
            // recovery question too ends the program through the window.
            const rer::GlibSource sigint(g_unix_signal_add(SIGINT, on_terminate_signal, &target));
            const rer::GlibSource sigterm(g_unix_signal_add(SIGTERM, on_terminate_signal, &target));
            const rer::GlibSource sighup(g_unix_signal_add(SIGHUP, on_terminate_signal, &target));
            // Takes a crash or a full disk left unconverted are offered before anything else.
            // A signal while it asks dismisses the question, and the window closes as soon as
            // the main loop runs.
            rer::offer_recovery(*mw);
            gtk_main();
        }
        if (target.window != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(target.window), reinterpret_cast<gpointer*>(&target.window));
        }

        rer::log_message(rer::kLogInfo, false, "Application shutdown complete");
        // Leaving this scope destroys the record: its timer, its label caches, then the analyzer.
    }
    session.reset();  // stops any recording, shuts the facade down, joins the threads
    sources.reset();  // unloads the loopbacks this run created
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before GTK starts, so that it works without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::puts("rer-recorder " RER_VERSION);
            return 0;
        }
    }
    // The windows are drawn with cairo only. Left to itself, GDK prepares OpenGL when the X
    // server offers GLX and then creates every window with the GLX visual it picked instead of
    // the screen's default one; under a reparenting window manager (and on Xvfb) a dialog or
    // drop-down opened with that visual over one of our own windows stays black until it is
    // moved. Without GL, GDK keeps the default visual. A value the user set is left alone.
    g_setenv("GDK_GL", "disable", FALSE);
    gtk_init(&argc, &argv);
    gtk_window_set_default_icon_name("org.rer.Recorder");  // the installed icon, when there is one
    try {
        run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rer-recorder: %s\n", e.what());
        return 1;
    }
    return 0;
}
