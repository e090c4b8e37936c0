/*
 * Turns the catalogue's source lists into combo entries, and selections and button clicks back
 * into catalogue calls. The label functions keep the order of the lists they are given, so a
 * combo's active index can be used as an index into the list behind it. Full labels are kept in
 * the window's caches and only their shortened forms reach the widgets, so comparisons and target
 * lookups work on complete names. Refresh and loopback creation change the catalogue first and
 * then call refresh_status, which writes the combos. Endpoint lists are read on another thread and
 * collected by a later tick through a future held in the window.
 */
#include "ui/source_lists.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/status.h"
#include "ui/ui_clock.h"

namespace rer {

namespace {
// Used twice: as the least time between two accepted clicks and as the time the button stays grey.
constexpr uint64_t kRefreshDebounceMs = 1000;

// The cast is unchecked, so each signal must be connected with the MainWindow itself as its data.
MainWindow& window_of(gpointer data) { return *static_cast<MainWindow*>(data); }

// GTK gives -1 when no entry is selected, and the handlers pass that on as it is.
int active_index(GtkWidget* combo) { return gtk_combo_box_get_active(GTK_COMBO_BOX(combo)); }

// Re-enumerates the devices and, when that worked, the sound server's lists; a failure leaves
// the device lists empty and is not reported here.
void refresh_all_sources(SourceCatalogue& sources) {
    const OpResult result = sources.refresh_devices();
    if (result.ok) sources.refresh_pipewire_lists();
}

// The button's pause after a refresh: it is greyed out for the debounce interval, then usable
// again unless a take has locked it meanwhile (Start greyed out). The widgets are held through
// weak pointers, so a window closed in between ends the pause without touching them.
struct RefreshPause {
    // GObject writes null into these fields when the widgets go away. It keeps the fields'
    // addresses, so the struct must not move while it is registered.
    GtkWidget* refresh = nullptr;
    GtkWidget* start = nullptr;
};

// Runs once per pause and owns the struct it is given.
gboolean end_refresh_pause(gpointer data) {
    auto* pause = static_cast<RefreshPause*>(data);
    if (pause->refresh != nullptr) {
        // A start button that is gone counts as recording, so the refresh button then stays as it
        // is.
        const bool recording = pause->start == nullptr || !gtk_widget_get_sensitive(pause->start);
        if (!recording) gtk_widget_set_sensitive(pause->refresh, TRUE);
        // The registration must end before the struct is deleted, or GObject would later write
        // null into freed memory.
        g_object_remove_weak_pointer(G_OBJECT(pause->refresh), reinterpret_cast<gpointer*>(&pause->refresh));
    }
    if (pause->start != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(pause->start), reinterpret_cast<gpointer*>(&pause->start));
    }
    delete pause;
    return G_SOURCE_REMOVE;
}

// Shows that a refresh ran: the button pauses, and its tooltip tells when and what was found.
void show_refresh_done(MainWindow& mw) {
    const UiSnapshot s = mw.session.snapshot();
    GDateTime* now = g_date_time_new_now_local();
    gchar* clock = g_date_time_format(now, "%H:%M:%S");
    g_date_time_unref(now);
    // With one device and three sources: "Sources refreshed at 14:05:09: 1 device, 3 sound-server
    // sources". A count of zero takes the plural.
    const std::string tip = std::string("Sources refreshed at ") + clock + ": " + std::to_string(s.devices.size()) +
                            (s.devices.size() == 1 ? " device, " : " devices, ") + std::to_string(s.pw_sources.size()) +
                            (s.pw_sources.size() == 1 ? " sound-server source" : " sound-server sources");
    g_free(clock);
    gtk_widget_set_tooltip_text(mw.refresh_button, tip.c_str());
    // A button that is already grey belongs to a running pause or another lock. A second timer
    // here could enable it too early, so only the tooltip changes.
    if (!gtk_widget_get_sensitive(mw.refresh_button)) return;
    gtk_widget_set_sensitive(mw.refresh_button, FALSE);
    // On the heap because it must outlive this call; end_refresh_pause deletes it.
    auto* pause = new RefreshPause{mw.refresh_button, mw.start_button};
    g_object_add_weak_pointer(G_OBJECT(pause->refresh), reinterpret_cast<gpointer*>(&pause->refresh));
    g_object_add_weak_pointer(G_OBJECT(pause->start), reinterpret_cast<gpointer*>(&pause->start));
    g_timeout_add(static_cast<guint>(kRefreshDebounceMs), end_refresh_pause, pause);
}
}  // namespace

