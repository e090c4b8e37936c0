#include "ui/main_window.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/event_log.h"
#include "core/file_safety.h"

#include "ui/dialogs.h"
#include "ui/field_flow.h"
#include "ui/record_controls.h"
#include "ui/scope_view.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer {

namespace {

void pack(GtkWidget* box, GtkWidget* child, bool expand_fill) {
    gtk_box_pack_start(GTK_BOX(box), child, expand_fill, expand_fill, 0);
}

GtkWidget* new_row() { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10); }

GtkWidget* text_combo(std::initializer_list<const char*> entries, int active) {
    GtkWidget* combo = gtk_combo_box_text_new();
    for (const char* entry : entries) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), entry);
    if (active >= 0) gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    return combo;
}

GtkWidget* entry_with(const char* text, int width) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    gtk_widget_set_size_request(entry, width, -1);
    // The requested width is also the natural one (GTK's default asks for room for 20
    // characters, which squeezes the labels of a full row into several lines).
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    return entry;
}

void single_line(GtkWidget* label) {
    gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
}

void set_margins(GtkWidget* widget, int margin) {
    gtk_widget_set_margin_start(widget, margin);
    gtk_widget_set_margin_end(widget, margin);
    gtk_widget_set_margin_top(widget, margin);
    gtk_widget_set_margin_bottom(widget, margin);
}

gboolean on_timer_tick_source(gpointer mw) { return on_timer_tick(*static_cast<MainWindow*>(mw)); }

void on_output_dir_set_signal(GtkFileChooserButton* button, gpointer mw) {
    gchar* dir = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(button));
    if (dir == nullptr) return;
    on_output_dir_chosen(*static_cast<MainWindow*>(mw), dir);
    g_free(dir);
}

void on_encoding_changed_signal(GtkComboBox*, gpointer mw) { on_encoding_changed(*static_cast<MainWindow*>(mw)); }
void on_open_folder_clicked_signal(GtkButton*, gpointer mw) { on_open_folder_clicked(*static_cast<MainWindow*>(mw)); }

OpenUriFn& open_uri_fn() {
    static OpenUriFn fn;
    return fn;
}

RecoveryDialogHook& recovery_hook() {
    static RecoveryDialogHook hook;
    return hook;
}

// The real question: "Convert" or "Not now"; true for Convert.
bool ask_recovery(MainWindow& mw, const std::string& text) {
    if (const RecoveryDialogHook& hook = recovery_hook()) return hook(text);
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(mw.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Recover Recordings");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Not now", GTK_RESPONSE_CANCEL, "Convert", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return run_dismissable_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
}

// The texts of "Keyboard Shortcuts", one shortcut a line.
constexpr const char* kShortcutsText =
    "Ctrl+R\tStart recording\n"
    "Ctrl+.\tStop recording\n"
    "Ctrl+M\tPut a marker in the take\n"
    "Alt+S, Alt+T\tStart, Stop\n"
    "Ctrl+Shift+A\tShow the analyzer window\n"
    "Ctrl+Q\tQuit (asks first during a take)\n"
    "F10\tOpen the menu\n"
    "Tab, Shift+Tab\tMove between the controls\n"
    "Alt+letter\tGo to the control whose caption has the letter underlined";

void on_analyzer_item(GtkMenuItem*, gpointer mw) {
    Rta& analyzer = static_cast<MainWindow*>(mw)->analyzer;
    analyzer.show();
    if (analyzer.rta_window != nullptr) gtk_window_present(GTK_WINDOW(analyzer.rta_window));
}

void on_shortcuts_item(GtkMenuItem*, gpointer mw) {
    MessageDialogRequest request;
    request.parent = GTK_WINDOW(static_cast<MainWindow*>(mw)->window);
    request.flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    request.title = "Keyboard Shortcuts";
    request.text = kShortcutsText;
    run_message_dialog(request);
}

void on_about_item(GtkMenuItem*, gpointer mw) {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(static_cast<MainWindow*>(mw)->window));
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(a, "Rer Production Recorder");
    gtk_about_dialog_set_version(a, RER_VERSION);
    gtk_about_dialog_set_comments(a, "Audio capture, recording and measurement");
    gtk_about_dialog_set_logo_icon_name(a, "org.rer.Recorder");
    run_dismissable_dialog(GTK_DIALOG(about));
}

