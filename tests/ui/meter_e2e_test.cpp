// The window's loudness over a real sound server: the window (in this process, under Xvfb)
// records the loopback of a null sink that plays a steady tone; the take line shows its
// loudness while recording, and after the stop agrees with rer-analyze --loudness of the WAV.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/status.h"

namespace rer::test {
namespace {

// Runs the main window against a live sound server and checks its readings against one constant,
// the level handed to the tone player. The fixture brings up the server, the sink, the tone and a
// temporary working directory before the window, and takes them down in reverse. The tests select
// the sink's loopback in the device list, start a capture, poll with tick_until while audio flows
// and end the take with stop_and_finish. Results are then read from the window's labels and
// meters, the model and the WAV.
constexpr double kToneDbfs = -12.0;
const std::string kAnalyze = std::string(RER_BINARY_DIR) + "/tools/rer-analyze";

// The window prints U+2212 as its minus sign, which std::stod can't read. The loop ends because
// the replacement never contains the searched sequence.
std::string ascii(std::string s) {
    const std::string minus = "\u2212";
    for (size_t p; (p = s.find(minus)) != std::string::npos;) s.replace(p, minus.size(), "-");
    return s;
}

// A figure of the take line ("S -12.0", "I -12.0 LUFS", "TP -12.0 dBTP"); NaN when missing.
double take_figure(const std::string& line, const std::string& key) {
    std::smatch m;
    // The match holds iterators into the searched string, so the converted copy needs a name and
    // must outlive m.
    const std::string a = ascii(line);
    // The two leading spaces are the separator between figures, so key "S" can't match the end of
    // "LUFS". An infinite figure has no digits and also gives NaN, which fails comparisons such as
    // "< 0.5", so polling simply goes on.
    if (!std::regex_search(a, m, std::regex("  " + key + " (-?[0-9.]+)( |$)"))) return NAN;
    return std::stod(m[1].str());
}

class MeterE2e : public MainWindowTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        ASSERT_GE(server.load_null_sink("rer_meter_out", 48000, 2, "Meter_Output"), 0);
        ASSERT_TRUE(server.set_default_sink("rer_meter_out"));
        player = server.play_tone("rer_meter_out", 1000.0, kToneDbfs, 48000, 2, 60.0);
        ASSERT_GT(player, 0);
        // The recording's path is resolved against dir in the tests, so the working directory has
        // to change before the window exists.
        cwd = std::make_unique<ScopedCwd>(dir.path());
        MainWindowTest::SetUp();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so player may still be -1.
        if (player > 0) PulseServer::stop_player(player);
        cwd.reset();
        server.stop();
    }

    // Stop, then run the window's ticks until the session has finished the stop and the
    // conversion on its own thread.
    void stop_and_finish() {
        on_stop_clicked(*mw);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Running out of time leaves the loop without a failure; the callers' assertions
        // afterwards have to notice it.
        while (!mw->session.idle() && std::chrono::steady_clock::now() < deadline) {
            on_timer_tick(*mw);
            pump();
            g_usleep(2000);
        }
        // The loop ends as soon as the session is idle, perhaps with no tick since then; this one
        // is sure to see the finished state.
        on_timer_tick(*mw);
    }
    // Refreshes the status before each check of done, about 30 times a second. It doesn't run the
    // timer tick, so a condition that depends on it must call on_timer_tick itself.
    bool tick_until(const std::function<bool()>& done, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            refresh_status(*mw);
            pump();
            if (done()) return true;
            g_usleep(33000);
        }
        return false;
    }

    PulseServer server;
    pid_t player = -1;
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
};