std::string shown_entry_text(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string out;
    size_t chars = 0;
    // Counts characters, not bytes: a name of 121 two-byte characters keeps 120 of them, which is
    // 240 bytes, and gets the ellipsis.
    for (const gchar* p = valid; *p != '\0' && chars < kMaxEntryChars; p = g_utf8_next_char(p), ++chars) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_iscntrl(c)) {
            // One blank per control character also keeps a line break in a name from splitting the
            // entry.
            out += ' ';
        } else {
            out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
        }
    }
    // Measured on the repaired text, before it is freed. Exactly 120 characters are not cut.
    const bool cut = g_utf8_strlen(valid, -1) > static_cast<glong>(kMaxEntryChars);
    g_free(valid);
    if (cut) out += "\u2026";
    return out;
}

std::string shown_message_text(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string out;
    size_t run = 0;
    for (const gchar* p = valid; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        // The length of the current word so far; whitespace starts it again, so the message as a
        // whole may be of any length and keeps its line breaks.
        run = g_unichar_isspace(c) ? 0 : run + 1;
        if (run > kMaxEntryChars) {
            // Only the first character over the limit adds the ellipsis. A word of 130 characters
            // shows 120 and one "…", and the text goes on at the next whitespace.
            if (run == kMaxEntryChars + 1) out += "\u2026";
            continue;
        }
        out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    g_free(valid);
    return out;
}

std::vector<std::string> shown_entries(const std::vector<std::string>& labels) {
    std::vector<std::string> shown;
    shown.reserve(labels.size());
    for (const std::string& label : labels) shown.push_back(shown_entry_text(label));
    // Counting needs the texts without their numbers. Three entries "A" become "A", "A (2)", "A
    // (3)"; counted on the changed texts, the third would find only one equal and be "A (2)"
    // again.
    const std::vector<std::string> plain = shown;
    for (size_t i = 0; i < shown.size(); ++i) {
        int seen = 0;
        for (size_t j = 0; j < i; ++j) seen += plain[j] == plain[i] ? 1 : 0;
        if (seen > 0) shown[i] += " (" + std::to_string(seen + 1) + ")";
    }
    return shown;
}

std::vector<std::string> device_list_labels(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<std::string> labels;
    labels.reserve(devices.size());
    for (const AudioDeviceInfo& d : devices) {
        // The count includes the device itself, so more than one means another has the same label.
        // Each of them then gets its identifier, the first too.
        const bool shared = std::count_if(devices.begin(), devices.end(),
                                          [&](const AudioDeviceInfo& o) { return o.label == d.label; }) > 1;
        labels.push_back(shared ? d.label + " [" + d.id + "]" : d.label);
    }
    return labels;
}

void bound_combo_width(GtkWidget* combo, int chars) {
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
    for (GList* c = cells; c != nullptr; c = c->next) {
        // Cells that hold no text, such as icons, lack these properties.
        if (!GTK_IS_CELL_RENDERER_TEXT(c->data)) continue;
        g_object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, "max-width-chars", chars, "width-chars", 10,
                     "single-paragraph-mode", TRUE, nullptr);
    }
    // Frees only the list; the renderers still belong to the combo.
    g_list_free(cells);
}

void sync_combo(MainWindow& mw, GtkWidget* combo, const std::vector<std::string>& labels, int32_t wanted,
                GCallback handler, std::vector<std::string>& cache) {
    gboolean popup_shown = FALSE;
    g_object_get(combo, "popup-shown", &popup_shown, nullptr);
    // The cache stays untouched too, so the first call after the popup closes still sees the
    // difference and writes it.
    if (popup_shown) return;

    const bool same_labels = labels == cache;
    if (active_index(combo) == wanted && same_labels) return;

    // Matching function and data blocks just this handler for this window; other handlers of the
    // combo still run.
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
    if (handler != nullptr) {
        g_signal_handlers_block_matched(combo, match, 0, 0, nullptr, reinterpret_cast<gpointer>(handler), &mw);
    }
    // Removing the entries also drops the selection, which is why it is set afterwards in either
    // case.
    if (!same_labels) {
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
        for (const std::string& label : shown_entries(labels))
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), label.c_str());
        // The full labels are stored, so a change beyond the cut, invisible in the entry, still
        // counts as a new list.
        cache = labels;
    }
    const int32_t count = static_cast<int32_t>(labels.size());
    // An index outside the list falls back to the first entry: 5 of three entries becomes 0. An
    // empty list gives -1, no selection.
    if (wanted < 0 || wanted >= count) wanted = count > 0 ? 0 : -1;
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), wanted);
    if (handler != nullptr) {
        // Blocks are counted, so this must match exactly what was blocked above, or the handler
        // would stay silent.
        g_signal_handlers_unblock_matched(combo, match, 0, 0, nullptr, reinterpret_cast<gpointer>(handler), &mw);
    }
}

