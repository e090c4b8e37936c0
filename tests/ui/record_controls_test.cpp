// Start, Stop, automatic stop and window close, over the real recording path. A scripted
// driver in the driver list stands in for a sound card; everything behind it is real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/file_safety.h"
#include "platform/asio/scripted_asio_driver.h"
#include "tests/support/small_fs.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/notify.h"
#include "ui/record_controls.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer::test {
namespace {

// One row of the table below: three entry texts and the value that reading each must give. The
// texts of a row do not affect one another, since each goes to its own reader; they share a row
// just to keep the table short.
struct ArgCase {
    const char* threshold;
    const char* episode;
    const char* kaiser;
    float want_threshold;
    uint32_t want_episode_ms;
    float want_kaiser;
};

// These readers do not refuse a text: one that starts with a number is read up to where the number
// ends ("-12.5dB" gives -12.5), and a result outside the range is moved to its nearest end, so 10
// dB becomes 0 and a Kaiser value of 45 becomes 30. An episode length of zero or less falls back
// to 2000 ms instead of a limit.
TEST(StartArgs, EntryTextsAreReadAndClamped) {
    // The episode text is in seconds and the result in whole milliseconds: "0.0015" is 1.5 ms and
    // rounds up to 2, while "5000" is cut to one hour, 3600000 ms. The Kaiser reader turns "inf"
    // and "nan" into its default 8.6, but the threshold reader turns "nan" into 0.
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
        // The row's texts go into the failure message, because the expectations of all rows sit on
        // the same lines and could not be told apart otherwise.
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

// A size that is not a power of two goes up to the next one, so "3000" gives 4096. The result
// stays within 256 and 1048576: "100" is raised to the lower end and "99999999" cut to the upper.
// "600000x" is read as 600000, which lies above 524288 and therefore rounds up to 1048576.
TEST(StartArgs, FftSizeIsAPowerOfTwoInRange) {
    const std::pair<std::optional<std::string>, uint32_t> cases[] = {
        {std::nullopt, 4096}, {"4096", 4096}, {"1024", 1024},    {"100", 256},         {"", 256},
        {"3000", 4096},       {"1048576", 1048576}, {"99999999", 1048576}, {"600000x", 1048576},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(fft_size_from_text(text), want) << text.value_or("(none)");
}

// Makes LC_NUMERIC a comma-decimal locale, generating de_DE.UTF-8 (as a desktop in Germany
// has it) the first time; false when the machine cannot.
bool use_comma_decimal_locale() {
    // setlocale returns null and leaves the locale as it was when the name is unknown, so this
    // doubles as the test for whether the locale is installed. On success the change holds for the
    // whole process; the caller has to set "C" again.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
    // A non-zero status covers both a missing localedef and one that may not write the system's
    // locales. The callers then skip their test instead of failing it.
    if (std::system("localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1") != 0) return false;
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

// Numbers read the same whatever LC_NUMERIC says (gtk_init takes it from the user's locale).
TEST(StartArgs, CommaDecimalLocaleStillReadsThePoint) {
    if (!use_comma_decimal_locale()) GTEST_SKIP() << "cannot generate the de_DE.UTF-8 locale here";
    // Without this check the test could pass with a point-decimal locale still in force and prove
    // nothing.
    ASSERT_EQ(std::strtod("8.6", nullptr), 8.0);  // the locale is active: strtod stops at the point
    EXPECT_EQ(kaiser_beta_from_text(std::string("8.6")), 8.6f);
    EXPECT_EQ(threshold_from_text(std::string("-40.5")), -40.5f);
    EXPECT_EQ(episode_ms_from_text(std::string("0.0015")), 2u);
    EXPECT_EQ(kaiser_beta_from_text(std::string("8,6")), 8.0f);  // a comma is not a decimal point here
    // The locale is shared by the whole process, so it is put back for the tests that run after
    // this one.
    std::setlocale(LC_NUMERIC, "C");
}

// Numbers too large or too small for a double: "1e999" becomes infinite, which the Kaiser reader
// replaces by its default, whereas the threshold reader takes "-1e999" down to its lower limit of
// -120. "1e-999" reads as 0, and an episode of 0 means the default 2000 ms.
TEST(StartArgs, SignsBlanksAndOverflow) {
    EXPECT_EQ(kaiser_beta_from_text(std::string("  +3.5")), 3.5f);
    EXPECT_EQ(kaiser_beta_from_text(std::string("1e999")), 8.6f);  // infinite
    EXPECT_EQ(threshold_from_text(std::string("-1e999")), -120.0f);
    EXPECT_EQ(episode_ms_from_text(std::string("1e-999")), 2000u);  // reads as 0
    // parse_number is the strict counterpart of the readers above: the whole text must be one
    // finite number, with no blank before it and nothing after it, or there is no result.
    EXPECT_EQ(parse_number("1.5"), std::optional<double>(1.5));
    for (const char* bad : {"", "abc", "1.5x", "inf", "nan", " 1", "1e999", "1,5"})
        EXPECT_EQ(parse_number(bad), std::nullopt) << bad;
    // Names are matched without regard to case, and "flat-top" also without its hyphen; the way
    // back from type to name gives the one spelling "flat-top". A near miss such as "hanning"
    // gives no type instead of a default.
    EXPECT_EQ(window_type_from_name("flattop"), std::optional<FftWindowType>(kWindowFlatTop));
    EXPECT_EQ(window_type_from_name("Flat-Top"), std::optional<FftWindowType>(kWindowFlatTop));
    EXPECT_EQ(window_type_from_name("blackman-harris"), std::optional<FftWindowType>(kWindowBlackmanHarris));
    EXPECT_EQ(window_type_from_name("hanning"), std::nullopt);
    EXPECT_STREQ(window_type_name(kWindowFlatTop), "flat-top");
}

class RecordControlsTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // The lambda reads start_result at the time of the click, so a test may change it between
        // two clicks. It holds a pointer to this fixture and is valid just as long as the fixture
        // lives.
        set_start_recording_fn([this](const StartArgs& a) {
            started.push_back(a);
            return start_result;
        });
    }
    std::vector<StartArgs> started;
    // False means that the start failed. The window then stays idle with Start enabled, so one
    // test can click several times without stopping a recording in between.
    bool start_result = false;
};

// The first click checks the arguments of untouched controls, the second those after each control
// has been changed to a value that differs from its default. A control wired to the wrong argument
// would show up in one of the two.
TEST_F(RecordControlsTest, StartPassesEveryControl) {
    sources->set_devices(kBackendPortAudio, {device("a"), device("b")});
    refresh_status(*mw);
    on_start_clicked(*mw);
    ASSERT_EQ(started.size(), 1u);
    const StartArgs d = started[0];
    EXPECT_EQ(d.device_index, 0);
    EXPECT_EQ(d.backend, kBackendNone);
    EXPECT_EQ(d.pw_source_index, -1);
    EXPECT_FALSE(d.analysis.vad_enabled);
    EXPECT_EQ(d.analysis.vad_threshold_db, -40.0f);
    EXPECT_EQ(d.analysis.vad_episode_ms, 2000u);
    EXPECT_EQ(d.analysis.fft_size, 4096u);
    EXPECT_EQ(d.analysis.window, kWindowHann);
    EXPECT_EQ(d.analysis.kaiser_beta, 8.6f);
    EXPECT_EQ(d.minutes, 1);

    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), 1);
    // Blocks the handlers connected with this window as their data, so that choosing a backend
    // changes the combo's value and nothing else. A handler that refreshed the device list could
    // undo the choice of device 1 made just above.
    g_signal_handlers_block_matched(mw->backend_combo, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, mw.get());
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 2);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw->vad_check), TRUE);
    gtk_entry_set_text(GTK_ENTRY(mw->vad_threshold_entry), "-55.5");
    gtk_entry_set_text(GTK_ENTRY(mw->episode_entry), "3");
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->fft_size_combo), 10);
    // With -1 no entry is active. The window type must then come out as kWindowUniform, not as the
    // Hann default seen in the first click.
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->fft_window_combo), -1);
    gtk_entry_set_text(GTK_ENTRY(mw->kaiser_entry), "12");
    gtk_entry_set_text(GTK_ENTRY(mw->take_rate_entry), "device");
    gtk_entry_set_text(GTK_ENTRY(mw->take_channels_entry), "3,1,5-6");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw->minutes_spin), 90);
    // Start ignores a click that comes less than a second after the one before it; without this
    // step the second click would start nothing.
    advance_ms(1000);
    on_start_clicked(*mw);
    ASSERT_EQ(started.size(), 2u);
    const StartArgs c = started[1];
    EXPECT_EQ(c.device_index, 1);
    EXPECT_EQ(c.backend, kBackendWasapi);
    EXPECT_TRUE(c.analysis.vad_enabled);
    EXPECT_EQ(c.analysis.vad_threshold_db, -55.5f);
    EXPECT_EQ(c.analysis.vad_episode_ms, 3000u);
    EXPECT_EQ(c.analysis.fft_size, 1048576u);
    EXPECT_EQ(c.analysis.window, kWindowUniform);
    EXPECT_EQ(c.analysis.kaiser_beta, 12.0f);
    EXPECT_EQ(c.minutes, 90);
    EXPECT_EQ(c.format.rate, 0u);  // the source's own
    // The entry counts channels from 1 and the list from 0, and the order typed is kept: "3,1,5-6"
    // gives 2, 0 and then the range 4, 5.
    EXPECT_EQ(c.format.channel_list, (std::vector<uint16_t>{2, 0, 4, 5}));
    EXPECT_TRUE(started[0].format.is_default());
    // The combo positions used across these tests are 2 for WASAPI and 3 for ASIO; no active entry
    // maps to no backend.
    EXPECT_EQ(backend_for_combo_index(3), kBackendAsio);
    EXPECT_EQ(backend_for_combo_index(-1), kBackendNone);
}

