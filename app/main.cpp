// Program entry: the composition root. Builds the source catalogue, the recording session,
// the windows and the timer when the application is first activated, runs the application's
// main loop, and tears everything down in order when the main window has been closed.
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

// The name the session bus knows the running program by, as the desktop entry and the icon.
constexpr const char* kApplicationId = "org.rer.Recorder";
// The desktop entry's Exec adds it: the working directory is then not where the user is.
constexpr std::string_view kFromDesktopFlag = "--from-desktop";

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

gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer mw) {
    rer::place_analyzer_beside(*static_cast<rer::MainWindow*>(mw));
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_map), mw);
    return FALSE;
}

// Everything one run builds, owned here so that the main loop's end tears it down in order:
// the windows first, then the session, then the catalogue under it.
struct Program {
    bool from_desktop = false;  // started from the desktop entry (its --from-desktop)
    bool started = false;       // the first activation built the windows
    int status = 0;
    // Declared first so they are destroyed last: the sources and the session outlive the
    // windows, and the catalogue outlives the session over it.
    std::unique_ptr<rer::SourceCatalogue> sources;
    std::unique_ptr<rer::RecordingSession> session;
    std::unique_ptr<rer::MainWindow> mw;
    SignalTarget target;
    rer::GlibSource sigint;
    rer::GlibSource sigterm;
    rer::GlibSource sighup;
};

// Start-up, up to the main loop. Whatever is built is owned by the Program, so an exception
// during start-up unwinds it through shutdown().
void start(Program& p, GtkApplication* app) {
    rer::log_section("Application Startup");
    rer::log_message(rer::kLogInfo, false, "Initializing...");

    p.sources = std::make_unique<rer::SourceCatalogue>();
    p.session = std::make_unique<rer::RecordingSession>(*p.sources);
    rer::start_up(*p.sources, rer::StartUpPlan{});

    // Constructing the record builds the analyzer and its window.
    p.mw = std::make_unique<rer::MainWindow>(*p.sources, *p.session);
    rer::MainWindow& mw = *p.mw;
    rer::build_main_window(mw);
    rer::connect_main_window_signals(mw);
    rer::refresh_status(mw);

    mw.analyzer.set_title("RTA - Fractional Octave Response");
    mw.analyzer.set_avg_frames(8);
    mw.analyzer.set_bands_per_octave(8);
    mw.analyzer.set_weighting(0);
    // The choices of the last run, over the defaults; closing the main window saves them.
    rer::load_window_settings(mw);
    // From the desktop entry the working directory is wherever the desktop started us ($HOME):
    // takes go to the music folder instead, unless a folder was chosen.
    if (p.from_desktop) rer::use_desktop_takes_folder(mw);
    // The application runs while the main window exists; the analyzer is not counted.
    gtk_application_add_window(app, GTK_WINDOW(mw.window));
    mw.analyzer.show();

    gtk_widget_show_all(mw.window);
    // 1200 x 600, or the size the window had when it was last closed.
    int width = rer::kMainWindowWidth;
    int height = rer::kMainWindowHeight;
    gtk_window_get_default_size(GTK_WINDOW(mw.window), &width, &height);
    gtk_window_resize(GTK_WINDOW(mw.window), width, height);
    mw.analyzer.show();
    // Beside the main window once the window manager has placed it.
    g_signal_connect(mw.window, "map-event", G_CALLBACK(on_first_map), &mw);
    p.target = SignalTarget{mw.window, p.session.get()};
    g_object_add_weak_pointer(G_OBJECT(mw.window), reinterpret_cast<gpointer*>(&p.target.window));
    // Installed before anything can ask a question, so that a signal during the recovery
    // question too ends the program through the window.
    p.sigint = rer::GlibSource(g_unix_signal_add(SIGINT, on_terminate_signal, &p.target));
    p.sigterm = rer::GlibSource(g_unix_signal_add(SIGTERM, on_terminate_signal, &p.target));
    p.sighup = rer::GlibSource(g_unix_signal_add(SIGHUP, on_terminate_signal, &p.target));
    // Takes a crash or a full disk left unconverted are offered before anything else. A signal
    // while it asks dismisses the question, and the window closes as soon as the main loop
    // runs.
    rer::offer_recovery(mw);
}

// After the main loop: the reverse of start().
void shutdown(Program& p) {
    p.sighup.reset();
    p.sigterm.reset();
    p.sigint.reset();
    if (p.target.window != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(p.target.window), reinterpret_cast<gpointer*>(&p.target.window));
        p.target.window = nullptr;
    }
    if (p.mw) rer::log_message(rer::kLogInfo, false, "Application shutdown complete");
    // The record: its timer, its label caches, then the analyzer.
    p.mw.reset();
    p.session.reset();  // stops any recording, shuts the facade down, joins the threads
    p.sources.reset();  // unloads the loopbacks this run created
}

// The first activation starts the program; a later one (a second start of the program, which
// the application forwards here and then ends) brings the main window to the front.
void on_activate(GtkApplication* app, gpointer data) {
    Program& p = *static_cast<Program*>(data);
    if (p.started) {
        if (p.target.window != nullptr) gtk_window_present(GTK_WINDOW(p.target.window));
        return;
    }
    p.started = true;
    try {
        start(p, app);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rer-recorder: %s\n", e.what());
        p.status = 1;
        if (p.mw && p.mw->window != nullptr) gtk_widget_destroy(p.mw->window);
        g_application_quit(G_APPLICATION(app));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before GTK starts, so that it works without a display.
    bool from_desktop = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::puts("rer-recorder " RER_VERSION);
            return 0;
        }
        if (std::string_view(argv[i]) == kFromDesktopFlag) from_desktop = true;
    }
    // The windows are drawn with cairo only. Left to itself, GDK prepares OpenGL when the X
    // server offers GLX and then creates every window with the GLX visual it picked instead of
    // the screen's default one; under a reparenting window manager (and on Xvfb) a dialog or
    // drop-down opened with that visual over one of our own windows stays black until it is
    // moved. Without GL, GDK keeps the default visual. A value the user set is left alone.
    g_setenv("GDK_GL", "disable", FALSE);
    gtk_init(&argc, &argv);
    gtk_window_set_default_icon_name("org.rer.Recorder");  // the installed icon, when there is one

    Program program;
    program.from_desktop = from_desktop;
    // One instance per session bus: a second start activates the first and ends with 0. Without
    // a session bus the application cannot be registered and runs on its own, as before.
    GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &program);
    // The arguments are ours (GTK took its own above); the application sees none, so a word it
    // does not know is ignored as before instead of refused.
    char* app_argv[] = {argv[0], nullptr};
    const int run_status = g_application_run(G_APPLICATION(app), 1, app_argv);
    shutdown(program);
    g_object_unref(app);
    return program.status != 0 ? program.status : run_status;
}