void on_quit_item(GtkMenuItem*, gpointer mw) {
    // Through the window's "delete-event", so that quitting during a take asks as closing does.
    gtk_window_close(GTK_WINDOW(static_cast<MainWindow*>(mw)->window));
}

GtkWidget* add_menu_item(MainWindow& mw, GtkWidget* menu, GtkAccelGroup* accel, const char* text, GCallback handler,
                         guint key = 0, GdkModifierType mods = GdkModifierType(0)) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(text);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    g_signal_connect(item, "activate", handler, &mw);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// The program's menu, behind a button at the end of the first row (F10 opens it): it takes no
// height of its own. Its handlers take the record; the menu lives and dies with the window,
// which the record outlives.
GtkWidget* build_app_menu(MainWindow& mw) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(mw.window), accel);
    g_object_unref(accel);  // the window holds it
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    add_menu_item(mw, menu, accel, "_Analyzer", G_CALLBACK(on_analyzer_item), GDK_KEY_a,
                  static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    add_menu_item(mw, menu, accel, "_Keyboard Shortcuts", G_CALLBACK(on_shortcuts_item));
    add_menu_item(mw, menu, accel, "A_bout", G_CALLBACK(on_about_item));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add_menu_item(mw, menu, accel, "_Quit", G_CALLBACK(on_quit_item), GDK_KEY_q, GDK_CONTROL_MASK);
    gtk_widget_show_all(menu);
    mw.menu_button = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(mw.menu_button), menu);
    gtk_button_set_image(GTK_BUTTON(mw.menu_button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(mw.menu_button, "Menu (F10)");
    atk_object_set_name(gtk_widget_get_accessible(mw.menu_button), "Menu");
    // Off the Tab chain, as a menu bar is; F10 opens it from anywhere in the window.
    gtk_widget_set_can_focus(mw.menu_button, FALSE);
    gtk_widget_add_accelerator(mw.menu_button, "clicked", accel, GDK_KEY_F10, GdkModifierType(0), GTK_ACCEL_VISIBLE);
    return mw.menu_button;
}

// Every row of controls is a field flow (ui/field_flow.h): a caption stays beside its control,
// and a row too long for the window goes on in a line under it instead of squeezing its
// captions or leaving the window. A control is added to a row with one line, in the order
// it is to be reached with Tab.
void field(GtkWidget* row, const char* caption, GtkWidget* control) { field_flow_add_field(row, caption, control); }
void add(GtkWidget* row, GtkWidget* control) { field_flow_add(row, control); }

// Monitor and its pre-record, with the take's other controls.
void build_monitor_controls(MainWindow& mw, GtkWidget* row) {
    mw.monitor_check = gtk_check_button_new_with_mnemonic("Mo_nitor");
    gtk_widget_set_tooltip_text(mw.monitor_check, "Show the levels and the analysis of the source without recording");
    mw.pre_record_spin = gtk_spin_button_new_with_range(0, kMaxPreRecordSeconds, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw.pre_record_spin), 0);
    gtk_entry_set_width_chars(GTK_ENTRY(mw.pre_record_spin), 3);
    gtk_widget_set_tooltip_text(mw.pre_record_spin,
                                "Seconds the monitor keeps: a take started while monitoring begins with them");
    add(row, mw.monitor_check);
    field(row, "Pre-record:", mw.pre_record_spin);
}

