// The main window's widget tree, initial state and status refresh.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/ui/ui_fixture.h"
#include "ui/status.h"

namespace rer::test {
namespace {

TEST_F(MainWindowTest, InitialControlsAndSelections) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(mw->window)), "Rer Production Recorder");
    EXPECT_FALSE(sensitive(mw->stop_button));
    for (GtkWidget* w : {mw->start_button, mw->loopback_button, mw->refresh_button}) EXPECT_TRUE(sensitive(w));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mw->loopback_button)), "Create PW Loopback");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mw->refresh_button)), "Refresh Sources");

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
    EXPECT_EQ(lo, 1.0);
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
    EXPECT_TRUE(gtk_label_get_selectable(label));
    EXPECT_TRUE(gtk_label_get_line_wrap(label));
    EXPECT_EQ(gtk_label_get_line_wrap_mode(label), PANGO_WRAP_WORD_CHAR);
    EXPECT_EQ(gtk_label_get_xalign(label), 0.0f);
    EXPECT_TRUE(gtk_widget_get_hexpand(mw->raw_label));

    int w = 0, h = 0;
    gtk_widget_get_size_request(mw->scope_area, &w, &h);
    EXPECT_EQ(w, 1320);
    EXPECT_EQ(h, 720);
}

TEST_F(MainWindowTest, OpensAt1200x600AndTheContentScrolls) {
    refresh_status(*mw);
    gtk_widget_show_all(mw->window);
    gtk_window_resize(GTK_WINDOW(mw->window), kMainWindowWidth, kMainWindowHeight);
    GtkWidget* scroller = gtk_bin_get_child(GTK_BIN(mw->window));
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
    GtkAdjustment* ha = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scroller));
    GtkAdjustment* va = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    int width = 0, height = 0;
    for (int i = 0; i < 200 && !(width == 1200 && height == 600 && gtk_adjustment_get_upper(va) > 0); ++i) {
        pump();
        g_usleep(10000);
        gtk_window_get_size(GTK_WINDOW(mw->window), &width, &height);
    }
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 600);
    // The content (1400 x 960 plus margins) is larger than the view in both directions.
    EXPECT_GE(gtk_adjustment_get_upper(ha), 1400.0);
    EXPECT_LT(gtk_adjustment_get_page_size(ha), gtk_adjustment_get_upper(ha));
    EXPECT_GE(gtk_adjustment_get_upper(va), 960.0);
    EXPECT_LT(gtk_adjustment_get_page_size(va), gtk_adjustment_get_upper(va));
    EXPECT_TRUE(gtk_widget_get_visible(gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(scroller))));
    EXPECT_TRUE(gtk_widget_get_visible(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroller))));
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
        s.vad_enabled = c.enabled;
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
    model->recording = true;
    model->captured_bytes = 8;  // the first frame has arrived: the length counts from start_ms
    model->limit_ms = 120000;
    model->start_ms = ui_now_ms() - 60000;
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->progress_label), "50.0%");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(mw->progress_bar)), 0.5);
    advance_ms(120000);
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->progress_label), "100.0%");
    model->recording = false;  // idle: no elapsed time, the limit stays
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->progress_label), "0.0%");
    EXPECT_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(mw->progress_bar)), 0.0);
}

// Records model.device_index at the moment "changed" is emitted; connected after the window's
// own handler, so it sees whether that handler already wrote the model.
void probe_changed(GtkComboBox*, gpointer data) {
    auto* probe = static_cast<std::pair<AppModel*, std::vector<int>>*>(data);
    probe->second.push_back(probe->first->device_index);
}

TEST_F(MainWindowTest, FirstRefreshSelectsEntryZeroWithoutTheHandler) {
    model->pa_devices = {device("ALSA | one"), device("ALSA | two")};
    std::pair<AppModel*, std::vector<int>> probe{model.get(), {}};
    g_signal_connect(mw->device_combo, "changed", G_CALLBACK(probe_changed), &probe);
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), (std::vector<std::string>{"ALSA | one", "ALSA | two"}));
    EXPECT_EQ(active(mw->device_combo), 0);
    EXPECT_EQ(model->device_index, 0);
    ASSERT_EQ(probe.second.size(), 1u);
    EXPECT_EQ(probe.second[0], -1);  // the window's handler was blocked
    g_signal_handlers_disconnect_by_data(mw->device_combo, &probe);

    // A user's choice goes through the handler.
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), 1);
    EXPECT_EQ(model->device_index, 1);
}

// A real analysis result: the worker analyses one block of a sine and publishes a spectrum.
void publish_spectrum(AppModel& model) {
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
    EXPECT_EQ(mw->analyzer.history_size(), 2u);  // one frame per refresh
}

}  // namespace
}  // namespace rer::test
