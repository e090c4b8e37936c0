// Remembered settings: the real main window and analyzer built twice over one temporary
// $XDG_CONFIG_HOME, the store read back from disk, and files that are missing or corrupt.
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/record_controls.h"
#include "ui/settings.h"
#include "ui/status.h"

namespace rer::test {
namespace {

class SettingsTest : public MainWindowTest {
protected:
    void SetUp() override {
        previous_cwd_ = std::make_unique<ScopedCwd>(dir_.path());  // the event log lands here
        setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        MainWindowTest::SetUp();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        unsetenv("XDG_CONFIG_HOME");
        previous_cwd_.reset();
    }

    std::string ini() const { return dir_.file("config") + "/rer-recorder/settings.ini"; }

    // The window's close: the "delete-event" that the window manager or Ctrl-C sends.
    void close_window(MainWindow& w) {
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        gboolean handled = TRUE;
        g_signal_emit_by_name(w.window, "delete-event", event, &handled);
        gdk_event_free(event);
        EXPECT_FALSE(handled);  // the window still closes
    }

    // A second run: a fresh catalogue, session and window over the same configuration folder.
    struct Run {
        std::unique_ptr<SourceCatalogue> sources;
        std::unique_ptr<RecordingSession> session;
        std::unique_ptr<MainWindow> mw;
        ~Run() {
            if (!mw) return;
            GtkWidget* window = mw->window;
            GtkWidget* analyzer = mw->analyzer.rta_window;
            mw.reset();
            gtk_widget_destroy(window);
            if (analyzer != nullptr) gtk_widget_destroy(analyzer);
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        }
    };
    std::unique_ptr<Run> next_run(std::vector<AudioDeviceInfo> devices) {
        auto run = std::make_unique<Run>();
        run->sources = std::make_unique<SourceCatalogue>();
        run->session = std::make_unique<RecordingSession>(*run->sources);
        run->sources->set_devices(kBackendPortAudio, std::move(devices));
        run->mw = std::make_unique<MainWindow>(*run->sources, *run->session);
        build_main_window(*run->mw);
        connect_main_window_signals(*run->mw);
        refresh_status(*run->mw);
        load_window_settings(*run->mw);
        return run;
    }

    std::string event_log() const { return read_file(dir_.file(kEventLogFileName)); }

    TempDir dir_;
    std::unique_ptr<ScopedCwd> previous_cwd_;
};

void select(GtkWidget* combo, const char* text) {
    GtkTreeModel* m = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    int i = 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it), ++i) {
        gchar* s = nullptr;
        gtk_tree_model_get(m, &it, 0, &s, -1);
        const bool match = s != nullptr && std::string(s) == text;
        g_free(s);
        if (match) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo), i);
            return;
        }
    }
    ADD_FAILURE() << "no entry " << text;
}