void build_recording_row(MainWindow& mw, GtkWidget* content) {
    // Alt+S and Alt+T, and the shortcuts below, reach Start and Stop without the mouse.
    mw.start_button = gtk_button_new_with_mnemonic("_Start");
    mw.stop_button = gtk_button_new_with_mnemonic("S_top");
    gtk_widget_set_sensitive(mw.stop_button, FALSE);
    // 0 is a take without a length, shown as the infinity sign (the row has no room for words;
    // the tooltip and the take's time say "until stopped"). Not numeric: the sign is text.
    mw.minutes_spin = gtk_spin_button_new_with_range(0, 144000, 1);
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(mw.minutes_spin), FALSE);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw.minutes_spin), 1);
    // Room for four digits, not for the six of its upper limit: the row has none to spare.
    gtk_entry_set_width_chars(GTK_ENTRY(mw.minutes_spin), 4);
    gtk_widget_set_tooltip_text(mw.minutes_spin, "Length of a take in minutes; 0 (\u221e): until stopped");
    // The take's file; its size is what the free space counts.
    mw.encoding_combo = gtk_combo_box_text_new();
    for (const Encoding e : kEncodings)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.encoding_combo), encoding_label(e));
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.encoding_combo), 0);
    mw.progress_bar = gtk_progress_bar_new();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progress_bar), 0.0);
    gtk_widget_set_hexpand(mw.progress_bar, TRUE);
    gtk_widget_set_valign(mw.progress_bar, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(mw.progress_bar, 80, -1);
    mw.progress_label = make_label("0.0%", 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(mw.progress_label), FALSE);
    gtk_widget_set_hexpand(mw.progress_label, FALSE);
    gtk_widget_set_size_request(mw.progress_label, 56, -1);  // "100.0%"
    // The progress bar and its percentage are one child: they never part.
    GtkWidget* progress = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_box_pack_start(GTK_BOX(progress), mw.progress_bar, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(progress), mw.progress_label, FALSE, FALSE, 0);

    GtkWidget* row = field_flow_new();
    add(row, mw.start_button);
    add(row, mw.stop_button);
    field(row, "_Minutes:", mw.minutes_spin);
    field(row, "_Encoding:", mw.encoding_combo);
    build_monitor_controls(mw, row);
    add(row, progress);
    // The menu button stays at the end of the first line, whatever the row's other lines hold.
    GtkWidget* line = new_row();
    pack(line, row, true);
    GtkWidget* menu = build_app_menu(mw);
    gtk_widget_set_valign(menu, GTK_ALIGN_START);
    pack(line, menu, false);
    pack(content, line, false);
}

// The take's format: rate (48000, device or Hz) and channels (2, all or a list of the
// source's channels), checked at Start as rer-record checks its options.
void build_format_controls(MainWindow& mw, GtkWidget* row) {
    mw.take_rate_entry = entry_with("48000", 64);
    gtk_widget_set_tooltip_text(mw.take_rate_entry, "48000, device (the source's own rate) or 8000 to 384000 Hz");
    mw.take_channels_entry = entry_with("2", 64);
    gtk_widget_set_tooltip_text(mw.take_channels_entry,
                                "2 (stereo), all, or the source's channels in the order wanted: 3,1 or 1-8 or 1,2,7-8");
    // A take of one file, or split on the clock into segments of the chosen length.
    mw.split_combo = gtk_combo_box_text_new();
    for (const SplitChoice& c : kSplitChoices) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.split_combo), c.label);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.split_combo), 0);
    field(row, "R_ate:", mw.take_rate_entry);
    field(row, "_Channels:", mw.take_channels_entry);
    field(row, "Split:", mw.split_combo);
}

// The gate's pre-roll and hangover in milliseconds, beside its threshold.
void build_gate_timing_controls(MainWindow& mw, GtkWidget* row) {
    mw.pre_roll_entry = entry_with("0", 48);
    mw.hangover_entry = entry_with("0", 48);
    gtk_widget_set_tooltip_text(mw.pre_roll_entry, "The gate keeps this much audio before an episode opens (0 to 10000 ms)");
    gtk_widget_set_tooltip_text(mw.hangover_entry,
                                "An episode lasts at least this long past the last loud block (0 to 60000 ms)");
    field(row, "Pre-roll ms:", mw.pre_roll_entry);
    field(row, "Hangover ms:", mw.hangover_entry);
}

void build_backend_row(MainWindow& mw, GtkWidget* content) {
    mw.device_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.device_combo, 220, -1);
    gtk_widget_set_hexpand(mw.device_combo, TRUE);
    // The backend table's choices, in its order.
    mw.backend_combo = gtk_combo_box_text_new();
    for (const BackendChoice& choice : kBackendChoices)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.backend_combo), choice.shown_name);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.backend_combo), 0);
    mw.pw_source_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.pw_source_combo, 220, -1);
    gtk_widget_set_hexpand(mw.pw_source_combo, TRUE);
    mw.refresh_button = gtk_button_new_with_mnemonic("_Refresh Sources");

    bound_combo_width(mw.device_combo, kMaxEntryWidthChars);
    bound_combo_width(mw.pw_source_combo, kMaxEntryWidthChars);
    GtkWidget* row = field_flow_new();
    field(row, "Backend _Device:", mw.device_combo);
    field(row, "_Backend:", mw.backend_combo);
    field(row, "PipeWire So_urce:", mw.pw_source_combo);
    add(row, mw.refresh_button);
    pack(content, row, false);
}

