// Start, Stop, automatic stop and window close, over the real recording path. A scripted
// driver in the driver list stands in for a sound card; everything behind it is real.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "platform/asio/scripted_asio_driver.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/record_controls.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer::test {
namespace {

struct ArgCase {
    const char* threshold;
    const char* episode;
    const char* kaiser;
    float want_threshold;
    uint32_t want_episode_ms;
    float want_kaiser;
};

TEST(StartArgs, EntryTextsAreReadAndClamped) {
    const ArgCase cases[] = {
        {"-40.0", "2", "8.6", -40.0f, 2000, 8.6f},  // the defaults
        {"10", "0", "45", 0.0f, 2000, 30.0f},
        {"-200", "-3", "-1", -120.0f, 2000, 0.0f},
        {"abc", "0.0015", "inf", 0.0f, 2, 8.6f},
        {"", "5000", "", 0.0f, 3600000, 0.0f},
        {"-12.5dB", "1.5s", "nan", -12.5f, 1500, 8.6f},
        {"nan", "nan", "7", 0.0f, 0, 7.0f},
        {"-120", "", "30", -120.0f, 2000, 30.0f},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(std::string(c.threshold) + " / " + c.episode + " / " + c.kaiser);
        EXPECT_EQ(threshold_from_text(std::string(c.threshold)), c.want_threshold);
        EXPECT_EQ(episode_ms_from_text(std::string(c.episode)), c.want_episode_ms);
        EXPECT_EQ(kaiser_beta_from_text(std::string(c.kaiser)), c.want_kaiser);
    }
    // No text at all.
    EXPECT_EQ(threshold_from_text(std::nullopt), -40.0f);
    EXPECT_EQ(episode_ms_from_text(std::nullopt), 2000u);
    EXPECT_EQ(kaiser_beta_from_text(std::nullopt), 8.6f);
}

TEST(StartArgs, FftSizeIsAPowerOfTwoInRange) {
    const std::pair<std::optional<std::string>, uint32_t> cases[] = {
        {std::nullopt, 4096}, {"4096", 4096}, {"1024", 1024},    {"100", 256},         {"", 256},
        {"3000", 4096},       {"1048576", 1048576}, {"99999999", 1048576}, {"600000x", 1048576},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(fft_size_from_text(text), want) << text.value_or("(none)");
}

class RecordControlsTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        set_start_recording_fn([this](AppModel&, const StartArgs& a) {
            started.push_back(a);
            return start_result;
        });
    }
    std::vector<StartArgs> started;
    bool start_result = false;
};

TEST_F(RecordControlsTest, StartPassesEveryControl) {
    model->pa_devices = {device("a"), device("b")};
    refresh_status(*mw);
    on_start_clicked(*mw);
    ASSERT_EQ(started.size(), 1u);
    const StartArgs d = started[0];
    EXPECT_EQ(d.device_index, 0);
    EXPECT_EQ(d.backend, kBackendNone);
    EXPECT_EQ(d.pw_source_index, -1);
    EXPECT_FALSE(d.vad_enabled);
    EXPECT_EQ(d.vad_threshold_db, -40.0f);
    EXPECT_EQ(d.vad_episode_ms, 2000u);
    EXPECT_EQ(d.fft_size, 4096u);
    EXPECT_EQ(d.window, kWindowHann);
    EXPECT_EQ(d.kaiser_beta, 8.6f);
    EXPECT_EQ(d.minutes, 1);

    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), 1);
    g_signal_handlers_block_matched(mw->backend_combo, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, mw.get());
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 2);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw->vad_check), TRUE);
    gtk_entry_set_text(GTK_ENTRY(mw->vad_threshold_entry), "-55.5");
    gtk_entry_set_text(GTK_ENTRY(mw->episode_entry), "3");
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->fft_size_combo), 10);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->fft_window_combo), -1);
    gtk_entry_set_text(GTK_ENTRY(mw->kaiser_entry), "12");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw->minutes_spin), 90);
    advance_ms(1000);
    on_start_clicked(*mw);
    ASSERT_EQ(started.size(), 2u);
    const StartArgs c = started[1];
    EXPECT_EQ(c.device_index, 1);
    EXPECT_EQ(c.backend, kBackendWasapi);
    EXPECT_TRUE(c.vad_enabled);
    EXPECT_EQ(c.vad_threshold_db, -55.5f);
    EXPECT_EQ(c.vad_episode_ms, 3000u);
    EXPECT_EQ(c.fft_size, 1048576u);
    EXPECT_EQ(c.window, kWindowUniform);
    EXPECT_EQ(c.kaiser_beta, 12.0f);
    EXPECT_EQ(c.minutes, 90);
    EXPECT_EQ(backend_for_combo_index(3), kBackendAsio);
    EXPECT_EQ(backend_for_combo_index(-1), kBackendNone);
}

TEST_F(RecordControlsTest, ClicksWithinASecondStartOnceAlsoAfterAFailure) {
    for (bool result : {false, true}) {
        SCOPED_TRACE(result);
        started.clear();
        start_result = result;
        advance_ms(5000);
        on_start_clicked(*mw);
        advance_ms(500);
        on_start_clicked(*mw);
        EXPECT_EQ(started.size(), 1u);
        advance_ms(500);
        on_start_clicked(*mw);
        EXPECT_EQ(started.size(), 2u);
    }
}