TEST_F(SettingsTest, ChoicesOfOneRunAreShownInTheNext) {
    sources->set_devices(kBackendPortAudio, {device("ALSA | one"), device("ALSA | two"), device("ALSA | three")});
    refresh_status(*mw);
    load_window_settings(*mw);  // no file yet: the defaults, and one line saying so
    EXPECT_EQ(active_text(mw->fft_size_combo), "4096");
    EXPECT_NE(event_log().find("defaults used"), std::string::npos) << event_log();

    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw->minutes_spin), 90);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw->pre_record_spin), 12);
    select(mw->device_combo, "ALSA | three");
    select(mw->fft_size_combo, "65536");
    select(mw->fft_window_combo, "Kaiser");
    gtk_entry_set_text(GTK_ENTRY(mw->kaiser_entry), "12.5");
    gtk_entry_set_text(GTK_ENTRY(mw->take_rate_entry), "96000");
    gtk_entry_set_text(GTK_ENTRY(mw->take_channels_entry), "all");
    select(mw->loopback_mode_combo, "Specific App");
    select(mw->encoding_combo, "24-bit FLAC");
    select(mw->split_combo, "15 min");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw->vad_check), TRUE);
    gtk_entry_set_text(GTK_ENTRY(mw->vad_threshold_entry), "-55.0");
    gtk_entry_set_text(GTK_ENTRY(mw->episode_entry), "3");
    gtk_entry_set_text(GTK_ENTRY(mw->pre_roll_entry), "250");
    gtk_entry_set_text(GTK_ENTRY(mw->hangover_entry), "1500");
    select(mw->wave_amp_combo, "x10");
    Rta& rta = mw->analyzer;
    select(rta.avg_combo, "32");
    select(rta.resolution_combo, "1/24 octave");
    select(rta.weighting_combo, "A");
    select(rta.cal_combo, "240 Hz = 0 dB");
    select(rta.smoothing_combo, "1/3 oct");
    select(rta.y_range_combo, "-20 to +20 dB");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(rta.bars_check), FALSE);
    gtk_range_set_value(GTK_RANGE(rta.alpha_scale), 0.8);
    gtk_window_resize(GTK_WINDOW(mw->window), 1333, 777);
    gtk_window_resize(GTK_WINDOW(rta.rta_window), 1111, 555);
    close_window(*mw);
    ASSERT_TRUE(file_exists(ini()));

    // The device list changed order: the device is found by its name.
    auto run = next_run({device("ALSA | three"), device("ALSA | one")});
    MainWindow& next = *run->mw;
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(next.minutes_spin)), 90);
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(next.pre_record_spin)), 12);
    EXPECT_EQ(active_text(next.device_combo), "ALSA | three");
    EXPECT_EQ(run->sources->device_index(), 0);
    EXPECT_EQ(active_text(next.fft_size_combo), "65536");
    EXPECT_EQ(active_text(next.fft_window_combo), "Kaiser");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(next.kaiser_entry)), "12.5");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(next.take_rate_entry)), "96000");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(next.take_channels_entry)), "all");
    EXPECT_EQ(active_text(next.loopback_mode_combo), "Specific App");
    // The encoding by its option name, which the free space is counted in from the start.
    EXPECT_NE(read_file(ini()).find("encoding=flac24\n"), std::string::npos) << read_file(ini());
    EXPECT_EQ(active_text(next.encoding_combo), "24-bit FLAC");
    EXPECT_EQ(next.session.encoding(), Encoding::Flac24);
    EXPECT_NE(read_file(ini()).find("split_seconds=900\n"), std::string::npos) << read_file(ini());
    EXPECT_EQ(active_text(next.split_combo), "15 min");
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(next.vad_check)));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(next.vad_threshold_entry)), "-55.0");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(next.episode_entry)), "3");
    EXPECT_EQ(active_text(next.wave_amp_combo), "x10");
    // What Start would read.
    const StartArgs args = read_start_args(next);
    EXPECT_EQ(args.analysis.fft_size, 65536u);
    EXPECT_EQ(args.analysis.vad_pre_roll_ms, 250u);
    EXPECT_EQ(args.analysis.vad_hangover_ms, 1500u);
    EXPECT_EQ(args.analysis.window, kWindowKaiser);
    EXPECT_EQ(args.minutes, 90);
    EXPECT_TRUE(args.analysis.vad_enabled);
    EXPECT_EQ(args.encoding, Encoding::Flac24);
    EXPECT_EQ(args.segments.split_seconds, 900u);

    // The analyzer shows the choices and its analysis follows them.
    const Rta& a = next.analyzer;
    EXPECT_EQ(active_text(a.resolution_combo), "1/24 octave");
    EXPECT_EQ(a.avg_frames(), 32);
    EXPECT_EQ(a.bands_per_octave(), 24);
    EXPECT_EQ(a.weighting(), kWeightingA);
    EXPECT_EQ(a.cal_mode(), kCal240);
    EXPECT_EQ(a.smoothing(), 4);
    EXPECT_EQ(a.y_min_db(), -20.0);
    EXPECT_EQ(a.y_max_db(), 20.0);
    EXPECT_FALSE(a.show_bars());
    EXPECT_NEAR(a.bar_alpha(), 0.8, 1e-9);

    int w = 0, h = 0;
    gtk_window_get_default_size(GTK_WINDOW(next.window), &w, &h);
    EXPECT_EQ(w, 1333);
    EXPECT_EQ(h, 777);
    gtk_window_get_default_size(GTK_WINDOW(a.rta_window), &w, &h);
    EXPECT_EQ(w, 1111);
    EXPECT_EQ(h, 555);
    run.reset();

    // The remembered device is gone: the list's default entry is selected.
    AudioDeviceInfo fallback = device("ALSA | default");
    fallback.is_default = true;
    auto third = next_run({device("ALSA | other"), fallback});
    EXPECT_EQ(active_text(third->mw->device_combo), "ALSA | default");
    EXPECT_EQ(third->sources->device_index(), 1);
    EXPECT_EQ(active_text(third->mw->fft_size_combo), "65536");  // the rest still applies
}