void build_analysis_row(MainWindow& mw, GtkWidget* content) {
    mw.fft_size_combo = text_combo({"1024", "2048", "4096", "8192", "16384", "32768", "65536", "131072", "262144",
                                    "524288", "1048576"},
                                   2);
    mw.fft_window_combo = text_combo({}, -1);
    for (const FftWindowName& w : kFftWindowNames)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.fft_window_combo), w.label);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.fft_window_combo), kWindowHann);
    mw.kaiser_entry = entry_with("8.6", 70);

    GtkWidget* row = field_flow_new();
    field(row, "FFT Si_ze:", mw.fft_size_combo);
    field(row, "FFT _Window:", mw.fft_window_combo);
    field(row, "_Kaiser \xCE\xB2:", mw.kaiser_entry);
    field(row, "View:", build_view_choice(mw));
    build_format_controls(mw, row);
    pack(content, row, false);
}

void build_loopback_row(MainWindow& mw, GtkWidget* content) {
    mw.loopback_mode_combo = text_combo({"Default Output", "Selected Target", "Specific App"}, 0);
    mw.target_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.target_combo, 200, -1);
    gtk_widget_set_hexpand(mw.target_combo, TRUE);
    mw.app_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.app_combo, 200, -1);
    gtk_widget_set_hexpand(mw.app_combo, TRUE);
    mw.loopback_button = gtk_button_new_with_mnemonic("Create PW _Loopback");

    bound_combo_width(mw.target_combo, kMaxEntryWidthChars);
    bound_combo_width(mw.app_combo, kMaxEntryWidthChars);
    GtkWidget* row = field_flow_new();
    field(row, "Loopback M_ode:", mw.loopback_mode_combo);
    field(row, "Tar_get:", mw.target_combo);
    field(row, "A_pp:", mw.app_combo);
    add(row, mw.loopback_button);
    pack(content, row, false);
}

void build_vad_row(MainWindow& mw, GtkWidget* content) {
    mw.vad_check = gtk_check_button_new_with_mnemonic("Enable _VAD");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw.vad_check), FALSE);
    mw.vad_threshold_entry = entry_with("-40.0", 80);
    mw.episode_entry = entry_with("2", 60);
    mw.rms_label = make_label("RMS -120.0 dBFS", 0.0f);
    // Its value changes on every tick: one line of a fixed width, so a new value never
    // changes the row's size.
    gtk_label_set_line_wrap(GTK_LABEL(mw.rms_label), FALSE);
    gtk_label_set_width_chars(GTK_LABEL(mw.rms_label), 24);
    gtk_widget_set_hexpand(mw.rms_label, FALSE);
    mw.wave_amp_combo = text_combo({}, -1);
    for (const WaveAmplification& a : kWaveAmplifications)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.wave_amp_combo), a.label);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.wave_amp_combo), 0);
    gtk_widget_set_size_request(mw.wave_amp_combo, 90, -1);
    // The meters take the room the row's line leaves.
    mw.meter_area = new_meter_area();
    gtk_widget_set_hexpand(mw.meter_area, TRUE);

    GtkWidget* row = field_flow_new();
    add(row, mw.vad_check);
    field(row, "T_hresh dB:", mw.vad_threshold_entry);
    field(row, "Ep_isode Sec:", mw.episode_entry);
    build_gate_timing_controls(mw, row);
    add(row, mw.rms_label);
    add(row, mw.meter_area);
    field(row, "Wave Amp:", mw.wave_amp_combo);
    // Ctrl+M reaches it from anywhere.
    mw.marker_button = gtk_button_new_with_label("Marker");
    gtk_widget_set_sensitive(mw.marker_button, FALSE);
    add(row, mw.marker_button);
    // The meters of many channels are taller than the row's controls: those keep their height.
    gtk_container_foreach(GTK_CONTAINER(row), [](GtkWidget* w, gpointer) { gtk_widget_set_valign(w, GTK_ALIGN_CENTER); },
                          nullptr);
    pack(content, row, false);
}

