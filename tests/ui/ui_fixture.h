// A real main window over a real catalogue and session for in-process window tests (needs $DISPLAY).
//
// Dialogs are answered by a hook that records them; the handlers' clock is now_ms() plus an
// offset the test advances. Device lists are filled by the tests themselves where the content
// matters, so no sound device is needed.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/session_internals.h"
#include "app/source_catalogue.h"
#include "core/event_log.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/record_controls.h"
#include "ui/ui_clock.h"

namespace rer::test {

inline AudioDeviceInfo device(const std::string& label, AudioBackend backend = kBackendPortAudio) {
    AudioDeviceInfo d;
    d.id = label;
    d.label = label;
    d.backend = backend;
    return d;
}

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        set_message_dialog_hook([this](const MessageDialogRequest& r) { dialogs.push_back(r); });
        set_ui_clock([this] { return now_ms() + clock_offset_ms; });
        sources = std::make_unique<SourceCatalogue>();
        session = std::make_unique<RecordingSession>(*sources);
        model = &SessionInternals::core(*session);
        mw = std::make_unique<MainWindow>(*sources, *session);
        build_main_window(*mw);
        connect_main_window_signals(*mw);
    }

    void TearDown() override {
        // A setup that failed early (no display) may have made no window.
        GtkWidget* window = mw ? mw->window : nullptr;
        mw.reset();  // disconnects the handlers, so destroying the window quits no loop
        if (window != nullptr && !window_gone) gtk_widget_destroy(window);
        pump();
        model = nullptr;
        session.reset();
        sources.reset();
        set_start_recording_fn(nullptr);
        set_message_dialog_hook(nullptr);
        set_ui_clock(nullptr);
    }

    // Runs pending main-loop work.
    static void pump() {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }

    void advance_ms(uint64_t ms) { clock_offset_ms += ms; }

    // From here on the window's clock moves only by advance_ms: a test of a time limit must
    // not see a slow handler on a loaded machine as time passing.
    void freeze_clock() {
        frozen_at_ms = now_ms();
        set_ui_clock([this] { return frozen_at_ms + clock_offset_ms; });
    }

    static std::string label_text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }
    static int active(GtkWidget* combo) { return gtk_combo_box_get_active(GTK_COMBO_BOX(combo)); }
    static std::string active_text(GtkWidget* combo) {
        gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
        std::string s = t ? t : "";
        g_free(t);
        return s;
    }
    static std::vector<std::string> combo_entries(GtkWidget* combo) {
        std::vector<std::string> out;
        GtkTreeModel* m = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
        GtkTreeIter it;
        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            gchar* s = nullptr;
            gtk_tree_model_get(m, &it, 0, &s, -1);
            out.emplace_back(s ? s : "");
            g_free(s);
        }
        return out;
    }
    static bool sensitive(GtkWidget* w) { return gtk_widget_get_sensitive(w); }
    // Appends `d` to the device list of `list`.
    void add_device(AudioBackend list, const AudioDeviceInfo& d) {
        std::vector<AudioDeviceInfo> devices = sources->devices(list);
        devices.push_back(d);
        sources->set_devices(list, std::move(devices));
    }

    std::vector<MessageDialogRequest> dialogs;
    bool window_gone = false;  // the test destroyed the window itself
    uint64_t clock_offset_ms = 0;
    uint64_t frozen_at_ms = 0;
    std::unique_ptr<SourceCatalogue> sources;
    std::unique_ptr<RecordingSession> session;
    RecordingCore* model = nullptr;  // the session's core
    std::unique_ptr<MainWindow> mw;
};

}  // namespace rer::test
