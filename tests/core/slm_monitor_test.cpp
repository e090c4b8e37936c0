// The take's sound level meter as the analysis worker drives it: the calibration step against
// steady and wandering calibrator tones, the interval log beside the take (rows, lost frames,
// the decimal point in a comma locale), and a microphone file with a known bump.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/slm_monitor.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

constexpr uint32_t kRate = 48000;

// Stereo 1 kHz sine at `rms_dbfs`, its level multiplied per second by `wander_db(second)`.
std::vector<float> sine(double seconds, double rms_dbfs, double (*wander_db)(int) = nullptr) {
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double db = rms_dbfs;
        if (wander_db) db += wander_db(static_cast<int>(i / kRate));
        const double a = std::sqrt(2.0) * std::pow(10.0, db / 20.0);
        const float x = static_cast<float>(a * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
        v[2 * i] = v[2 * i + 1] = x;
    }
    return v;
}

// Feeds in chunks as the worker does (4096 frames).
void play(SlmMonitor& m, const std::vector<float>& v, std::atomic<uint64_t>* lost = nullptr,
          uint64_t lost_bytes_per_chunk = 0) {
    const size_t chunk = 4096;
    for (size_t f = 0; f < v.size() / 2; f += chunk) {
        const size_t n = std::min(chunk, v.size() / 2 - f);
        m.add(v.data() + 2 * f, n, kRate, 2);
        if (lost) *lost += lost_bytes_per_chunk;
    }
}

double steady(int) { return 0.0; }
double slow_drift(int second) { return 0.02 * second; }         // 0.38 dB over 20 s
double small_jitter(int second) { return second % 2 ? 0.04 : 0.0; }  // within 0.1 dB