void build_status_frame(MainWindow& mw, GtkWidget* content) {
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    set_margins(box, 6);
    gtk_container_add(GTK_CONTAINER(frame), box);
    mw.raw_label = make_label("RAW: (none)", 0.0f);
    mw.wav_label = make_label("WAV: (none)", 0.0f);
    mw.status_label = make_label("Status", 0.0f);
    mw.session_label = make_label("", 0.0f);
    // The counters and the take's line change on every tick while recording: one line each,
    // ellipsized when the window is narrow, so a new value never changes the window's layout.
    single_line(mw.status_label);
    pack(box, mw.raw_label, false);
    pack(box, mw.wav_label, false);
    pack(box, mw.status_label, false);
    mw.take_label = make_label("Take:", 0.0f);
    single_line(mw.take_label);
    pack(box, mw.take_label, false);

    // Where takes go (the working directory until another folder is chosen), a button that
    // shows the folder of the take's file, and how long the folder's disk still records, with
    // the session's line.
    mw.output_dir_button = gtk_file_chooser_button_new("Output Folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gchar* cwd = g_get_current_dir();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(mw.output_dir_button), cwd);
    g_free(cwd);
    gtk_widget_set_size_request(mw.output_dir_button, 220, -1);
    mw.open_folder_button = gtk_button_new_with_mnemonic("Open _Folder");
    gtk_widget_set_tooltip_text(mw.open_folder_button, "Show the folder of the take's file");
    mw.free_space_label = make_label("", 0.0f);
    mw.encoding_label = make_label("", 0.0f);
    gtk_widget_set_hexpand(mw.encoding_label, FALSE);
    // The session's line and the free space wrap in the room the folder's controls leave them.
    GtkWidget* folder = field_flow_new();
    add(folder, mw.encoding_label);
    field(folder, "Output Folder:", mw.output_dir_button);
    add(folder, mw.open_folder_button);
    GtkWidget* row = new_row();
    pack(row, mw.session_label, false);
    pack(row, folder, false);
    pack(row, mw.free_space_label, true);
    pack(box, row, false);
    pack(content, frame, false);
}

// The view takes whatever room the window leaves it and draws to that size; the request only
// keeps it readable when the window is made small.
void build_scope(MainWindow& mw, GtkWidget* content) {
    mw.scope_area = gtk_drawing_area_new();
    gtk_widget_set_hexpand(mw.scope_area, TRUE);
    gtk_widget_set_vexpand(mw.scope_area, TRUE);
    gtk_widget_set_size_request(mw.scope_area, kScopeMinWidth, kScopeMinHeight);
    AtkObject* accessible = gtk_widget_get_accessible(mw.scope_area);
    atk_object_set_name(accessible, "Waveform and spectrum");
    atk_object_set_description(accessible, "Live waveform of the first channel and its FFT amplitude spectrum");
    // The sound level meter beside it, as tall as the view's smallest size.
    GtkWidget* row = new_row();
    pack(row, mw.scope_area, true);
    build_slm_panel(mw, row);
    set_margins(row, 10);
    gtk_widget_set_margin_top(row, 0);
    pack(content, row, true);
}

// Ctrl+R starts and Ctrl+. stops, as the buttons would (an insensitive button ignores its key).
void add_shortcuts(MainWindow& mw) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(mw.window), accel);
    g_object_unref(accel);  // the window holds it
    gtk_widget_add_accelerator(mw.start_button, "clicked", accel, GDK_KEY_r, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    gtk_widget_add_accelerator(mw.stop_button, "clicked", accel, GDK_KEY_period, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    gtk_widget_set_tooltip_text(mw.start_button, "Start recording (Ctrl+R)");
    gtk_widget_set_tooltip_text(mw.stop_button, "Stop recording (Ctrl+.)");
    gtk_widget_add_accelerator(mw.marker_button, "clicked", accel, GDK_KEY_m, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    gtk_widget_set_tooltip_text(mw.marker_button, "Put a marker in the take (Ctrl+M)");
}

// The Minutes control shows 0 as the infinity sign and reads it, "until stopped" (or its start)
// back as 0; other texts as numbers (a text that is none keeps the value).
constexpr const char* kInfinitySign = "\u221e";

gboolean on_minutes_output_signal(GtkSpinButton* spin, gpointer) {
    if (gtk_adjustment_get_value(gtk_spin_button_get_adjustment(spin)) != 0.0) return FALSE;
    if (std::strcmp(gtk_entry_get_text(GTK_ENTRY(spin)), kInfinitySign) != 0)
        gtk_entry_set_text(GTK_ENTRY(spin), kInfinitySign);
    return TRUE;
}

gint on_minutes_input_signal(GtkSpinButton* spin, gdouble* value, gpointer) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(spin));
    const size_t n = std::strlen(text);
    if (n != 0 && (std::strcmp(text, kInfinitySign) == 0 || std::strncmp(text, kUntilStoppedText, n) == 0)) {
        *value = 0.0;
        return TRUE;
    }
    char* end = nullptr;
    const double number = g_ascii_strtod(text, &end);
    if (end == text) {
        *value = gtk_adjustment_get_value(gtk_spin_button_get_adjustment(spin));
        return TRUE;
    }
    *value = number;
    return TRUE;
}