TEST_F(SettingsTest, CorruptOrWrongValuesGiveTheDefaults) {
    ASSERT_EQ(g_mkdir_with_parents((dir_.file("config") + "/rer-recorder").c_str(), 0700), 0);
    struct Case {
        const char* content;
        bool logged;
    };
    const Case cases[] = {
        {"\x01\x02 this is [not a key file\n[main\nfft_size=65536\n", true},
        {"[main]\nfft_size=999\nminutes=lots\nfft_window=Kaiser\n[analyzer]\nbar_alpha=nan\nbars=maybe\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        {
            std::ofstream out(ini(), std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        EventLog::instance().reset_rate_limit_for_tests();
        const std::string log_before = event_log();
        auto run = next_run({device("ALSA | one")});
        MainWindow& w = *run->mw;
        const std::string logged = event_log().substr(log_before.size());
        EXPECT_EQ(logged.find("defaults used") != std::string::npos, c.logged) << logged;
        // Unknown or mistyped values leave their controls at the defaults.
        EXPECT_EQ(active_text(w.fft_size_combo), "4096");
        EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(w.minutes_spin)), 1);
        EXPECT_TRUE(w.analyzer.show_bars());
        EXPECT_NEAR(w.analyzer.bar_alpha(), 0.45, 1e-9);
        EXPECT_EQ(active_text(w.device_combo), "ALSA | one");
        // A well-typed value beside them still applies.
        EXPECT_EQ(active_text(w.fft_window_combo), c.logged ? "Hann" : "Kaiser");
    }
}

TEST_F(SettingsTest, SaveReplacesTheFileWholeAndKeepsUnknownKeys) {
    Settings s;
    s.set_string("main", "fft_size", "8192");
    s.set_string("future", "colour", "blue");
    set_output_dir_setting(s, dir_.path());
    ASSERT_TRUE(s.save(ini()));
    s.set_string("main", "fft_size", "16384");
    ASSERT_TRUE(s.save(ini()));  // over the old file

    // Only the file itself is left in the folder: the temporary one was renamed over it.
    GDir* folder = g_dir_open((dir_.file("config") + "/rer-recorder").c_str(), 0, nullptr);
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> names;
    while (const char* name = g_dir_read_name(folder)) names.emplace_back(name);
    g_dir_close(folder);
    EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});

    const Settings back = Settings::load(ini());
    EXPECT_EQ(back.get_string("main", "fft_size"), "16384");
    EXPECT_EQ(output_dir_setting(back), dir_.path());

    // A window run keeps the keys it does not know.
    auto run = next_run({});
    close_window(*run->mw);
    const Settings after = Settings::load(ini());
    EXPECT_EQ(after.get_string("future", "colour"), "blue");
    EXPECT_EQ(after.get_string("main", "fft_size"), "16384");

    // A folder that no longer exists is not offered.
    Settings gone;
    set_output_dir_setting(gone, dir_.file("removed"));
    EXPECT_FALSE(output_dir_setting(gone).has_value());
    EXPECT_EQ(gone.get_string("main", "output_dir"), dir_.file("removed"));  // the key stays

    // A settings path whose folder cannot be made: false with the reason, no crash.
    std::ofstream(dir_.file("plainfile")) << "x";
    std::string error;
    EXPECT_FALSE(s.save(dir_.file("plainfile") + "/sub/settings.ini", &error));
    EXPECT_FALSE(error.empty());
}