// Every entry is checked as rer-record checks the option of the same value: a value it would
// refuse starts no take, says why, and stays in the entry to be corrected.
TEST_F(RecordControlsTest, EntryValueARecorderWouldRefuseStartsNothing) {
    // `said` is looked for anywhere in the dialog's text, so a row can give the whole message or
    // just the part that matters.
    struct Case {
        GtkWidget* entry;
        const char* text;
        const char* said;
    };
    const Case cases[] = {
        {mw->vad_threshold_entry, "abc", "Bad value for Thresh dB: abc (not a number)"},
        {mw->vad_threshold_entry, "nan", "Bad value for Thresh dB: nan (not a number)"},
        {mw->vad_threshold_entry, "", "Bad value for Thresh dB: (empty) (not a number)"},
        {mw->vad_threshold_entry, "5", "Bad value for Thresh dB: 5 (allowed: -120 to 0)"},
        {mw->vad_threshold_entry, "-12.5dB", "(not a number)"},
        {mw->episode_entry, "0", "Bad value for Episode Sec: 0 (allowed: more than 0 up to 3600)"},
        {mw->episode_entry, "0.0001", "Bad value for Episode Sec: 0.0001 (below 1 ms)"},
        {mw->episode_entry, "inf", "Bad value for Episode Sec: inf (not a number)"},
        {mw->kaiser_entry, "31", "(allowed: 0 to 30)"},
        {mw->kaiser_entry, "8,6", "(not a number)"},
        {mw->take_rate_entry, "7000", "Bad value for Rate: 7000 (allowed: device or 8000 to 384000)"},
        {mw->take_channels_entry, "0,1", "Bad value for Channels: 0,1 ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // The valid text is kept and put back at the end of the round, so that one entry at a time
        // is wrong. Otherwise a later row could get the message for an earlier row's value.
        const std::string before = gtk_entry_get_text(GTK_ENTRY(c.entry));
        gtk_entry_set_text(GTK_ENTRY(c.entry), c.text);
        dialogs.clear();
        // Moves well past the one-second guard on Start. A click swallowed by the guard would
        // bring no dialog and look like a missing check.
        advance_ms(5000);
        on_start_clicked(*mw);
        EXPECT_TRUE(started.empty());
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
        EXPECT_NE(dialogs[0].text.find(c.said), std::string::npos) << dialogs[0].text;
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(c.entry)), c.text);
        gtk_entry_set_text(GTK_ENTRY(c.entry), before.c_str());
    }
    // Blanks around a number are taken; then the start goes ahead.
    gtk_entry_set_text(GTK_ENTRY(mw->vad_threshold_entry), " -6 ");
    advance_ms(5000);
    on_start_clicked(*mw);
    // parse_number refuses a leading blank, yet " -6 " typed in an entry is accepted and arrives
    // as -6. This last click also shows that the refused ones left the window able to start.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].analysis.vad_threshold_db, -6.0f);
}