template <typename Handler>
void connect(SignalConnection& owner, GtkWidget* widget, const char* signal, Handler handler, MainWindow& mw) {
    const gulong id = g_signal_connect_data(widget, signal, G_CALLBACK(handler), &mw, nullptr, GConnectFlags(0));
    owner.reset(widget, id);
}

}  // namespace

MainWindow::~MainWindow() {
    timer.reset();
    for (SignalConnection& c : connections) c.disconnect();
    for (SignalConnection& c : slm_panel.connections) c.disconnect();
    view_choice.changed.disconnect();
    app_labels.clear();
    target_labels.clear();
    source_labels.clear();
    device_labels.clear();
}

GtkWidget* make_label(const char* text, float xalign) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Not selectable: a selectable label is a Tab stop of its own, and Tab is for the controls.
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    return label;
}

GtkWidget* make_caption(const char* text) {
    GtkWidget* label = make_label(text, 0.0f);
    // A caption never breaks inside a word ("Min-utes:"): its narrowest is its longest word.
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD);
    return label;
}

void build_main_window(MainWindow& mw) {
    mw.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(mw.window), "Rer Production Recorder");
    gtk_window_set_default_size(GTK_WINDOW(mw.window), kMainWindowWidth, kMainWindowHeight);

    // The controls above, the views below. The controls' rows wrap to the window's width and
    // scroll only up and down, when the window is too low for them and the views' smallest
    // size; the views take the room the controls leave.
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_add(GTK_CONTAINER(mw.window), outer);
    GtkWidget* scroller = fitting_scroller_new(kControlsMinHeight);
    mw.scroller = scroller;
    pack(outer, scroller, false);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    set_margins(content, 10);
    gtk_widget_set_margin_bottom(content, 0);
    gtk_widget_set_hexpand(content, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller), content);

    build_recording_row(mw, content);
    build_backend_row(mw, content);
    build_analysis_row(mw, content);
    build_loopback_row(mw, content);
    build_vad_row(mw, content);
    build_status_frame(mw, content);
    build_scope(mw, outer);
    add_shortcuts(mw);
}

