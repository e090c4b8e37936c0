// The sound level meter in the real window over the real recording path: a scripted driver
// plays a 1 kHz sine of amplitude 0.5 (-9.03 dBFS RMS) into both inputs, four times faster
// than real time. The panel shows the sine's level, in dB SPL once a sensitivity is set; the
// calibration step accepts the steady tone and refuses a wandering one; a microphone file
// with a bump at 1 kHz lowers the reading; the interval log beside the take has a row per
// second of audio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/asio/scripted_asio_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/rta_plot.h"
#include "ui/slm_panel.h"
#include "ui/status.h"

namespace rer::test {
namespace {

constexpr double kSineDbfs = -9.0309;  // 20 lg(0.5 / sqrt 2)

class SlmWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        cwd = std::make_unique<ScopedCwd>(dir.path());
        ScriptedAsioScript script;
        script.run_thread = true;
        script.period = std::chrono::microseconds(1333);  // 256 frames at 48 kHz, 4x real time
        driver = std::make_shared<ScriptedAsio>(script);
        driver->fill = [this](ScriptedAsio& d, int32_t half) {
            std::vector<float> block(static_cast<size_t>(d.created_frames()));
            for (float& s : block) {
                const uint64_t n = phase++;
                // Wandering: 0.3 dB up in every other two seconds.
                const double a = wander.load() && (n / 96000) % 2 ? 0.5 * std::pow(10.0, 0.3 / 20.0) : 0.5;
                s = static_cast<float>(a * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(n) / 48000.0));
            }
            for (size_t slot = 0; slot < d.created_channels().size(); ++slot)
                d.write_samples(static_cast<int32_t>(slot), half, block.data(), block.size() * sizeof(float));
        };
        register_scripted_asio_driver("Scripted Level Box", driver);
        MainWindowTest::SetUp();
        gtk_widget_show_all(mw->window);
        pump();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        asio_driver_list().remove_current_driver();
        cwd.reset();
    }

    void start() {
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);
        int index = -1;
        for (size_t i = 0; i < sources->devices(kBackendAsio).size(); ++i)
            if (sources->devices(kBackendAsio)[i].id == "Scripted Level Box") index = static_cast<int>(i);
        ASSERT_GE(index, 0);
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
        refresh_status(*mw);
        advance_ms(2000);  // past the guard against repeated Start clicks
        on_start_clicked(*mw);
        ASSERT_TRUE(model->recording) << model->audio_backend.last_error();
    }
    void stop_and_finish() {
        on_stop_clicked(*mw);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!mw->session.idle() && std::chrono::steady_clock::now() < deadline) {
            on_timer_tick(*mw);
            pump();
            g_usleep(2000);
        }
        on_timer_tick(*mw);
    }
    // Status refreshes every 10 ms until `done` holds, at most 60 s.
    bool tick_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            refresh_status(*mw);
            pump();
            if (done()) return true;
            g_usleep(10000);
        }
        return false;
    }
    const SlmPanelData& panel() const { return mw->slm_panel.drawn; }
    // Seconds of audio the panel's reading covers.
    bool measured(double seconds) const { return panel().seconds >= seconds; }

    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    std::shared_ptr<ScriptedAsio> driver;
    std::atomic<uint64_t> phase{0};
    std::atomic<bool> wander{false};
};