TEST_F(RecordControlsTest, DefaultsReadTheSameInACommaDecimalLocale) {
    if (!use_comma_decimal_locale()) GTEST_SKIP() << "cannot generate the de_DE.UTF-8 locale here";
    gtk_entry_set_text(GTK_ENTRY(mw->vad_threshold_entry), "-40.5");
    on_start_clicked(*mw);
    // Set back before the first assertion, since a failed ASSERT leaves the test at once and would
    // carry the comma locale into the next one.
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].analysis.kaiser_beta, 8.6f);  // the entry's default "8.6", not 8
    EXPECT_EQ(started[0].analysis.vad_threshold_db, -40.5f);
}

// Clicks at 0, 500 and 1000 ms must give 1, 1 and 2 starts. The guard counts from the click that
// was accepted: the ignored one at 500 ms does not extend it, or the click at 1000 ms would be
// ignored too. The result of the start makes no difference to the guard.
TEST_F(RecordControlsTest, ClicksWithinASecondStartOnceAlsoAfterAFailure) {
    freeze_clock();  // a start may take a while on a loaded machine
    for (bool result : {false, true}) {
        SCOPED_TRACE(result);
        started.clear();
        start_result = result;
        // Separates this round from the last click of the previous one, which would otherwise
        // block the first click here.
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

// Calls set_recording_lock directly, with no recording behind it, to check which widgets it
// switches. The group must follow the lock both ways; a new control that may not change during a
// take belongs in this list.
TEST_F(MainWindowTest, RecordingLockGroup) {
    GtkWidget* const group[] = {mw->device_combo,      mw->backend_combo,    mw->pw_source_combo, mw->vad_check,
                                mw->vad_threshold_entry, mw->episode_entry,  mw->loopback_button, mw->refresh_button,
                                mw->loopback_mode_combo, mw->target_combo,   mw->app_combo,       mw->fft_size_combo,
                                mw->fft_window_combo,  mw->kaiser_entry,       mw->take_rate_entry, mw->take_channels_entry,
                                mw->pre_roll_entry,    mw->hangover_entry};
    EXPECT_FALSE(sensitive(mw->marker_button));
    set_recording_lock(*mw, true);
    EXPECT_FALSE(sensitive(mw->start_button));
    EXPECT_TRUE(sensitive(mw->stop_button));
    EXPECT_TRUE(sensitive(mw->marker_button));
    for (GtkWidget* w : group) EXPECT_FALSE(sensitive(w));
    // The take's length and the wave display's scale stay usable during a take.
    EXPECT_TRUE(sensitive(mw->minutes_spin));
    EXPECT_TRUE(sensitive(mw->wave_amp_combo));
    set_recording_lock(*mw, false);
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
    EXPECT_FALSE(sensitive(mw->marker_button));
    // Kaiser β comes back only with the Kaiser window chosen (Hann is).
    for (GtkWidget* w : group) EXPECT_EQ(sensitive(w), w != mw->kaiser_entry);
}

// A real recording from a scripted driver that plays a 1 kHz sine into both inputs.
class RecordingTest : public MainWindowTest {
protected:
    // The order matters. The working directory is changed first, so that files with relative names
    // land in the temporary folder, and the driver is registered before the base class sets up the
    // window, so that it is there from the start.
    void SetUp() override {
        cwd = std::make_unique<ScopedCwd>(dir.path());
        ScriptedAsioScript script;
        script.run_thread = true;
        script.period = std::chrono::microseconds(5333);  // 256 frames at 48 kHz
        driver = std::make_shared<ScriptedAsio>(script);
        // Fills one half of the driver's double buffer, with the same block for every open
        // channel. The samples are written as floats, so a frame of the two channels takes 8
        // bytes, the figure used in the byte counts of these tests.
        driver->fill = [this](ScriptedAsio& d, int32_t half) {
            const int32_t frames = d.created_frames();
            std::vector<float> block(static_cast<size_t>(frames));
            // `phase` counts samples across calls, so the sine runs on from one block to the next
            // without a jump; at 48 kHz one cycle of 1 kHz is 48 samples. A phase restarted with
            // each block would add other frequencies to the recording.
            for (float& s : block) s = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * phase++ / 48000.0));
            for (size_t slot = 0; slot < d.created_channels().size(); ++slot) {
                d.write_samples(static_cast<int32_t>(slot), half, block.data(), block.size() * sizeof(float));
            }
        };
        register_scripted_asio_driver("Scripted Box", driver);
        MainWindowTest::SetUp();
    }
    // Capture has to end before its driver is removed, and the working directory is left last,
    // while the temporary folder still exists: `dir` is a member and is deleted after this method.
    void TearDown() override {
        MainWindowTest::TearDown();  // the session stops any capture
        asio_driver_list().remove_current_driver();  // the next test loads its own driver
        cwd.reset();
    }

    // Chooses the scripted driver and presses Start.
    void start() {
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);  // ASIO: refresh + report
        int index = -1;
        // The driver is looked up by its id, as the list may hold others and its position is not
        // fixed.
        for (size_t i = 0; i < sources->devices(kBackendAsio).size(); ++i) {
            if (sources->devices(kBackendAsio)[i].id == "Scripted Box") index = static_cast<int>(i);
        }
        ASSERT_GE(index, 0);
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
        // Choosing ASIO above has already produced a dialog with its report. Clearing it here lets
        // a test count just the dialogs of its own take.
        dialogs.clear();
        on_start_clicked(*mw);
        ASSERT_TRUE(model->recording) << model->audio_backend.last_error();
        EXPECT_FALSE(sensitive(mw->start_button));
        EXPECT_TRUE(sensitive(mw->stop_button));
        // Waits for a quarter of a second of audio on disk: 48000 frames of 8 bytes, divided by 4,
        // is 96000 bytes. It gives up after about one second (200 rounds of 5 ms), so that a
        // stalled writer cannot hang the test.
        for (int i = 0; i < 200 && model->disk_writer.bytes_written() < 48000 * 8 / 4; ++i) g_usleep(5000);
    }

    // Runs ticks until the session has finished its stop or conversion.
    bool tick_until_idle(double seconds = 60.0) {
        // The limit uses the real clock, not the one that advance_ms moves, because the stop and
        // conversion are real work on another thread. No main loop runs here, so the ticks that
        // bring the result into the window are made by hand. A false return means the time ran
        // out.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!mw->session.idle() && std::chrono::steady_clock::now() < end) {
            on_timer_tick(*mw);
            g_usleep(2000);
        }
        return mw->session.idle();
    }

    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    std::shared_ptr<ScriptedAsio> driver;
    // Index of the next sine sample, carried from one buffer to the next.
    uint64_t phase = 0;
};

