// The main window's widget tree, initial state and status refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <cstring>

#include "tests/ui/ui_fixture.h"
#include "ui/record_controls.h"
#include "ui/status.h"

namespace rer::test {
namespace {

TEST_F(MainWindowTest, InitialControlsAndSelections) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(mw->window)), "Rer Production Recorder");
    EXPECT_FALSE(sensitive(mw->stop_button));
    for (GtkWidget* w : {mw->start_button, mw->loopback_button, mw->refresh_button}) EXPECT_TRUE(sensitive(w));
    // The texts shown, with the letter Alt takes them by underlined.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mw->loopback_button)), "Create PW _Loopback");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mw->refresh_button)), "_Refresh Sources");

    EXPECT_EQ(active_text(mw->backend_combo), "Auto");
    EXPECT_EQ(combo_entries(mw->backend_combo), (std::vector<std::string>{"Auto", "PortAudio", "WASAPI", "ASIO"}));
    EXPECT_EQ(active_text(mw->fft_size_combo), "4096");
    EXPECT_EQ(combo_entries(mw->fft_size_combo).size(), 11u);
    EXPECT_EQ(active_text(mw->fft_window_combo), "Hann");
    EXPECT_EQ(combo_entries(mw->fft_window_combo)[kWindowKaiser], "Kaiser");
    EXPECT_EQ(active_text(mw->loopback_mode_combo), "Default Output");
    EXPECT_EQ(active_text(mw->wave_amp_combo), "x1");
    EXPECT_EQ(combo_entries(mw->wave_amp_combo).back(), "x1000");
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(mw->minutes_spin)), 1);
    double lo = 0, hi = 0;
    gtk_spin_button_get_range(GTK_SPIN_BUTTON(mw->minutes_spin), &lo, &hi);
    EXPECT_EQ(lo, 0.0);  // 0: until stopped
    EXPECT_EQ(hi, 144000.0);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(mw->kaiser_entry)), "8.6");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(mw->vad_threshold_entry)), "-40.0");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(mw->episode_entry)), "2");
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mw->vad_check)));
    for (GtkWidget* c : {mw->device_combo, mw->pw_source_combo, mw->target_combo, mw->app_combo}) {
        EXPECT_TRUE(combo_entries(c).empty());
        EXPECT_EQ(active(c), -1);
    }
    // Placeholders until the first refresh.
    EXPECT_EQ(label_text(mw->raw_label), "RAW: (none)");
    EXPECT_EQ(label_text(mw->status_label), "Status");
    EXPECT_EQ(label_text(mw->progress_label), "0.0%");

    GtkLabel* label = GTK_LABEL(mw->raw_label);
    // Labels are text, not Tab stops: not selectable, never focused.
    EXPECT_FALSE(gtk_label_get_selectable(label));
    EXPECT_FALSE(gtk_widget_get_can_focus(mw->raw_label));
    EXPECT_FALSE(sensitive(mw->kaiser_entry));  // Hann chosen: no β to set
    EXPECT_TRUE(gtk_label_get_line_wrap(label));
    EXPECT_EQ(gtk_label_get_line_wrap_mode(label), PANGO_WRAP_WORD_CHAR);  // a path wraps anywhere
    // A control's caption never breaks inside a word.
    GtkWidget* caption = make_caption("Minutes:");
    g_object_ref_sink(caption);
    EXPECT_EQ(gtk_label_get_line_wrap_mode(GTK_LABEL(caption)), PANGO_WRAP_WORD);
    g_object_unref(caption);
    EXPECT_EQ(gtk_label_get_xalign(label), 0.0f);
    EXPECT_TRUE(gtk_widget_get_hexpand(mw->raw_label));

}

// Waits until the window has the size asked for and the view's row has been laid out across
// it (the content box keeps a margin of 10 on each side).
void wait_for_size(GtkWidget* window, int width, int height, GtkWidget* view) {
    int w = 0, h = 0;
    for (int i = 0; i < 1000; ++i) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        // The view's row: the view and the sound level meter's column beside it.
        if (w == width && h == height && gtk_widget_get_allocated_width(gtk_widget_get_parent(view)) == width - 20)
            return;
        g_usleep(10000);
    }
}

