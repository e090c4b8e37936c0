#include "ui/main_window.h"

#include <utility>

#include "core/event_log.h"
#include "core/file_safety.h"

#include "ui/dialogs.h"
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
    "Alt+S, Alt+T\tStart, Stop\n"
    "Ctrl+Shift+A\tShow the analyzer window\n"
    "Ctrl+Q\tQuit (asks first during a take)\n"
    "F10\tOpen the menu\n"
    "Tab, Shift+Tab\tMove between the controls";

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

void build_recording_row(MainWindow& mw, GtkWidget* content) {
    GtkWidget* row = new_row();
    // Alt+S and Alt+T, and the shortcuts below, reach Start and Stop without the mouse.
    mw.start_button = gtk_button_new_with_mnemonic("_Start");
    mw.stop_button = gtk_button_new_with_mnemonic("S_top");
    gtk_widget_set_sensitive(mw.stop_button, FALSE);
    mw.loopback_button = gtk_button_new_with_label("Create PW Loopback");
    mw.refresh_button = gtk_button_new_with_label("Refresh Sources");
    mw.minutes_spin = gtk_spin_button_new_with_range(1, 144000, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw.minutes_spin), 1);
    // Room for four digits, not for the six of its upper limit: the row has none to spare.
    gtk_entry_set_width_chars(GTK_ENTRY(mw.minutes_spin), 4);
    // The take's file; its size is what the free space counts.
    mw.encoding_combo = gtk_combo_box_text_new();
    for (const Encoding e : kEncodings)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.encoding_combo), encoding_label(e));
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.encoding_combo), 0);
    mw.progress_bar = gtk_progress_bar_new();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progress_bar), 0.0);
    gtk_widget_set_hexpand(mw.progress_bar, TRUE);
    mw.progress_label = make_label("0.0%", 0.0f);
    gtk_widget_set_size_request(mw.progress_label, 56, -1);  // "100.0%"

    pack(row, mw.start_button, false);
    pack(row, mw.stop_button, false);
    pack(row, mw.loopback_button, false);
    pack(row, mw.refresh_button, false);
    pack(row, make_caption("Minutes:"), false);
    pack(row, mw.minutes_spin, false);
    pack(row, make_caption("Encoding:"), false);
    pack(row, mw.encoding_combo, false);
    pack(row, mw.progress_bar, true);
    pack(row, mw.progress_label, false);
    pack(row, build_app_menu(mw), false);
    pack(content, row, false);
}

// The take's format: rate (48000, device or Hz) and channels (2, all or a list of the
// source's channels), checked at Start as rer-record checks its options. In the row under the
// backend's, which has the room for it, so the views keep their height and the backend's row
// its width.
void build_format_controls(MainWindow& mw, GtkWidget* row) {
    mw.take_rate_entry = entry_with("48000", 64);
    gtk_widget_set_tooltip_text(mw.take_rate_entry, "48000, device (the source's own rate) or 8000 to 384000 Hz");
    mw.take_channels_entry = entry_with("2", 64);
    gtk_widget_set_tooltip_text(mw.take_channels_entry,
                                "2 (stereo), all, or the source's channels in the order wanted: 3,1 or 1-8 or 1,2,7-8");
    pack(row, make_caption("Rate:"), false);
    pack(row, mw.take_rate_entry, false);
    pack(row, make_caption("Channels:"), false);
    pack(row, mw.take_channels_entry, false);
}

void build_backend_row(MainWindow& mw, GtkWidget* content) {
    GtkWidget* row = new_row();
    mw.device_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.device_combo, 280, -1);
    gtk_widget_set_hexpand(mw.device_combo, TRUE);
    // The backend table's choices, in its order.
    mw.backend_combo = gtk_combo_box_text_new();
    for (const BackendChoice& choice : kBackendChoices)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.backend_combo), choice.shown_name);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.backend_combo), 0);
    mw.pw_source_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.pw_source_combo, 280, -1);
    gtk_widget_set_hexpand(mw.pw_source_combo, TRUE);

    bound_combo_width(mw.device_combo, kMaxEntryWidthChars);
    bound_combo_width(mw.pw_source_combo, kMaxEntryWidthChars);
    pack(row, make_caption("Backend Device:"), false);
    pack(row, mw.device_combo, true);
    pack(row, make_caption("Backend:"), false);
    pack(row, mw.backend_combo, false);
    pack(row, make_caption("PipeWire Source:"), false);
    pack(row, mw.pw_source_combo, true);
    pack(content, row, false);
}