TEST_F(SlmWindowTest, PanelShowsTheSinesLevelUncalibratedThenInDbSpl) {
    start();
    ASSERT_TRUE(tick_until([&] { return measured(2.0); }));
    EXPECT_FALSE(panel().calibrated);
    EXPECT_NEAR(panel().laeq, kSineDbfs, 0.05);
    EXPECT_NEAR(panel().laf, kSineDbfs, 0.05);
    // The sine's crest, 3.01 dB above its level; a buffer the driver's thread skipped on a busy
    // machine leaves a jump in the tone, which the C weighting's filters overshoot by less
    // than 1 dB.
    EXPECT_GE(panel().lcpeak, kSineDbfs + 3.01 - 0.05);
    EXPECT_LE(panel().lcpeak, kSineDbfs + 3.01 + 1.0);
    EXPECT_EQ(label_text(mw->slm_panel.calibration_label), "uncalibrated: dBFS");

    // A sensitivity of -29.03 dBFS: the sine is 20 dB above 94 dB SPL.
    ASSERT_TRUE(set_input_sensitivity(*mw, kSineDbfs - 20.0));
    const double seconds = panel().seconds;
    ASSERT_TRUE(tick_until([&] { return panel().calibrated && measured(seconds + 0.5); }));
    EXPECT_NEAR(panel().laeq, 114.0, 0.05);
    // The level line is set a few times a second during a take, not at every tick.
    EXPECT_TRUE(tick_until([&] { return label_text(mw->rms_label).find("dB SPL") != std::string::npos; }))
        << label_text(mw->rms_label);
    EXPECT_EQ(label_text(mw->slm_panel.calibration_label).rfind("dB SPL", 0), 0u);
    // Kept for this input, by its identifier.
    const auto stored = mw->settings.get_double(
        "calibration", input_settings_key("sensitivity_", std::to_string(int(kBackendAsio)) + ":Scripted Level Box").c_str());
    ASSERT_TRUE(stored);
    EXPECT_NEAR(*stored, kSineDbfs - 20.0, 0.01);
    // An impossible sensitivity is refused with a dialog and changes nothing.
    dialogs.clear();
    EXPECT_FALSE(set_input_sensitivity(*mw, 12.0));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_TRUE(panel().calibrated);
    stop_and_finish();
}

TEST_F(SlmWindowTest, EachInputKeepsItsOwnCalibration) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);
    add_device(kBackendAsio, device("Second Box", kBackendAsio));
    const std::string cal = dir.file("mic.txt");
    std::ofstream(cal) << "\"Sens Factor =-1.5dB\"\n1000 0\n";
    const auto choose = [&](const std::string& id) {
        const std::vector<AudioDeviceInfo>& list = sources->devices(kBackendAsio);
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].id == id) gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), static_cast<int>(i));
        refresh_status(*mw);
    };
    choose("Scripted Level Box");
    ASSERT_TRUE(set_input_sensitivity(*mw, -30.0));
    ASSERT_TRUE(set_input_mic_file(*mw, cal));
    // The file's Sens Factor is added to the sensitivity given.
    EXPECT_NEAR(mw->session.level_meter_monitor().level_calibration().sensitivity_dbfs, -31.5, 1e-9);
    // The analyzer reads in dB SPL for a calibrated input, in dBFS for the other, and the
    // meters' scale the same: 0 dBFS is 94 + 31.5 dB SPL.
    EXPECT_TRUE(mw->analyzer.take_view().spl);
    EXPECT_NE(status_text(mw->analyzer.take_view()).find("| dB SPL"), std::string::npos);
    EXPECT_TRUE(mw->meters.snapshot().calibrated);
    EXPECT_NEAR(mw->meters.snapshot().spl_at_full_scale, 125.5, 1e-9);
    choose("Second Box");
    EXPECT_FALSE(mw->session.level_meter_monitor().level_calibration().calibrated);
    EXPECT_FALSE(mw->analyzer.take_view().spl);
    EXPECT_NE(status_text(mw->analyzer.take_view()).find("uncalibrated: dBFS"), std::string::npos);
    EXPECT_FALSE(mw->meters.snapshot().calibrated);
    EXPECT_EQ(label_text(mw->slm_panel.calibration_label), "uncalibrated: dBFS");
    EXPECT_EQ(label_text(mw->slm_panel.mic_file_label), "no microphone file");
    choose("Scripted Level Box");
    EXPECT_NEAR(mw->session.level_meter_monitor().level_calibration().sensitivity_dbfs, -31.5, 1e-9);
    EXPECT_EQ(label_text(mw->slm_panel.mic_file_label), cal);
    // "Uncalibrated" forgets this input's sensitivity only.
    gtk_button_clicked(GTK_BUTTON(mw->slm_panel.clear_button));
    EXPECT_FALSE(mw->session.level_meter_monitor().level_calibration().calibrated);
    choose("Second Box");
    choose("Scripted Level Box");
    EXPECT_FALSE(mw->session.level_meter_monitor().level_calibration().calibrated);
    EXPECT_EQ(label_text(mw->slm_panel.mic_file_label), cal);
}