TEST_F(MainWindowTest, EveryControlFitsAt1200x600AndTheViewGrowsWithTheWindow) {
    refresh_status(*mw);
    gtk_widget_show_all(mw->window);
    gtk_window_resize(GTK_WINDOW(mw->window), kMainWindowWidth, kMainWindowHeight);
    wait_for_size(mw->window, 1200, 600, mw->scope_area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(mw->window), &width, &height);
    ASSERT_EQ(width, 1200);
    ASSERT_EQ(height, 600);

    // Nothing scrolls sideways: the right-hand controls are inside the window.
    GtkWidget* scroller = mw->scroller;
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
    GtkAdjustment* ha = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scroller));
    EXPECT_LE(gtk_adjustment_get_upper(ha), gtk_adjustment_get_page_size(ha));
    for (GtkWidget* w : {mw->progress_label, mw->pw_source_combo, mw->take_channels_entry, mw->kaiser_entry,
                         mw->app_combo, mw->wave_amp_combo}) {
        int x = 0, y = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(w, mw->window, 0, 0, &x, &y));
        EXPECT_LE(x + gtk_widget_get_allocated_width(w), 1200) << G_OBJECT_TYPE_NAME(w);
    }
    const int small_w = gtk_widget_get_allocated_width(mw->scope_area);
    const int small_h = gtk_widget_get_allocated_height(mw->scope_area);
    const int controls_h = gtk_widget_get_allocated_height(mw->scroller);
    EXPECT_GE(small_w, kScopeMinWidth);
    EXPECT_GE(small_h, kScopeMinHeight);

    gtk_window_resize(GTK_WINDOW(mw->window), 1500, 900);
    wait_for_size(mw->window, 1500, 900, mw->scope_area);
    // The view takes the whole gain of the window in both directions; in height also what the
    // controls give back when a row that wrapped at 1200 pixels fits on one line.
    EXPECT_EQ(gtk_widget_get_allocated_width(mw->scope_area), small_w + 300);
    EXPECT_GE(gtk_widget_get_allocated_height(mw->scope_area), small_h + 300);
    EXPECT_EQ(gtk_widget_get_allocated_height(mw->scope_area) - small_h - 300,
              controls_h - gtk_widget_get_allocated_height(mw->scroller));
}