// The settings file is opened as the event log is: a FIFO or a device there never blocks the
// start, and reads as no file (defaults, one log line).
TEST_F(SettingsTest, FifoOrDeviceAsTheFileGivesTheDefaultsAtOnce) {
    ASSERT_EQ(g_mkdir_with_parents((dir_.file("config") + "/rer-recorder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(ini().c_str(), 0600), 0);
    EventLog::instance().reset_rate_limit_for_tests();
    auto loaded = std::async(std::launch::async, [this] { return Settings::load(ini()); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Unblock the reader stuck in open() so the test can end.
        const int writer = ::open(ini().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "loading a FIFO as the settings file blocked";
    }
    EXPECT_FALSE(loaded.get().get_string("main", "fft_size"));
    EXPECT_NE(event_log().find("not a regular file: defaults used"), std::string::npos) << event_log();
    const Settings device = Settings::load("/dev/zero");
    EXPECT_FALSE(device.get_string("main", "fft_size"));
}

// An entry value from the file that Start would refuse is not shown: the entry keeps its
// default, and the log says which value was passed over.
TEST_F(SettingsTest, BadEntryValuesFromTheFileFallBackToTheDefaults) {
    ASSERT_EQ(g_mkdir_with_parents((dir_.file("config") + "/rer-recorder").c_str(), 0700), 0);
    {
        std::ofstream out(ini(), std::ios::binary | std::ios::trunc);
        out << "[main]\nvad_threshold_db=abc\nepisode_sec=nan\nkaiser_beta=\nencoding=mp3\n"
               "vad_pre_roll_ms=-5\nvad_hangover_ms=60001\n";
    }
    EventLog::instance().reset_rate_limit_for_tests();
    auto run = next_run({device("ALSA | one")});
    MainWindow& w = *run->mw;
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w.vad_threshold_entry)), "-40.0");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w.episode_entry)), "2");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w.kaiser_entry)), "8.6");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w.pre_roll_entry)), "0");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w.hangover_entry)), "0");
    EXPECT_EQ(active_text(w.encoding_combo), "32-bit float WAV");
    const std::string log = event_log();
    for (const char* key : {"vad_threshold_db", "episode_sec", "kaiser_beta", "encoding", "vad_pre_roll_ms", "vad_hangover_ms"})
        EXPECT_NE(log.find(std::string("not a valid value for ") + key), std::string::npos) << key << "\n" << log;
    EXPECT_EQ(start_entries_error(w), "");
}

// The device is remembered by the server's identifier: a look-alike with the same label listed
// first is not chosen. A file of an earlier version (label only) picks a device by its label
// only when no other device shows it.
TEST_F(SettingsTest, DeviceIsRestoredByItsIdentifierNotItsLabel) {
    auto endpoint = [](const std::string& id, const std::string& label, bool is_default = false) {
        AudioDeviceInfo d = device(label, kBackendWasapi);
        d.id = id;
        d.is_default = is_default;
        return d;
    };
    auto run_with = [this](std::vector<AudioDeviceInfo> endpoints) {
        auto run = std::make_unique<Run>();
        run->sources = std::make_unique<SourceCatalogue>();
        run->session = std::make_unique<RecordingSession>(*run->sources);
        run->sources->select_backend(kBackendWasapi);
        run->sources->set_devices(kBackendWasapi, std::move(endpoints));
        run->mw = std::make_unique<MainWindow>(*run->sources, *run->session);
        build_main_window(*run->mw);
        connect_main_window_signals(*run->mw);
        refresh_status(*run->mw);
        load_window_settings(*run->mw);
        return run;
    };
    {
        auto first = run_with({endpoint("other", "Mic", true), endpoint("null.monitor", "[Loopback] Null Output")});
        gtk_combo_box_set_active(GTK_COMBO_BOX(first->mw->device_combo), 1);
        close_window(*first->mw);
    }
    {
        auto next = run_with({endpoint("ev5", "[Loopback] Null Output"), endpoint("other", "Mic", true),
                              endpoint("null.monitor", "[Loopback] Null Output")});
        EXPECT_EQ(active(next->mw->device_combo), 2);
        EXPECT_EQ(next->sources->device_index(), 2);
    }
    // An earlier file: the label alone.
    const struct {
        std::vector<AudioDeviceInfo> devices;
        int want;
    } old_files[] = {
        {{endpoint("other", "Mic", true), endpoint("null.monitor", "[Loopback] Null Output")}, 1},
        {{endpoint("ev5", "[Loopback] Null Output"), endpoint("other", "Mic", true),
          endpoint("null.monitor", "[Loopback] Null Output")},
         1},  // two show the label: neither is taken, the default is
    };
    for (const auto& c : old_files) {
        {
            std::ofstream out(ini(), std::ios::binary | std::ios::trunc);
            out << "[main]\ndevice=[Loopback] Null Output\n";
        }
        auto old = run_with(c.devices);
        EXPECT_EQ(active(old->mw->device_combo), c.want);
    }
}

}  // namespace
}  // namespace rer::test