void build_analysis_row(MainWindow& mw, GtkWidget* content) {
    GtkWidget* row = new_row();
    mw.fft_size_combo = text_combo({"1024", "2048", "4096", "8192", "16384", "32768", "65536", "131072", "262144",
                                    "524288", "1048576"},
                                   2);
    mw.fft_window_combo = text_combo({}, -1);
    for (const FftWindowName& w : kFftWindowNames)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(mw.fft_window_combo), w.label);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.fft_window_combo), kWindowHann);
    mw.kaiser_entry = entry_with("8.6", 70);

    pack(row, make_caption("FFT Size:"), false);
    pack(row, mw.fft_size_combo, false);
    pack(row, make_caption("FFT Window:"), false);
    pack(row, mw.fft_window_combo, false);
    pack(row, make_caption("Kaiser \xCE\xB2:"), false);
    pack(row, mw.kaiser_entry, false);
    pack(row, make_caption("View:"), false);
    pack(row, build_view_choice(mw), false);
    build_format_controls(mw, row);
    pack(content, row, false);
}

void build_loopback_row(MainWindow& mw, GtkWidget* content) {
    GtkWidget* row = new_row();
    mw.loopback_mode_combo = text_combo({"Default Output", "Selected Target", "Specific App"}, 0);
    mw.target_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.target_combo, 260, -1);
    gtk_widget_set_hexpand(mw.target_combo, TRUE);
    mw.app_combo = gtk_combo_box_text_new();
    gtk_widget_set_size_request(mw.app_combo, 260, -1);
    gtk_widget_set_hexpand(mw.app_combo, TRUE);

    bound_combo_width(mw.target_combo, kMaxEntryWidthChars);
    bound_combo_width(mw.app_combo, kMaxEntryWidthChars);
    pack(row, make_caption("Loopback Mode:"), false);
    pack(row, mw.loopback_mode_combo, false);
    pack(row, make_caption("Target:"), false);
    pack(row, mw.target_combo, true);
    pack(row, make_caption("App:"), false);
    pack(row, mw.app_combo, true);
    pack(content, row, false);
}

void build_vad_row(MainWindow& mw, GtkWidget* content) {
    GtkWidget* row = new_row();
    mw.vad_check = gtk_check_button_new_with_label("Enable VAD");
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

    pack(row, mw.vad_check, false);
    pack(row, make_caption("Thresh dB:"), false);
    pack(row, mw.vad_threshold_entry, false);
    pack(row, make_caption("Episode Sec:"), false);
    pack(row, mw.episode_entry, false);
    pack(row, mw.rms_label, false);
    mw.meter_area = new_meter_area();
    pack(row, mw.meter_area, false);
    pack(row, make_caption("Wave Amp:"), false);
    pack(row, mw.wave_amp_combo, false);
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

    // Where takes go (the working directory until another folder is chosen) and how long the
    // folder's disk still records, on one row with the session's line.
    GtkWidget* row = new_row();
    mw.output_dir_button = gtk_file_chooser_button_new("Output Folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gchar* cwd = g_get_current_dir();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(mw.output_dir_button), cwd);
    g_free(cwd);
    gtk_widget_set_size_request(mw.output_dir_button, 260, -1);
    mw.free_space_label = make_label("", 0.0f);
    mw.encoding_label = make_label("", 0.0f);
    pack(row, mw.session_label, true);
    pack(row, mw.encoding_label, false);
    pack(row, make_caption("Output Folder:"), false);
    pack(row, mw.output_dir_button, false);
    pack(row, mw.free_space_label, false);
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

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    mw.scroller = scroller;
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(mw.window), scroller);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    set_margins(content, 10);
    gtk_widget_set_hexpand(content, TRUE);
    gtk_widget_set_vexpand(content, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller), content);

    build_recording_row(mw, content);
    build_backend_row(mw, content);
    build_analysis_row(mw, content);
    build_loopback_row(mw, content);
    build_vad_row(mw, content);
    build_status_frame(mw, content);
    build_scope(mw, content);
    add_shortcuts(mw);
}

void connect_main_window_signals(MainWindow& mw) {
    connect(mw.connections.emplace_back(), mw.window, "destroy", on_window_destroy_signal, mw);
    connect(mw.connections.emplace_back(), mw.window, "delete-event", on_main_delete_during_take_signal, mw);
    connect(mw.connections.emplace_back(), mw.start_button, "clicked", on_start_clicked_signal, mw);
    connect(mw.connections.emplace_back(), mw.stop_button, "clicked", on_stop_clicked_signal, mw);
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
    connect_slm_panel(mw);
    connect_view_choice(mw);
    update_kaiser_sensitivity(mw);
    mw.timer = GlibSource(g_timeout_add(kStatusTickMs, on_timer_tick_source, &mw));
}

void on_output_dir_chosen(MainWindow& mw, const std::string& dir) {
    mw.session.set_output_dir(dir);
    refresh_status(mw);
}

Encoding encoding_choice(MainWindow& mw) {
    const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.encoding_combo));
    constexpr int count = static_cast<int>(sizeof kEncodings / sizeof kEncodings[0]);
    return active >= 0 && active < count ? kEncodings[active] : Encoding::Float32;
}

void on_encoding_changed(MainWindow& mw) {
    mw.session.set_encoding(encoding_choice(mw));
    refresh_status(mw);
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