TEST_F(MainWindowTest, StartAndStopWithoutTheMouse) {
    std::vector<StartArgs> started;
    set_start_recording_fn([&](const StartArgs& a) {
        started.push_back(a);
        return true;
    });
    // Mnemonics: Alt+S and Alt+T.
    for (auto [button, key] : {std::pair{mw->start_button, GDK_KEY_s}, std::pair{mw->stop_button, GDK_KEY_t}}) {
        EXPECT_TRUE(gtk_button_get_use_underline(GTK_BUTTON(button)));
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
        ASSERT_TRUE(GTK_IS_LABEL(label));
        EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)), static_cast<guint>(key));
    }
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(mw->start_button)))), "Start");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(mw->stop_button)))), "Stop");

    // Ctrl+R starts; Ctrl+. stops, and does nothing while Stop is greyed out.
    gtk_widget_show_all(mw->window);
    pump();
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(mw->window), GDK_KEY_r, GDK_CONTROL_MASK));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(sensitive(mw->stop_button));
    EXPECT_FALSE(sensitive(mw->start_button));
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(mw->window), GDK_KEY_period, GDK_CONTROL_MASK));
    EXPECT_FALSE(sensitive(mw->stop_button));
    // The stop finishes on the session's thread; the tick gives Start back when it is done.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!mw->session.idle() && std::chrono::steady_clock::now() < end) {
        on_timer_tick(*mw);
        g_usleep(2000);
    }
    on_timer_tick(*mw);
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(mw->window), GDK_KEY_period, GDK_CONTROL_MASK));
    EXPECT_EQ(started.size(), 1u);

    // Tab alone walks through every control (Stop only while it is usable); the view has a
    // name for assistive technologies.
    const std::vector<GtkWidget*> controls = {
        mw->start_button,     mw->loopback_button,   mw->refresh_button,      mw->minutes_spin,
        mw->device_combo,     mw->backend_combo,     mw->pw_source_combo,     mw->fft_size_combo,
        mw->fft_window_combo, mw->kaiser_entry,      mw->loopback_mode_combo, mw->target_combo,
        mw->app_combo,        mw->vad_check,         mw->vad_threshold_entry, mw->episode_entry,
        mw->wave_amp_combo,   mw->take_rate_entry,   mw->take_channels_entry, mw->monitor_check,
        mw->pre_record_spin};
    std::vector<bool> reached(controls.size(), false);
    // A combo without entries is greyed out by GTK; the lists get one each here.
    for (GtkWidget* c : {mw->device_combo, mw->pw_source_combo, mw->target_combo, mw->app_combo}) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c), "entry");
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->fft_window_combo), kWindowKaiser);  // β only with Kaiser
    // Tab walks the controls in the order of their places: every one shown and laid out, with
    // the window's own work done, on a loaded machine too.
    const auto all_mapped = [&] {
        return std::all_of(controls.begin(), controls.end(), [](GtkWidget* c) { return gtk_widget_get_mapped(c); });
    };
    for (int i = 0; i < 1000 && !all_mapped(); ++i) {
        pump();
        g_usleep(10000);
    }
    ASSERT_TRUE(all_mapped());
    gdk_display_sync(gtk_widget_get_display(mw->window));
    pump();
    gtk_widget_grab_focus(mw->start_button);
    std::string walked;  // the focus at each step, for a failure's message
    for (int step = 0; step < 200; ++step) {
        pump();
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(mw->window));
        if (step < 40) walked += std::string(focus != nullptr ? G_OBJECT_TYPE_NAME(focus) : "(none)") + " ";
        for (size_t i = 0; i < controls.size(); ++i) {
            if (focus != nullptr && (focus == controls[i] || gtk_widget_is_ancestor(focus, controls[i]))) reached[i] = true;
        }
        ASSERT_FALSE(focus != nullptr && GTK_IS_LABEL(focus)) << "a label took the focus: " << label_text(focus);
        if (!gtk_widget_child_focus(mw->window, GTK_DIR_TAB_FORWARD)) gtk_widget_child_focus(mw->window, GTK_DIR_TAB_FORWARD);
    }
    for (size_t i = 0; i < controls.size(); ++i)
        EXPECT_TRUE(reached[i]) << "control " << i << " " << G_OBJECT_TYPE_NAME(controls[i]) << "; the focus went " << walked;
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(mw->scope_area)), "Waveform and spectrum");
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(mw->analyzer.plot_area)), "Fractional-octave response");
}

// The analyzer window, once closed, comes back with Ctrl+Shift+A (the menu's "Analyzer");
// Keyboard Shortcuts lists the shortcuts; Ctrl+Q closes the window while idle.
TEST_F(MainWindowTest, MenuReopensTheAnalyzerShowsTheShortcutsAndQuits) {
    gtk_widget_show_all(mw->window);
    mw->analyzer.show();
    pump();
    gtk_window_close(GTK_WINDOW(mw->analyzer.rta_window));
    for (int i = 0; i < 1000 && gtk_widget_get_visible(mw->analyzer.rta_window); ++i) {
        pump();
        g_usleep(1000);
    }
    ASSERT_FALSE(gtk_widget_get_visible(mw->analyzer.rta_window));
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(mw->window), GDK_KEY_a,
                                          static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    EXPECT_TRUE(gtk_widget_get_visible(mw->analyzer.rta_window));
    EXPECT_TRUE(mw->analyzer.is_visible());

    GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(mw->menu_button));
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> labels;
    GtkWidget* shortcuts = nullptr;
    GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* e = entries; e != nullptr; e = e->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(e->data)) continue;
        labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(e->data)));
        if (labels.back() == "_Keyboard Shortcuts") shortcuts = GTK_WIDGET(e->data);
    }
    g_list_free(entries);
    EXPECT_EQ(labels, (std::vector<std::string>{"_Analyzer", "_Keyboard Shortcuts", "A_bout", "_Quit"}));
    ASSERT_NE(shortcuts, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(shortcuts));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Keyboard Shortcuts");
    for (const char* key : {"Ctrl+R", "Ctrl+Shift+A", "Ctrl+Q"}) EXPECT_NE(dialogs[0].text.find(key), std::string::npos) << key;

    // Idle, Ctrl+Q closes at once: the window's "destroy" handler quits the main loop. A
    // deadline ends the loop too, should the window stay.
    GtkWidget* window = mw->window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_accel_groups_activate(G_OBJECT(w), GDK_KEY_q, GDK_CONTROL_MASK);
            return G_SOURCE_REMOVE;
        },
        mw->window);
    const guint deadline = g_timeout_add_seconds(
        10, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_main();
    EXPECT_EQ(window, nullptr);
    window_gone = window == nullptr;
    if (window != nullptr) {
        g_source_remove(deadline);
        g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    } else {
        g_source_remove(deadline);
    }
}