TEST_F(RecordControlsTest, FailedStartChangesNothing) {
    on_start_clicked(*mw);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
}

TEST_F(MainWindowTest, RecordingLockGroup) {
    GtkWidget* const group[] = {mw->device_combo,      mw->backend_combo,    mw->pw_source_combo, mw->vad_check,
                                mw->vad_threshold_entry, mw->episode_entry,  mw->loopback_button, mw->refresh_button,
                                mw->loopback_mode_combo, mw->target_combo,   mw->app_combo,       mw->fft_size_combo,
                                mw->fft_window_combo,  mw->kaiser_entry};
    set_recording_lock(*mw, true);
    EXPECT_FALSE(sensitive(mw->start_button));
    EXPECT_TRUE(sensitive(mw->stop_button));
    for (GtkWidget* w : group) EXPECT_FALSE(sensitive(w));
    EXPECT_TRUE(sensitive(mw->minutes_spin));
    EXPECT_TRUE(sensitive(mw->wave_amp_combo));
    set_recording_lock(*mw, false);
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
    for (GtkWidget* w : group) EXPECT_TRUE(sensitive(w));
}

// A real recording from a scripted driver that plays a 1 kHz sine into both inputs.
class RecordingTest : public MainWindowTest {
protected:
    void SetUp() override {
        cwd = std::make_unique<ScopedCwd>(dir.path());
        ScriptedAsioScript script;
        script.run_thread = true;
        script.period = std::chrono::microseconds(5333);  // 256 frames at 48 kHz
        driver = std::make_shared<ScriptedAsio>(script);
        driver->fill = [this](ScriptedAsio& d, int32_t half) {
            const int32_t frames = d.created_frames();
            std::vector<float> block(static_cast<size_t>(frames));
            for (float& s : block) s = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * phase++ / 48000.0));
            for (size_t slot = 0; slot < d.created_channels().size(); ++slot) {
                d.write_samples(static_cast<int32_t>(slot), half, block.data(), block.size() * sizeof(float));
            }
        };
        register_scripted_asio_driver("Scripted Box", driver);
        MainWindowTest::SetUp();
    }
    void TearDown() override {
        MainWindowTest::TearDown();  // the model stops any capture
        asio_driver_list().remove_current_driver();  // the next test loads its own driver
        cwd.reset();
    }

    // Chooses the scripted driver and presses Start.
    void start() {
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);  // ASIO: refresh + report
        int index = -1;
        for (size_t i = 0; i < model->asio_devices.size(); ++i) {
            if (model->asio_devices[i].id == "Scripted Box") index = static_cast<int>(i);
        }
        ASSERT_GE(index, 0);
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
        dialogs.clear();
        on_start_clicked(*mw);
        ASSERT_TRUE(model->recording) << model->audio_backend.last_error();
        EXPECT_FALSE(sensitive(mw->start_button));
        EXPECT_TRUE(sensitive(mw->stop_button));
        for (int i = 0; i < 200 && model->disk_writer.bytes_written() < 48000 * 8 / 4; ++i) g_usleep(5000);
    }

    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    std::shared_ptr<ScriptedAsio> driver;
    uint64_t phase = 0;
};

TEST_F(RecordingTest, TimedRecordingStopsByItselfAndIsConverted) {
    start();
    const std::string wav = model->wav_path;
    on_timer_tick(*mw);
    EXPECT_TRUE(model->recording);  // not yet a minute
    advance_ms(60000);
    on_timer_tick(*mw);
    EXPECT_FALSE(model->recording);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
    EXPECT_EQ(label_text(mw->progress_label), "0.0%");
    const SoundFile f = read_sound_file(dir.file(wav));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_NEAR(dominant_frequency(channel(f.samples, 2, 0), 48000, 0.0, 0.1), 1000.0, 1.0);
}

TEST_F(RecordingTest, ConversionFailureAfterAutomaticStopIsShownOnce) {
    start();
    ASSERT_EQ(std::remove(dir.file(model->raw_path).c_str()), 0);
    advance_ms(60000);
    on_timer_tick(*mw);
    on_timer_tick(*mw);
    on_timer_tick(*mw);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(dialogs[0].text.rfind("Conversion failed: ", 0), 0u) << dialogs[0].text;
    EXPECT_GT(dialogs[0].text.size(), std::strlen("Conversion failed: "));
    EXPECT_TRUE(sensitive(mw->start_button));
}

gboolean destroy_window(gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(window));
    return G_SOURCE_REMOVE;
}

TEST_F(RecordingTest, ClosingTheWindowKeepsTheRawFileAndMakesNoWav) {
    start();
    const std::string raw = model->raw_path;
    const std::string wav = model->wav_path;
    g_idle_add(destroy_window, mw->window);
    gtk_main();  // quit by the window's "destroy" handler
    window_gone = true;
    EXPECT_FALSE(model->recording);
    EXPECT_FALSE(model->disk_writer.running());
    EXPECT_FALSE(file_exists(dir.file(wav)));
    const std::string bytes = read_file(dir.file(raw));
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_EQ(bytes.size(), model->disk_writer.bytes_written());
    EXPECT_EQ(bytes.size() % 8, 0u);
}

}  // namespace
}  // namespace rer::test