TEST_F(SlmWindowTest, CalibrationStepAcceptsASteadyToneAndRefusesAWanderingOne) {
    start();
    ASSERT_TRUE(tick_until([&] { return measured(0.5); }));
    const struct {
        bool wandering;
        GtkMessageType answer;
    } cases[] = {{false, GTK_MESSAGE_INFO}, {true, GTK_MESSAGE_WARNING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wandering ? "wandering" : "steady");
        wander = c.wandering;
        dialogs.clear();
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->slm_panel.calibrator_combo), 1);  // 114 dB
        gtk_button_clicked(GTK_BUTTON(mw->slm_panel.calibrate_button));
        ASSERT_TRUE(tick_until([&] { return !dialogs.empty(); }));
        EXPECT_EQ(dialogs[0].type, c.answer) << dialogs[0].text;
    }
    // The steady tone set the sensitivity: the 114 dB calibrator read -9.03 dBFS.
    ASSERT_TRUE(mw->slm_panel.sensitivity_dbfs);
    EXPECT_NEAR(*mw->slm_panel.sensitivity_dbfs, kSineDbfs - 20.0, 0.02);
    EXPECT_EQ(label_text(mw->slm_panel.step_label), "Calibration refused");
    stop_and_finish();
}

TEST_F(SlmWindowTest, AMicrophoneFileWithABumpLowersTheFastLevel) {
    const std::string cal = dir.file("mic.txt");
    std::ofstream(cal) << "\"Sens Factor =0.0dB\"\n* Hz dB\n20 0\n500 0\n1000 6\n2000 0\n20000 0\n";
    start();
    ASSERT_TRUE(tick_until([&] { return measured(1.0); }));
    EXPECT_NEAR(panel().laf, kSineDbfs, 0.05);
    ASSERT_TRUE(set_input_mic_file(*mw, cal));
    EXPECT_EQ(label_text(mw->slm_panel.mic_file_label), cal);
    const double seconds = panel().seconds;
    ASSERT_TRUE(tick_until([&] { return measured(seconds + 2.0); }));
    EXPECT_NEAR(panel().laf, kSineDbfs - 6.0, 0.1);
    // The spectrum view shows the 1 kHz bin 6 dB lower, the others as they are.
    const UiSnapshot& s = mw->shown;
    ASSERT_FALSE(s.spectrum->empty());
    const std::vector<float>& corrected =
        mic_corrected_spectrum(mw->slm_panel, *s.spectrum, s.analysis.fft_size, s.analysis.sample_rate);
    ASSERT_EQ(corrected.size(), s.spectrum->size());
    const size_t bin_1k = static_cast<size_t>(std::lround(1000.0 * s.analysis.fft_size / s.analysis.sample_rate));
    const size_t bin_100 = static_cast<size_t>(std::lround(100.0 * s.analysis.fft_size / s.analysis.sample_rate));
    EXPECT_NEAR(corrected[bin_1k] / (*s.spectrum)[bin_1k], std::pow(10.0, -6.0 / 20.0), 0.01);
    EXPECT_FLOAT_EQ(corrected[bin_100], (*s.spectrum)[bin_100]);
    // A file that is not a calibration is refused and the loaded one stays.
    const std::string bad = dir.file("bad.txt");
    std::ofstream(bad) << "1000 loud\n";
    dialogs.clear();
    EXPECT_FALSE(set_input_mic_file(*mw, bad));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(label_text(mw->slm_panel.mic_file_label), cal);
    stop_and_finish();
}

TEST_F(SlmWindowTest, TheIntervalLogBesideTheTakeHasARowPerSecond) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw->slm_panel.interval_spin), 1.0);
    start();
    const std::string raw = model->raw_path;
    ASSERT_TRUE(tick_until([&] { return measured(3.5); }));
    stop_and_finish();
    const std::string log = raw.substr(0, raw.size() - 4) + ".slm.csv";
    std::istringstream in(read_file(log));
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << log;
    EXPECT_EQ(line, "start_s,LAeq,LAFmax,LCpeak,LAF10,LAF50,LAF90,calibrated,frames_lost");
    const double seconds = model->slm->reading().seconds;
    size_t rows = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        ASSERT_EQ(cells.size(), 9u);
        EXPECT_EQ(std::stod(cells[0]), static_cast<double>(rows));
        const bool whole = rows + 1 <= seconds;
        if (whole) {
            EXPECT_NEAR(std::stod(cells[1]), kSineDbfs, 0.05);
        }
        EXPECT_EQ(cells[7], "no");
        EXPECT_EQ(cells[8], "0");
        ++rows;
    }
    EXPECT_EQ(rows, static_cast<size_t>(std::ceil(seconds - 1e-9)));
    EXPECT_GE(rows, 4u);
}

}  // namespace
}  // namespace rer::test