// Kaiser β is usable only with the Kaiser window chosen and while no take runs.
TEST_F(MainWindowTest, KaiserBetaOnlyWithKaiser) {
    struct Case {
        int window;
        bool recording;
        bool usable;
    };
    const Case cases[] = {{kWindowHann, false, false},  {kWindowKaiser, false, true}, {kWindowKaiser, true, false},
                          {kWindowUniform, false, false}, {kWindowKaiser, false, true}, {-1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + (c.recording ? " recording" : " idle"));
        set_recording_lock(*mw, false);
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->fft_window_combo), c.window);
        set_recording_lock(*mw, c.recording);
        EXPECT_EQ(sensitive(mw->kaiser_entry), c.usable);
    }
    set_recording_lock(*mw, false);
}

TEST_F(MainWindowTest, FirstRefreshReplacesThePlaceholders) {
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->raw_label), "RAW: ");
    EXPECT_EQ(label_text(mw->wav_label), "WAV: ");
    EXPECT_EQ(label_text(mw->rms_label), "RMS -120.0 dBFS");
    EXPECT_EQ(label_text(mw->progress_label), "0.0%");
    EXPECT_EQ(label_text(mw->status_label),
              "Backend=None Captured=0 Written=0 DiskDrop=0 ProcDrop=0 NormInDrop=0 NormOutDrop=0 SR=48000 CH=2 "
              "FFT=4096");
    // No sound-server lists: the target shows the hint, selected.
    EXPECT_EQ(combo_entries(mw->target_combo), std::vector<std::string>{"(refresh sinks)"});
    EXPECT_EQ(active(mw->target_combo), 0);
}

TEST_F(MainWindowTest, CountersLineShowsEveryCounterInOrder) {
    model->captured_bytes = 11;
    model->disk_drop_bytes = 33;
    model->proc_drop_bytes = 44;
    model->current_sample_rate = 44100;
    model->current_channels = 1;
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->status_label),
              "Backend=None Captured=11 Written=0 DiskDrop=33 ProcDrop=44 NormInDrop=0 NormOutDrop=0 SR=44100 CH=1 "
              "FFT=4096");
}

// The Encoding choice is said beside the session line and the free space counts its size:
// minutes scale with the bytes a second of each encoding takes (RAW and converted file).
TEST_F(MainWindowTest, EncodingChoiceIsSaidAndCountedInTheFreeSpace) {
    const auto minutes = [&] {
        const std::string line = label_text(mw->free_space_label);
        const size_t at = line.find("about ");
        return at == std::string::npos ? -1.0 : std::stod(line.substr(at + 6));
    };
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->encoding_label), "Take file: 32-bit float WAV");
    const double float_minutes = minutes();
    if (float_minutes < 1000.0) GTEST_SKIP() << "too little free space to compare: " << label_text(mw->free_space_label);
    const struct {
        int index;
        const char* line;
        double bytes_per_second;  // RAW 384,000 and the file's
    } cases[] = {{1, "Take file: 24-bit PCM WAV", 384000 + 288000},
                 {2, "Take file: 16-bit PCM WAV", 384000 + 192000},
                 {3, "Take file: 24-bit FLAC", 384000 + 288000 * 0.6},
                 {4, "Take file: 16-bit FLAC", 384000 + 192000 * 0.6}};
    for (const auto& c : cases) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->encoding_combo), c.index);
        EXPECT_EQ(label_text(mw->encoding_label), c.line);
        EXPECT_NEAR(minutes() / float_minutes, 768000.0 / c.bytes_per_second, 0.01) << c.line;
        EXPECT_EQ(read_start_args(*mw).encoding, kEncodings[c.index]) << c.line;
    }
}