TEST_F(MeterE2e, LoudnessOfASteadyToneMatchesTheRecordedFile) {
    ASSERT_TRUE(sources->refresh_devices().ok);
    int index = -1;
    for (size_t i = 0; i < sources->devices(kBackendWasapi).size(); ++i) {
        const AudioDeviceInfo& d = sources->devices(kBackendWasapi)[i];
        // The position in this list is used below as the row of the combo box, so both must keep
        // the same order.
        if (d.is_loopback && d.id == "rer_meter_out") index = static_cast<int>(i);
    }
    ASSERT_GE(index, 0) << "no loopback endpoint of the null sink";
    refresh_status(*mw);  // "Auto" lists the endpoints
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
    on_start_clicked(*mw);
    ASSERT_TRUE(model->recording) << model->audio_backend.last_error();

    // While recording: the meters and the short-term loudness show the tone (both channels at
    // -12 dBFS read -12 LUFS), and no clip.
    const bool heard = tick_until(
        [&] {
            // 6 x 48000 = 288000 frames are six seconds, more than the three-second window of
            // short-term loudness, so the figure covers nothing but settled signal.
            return model->worker.loudness().frames >= 6u * 48000u &&
                   std::fabs(take_figure(label_text(mw->take_label), "S") - kToneDbfs) < 0.5;
        },
        60);
    const std::string live = label_text(mw->take_label);
    ASSERT_TRUE(heard) << live << " / " << model->audio_backend.last_error();
    EXPECT_NEAR(mw->meters.snapshot().peak_dbfs[0], kToneDbfs, 1.0);
    // The spaces in front of the 0 keep "10 clips" from matching.
    EXPECT_NE(live.find("  0 clips  "), std::string::npos) << live;
    EXPECT_NEAR(take_figure(live, "M"), kToneDbfs, 0.5) << live;

    stop_and_finish();
    ASSERT_FALSE(model->recording);
    // The streamed message is evaluated only when the assertion fails, so dialogs[0] is never read
    // from an empty list.
    ASSERT_TRUE(dialogs.empty()) << dialogs[0].text;
    refresh_status(*mw);
    const std::string final_line = label_text(mw->take_label);
    const double integrated = take_figure(final_line, "I");
    const double true_peak = take_figure(final_line, "TP");
    ASSERT_FALSE(std::isnan(integrated)) << final_line;
    EXPECT_NEAR(integrated, kToneDbfs, 0.5) << final_line;

    std::string csv;
    ASSERT_EQ(run_command(kAnalyze + " '" + dir.file(model->wav_path) + "' --loudness 2>&1", &csv), 0) << csv;
    std::map<std::string, double> rows;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        // Takes the text between the first and last comma: in "integrated,-12.0,LUFS" a is 10 and
        // b is 16, leaving "-12.0". Lines with fewer than two commas and the header are skipped.
        const size_t a = line.find(','), b = line.rfind(',');
        if (a != std::string::npos && a != b && line.rfind("name,", 0) != 0)
            rows[line.substr(0, a)] = std::stod(line.substr(a + 1, b - a - 1));
    }
    // Indexing the map with an absent name would yield 0.0, so the row count is checked before the
    // values.
    ASSERT_EQ(rows.size(), 4u) << csv;
    EXPECT_NEAR(integrated, rows["integrated"], 0.5) << final_line << "\n" << csv;
    EXPECT_NEAR(true_peak, rows["true_peak"], 0.3) << final_line << "\n" << csv;
}

// Monitor on: the window shows the source's tone (levels and meters move) and nothing is
// written; Start records from that capture, and the end of the take returns to monitoring.
TEST_F(MeterE2e, MonitorShowsTheToneWritesNothingAndATakeComesBackToIt) {
    ASSERT_TRUE(sources->refresh_devices().ok);
    int index = -1;
    for (size_t i = 0; i < sources->devices(kBackendWasapi).size(); ++i) {
        const AudioDeviceInfo& d = sources->devices(kBackendWasapi)[i];
        if (d.is_loopback && d.id == "rer_meter_out") index = static_cast<int>(i);
    }
    ASSERT_GE(index, 0) << "no loopback endpoint of the null sink";
    refresh_status(*mw);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
    const auto files = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().extension() != ".log") out.push_back(e.path().filename().string());
        return out;
    };

    // GTK emits "toggled" inside this call, so the outcome can be asserted on the next lines
    // without pumping events.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw->monitor_check), TRUE);
    ASSERT_TRUE(dialogs.empty()) << dialogs[0].text;
    ASSERT_TRUE(model->monitor_running());
    const bool heard = tick_until(
        [&] {
            on_timer_tick(*mw);
            // A sine's RMS lies about 3 dB under its peak: a -12 dBFS tone should read near -15.
            return std::fabs(mw->shown.rms_dbfs - (kToneDbfs - 3.0f)) < 1.0f &&
                   std::fabs(mw->meters.snapshot().peak_dbfs[0] - kToneDbfs) < 1.0;
        },
        60);
    ASSERT_TRUE(heard) << label_text(mw->rms_label) << " / " << model->audio_backend.last_error();
    EXPECT_EQ(label_text(mw->session_label), "Monitoring (nothing is recorded)");
    EXPECT_TRUE(files().empty()) << files()[0];
    EXPECT_FALSE(model->recording);

    on_start_clicked(*mw);
    ASSERT_TRUE(model->recording) << (dialogs.empty() ? "" : dialogs[0].text);
    EXPECT_TRUE(model->take_on_running_capture);
    // Waits for 384000 bytes on disk, so that the take holds audio to measure before it is
    // stopped.
    ASSERT_TRUE(tick_until([&] { return model->disk_writer.bytes_written() >= 48000u * 8u; }, 30));
    stop_and_finish();
    ASSERT_TRUE(dialogs.empty()) << dialogs[0].text;
    const SoundFile f = read_sound_file(dir.file(model->wav_path));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_NEAR(tone_level_dbfs(channel(f.samples, 2, 0), 48000, 1000.0, 0.0, 1.0), kToneDbfs, 0.5);
    EXPECT_TRUE(model->monitor_running());
    refresh_status(*mw);
    EXPECT_EQ(label_text(mw->session_label), "Monitoring (nothing is recorded)");

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mw->monitor_check), FALSE);
    EXPECT_FALSE(model->monitor_running());
}

}  // namespace
}  // namespace rer::test