void connect_main_window_signals(MainWindow& mw) {
    connect(mw.connections.emplace_back(), mw.window, "destroy", on_window_destroy_signal, mw);
    connect(mw.connections.emplace_back(), mw.window, "delete-event", on_main_delete_during_take_signal, mw);
    connect(mw.connections.emplace_back(), mw.start_button, "clicked", on_start_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.stop_button, "clicked", on_stop_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.marker_button, "clicked", on_marker_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.loopback_button, "clicked", on_create_loopback_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.refresh_button, "clicked", on_refresh_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.device_combo, "changed", on_device_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.backend_combo, "changed", on_backend_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.pw_source_combo, "changed", on_pw_source_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.app_combo, "changed", on_app_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.target_combo, "changed", on_target_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.scope_area, "draw", on_scope_draw_signal, mw);
    connect(mw.connections.emplace_back(), mw.output_dir_button, "file-set", on_output_dir_set_signal, mw);
    connect(mw.connections.emplace_back(), mw.meter_area, "draw", on_meter_draw_signal, mw);
    connect(mw.connections.emplace_back(), mw.meter_area, "button-press-event", on_meter_button_press_signal, mw);
    connect(mw.connections.emplace_back(), mw.fft_window_combo, "changed", on_fft_window_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.encoding_combo, "changed", on_encoding_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.open_folder_button, "clicked", on_open_folder_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.monitor_check, "toggled", on_monitor_toggled_signal, mw);
    connect(mw.connections.emplace_back(), mw.minutes_spin, "output", on_minutes_output_signal, mw);
    connect(mw.connections.emplace_back(), mw.minutes_spin, "input", on_minutes_input_signal, mw);
    // What the monitor captures and analyses: a change restarts it at the next tick.
    for (GtkWidget* w : {mw.device_combo, mw.backend_combo, mw.fft_size_combo, mw.fft_window_combo})
        connect(mw.connections.emplace_back(), w, "changed", on_capture_choice_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.vad_check, "toggled", on_capture_choice_changed_signal, mw);
    connect(mw.connections.emplace_back(), mw.pre_record_spin, "value-changed", on_capture_choice_changed_signal, mw);
    for (GtkWidget* w : {mw.take_rate_entry, mw.take_channels_entry, mw.kaiser_entry, mw.vad_threshold_entry,
                         mw.episode_entry})
        if (w != nullptr) connect(mw.connections.emplace_back(), w, "changed", on_capture_choice_changed_signal, mw);
    connect_slm_panel(mw);
    connect_view_choice(mw);
    update_kaiser_sensitivity(mw);
    mw.timer = GlibSource(g_timeout_add(kStatusTickMs, on_timer_tick_source, &mw));
}

void on_output_dir_chosen(MainWindow& mw, const std::string& dir) {
    mw.output_dir_chosen = true;
    mw.session.set_output_dir(dir);
    refresh_status(mw);
}

Encoding encoding_choice(MainWindow& mw) {
    const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.encoding_combo));
    constexpr int count = static_cast<int>(sizeof kEncodings / sizeof kEncodings[0]);
    return active >= 0 && active < count ? kEncodings[active] : Encoding::Float32;
}

uint64_t split_choice_seconds(MainWindow& mw) {
    const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.split_combo));
    constexpr int count = static_cast<int>(sizeof kSplitChoices / sizeof kSplitChoices[0]);
    return active >= 0 && active < count ? kSplitChoices[active].seconds : 0;
}

void on_encoding_changed(MainWindow& mw) {
    mw.session.set_encoding(encoding_choice(mw));
    refresh_status(mw);
}

std::string take_folder_uri(MainWindow& mw) {
    const UiSnapshot s = mw.session.snapshot();
    const std::string& base = s.wav_path.empty() ? s.output_dir : s.wav_path;
    gchar* full = g_canonicalize_filename(base.c_str(), nullptr);
    gchar* folder = s.wav_path.empty() ? g_strdup(full) : g_path_get_dirname(full);
    gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    g_free(folder);
    g_free(full);
    return text;
}

void set_open_uri_fn(OpenUriFn fn) { open_uri_fn() = std::move(fn); }

void on_open_folder_clicked(MainWindow& mw) {
    const std::string uri = take_folder_uri(mw);
    if (uri.empty()) return;
    if (const OpenUriFn& fn = open_uri_fn()) {
        fn(uri);
        return;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(mw.window), uri.c_str(), gtk_get_current_event_time(), &error)) {
        MessageDialogRequest request;
        request.parent = GTK_WINDOW(mw.window);
        request.flags = GTK_DIALOG_MODAL;
        request.type = GTK_MESSAGE_ERROR;
        request.text = std::string("Cannot open the folder: ") + (error != nullptr ? error->message : uri.c_str());
        g_clear_error(&error);
        run_message_dialog(request);
    }
}