TEST(SlmMonitorCalibration, AcceptsASteadyToneAndRefusesAWanderingOne) {
    struct Case {
        const char* name;
        double reference_db;
        double rms_dbfs;
        double (*wander)(int);
        uint64_t lost_bytes_per_chunk;
        bool accepted;
        double sensitivity;  // expected when accepted
    } cases[] = {
        {"94 dB calibrator", 94.0, -26.0, steady, 0, true, -26.0},
        {"114 dB calibrator", 114.0, -6.0, steady, 0, true, -26.0},
        {"jitter within 0.1 dB", 94.0, -30.0, small_jitter, 0, true, -29.98},
        {"drift of 0.38 dB", 94.0, -30.0, slow_drift, 0, false, 0},
        {"no tone", 94.0, -120.0, steady, 0, false, 0},
        {"audio lost", 94.0, -26.0, steady, 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlmMonitor m;
        std::atomic<uint64_t> lost{0};
        m.begin_take("", &lost);
        m.begin_calibration(c.reference_db);
        EXPECT_EQ(m.calibration_step().state, CalibrationStep::State::Running);
        play(m, sine(kCalibrationSeconds - 1.0, c.rms_dbfs, c.wander), &lost, c.lost_bytes_per_chunk);
        // A tone that fails is refused at once; a good one is accepted only after 20 s.
        EXPECT_EQ(m.calibration_step().state,
                  c.accepted ? CalibrationStep::State::Running : CalibrationStep::State::Refused);
        play(m, sine(1.5, c.rms_dbfs, c.wander), &lost, c.lost_bytes_per_chunk);
        const CalibrationStep step = m.calibration_step();
        if (c.accepted) {
            ASSERT_EQ(step.state, CalibrationStep::State::Accepted) << step.reason;
            EXPECT_NEAR(step.sensitivity_dbfs, c.sensitivity, 0.01);
        } else {
            EXPECT_EQ(step.state, CalibrationStep::State::Refused);
            EXPECT_FALSE(step.reason.empty());
        }
    }
}

TEST(SlmMonitorCalibration, ACalibratedMeterReadsTheCalibratorsLevel) {
    SlmMonitor m;
    m.begin_take("", nullptr);
    EXPECT_FALSE(m.reading().calibrated);
    m.begin_calibration(94.0);
    play(m, sine(21.0, -23.5));
    const CalibrationStep step = m.calibration_step();
    ASSERT_EQ(step.state, CalibrationStep::State::Accepted) << step.reason;
    m.set_level_calibration(LevelCalibration{true, step.sensitivity_dbfs});
    m.begin_take("", nullptr);
    play(m, sine(2.0, -23.5));
    m.finish();
    const SlmReading r = m.reading();
    EXPECT_TRUE(r.calibrated);
    EXPECT_NEAR(r.laeq, 94.0, 0.05);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(SlmMonitorLog, OneRowPerIntervalAndTheShorterLastWithLostFrames) {
    // A comma locale must not change the file.
    const char* had = std::setlocale(LC_NUMERIC, nullptr);
    const std::string previous = had ? had : "C";
    const bool comma_locale = std::setlocale(LC_NUMERIC, "de_DE.utf8") != nullptr;

    test::TempDir dir;
    const std::string path = slm_log_path_for(dir.file("take.raw"));
    EXPECT_EQ(path, dir.file("take.slm.csv"));
    SlmMonitor m;
    std::atomic<uint64_t> lost{0};
    m.set_log_interval(1.0);
    m.begin_take(path, &lost);
    play(m, sine(2.0, -20.0), &lost, 0);
    play(m, sine(1.5, -30.0), &lost, 8);  // one stereo frame lost per chunk
    m.finish();
    std::setlocale(LC_NUMERIC, previous.c_str());

    const std::vector<std::string> rows = lines_of(test::read_file(path));
    ASSERT_EQ(rows.size(), 5u) << test::read_file(path);
    EXPECT_EQ(rows[0] + "\n", kSlmCsvHeader);
    const struct {
        const char* start;
        double laeq;
    } expected[] = {{"0.000", -20.0}, {"1.000", -20.0}, {"2.000", -30.0}, {"3.000", -30.0}};
    uint64_t lost_frames = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(rows[i + 1]);
        std::vector<std::string> cells;
        std::istringstream in(rows[i + 1]);
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        ASSERT_EQ(cells.size(), 9u);
        EXPECT_EQ(cells[0], expected[i].start);
        // The interval's first 125 ms follow the step of the level: LAeq is a plain mean.
        EXPECT_NEAR(std::stod(cells[1]), expected[i].laeq, i == 2 ? 0.05 : 0.02);
        EXPECT_EQ(cells[7], "no");
        lost_frames += std::stoull(cells[8]);
    }
    // 18 chunks of the last 1.5 s (72000 frames / 4096) each lost one frame.
    EXPECT_EQ(lost_frames, 18u);
    if (!comma_locale) GTEST_SKIP() << "no de_DE.utf8 locale: the decimal point was checked in C only";
}

TEST(SlmMonitorLog, ANewIntervalLengthEndsTheRunningIntervalAndCountsFromThere) {
    test::TempDir dir;
    const std::string path = dir.file("t.slm.csv");
    SlmMonitor m;
    m.set_log_interval(1.0);
    m.begin_take(path, nullptr);
    play(m, sine(1.5, -20.0));
    m.set_log_interval(2.0);
    play(m, sine(2.5, -20.0));
    m.finish();
    std::vector<std::string> starts;
    for (const std::string& row : lines_of(test::read_file(path))) starts.push_back(row.substr(0, row.find(',')));
    // The change is taken up before the next chunk, at 1.5 s: the second interval ends there.
    const std::vector<std::string> expected = {"start_s", "0.000", "1.000", "1.500", "3.500"};
    EXPECT_EQ(starts, expected);
}

TEST(SlmMonitorMic, AFileWithABumpAtOneKilohertzLowersTheReading) {
    // The microphone reads 6 dB high around 1 kHz: the correction takes 6 dB off a 1 kHz tone and
    // nothing off a 100 Hz one.
    std::string error;
    const std::optional<MicCalibration> cal =
        MicCalibration::parse("* bump\n20 0\n500 0\n1000 6\n2000 0\n20000 0\n", error);
    ASSERT_TRUE(cal) << error;
    const auto mic = std::make_shared<const MicCalibration>(*cal);
    for (const bool with_file : {false, true}) {
        SlmMonitor m;
        if (with_file) m.set_mic_calibration(mic);
        m.begin_take("", nullptr);
        play(m, sine(3.0, -20.0));
        m.finish();
        SCOPED_TRACE(with_file ? "with the file" : "without");
        EXPECT_NEAR(m.reading().lzeq, with_file ? -26.0 : -20.0, 0.1);
    }
}

}  // namespace
}  // namespace rer