gboolean destroy_window(gpointer window);

TEST_F(RecordingTest, TimedRecordingStopsByItselfAndIsConverted) {
    std::vector<std::string> notified;
    set_desktop_notify_fn([&](const std::string& title, const std::string& body) { notified.push_back(title + ": " + body); });
    start();
    const std::string wav = model->wav_path;
    on_timer_tick(*mw);  // sees the first frame: the minute counts from here
    EXPECT_TRUE(model->recording);
    EXPECT_TRUE(notified.empty());
    // One minute is the default length of a take. Moving the test's clock makes it pass at once,
    // so the file holds far less than a minute of sound.
    advance_ms(60000);
    on_timer_tick(*mw);
    // Stopped by itself, and said so in the window and to the desktop; Start stays locked
    // until the conversion is done.
    EXPECT_FALSE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
    EXPECT_EQ(notified, std::vector<std::string>{"Recording stopped: The take reached its length of 1 min and was stopped"});
    // The lambda refers to the local `notified`, so it is taken out before an ASSERT can end the
    // test and leave it pointing at a dead vector.
    set_desktop_notify_fn(nullptr);
    ASSERT_TRUE(tick_until_idle());
    EXPECT_FALSE(model->recording);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
    EXPECT_EQ(label_text(mw->progress_label), "0.0%");
    EXPECT_EQ(label_text(mw->session_label), "The take reached its length of 1 min and was stopped");
    const SoundFile f = read_sound_file(dir.file(wav));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
    // The tone that the driver played must come back within 1 Hz, which shows that samples,
    // channel order and rate survived the way through RAW file and conversion.
    EXPECT_NEAR(dominant_frequency(channel(f.samples, 2, 0), 48000, 0.0, 0.1), 1000.0, 1.0);
}

