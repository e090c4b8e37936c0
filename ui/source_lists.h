// The four source lists of the main window (backend devices, sound-server sources, loopback
// target, applications): the combo rewrite the status refresh uses, the selection handlers,
// "Refresh Sources" and "Create PW Loopback".
//
// Main thread only. A combo is rewritten only when its entries or its selection differ from
// what was last written, never while its popup list is open, and with its "changed" handler
// blocked, so the rewrite never reaches the source catalogue through a handler.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/pipewire_types.h"
#include "capture/audio_types.h"

namespace rer {

struct MainWindow;

// Longest text one list entry shows, in characters; a longer one is cut and ends in "…".
inline constexpr size_t kMaxEntryChars = 120;
// Widest a source list asks to be, in characters; its cells ellipsize at the end beyond that.
inline constexpr int kMaxEntryWidthChars = 40;

// A text from outside (a sound-server name or description) as an entry shows it: invalid UTF-8
// repaired, control characters as blanks, at most kMaxEntryChars characters. No length of a
// name can then make a list, its popup or the window too large for the X server.
std::string shown_entry_text(const std::string& text);
// A message that may quote outside texts, as a dialog shows it: valid UTF-8, and no word
// longer than kMaxEntryChars characters (a longer one is cut and ends in "…"), so that a name
// cannot make the dialog wider than the X server allows.
std::string shown_message_text(const std::string& text);
// The entries shown for `labels`: each shown_entry_text, and those that would read the same
// (equal labels, or labels cut to the same text) followed by " (2)", " (3)", ... in list order.
std::vector<std::string> shown_entries(const std::vector<std::string>& labels);
// The device list's labels; labels that two or more devices share get " [<id>]", the server's
// identifier, so that a look-alike can be told from the real device.
std::vector<std::string> device_list_labels(const std::vector<AudioDeviceInfo>& devices);
// Makes every cell of `combo` ellipsize at the end and ask for at most `chars` characters of
// width, so that neither the combo nor its popup grows with its entries.
void bound_combo_width(GtkWidget* combo, int chars);

// Rewrites `combo` to show `labels` with `wanted` selected (as shown_entries shows them). `handler` (may be null) is the
// combo's "changed" signal function connected with `mw` as data; it is blocked meanwhile.
// `cache` holds the labels last written (not the shown texts) and is updated when the entries
// are replaced.
void sync_combo(MainWindow& mw, GtkWidget* combo, const std::vector<std::string>& labels, int32_t wanted,
                GCallback handler, std::vector<std::string>& cache);

// "Loopback | name", "Monitor | name" or "Source | name" per source.
std::vector<std::string> pw_source_labels(const std::vector<PwSource>& sources);
// "<application> → <sink>" per application: the application's name from its sink input
// ("App #<id>" when it has none) and the name of the sink it plays to ("sink <id>" when that is
// not listed). Labels that would be equal get " #<id>" so that every entry can be told apart.
std::vector<std::string> pw_app_labels(const std::vector<PwApp>& apps, const std::vector<PwSinkInput>& inputs,
                                       const std::vector<PwSink>& sinks);
// One entry per sink name, in the server's order; kNoSinksLabel alone when there are none.
std::vector<std::string> pw_target_labels(const std::vector<PwSink>& sinks);
// The entry to select in "Target:": the sink a person chose while it is listed, else the
// default sink, else the first.
int32_t pw_target_index(const std::vector<std::string>& labels, const std::string& choice,
                        const std::string& default_sink);

// Backend by the index of the "Backend:" combo, by the backend table (backend_at).
AudioBackend backend_for_combo_index(int index);

void on_device_changed(MainWindow& mw);
void on_backend_changed(MainWindow& mw);
void on_pw_source_changed(MainWindow& mw);
void on_app_changed(MainWindow& mw);
void on_target_changed(MainWindow& mw);
void on_refresh_clicked(MainWindow& mw);
void on_create_loopback_clicked(MainWindow& mw);
// Chooses the source of the loopback the window created last, in the catalogue and in
// "PipeWire Source:", as soon as the server's lists hold it; afterwards nothing.
void choose_created_loopback(MainWindow& mw);

// Signal forms of the handlers above (data: the MainWindow), as connected to the widgets.
void on_device_changed_signal(GtkComboBox* combo, gpointer mw);
void on_backend_changed_signal(GtkComboBox* combo, gpointer mw);
void on_pw_source_changed_signal(GtkComboBox* combo, gpointer mw);
void on_app_changed_signal(GtkComboBox* combo, gpointer mw);
void on_target_changed_signal(GtkComboBox* combo, gpointer mw);
void on_refresh_clicked_signal(GtkButton* button, gpointer mw);
void on_create_loopback_clicked_signal(GtkButton* button, gpointer mw);

// The status tick's part in following the server: `changed` says the server's lists changed.
// The endpoint devices are then re-read on a thread of their own (the main loop never waits for
// the server); a later tick that finds the list read, while no recording runs, puts it in the
// source catalogue, so sinks and sources that came or went are in "Backend Device:" without "Refresh
// Sources", and keeps the entry a person chose selected while it is listed.
void follow_server_devices(MainWindow& mw, bool changed);

}  // namespace rer