// A conversion that clipped says how many samples.
TEST(StatusLines, EncodingLineCountsClippedSamples) {
    UiSnapshot s;
    s.encoding = Encoding::Pcm16;
    s.clipped_samples = 1;
    EXPECT_EQ(format_encoding_line(s), "Take file: 16-bit PCM WAV, 1 sample clipped");
    s.clipped_samples = 1234;
    EXPECT_EQ(format_encoding_line(s), "Take file: 16-bit PCM WAV, 1234 samples clipped");
}

TEST(StatusLines, LevelLineWithAndWithoutVoiceActivity) {
    struct Case {
        bool enabled;
        bool active;
        float rms;
        const char* text;
    };
    const Case cases[] = {
        {false, true, -12.34f, "RMS -12.3 dBFS"},
        {true, true, -12.34f, "RMS -12.3 dBFS  [ACTIVE]"},
        {true, false, -120.0f, "RMS -120.0 dBFS  [WAIT]"},
    };
    for (const Case& c : cases) {
        UiSnapshot s;
        s.analysis.vad_enabled = c.enabled;
        s.vad_active = c.active;
        s.rms_dbfs = c.rms;
        EXPECT_EQ(format_level_line(s), c.text);
    }
}

TEST_F(MainWindowTest, LevelLineFollowsTheEngineSettings) {
    AnalysisConfig config = model->processor->config();
    config.vad_enabled = true;
    model->processor->configure(config);
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->rms_label), "RMS -120.0 dBFS  [WAIT]");
}

TEST_F(MainWindowTest, LongRawPathIsCutTo511Bytes) {
    model->raw_path = std::string(600, 'r');
    model->wav_path = std::string(2000, 'w');
    refresh_status(*mw);
    const std::string raw = label_text(mw->raw_label);
    EXPECT_EQ(raw.size(), 511u);
    EXPECT_EQ(raw.substr(0, 6), "RAW: r");
    EXPECT_EQ(label_text(mw->wav_label).size(), 1023u);
}

TEST_F(MainWindowTest, ProgressFollowsTheElapsedTime) {
    freeze_clock();  // a millisecond passing between the two reads would read 50.0008 %
    model->recording = true;
    model->captured_bytes = 8;  // the first frame has arrived: the length counts from start_ms
    model->limit_ms = 120000;
    model->start_ms = ui_now_ms() - 60000;
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->progress_label), "50.0%");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(mw->progress_bar)), 0.5);
    GtkProgressBar* bar = GTK_PROGRESS_BAR(mw->progress_bar);
    EXPECT_TRUE(gtk_progress_bar_get_show_text(bar));
    EXPECT_STREQ(gtk_progress_bar_get_text(bar), "1:00 / 2:00, 1:00 left");
    advance_ms(120000);
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->progress_label), "100.0%");
    EXPECT_STREQ(gtk_progress_bar_get_text(bar), "2:00 / 2:00, 0:00 left");
    model->limit_ms = 0;  // until stopped: the time, no end
    advance_ms(1000);     // the take's lines are set a few times a second
    model->start_ms = ui_now_ms() - 3723000;
    refresh_status(*mw);
    EXPECT_STREQ(gtk_progress_bar_get_text(bar), "1:02:03 (until stopped)");
    model->recording = false;  // idle: no elapsed time, the limit stays
    model->limit_ms = 120000;
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->progress_label), "0.0%");
    EXPECT_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(mw->progress_bar)), 0.0);
    EXPECT_FALSE(gtk_progress_bar_get_show_text(bar));
}

// Minutes 0 is a take without a length, shown as the infinity sign and typed as it, as 0 or as
// "until stopped".
TEST_F(MainWindowTest, MinutesZeroReadsUntilStopped) {
    GtkSpinButton* spin = GTK_SPIN_BUTTON(mw->minutes_spin);
    gtk_spin_button_set_value(spin, 0);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(spin)), "\u221e");
    EXPECT_EQ(read_start_args(*mw).minutes, 0);
    gtk_entry_set_text(GTK_ENTRY(spin), "7");
    gtk_spin_button_update(spin);
    EXPECT_EQ(read_start_args(*mw).minutes, 7);
    gtk_entry_set_text(GTK_ENTRY(spin), "x");  // not a number: the value stays
    gtk_spin_button_update(spin);
    EXPECT_EQ(read_start_args(*mw).minutes, 7);
    gtk_entry_set_text(GTK_ENTRY(spin), "until");
    gtk_spin_button_update(spin);
    EXPECT_EQ(read_start_args(*mw).minutes, 0);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(spin)), "\u221e");
    // The pre-record seconds go with the start (and the monitor) as chosen, within 0 to 300.
    EXPECT_EQ(read_start_args(*mw).pre_record_seconds, 0u);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw->pre_record_spin), 400);
    EXPECT_EQ(read_start_args(*mw).pre_record_seconds, 300u);
}