std::vector<std::string> pw_source_labels(const std::vector<PwSource>& sources) {
    std::vector<std::string> labels;
    labels.reserve(sources.size());
    for (const PwSource& source : sources) {
        // Loopback is tested first, so a source with both flags reads "Loopback".
        const char* kind = source.is_loopback ? "Loopback | " : source.is_monitor ? "Monitor | " : "Source | ";
        labels.push_back(kind + source.name);
    }
    return labels;
}

std::vector<std::string> pw_app_labels(const std::vector<PwApp>& apps, const std::vector<PwSinkInput>& inputs,
                                       const std::vector<PwSink>& sinks) {
    std::vector<std::string> labels;
    labels.reserve(apps.size());
    for (const PwApp& app : apps) {
        std::string name = "App #" + app.id;
        for (const PwSinkInput& input : inputs) {
            // The search runs to the end: with several matching inputs the last one that has a
            // name wins.
            if (input.index == app.id && !input.application_name.empty()) name = input.application_name;
        }
        std::string sink = "sink " + app.sink;
        for (const PwSink& s : sinks) {
            if (s.id == app.sink) sink = s.name;
        }
        labels.push_back(name + " \u2192 " + sink);
    }
    for (size_t i = 0; i < labels.size(); ++i) {
        const bool shared = std::count(labels.begin(), labels.end(), labels[i]) > 1;
        if (shared) {
            // A copy, because the first pass of the inner loop changes labels[i] itself. Two
            // entries "Player → Speakers" with ids 41 and 57 end in " #41" and " #57".
            const std::string same = labels[i];
            for (size_t j = i; j < labels.size(); ++j) {
                if (labels[j] == same) labels[j] += " #" + apps[j].id;
            }
        }
    }
    return labels;
}

std::vector<std::string> pw_target_labels(const std::vector<PwSink>& sinks) {
    std::vector<std::string> labels;
    for (const PwSink& s : sinks) labels.push_back(s.name);
    // The list is thus never empty, and the index 0 that pw_target_index falls back to exists.
    if (labels.empty()) labels.push_back(kNoSinksLabel);
    return labels;
}

int32_t pw_target_index(const std::vector<std::string>& labels, const std::string& choice,
                        const std::string& default_sink) {
    // The choice is tried before the default; an empty name means there is none and is skipped.
    for (const std::string* wanted : {&choice, &default_sink}) {
        if (wanted->empty()) continue;
        const auto it = std::find(labels.begin(), labels.end(), *wanted);
        if (it != labels.end()) return static_cast<int32_t>(it - labels.begin());
    }
    return 0;
}