// Ctrl+M during a take: a marker "Marker N" per press, at the frames the take held, in the
// converted file's label file; idle, Ctrl+M does nothing.
TEST_F(RecordingTest, CtrlMPutsNumberedMarkersInTheTake) {
    gtk_widget_show_all(mw->window);
    // The call returns whether the key was handled: false while idle, when the marker button is
    // disabled, and true during a take.
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(mw->window), GDK_KEY_m, GDK_CONTROL_MASK));
    start();
    std::vector<uint64_t> held;
    for (int press = 0; press < 2; ++press) {
        // Read before the press, so it is a lower bound for the marker: frames may still arrive
        // between this line and the moment the marker is set.
        const uint64_t before = model->take_bytes.load() / 8;
        ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(mw->window), GDK_KEY_m, GDK_CONTROL_MASK));
        held.push_back(before);
        // The next press a tenth of a second of audio after the frame this one marked.
        const uint64_t marked = mw->session.last_marker_frame();
        // 4800 frames are 0.1 s at 48 kHz. The wait starts from the frame the session really
        // marked, not from the count read before the press, which makes the distance of 0.1 s
        // checked below certain. It lasts at most about 20 s.
        for (int i = 0; i < 4000 && model->take_bytes.load() / 8 < marked + 4800; ++i) g_usleep(5000);
        ASSERT_GE(model->take_bytes.load() / 8, marked + 4800);
    }
    EXPECT_EQ(mw->session.marker_count(), 2);
    const std::string wav = model->wav_path;
    on_stop_clicked(*mw);
    EXPECT_FALSE(sensitive(mw->marker_button));
    ASSERT_TRUE(tick_until_idle());
    EXPECT_TRUE(dialogs.empty());
    // The label file stands beside the WAV file under the same name, with the four characters of
    // ".wav" replaced.
    const std::string labels = read_file(dir.file(wav.substr(0, wav.size() - 4) + ".labels.txt"));
    std::istringstream lines(labels);
    std::vector<std::string> names;
    std::vector<double> at;
    for (std::string line; std::getline(lines, line);) {
        // A label line has three fields split by tabs: the first is a time in seconds, and the
        // name follows the second tab.
        const size_t tab = line.find('\t');
        const size_t tab2 = line.find('\t', tab + 1);
        at.push_back(std::stod(line.substr(0, tab)));
        names.push_back(line.substr(tab2 + 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Marker 1", "Marker 2"})) << labels;
    ASSERT_EQ(at.size(), 2u);
    // Each at or after the frames held just before its press, and at least 0.1 s apart.
    EXPECT_GE(at[0] * 48000 + 0.5, static_cast<double>(held[0]));
    // The label file holds decimal seconds. Adding half a frame keeps a time that was rounded down
    // slightly from counting as one frame too early.
    EXPECT_GE(at[1] * 48000 + 0.5, static_cast<double>(held[1]));
    EXPECT_GE(at[1] - at[0], 0.1);
}

TEST_F(RecordingTest, StopReturnsAtOnceAndTheWindowShowsTheConversion) {
    start();
    on_stop_clicked(*mw);
    // The stop and the conversion run on the session's thread; the window goes on.
    EXPECT_EQ(mw->session.state(), RecordingSession::State::Finishing);
    EXPECT_FALSE(sensitive(mw->start_button));
    EXPECT_FALSE(sensitive(mw->stop_button));
    refresh_status(*mw);
    const std::string shown = label_text(mw->progress_label);
    // Both texts are right, since the session's thread may or may not have reached the conversion
    // by now. The label is read once, so that the next check compares the same state.
    EXPECT_TRUE(shown == "Stopping..." || shown.rfind("Converting ", 0) == 0) << shown;
    EXPECT_EQ(label_text(mw->session_label), shown);
    ASSERT_TRUE(tick_until_idle());
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(file_exists(dir.file(model->wav_path)));
}

// The file URI of `path`.
std::string file_uri(const std::string& path) {
    // The string belongs to the caller and is freed below. A path that is not absolute gives null,
    // which becomes an empty text here; g_free accepts null.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    return text;
}

// After a take the window names its file in full, and "Open Folder" asks the desktop for the
// folder that holds it: before any take, the output folder.
TEST_F(RecordingTest, TakeFileIsNamedInFullAndOpenFolderAsksForItsFolder) {
    std::vector<std::string> asked;
    set_open_uri_fn([&](const std::string& uri) { asked.push_back(uri); });
    // Resolves symbolic links in the temporary folder's path, so that it can be compared with the
    // full path the window shows.
    const std::string here = std::filesystem::canonical(dir.path()).string();
    gtk_button_clicked(GTK_BUTTON(mw->open_folder_button));

    TempDir elsewhere;
    const std::string chosen = std::filesystem::canonical(elsewhere.path()).string();
    start();
    on_stop_clicked(*mw);
    ASSERT_TRUE(tick_until_idle());
    refresh_status(*mw);
    const std::string wav = model->wav_path;
    ASSERT_FALSE(wav.empty());
    EXPECT_EQ(label_text(mw->wav_label), "WAV: " + here + "/" + std::filesystem::path(wav).filename().string());
    gtk_button_clicked(GTK_BUTTON(mw->open_folder_button));

    // A chosen folder: its takes are named with it.
    on_output_dir_chosen(*mw, chosen);
    advance_ms(2000);  // past the double-click guard of Start
    start();
    on_stop_clicked(*mw);
    ASSERT_TRUE(tick_until_idle());
    refresh_status(*mw);
    // Checked by its beginning, because the rest of the file name differs from take to take.
    EXPECT_EQ(label_text(mw->wav_label).rfind("WAV: " + chosen + "/Divova", 0), 0u) << label_text(mw->wav_label);
    gtk_button_clicked(GTK_BUTTON(mw->open_folder_button));
    set_open_uri_fn(nullptr);

    // One request per click: before any take, after a take in the working directory, and after one
    // in the chosen folder.
    EXPECT_EQ(asked, (std::vector<std::string>{file_uri(here), file_uri(here), file_uri(chosen)}));
}

TEST_F(RecordingTest, ConversionFailureAfterAutomaticStopIsShownOnce) {
    start();
    on_timer_tick(*mw);
    // The writer keeps its open file after the name is removed, so the take itself goes on
    // undisturbed. The failure comes later, when the conversion asks for the file by name.
    ASSERT_EQ(std::remove(dir.file(model->raw_path).c_str()), 0);
    advance_ms(60000);
    on_timer_tick(*mw);
    ASSERT_TRUE(tick_until_idle());
    // Further ticks after the end: a failure reported per tick would give more than the one dialog
    // expected below.
    on_timer_tick(*mw);
    on_timer_tick(*mw);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(dialogs[0].text.rfind("Conversion failed: Failed to get RAW file size '", 0), 0u) << dialogs[0].text;
    // The RAW file is gone: no command to convert it is offered, and nothing says it is kept.
    EXPECT_NE(dialogs[0].text.find("no longer exists"), std::string::npos) << dialogs[0].text;
    EXPECT_EQ(dialogs[0].text.find("rer-convert"), std::string::npos) << dialogs[0].text;
    EXPECT_EQ(dialogs[0].text.find("is kept"), std::string::npos) << dialogs[0].text;
    EXPECT_TRUE(sensitive(mw->start_button));
}

TEST_F(RecordingTest, StartInAReadOnlyFolderSaysWhyAndLeavesNothing) {
    // The window runs in a read-only working directory, its default output folder.
    const std::string ro = dir.path() + "/ro";
    std::filesystem::create_directory(ro);
    // The folder is mounted onto itself so that it alone can be made read-only. Permission bits
    // would not do, as the root user that mounting needs may write in spite of them. Where
    // mounting is not allowed, the test is skipped.
    if (std::system(("mount --bind '" + ro + "' '" + ro + "' && mount -o remount,bind,ro '" + ro + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a read-only folder here";
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), 0);
    dialogs.clear();  // the ASIO choice reported its drivers
    {
        // The inner block ends before the unmount: a mount that is still the process's working
        // directory is busy and cannot be released.
        ScopedCwd in_ro(ro);
        refresh_status(*mw);
        on_start_clicked(*mw);
        refresh_status(*mw);
    }
    // Done before the assertions, so that a failed one does not leave the mount behind inside the
    // temporary folder.
    std::system(("umount '" + ro + "'").c_str());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(dialogs[0].text.rfind("Cannot create Divova_", 0), 0u) << dialogs[0].text;
    EXPECT_NE(dialogs[0].text.find(".raw: Read-only file system"), std::string::npos) << dialogs[0].text;
    EXPECT_TRUE(sensitive(mw->start_button));
    EXPECT_FALSE(model->recording);
    EXPECT_EQ(label_text(mw->raw_label), "RAW: ");  // no file was started
    EXPECT_EQ(label_text(mw->wav_label), "WAV: ");
    EXPECT_TRUE(std::filesystem::is_empty(ro));
}

TEST_F(RecordingTest, LeftOverTakeIsOfferedAndConvertedAtLaunch) {
    const std::string raw = "Divova_2026_02_03_04_05_06.raw";
    // A second of stereo float sound at 48 kHz is 48000 * 8 = 384000 bytes. Three of them are
    // 1152000 bytes, offered as "1.2 MB, 0:03" and converted to 144000 frames.
    std::ofstream(dir.file(raw), std::ios::binary) << std::string(384000 * 3, '\0');
    std::string asked;
    set_recovery_dialog_hook([&](const std::string& text) {
        asked = text;
        return true;
    });
    const bool started = offer_recovery(*mw);
    set_recovery_dialog_hook(nullptr);
    ASSERT_TRUE(started);
    EXPECT_NE(asked.find(raw + " (1.2 MB, 0:03)"), std::string::npos) << asked;
    EXPECT_FALSE(sensitive(mw->start_button));  // as during a stop's conversion
    ASSERT_TRUE(tick_until_idle());
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(sensitive(mw->start_button));
    const SoundFile f = read_sound_file(dir.file("Divova_2026_02_03_04_05_06.wav"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames, 144000u);
    EXPECT_FALSE(offer_recovery(*mw));  // nothing left to offer
}

// A RAW file another recorder holds locked (a take still being recorded) is not offered: the
// others are, and the log says why the locked one was left alone.
TEST_F(RecordingTest, TakeStillBeingRecordedIsNotOffered) {
    const std::string free_raw = "Divova_2026_02_03_04_05_08.raw";
    const std::string held_raw = "Divova_2026_02_03_04_05_09.raw";
    std::ofstream(dir.file(free_raw), std::ios::binary) << std::string(384000, '\0');
    std::ofstream(dir.file(held_raw), std::ios::binary) << std::string(384000, '\0');
    // The lock is held through a descriptor of the test's own, in the same process as the window,
    // and must be noticed all the same. It stays open until the end of the test, since closing it
    // would release the file.
    const int held = ::open(dir.file(held_raw).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(lock_take_file(held));
    // Repeated log lines can be held back; the reset makes sure that the line looked for below is
    // not suppressed because of an earlier test.
    EventLog::instance().reset_rate_limit_for_tests();
    std::vector<std::string> asked;
    set_recovery_dialog_hook([&](const std::string& text) {
        asked.push_back(text);
        // The offer is declined, so the free file stays unconverted and offer_recovery returns
        // false even though it did ask.
        return false;
    });
    EXPECT_FALSE(offer_recovery(*mw));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(free_raw), std::string::npos) << asked[0];
    EXPECT_EQ(asked[0].find(held_raw), std::string::npos) << asked[0];
    EXPECT_NE(read_file(dir.file(kEventLogFileName)).find(held_raw + " is still being recorded"), std::string::npos);

    // Only the held one left: no question at all.
    std::filesystem::remove(dir.file(free_raw));
    asked.clear();
    EXPECT_FALSE(offer_recovery(*mw));
    EXPECT_TRUE(asked.empty());
    set_recovery_dialog_hook(nullptr);
    ::close(held);
}

TEST_F(RecordingTest, ClosingDuringAConversionLeavesTheRawAndNoHalfWav) {
    // A 4 GiB left-over take (sparse) is converted; the window closes while it copies.
    const std::string raw = dir.file("Divova_2026_02_03_04_05_07.raw");
    {
        std::ofstream f(raw, std::ios::binary);
        // Writing one byte at offset 4 GiB - 1 gives the file its full size while taking hardly
        // any disk space. The size keeps the conversion busy long enough to be interrupted.
        f.seekp((4ll << 30) - 1);
        f.put('\0');
    }
    set_recovery_dialog_hook([](const std::string&) { return true; });
    const bool started = offer_recovery(*mw);
    set_recovery_dialog_hook(nullptr);
    ASSERT_TRUE(started);
    // The fraction is negative until the conversion has begun. Closing earlier would test a
    // cancelled wait instead of a cancelled copy; the loop gives up after about 2 s.
    for (int i = 0; i < 2000 && mw->session.snapshot().convert_fraction < 0; ++i) g_usleep(1000);
    g_idle_add(destroy_window, mw->window);
    gtk_main();  // quit by the window's "destroy" handler
    window_gone = true;
    EXPECT_TRUE(mw->session.idle());
    EXPECT_TRUE(mw->session.last_outcome().cancelled);
    EXPECT_FALSE(file_exists(dir.file("Divova_2026_02_03_04_05_07.wav")));
    // The unfinished output carries ".part" in its name while it is written, and a cancelled
    // conversion has to remove it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    EXPECT_EQ(std::filesystem::file_size(raw), 4ull << 30);
}

TEST_F(RecordingTest, FullOutputFolderStopsTheTakeAndSaysSo) {
    SmallTmpfs disk;
    std::string why;
    // At 384000 bytes per second a disk of 1 MiB is full after less than 3 s, yet it has room for
    // the 96000 bytes that start() waits for.
    if (!disk.mount(1 << 20, &why)) GTEST_SKIP() << why;
    on_output_dir_chosen(*mw, disk.path());
    EXPECT_NE(label_text(mw->free_space_label).find("low disk space"), std::string::npos)
        << label_text(mw->free_space_label);
    start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The disk fills in real time, so this loop waits on the real clock and ticks until the
    // session leaves Recording by itself. Nothing here presses Stop.
    while (mw->session.state() == RecordingSession::State::Recording && std::chrono::steady_clock::now() < end) {
        on_timer_tick(*mw);
        g_usleep(10000);
    }
    ASSERT_TRUE(tick_until_idle());
    EXPECT_NE(label_text(mw->session_label).find(": the disk is full (No space left on device) - the take was stopped"),
              std::string::npos)
        << label_text(mw->session_label);
    ASSERT_EQ(dialogs.size(), 1u);
    // The RAW file still exists in this case, so the dialog offers the command that converts it
    // later, unlike the failure where the file was gone.
    EXPECT_NE(dialogs[0].text.find("rer-convert '" + model->raw_path + "'"), std::string::npos) << dialogs[0].text;
    EXPECT_FALSE(file_exists(model->wav_path));
}

// Run as an idle callback, so that the window is destroyed from inside gtk_main: the quit needs a
// running loop to end, and a window destroyed before the loop began would leave it running for
// good. G_SOURCE_REMOVE makes it run once.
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
    // Tells the fixture that the window has already been destroyed, so that it is not destroyed a
    // second time.
    window_gone = true;
    EXPECT_FALSE(model->recording);
    EXPECT_FALSE(model->disk_writer.running());
    EXPECT_FALSE(file_exists(dir.file(wav)));
    const std::string bytes = read_file(dir.file(raw));
    EXPECT_GT(bytes.size(), 0u);
    // The file must hold as many bytes as the writer counted, so nothing was left in a buffer when
    // the window closed. A length divisible by 8 means that the last frame is whole.
    EXPECT_EQ(bytes.size(), model->disk_writer.bytes_written());
    EXPECT_EQ(bytes.size() % 8, 0u);
}

}  // namespace
}  // namespace rer::test