// Records the catalogue's device choice at the moment "changed" is emitted; connected after the
// window's own handler, so it sees whether that handler already wrote the choice.
void probe_changed(GtkComboBox*, gpointer data) {
    auto* probe = static_cast<std::pair<SourceCatalogue*, std::vector<int>>*>(data);
    probe->second.push_back(probe->first->device_index());
}

TEST_F(MainWindowTest, FirstRefreshSelectsEntryZeroWithoutTheHandler) {
    sources->set_devices(kBackendPortAudio, {device("ALSA | one"), device("ALSA | two")});
    std::pair<SourceCatalogue*, std::vector<int>> probe{sources.get(), {}};
    g_signal_connect(mw->device_combo, "changed", G_CALLBACK(probe_changed), &probe);
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), (std::vector<std::string>{"ALSA | one", "ALSA | two"}));
    EXPECT_EQ(active(mw->device_combo), 0);
    EXPECT_EQ(sources->device_index(), 0);
    ASSERT_EQ(probe.second.size(), 1u);
    EXPECT_EQ(probe.second[0], -1);  // the window's handler was blocked
    g_signal_handlers_disconnect_by_data(mw->device_combo, &probe);

    // A user's choice goes through the handler.
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), 1);
    EXPECT_EQ(sources->device_index(), 1);
}

// A real analysis result: the worker analyses one block of a sine and publishes a spectrum.
void publish_spectrum(RecordingCore& model) {
    std::vector<float> samples(2 * 8192);
    for (size_t i = 0; i < samples.size() / 2; ++i) samples[2 * i] = samples[2 * i + 1] = 0.5f * std::sin(0.1 * i);
    model.analysis_ring.reset(1 << 20);
    model.analysis_ring.write(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
    ASSERT_TRUE(model.worker.start(&model.analysis_ring));
    model.worker.stop();
    ASSERT_FALSE(model.worker.snapshot().spectrum.empty());
}

TEST_F(MainWindowTest, AnalyzerIsFedOnlyAUsableSpectrum) {
    refresh_status(*mw);  // no spectrum since start-up
    EXPECT_EQ(mw->analyzer.history_size(), 0u);

    publish_spectrum(*model);
    model->current_sample_rate = 7999;
    refresh_status(*mw);
    EXPECT_EQ(mw->analyzer.history_size(), 0u);

    model->current_sample_rate = 48000;
    refresh_status(*mw);
    refresh_status(*mw);
    EXPECT_EQ(mw->analyzer.history_size(), 1u);  // one frame per new result, not per refresh

    publish_spectrum(*model);
    refresh_status(*mw);
    EXPECT_EQ(mw->analyzer.history_size(), 2u);
}

// Takes (and so clears) what is waiting to be repainted in the widget's window.
bool repaint_pending(GtkWidget* widget) {
    cairo_region_t* region = gdk_window_get_update_area(gtk_widget_get_window(widget));
    if (region == nullptr) return false;
    const bool pending = !cairo_region_is_empty(region);
    cairo_region_destroy(region);
    return pending;
}

// An idle window paints nothing and sets no label: only a new result, another amplification
// or moving meters ask for a paint.
TEST_F(MainWindowTest, RefreshRepaintsOnlyWhatHasSomethingNew) {
    gtk_widget_show_all(mw->window);
    for (int i = 0; i < 500 && !gtk_widget_get_mapped(mw->scope_area); ++i) {
        pump();
        g_usleep(10000);
    }
    ASSERT_TRUE(gtk_widget_get_mapped(mw->scope_area));
    refresh_status(*mw);
    pump();
    repaint_pending(mw->scope_area);
    repaint_pending(mw->meter_area);

    gulong label_changes = 0;
    const gulong id = g_signal_connect_swapped(mw->status_label, "notify::label",
                                               G_CALLBACK(+[](gulong* n) { ++*n; }), &label_changes);
    for (int i = 0; i < 5; ++i) {
        refresh_status(*mw);
        EXPECT_FALSE(repaint_pending(mw->scope_area)) << "refresh " << i;
        EXPECT_FALSE(repaint_pending(mw->meter_area)) << "refresh " << i;
    }
    EXPECT_EQ(label_changes, 0u);
    g_signal_handler_disconnect(mw->status_label, id);

    publish_spectrum(*model);
    refresh_status(*mw);
    EXPECT_TRUE(repaint_pending(mw->scope_area));
    refresh_status(*mw);
    EXPECT_FALSE(repaint_pending(mw->scope_area));

    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->wave_amp_combo), 3);
    refresh_status(*mw);
    EXPECT_TRUE(repaint_pending(mw->scope_area));

    // A level reading moves the meters.
    const float loud[4] = {0.5f, 0.5f, -0.5f, -0.5f};
    model->level_meter.process(loud, 2, 2);
    refresh_status(*mw);
    EXPECT_TRUE(repaint_pending(mw->meter_area));
}