void follow_server_devices(MainWindow& mw, bool changed) {
    // Only the endpoints follow the server; the other backends' lists do not change with it.
    const auto launch = [&mw] {
        // The thread captures nothing of the window. No earlier read may be running here, since
        // replacing its future would make the main loop wait for it.
        mw.endpoint_reread =
            std::async(std::launch::async, [] { return SourceCatalogue::read_devices(kBackendWasapi); });
        // The read just started comes after the changes noted so far, so it covers them.
        mw.endpoint_reread_again = false;
    };
    if (changed) {
        // The pending read may have missed this change. However many arrive meanwhile, one further
        // read is enough.
        if (mw.endpoint_reread.valid()) mw.endpoint_reread_again = true;
        else launch();
    }
    // A wait of zero only asks whether the result is there; if not, a later tick asks again.
    if (!mw.endpoint_reread.valid() ||
        mw.endpoint_reread.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    // Taking the result leaves the future invalid, which is the sign that no read is pending.
    std::vector<AudioDeviceInfo> endpoints = mw.endpoint_reread.get();
    // The device lists never change while a recording runs (the catalogue keeps them then).
    mw.catalogue.store_endpoints_keeping_choice(std::move(endpoints));
    // Only after the result is taken, when the future is free for the next read.
    if (mw.endpoint_reread_again) launch();
}

AudioBackend backend_for_combo_index(int index) { return backend_at(index); }

void on_device_changed(MainWindow& mw) { mw.catalogue.select_device(active_index(mw.device_combo)); }

void on_pw_source_changed(MainWindow& mw) { mw.catalogue.select_pw_source(active_index(mw.pw_source_combo)); }

void on_app_changed(MainWindow& mw) { mw.catalogue.select_app(active_index(mw.app_combo)); }

// The sink name of the entry at `index` of "Target:" (the entries show names cut short).
std::string target_at(const MainWindow& mw, int index) {
    // Covers -1 and an index past the list; the empty name then counts as no choice.
    if (index < 0 || static_cast<size_t>(index) >= mw.target_labels.size()) return "";
    return mw.target_labels[static_cast<size_t>(index)];
}

// Kept by name, so the choice survives a reordered list. sync_combo blocks this handler, so a
// default it selects never becomes a choice.
void on_target_changed(MainWindow& mw) { mw.target_choice = target_at(mw, active_index(mw.target_combo)); }

void on_backend_changed(MainWindow& mw) {
    mw.catalogue.select_backend(backend_for_combo_index(active_index(mw.backend_combo)));
    refresh_all_sources(mw.catalogue);
    refresh_status(mw);
    if (mw.catalogue.backend() == kBackendAsio) show_asio_diagnostics(mw);
}

void on_refresh_clicked(MainWindow& mw) {
    const uint64_t now = ui_now_ms();
    // After a refresh at 5000 ms, clicks up to 5999 are ignored and one at 6000 is accepted.
    if (now < mw.last_refresh_ms + kRefreshDebounceMs) return;
    mw.last_refresh_ms = now;
    refresh_all_sources(mw.catalogue);
    refresh_status(mw);
    show_refresh_done(mw);
    if (backend_for_combo_index(active_index(mw.backend_combo)) == kBackendAsio) show_asio_diagnostics(mw);
}

void on_create_loopback_clicked(MainWindow& mw) {
    // The mode by "Loopback Mode:", the sink shown in "Target:", the application in "App:".
    const int mode_index = active_index(mw.loopback_mode_combo);
    // No selection (-1) also means the default output.
    const LoopbackMode mode = mode_index == 2   ? LoopbackMode::kSpecificApp
                              : mode_index == 1 ? LoopbackMode::kSelectedTarget
                                                : LoopbackMode::kDefaultOutput;
    // Read from the combo and not from target_choice, which is empty while the default is merely
    // shown.
    const std::string target_sink = target_at(mw, active_index(mw.target_combo));
    const LoopbackOutcome outcome = mw.catalogue.create_pw_loopback(mode, target_sink, mw.catalogue.app_index());
    if (outcome.status == LoopbackOutcome::Status::kCreated) {
        // The new source is the one to record from; the lists may show it only a tick later.
        mw.created_loopback_source = outcome.source_name;
        mw.catalogue.refresh_pipewire_lists();
        // If the source is not listed yet, its name stays stored and on_timer_tick tries again
        // when the server's lists change.
        choose_created_loopback(mw);
        refresh_status(mw);
    }

    MessageDialogRequest request;
    request.parent = GTK_WINDOW(mw.window);
    request.flags = GTK_DIALOG_MODAL;
    // Every outcome is reported, a success as well; only a failure appears as an error.
    request.type = outcome.status == LoopbackOutcome::Status::kFailed ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    request.text = shown_message_text(outcome.message);  // it may quote names of any length
    run_message_dialog(request);
}

void choose_created_loopback(MainWindow& mw) {
    // During a recording the name is kept, so a later call can still choose the source.
    if (mw.created_loopback_source.empty() || mw.session.state() == RecordingSession::State::Recording) return;
    const std::vector<PwSource>& listed = mw.catalogue.server_lists().sources;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].name != mw.created_loopback_source) continue;
        // Changes only the catalogue; the combo follows with the refresh_status that both callers
        // run next.
        mw.catalogue.select_pw_source(static_cast<int32_t>(i));
        // Forgotten once chosen, so later ticks do not override another selection.
        mw.created_loopback_source.clear();
        return;
    }
}

// sync_combo finds handlers by these function addresses and the window pointer. A combo connected
// through another function or other data would not be blocked during a rewrite.
void on_device_changed_signal(GtkComboBox*, gpointer mw) { on_device_changed(window_of(mw)); }
void on_backend_changed_signal(GtkComboBox*, gpointer mw) { on_backend_changed(window_of(mw)); }
void on_pw_source_changed_signal(GtkComboBox*, gpointer mw) { on_pw_source_changed(window_of(mw)); }
void on_app_changed_signal(GtkComboBox*, gpointer mw) { on_app_changed(window_of(mw)); }
void on_target_changed_signal(GtkComboBox*, gpointer mw) { on_target_changed(window_of(mw)); }
void on_refresh_clicked_signal(GtkButton*, gpointer mw) { on_refresh_clicked(window_of(mw)); }
void on_create_loopback_clicked_signal(GtkButton*, gpointer mw) { on_create_loopback_clicked(window_of(mw)); }

}  // namespace rer