namespace {

// Where the analyzer goes beside a main window framed as `main` in the work area `area`, and
// its size (frames included); false when there is no room beside it.
bool analyzer_place(const GdkRectangle& main, const GdkRectangle& area, int* x, int* y, int* width, int* height) {
    constexpr int kGap = 8;
    // The least height below the main window worth a lower analyzer window there (its plot
    // gives up height; its row of controls would be cut by a narrower one).
    constexpr int kMinBelowHeight = 360;
    const int right_x = main.x + main.width + kGap;
    const int below_y = main.y + main.height + kGap;
    const int below_room = area.y + area.height - below_y;
    const int top = std::max(area.y, main.y);
    const int left = std::max(area.x, main.x);
    if (right_x + *width <= area.x + area.width && top + *height <= area.y + area.height) {
        *x = right_x;
        *y = top;
        return true;
    }
    if (below_room >= std::min(*height, kMinBelowHeight)) {
        *x = std::max(area.x, std::min(left, area.x + area.width - *width));
        *y = below_y;
        *width = std::min(*width, area.width);
        *height = std::min(*height, below_room);
        return true;
    }
    return false;
}

}  // namespace

void place_analyzer_beside(MainWindow& mw) {
    GtkWidget* analyzer = mw.analyzer.rta_window;
    if (analyzer == nullptr || mw.window == nullptr || !gtk_widget_get_realized(mw.window)) return;
    GdkWindow* main_gdk = gtk_widget_get_window(mw.window);
    // The main window as the window manager framed it (its own size when there is no frame);
    // the analyzer's frame adds what the main window's does.
    GdkRectangle main_frame{};
    gdk_window_get_frame_extents(main_gdk, &main_frame);
    int client_width = 0;
    int client_height = 0;
    gtk_window_get_size(GTK_WINDOW(mw.window), &client_width, &client_height);
    const int frame_width = std::max(0, main_frame.width - client_width);
    const int frame_height = std::max(0, main_frame.height - client_height);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(analyzer), &width, &height);
    width += frame_width;
    height += frame_height;
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(main_gdk), main_gdk), &area);
    int x = 0;
    int y = 0;
    if (!analyzer_place(main_frame, area, &x, &y, &width, &height)) {
        // No room where the main window was put: both go from the work area's top left corner,
        // or, when even that leaves none, the analyzer to the far corner, over as little as can be.
        GdkRectangle moved = main_frame;
        moved.x = area.x;
        moved.y = area.y;
        if (analyzer_place(moved, area, &x, &y, &width, &height)) {
            gtk_window_move(GTK_WINDOW(mw.window), area.x, area.y);
        } else {
            x = std::max(area.x, area.x + area.width - width);
            y = std::max(area.y, area.y + area.height - height);
        }
    }
    gtk_window_resize(GTK_WINDOW(analyzer), std::max(1, width - frame_width), std::max(1, height - frame_height));
    gtk_window_move(GTK_WINDOW(analyzer), x, y);
}

std::string recovery_dialog_text(const std::vector<LeftoverTake>& takes) {
    std::string text = takes.size() == 1 ? "This recording was not converted to WAV:\n"
                                         : "These recordings were not converted to WAV:\n";
    for (const LeftoverTake& t : takes) text.append("\n").append(describe_leftover(t));
    text += "\n\nConvert now? The RAW files are kept either way.";
    return text;
}

bool offer_recovery(MainWindow& mw) {
    std::vector<LeftoverTake> takes;
    for (LeftoverTake& t : find_leftover_takes(mw.session.output_dir())) {
        // Another recorder (rer-record, a second window) is still writing it.
        if (t.in_use) {
            log_message(kLogInfo, true, "%s", take_in_use_text(t.params.raw_path).c_str());
            continue;
        }
        takes.push_back(std::move(t));
    }
    if (takes.empty() || !mw.session.idle()) return false;
    if (!ask_recovery(mw, recovery_dialog_text(takes))) return false;
    std::vector<RecordingParams> files;
    for (const LeftoverTake& t : takes) files.push_back(t.params);
    if (!mw.session.convert(std::move(files))) return false;
    set_recording_lock(mw, true);
    gtk_widget_set_sensitive(mw.stop_button, FALSE);
    return true;
}

void set_recovery_dialog_hook(RecoveryDialogHook hook) { recovery_hook() = std::move(hook); }

}  // namespace rer