// Waits (bounded) until `done` holds; whether it does.
template <typename Done>
bool wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_usleep(1000);
    return done();
}

// A result with a new waveform but the spectrum already shown (no FFT block completed since)
// repaints the waveform's plot alone and gives the analyzer nothing to average again.
TEST_F(MainWindowTest, ANewWaveformWithTheSameSpectrumRepaintsOnlyTheWaveform) {
    gtk_widget_show_all(mw->window);
    for (int i = 0; i < 500 && !gtk_widget_get_mapped(mw->scope_area); ++i) {
        pump();
        g_usleep(10000);
    }
    ASSERT_TRUE(gtk_widget_get_mapped(mw->scope_area));
    model->current_sample_rate = 48000;
    refresh_status(*mw);  // the input settles (a new input starts the analyzer afresh)
    std::vector<float> samples(2 * 8192);
    for (size_t i = 0; i < samples.size() / 2; ++i) samples[2 * i] = samples[2 * i + 1] = 0.5f * std::sin(0.1 * i);
    model->analysis_ring.reset(1 << 20);
    model->analysis_ring.write(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
    ASSERT_TRUE(model->worker.start(&model->analysis_ring));
    // The whole write is one chunk: one result with the spectrum of its last block.
    ASSERT_TRUE(wait_until([&] { return !model->worker.shared_snapshot().spectrum->empty(); }));
    refresh_status(*mw);
    pump();
    repaint_pending(mw->scope_area);
    ASSERT_FALSE(mw->shown.spectrum->empty());
    EXPECT_EQ(mw->analyzer.history_size(), 1u);

    // A few hundred frames: a new waveform, no new FFT block.
    model->analysis_ring.write(reinterpret_cast<const uint8_t*>(samples.data()), 2 * 256 * sizeof(float));
    const uint64_t shown = mw->shown.result_generation;
    ASSERT_TRUE(wait_until([&] { return model->worker.generation() > shown; }));
    model->worker.stop();
    refresh_status(*mw);
    cairo_region_t* region = gdk_window_get_update_area(gtk_widget_get_window(mw->scope_area));
    ASSERT_NE(region, nullptr);
    GtkAllocation a;
    gtk_widget_get_allocation(mw->scope_area, &a);
    const ScopeRegions r = scope_changing_regions(scope_geometry(a.width, a.height));
    const cairo_rectangle_int_t wave{r.waveform.x, r.waveform.y, r.waveform.width, r.waveform.height};
    const cairo_rectangle_int_t spectrum{r.spectrum.x, r.spectrum.y, r.spectrum.width, r.spectrum.height};
    EXPECT_EQ(cairo_region_contains_rectangle(region, &wave), CAIRO_REGION_OVERLAP_IN);
    EXPECT_EQ(cairo_region_contains_rectangle(region, &spectrum), CAIRO_REGION_OVERLAP_OUT);
    cairo_region_destroy(region);
    EXPECT_EQ(mw->analyzer.history_size(), 1u);
}

}  // namespace
}  // namespace rer::test
