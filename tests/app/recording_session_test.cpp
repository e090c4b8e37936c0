// The recording session over the real core (disk writer, worker, engine, facade, driver
// capture, converter) with a scripted driver standing in for a sound card: a stop that never
// waits for the capture, a take that ends itself on a full disk or a lost capture and is still
// converted, a length counted from the first frame, and the conversion of left-over takes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <time.h>

#include "app/session_internals.h"
#include "app/source_catalogue.h"
#include "app/recording_session.h"
#include "convert/take_marks.h"
#include "core/event_log.h"
#include "core/session_clock.h"
#include "platform/asio/scripted_asio_driver.h"
#include "tests/support/small_fs.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_frames.h"

namespace rer {
namespace {

using test::file_exists;
using test::read_file;
using test::ScopedCwd;
using test::TempDir;

constexpr const char* kDriverName = "Scripted Session Box";

// Holds the driver's thread inside its fill until opened; opens by itself after a deadline,
// so a session that waits for the driver makes the test fail instead of hang.
class Gate {
public:
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // True when it was opened, false when the deadline opened it.
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        waiting_ = true;
        cv_.notify_all();
        const bool opened = cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
        waiting_ = false;
        if (!opened) timed_out_ = true;
        open_ = true;
        return opened;
    }
    bool wait_until_waiting() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_; });
    }
    bool timed_out() {
        std::lock_guard<std::mutex> lock(m_);
        return timed_out_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    bool waiting_ = false;
    bool timed_out_ = false;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedAsioScript script;
        script.run_thread = true;
        script.period = std::chrono::microseconds(5333);  // 256 frames at 48 kHz
        driver = std::make_shared<ScriptedAsio>(script);
        driver->fill = [this](ScriptedAsio& d, int32_t half) {
            gate.wait();
            std::vector<float> block(static_cast<size_t>(d.created_frames()));
            for (float& s : block)
                s = amplitude.load() * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * phase++ / 48000.0));
            for (size_t slot = 0; slot < d.created_channels().size(); ++slot)
                d.write_samples(static_cast<int32_t>(slot), half, block.data(), block.size() * sizeof(float));
        };
        asio_driver_list().remove_current_driver();
        register_scripted_asio_driver(kDriverName, driver);
        session = std::make_unique<RecordingSession>(sources);
        model = &SessionInternals::core(*session);
        ASSERT_TRUE(sources.refresh_devices().ok);
        const std::vector<AudioDeviceInfo>& drivers = sources.devices(kBackendAsio);
        for (size_t i = 0; i < drivers.size(); ++i)
            if (drivers[i].id == kDriverName) args.device_index = static_cast<int32_t>(i);
        ASSERT_GE(args.device_index, 0);
        args.backend = kBackendAsio;
        set_session_clock([this] { return now_ms() + clock_offset_ms; });
    }

    void TearDown() override {
        gate.open();
        session.reset();
        model = nullptr;
        asio_driver_list().remove_current_driver();
        set_session_clock(nullptr);
    }

    // Polls until `want` is returned (or the deadline); the events seen on the way are kept.
    bool poll_until(RecordingSession::Event want, double seconds = 30.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (session->poll() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void wait_for_written(uint64_t bytes) {
        for (int i = 0; i < 4000 && model->disk_writer.bytes_written() < bytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::vector<std::string> files_in(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }

    TempDir dir;
    ScopedCwd cwd{dir.path()};
    Gate gate;
    std::shared_ptr<ScriptedAsio> driver;
    uint64_t phase = 0;
    std::atomic<float> amplitude{0.25f};
    SourceCatalogue sources;
    std::unique_ptr<RecordingSession> session;
    RecordingCore* model = nullptr;  // the session's
    StartArgs args;
    uint64_t clock_offset_ms = 0;
};

TEST_F(SessionTest, StopReturnsWhileTheCaptureIsStillStoppingAndTheTakeIsConverted) {
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    // The driver's thread is held inside a buffer switch, so stopping the driver cannot end
    // until the gate opens: a stop that waited for it would only return by the deadline.
    gate.close();
    ASSERT_TRUE(gate.wait_until_waiting());
    session->stop();
    EXPECT_EQ(session->state(), RecordingSession::State::Finishing);
    EXPECT_TRUE(session->snapshot().finishing);
    EXPECT_EQ(format_session_line(session->snapshot()), "Stopping...");
    EXPECT_FALSE(session->start(args));  // nothing starts while a stop converts
    gate.open();
    EXPECT_FALSE(gate.timed_out());
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    EXPECT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
    const uint64_t raw = std::filesystem::file_size(model->raw_path);
    EXPECT_EQ(raw, model->disk_writer.bytes_written());
    EXPECT_EQ(raw, model->captured_bytes.load());
    const test::SoundFile f = test::read_sound_file(model->wav_path);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames * 8, raw);
}

// The take's file is dated by the wall clock of its first captured frame, carries the source's
// label and, when it holds every frame the live meter measured, the live R 128 figures; with
// the voice-activity gate the file is not what the meter saw, and the converter measures it.
TEST_F(SessionTest, TakeFileCarriesItsFirstFramesClockLabelAndLoudness) {
    const struct {
        bool vad;
        bool live;
    } cases[] = {{false, true}, {true, false}};
    std::string last_reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vad ? "gated" : "whole");
        args.encoding = Encoding::Pcm24;
        args.analysis.vad_enabled = c.vad;
        gate.close();  // the first frame comes when the gate opens
        ASSERT_TRUE(session->start(args)) << session->start_error();
        ASSERT_TRUE(gate.wait_until_waiting());
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t opened_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
        gate.open();
        wait_for_written(48000 * 8);
        session->stop();
        ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
        const RecordingSession::Outcome& outcome = session->last_outcome();
        ASSERT_TRUE(outcome.converted) << outcome.error;
        EXPECT_FALSE(outcome.start_from_file_time);
        // The first block's arrival less its 256 frames (5.3 ms); the gated take's first frame
        // is the first the gate let through, within its first analysed chunks.
        EXPECT_GE(outcome.start_unix_ns, opened_ns - 50000000);
        EXPECT_LE(outcome.start_unix_ns, opened_ns + (c.vad ? 2000000000 : 500000000));
        EXPECT_EQ(outcome.live_loudness, c.live);
        const LoudnessReading live = session->loudness();
        if (c.live) {
            EXPECT_EQ(outcome.loudness.loudness_value, loudness_hundredths(live.integrated_lufs));
            EXPECT_EQ(outcome.loudness.max_true_peak_level, loudness_hundredths(live.true_peak_dbtp));
            EXPECT_EQ(outcome.loudness.max_momentary_loudness, loudness_hundredths(live.max_momentary_lufs));
            EXPECT_EQ(outcome.loudness.max_short_term_loudness, loudness_hundredths(live.max_short_term_lufs));
        }
        // A 1 kHz sine of amplitude 0.25: about -12 LUFS, whoever measured it.
        EXPECT_NEAR(outcome.loudness.loudness_value / 100.0, -12.0, 0.5);
        EXPECT_EQ(model->wav_path.substr(model->wav_path.size() - 4), ".wav");
        std::string bext;
        ASSERT_EQ(test::run_command("sndfile-metadata-get --bext-description --bext-orig-ref " +
                                        test::shell_quote(model->wav_path),
                                    &bext),
                  0);
        // One per take, made from its start: "RER", the time, 12 random hex digits.
        const size_t ref = bext.find("RER");
        ASSERT_NE(ref, std::string::npos) << bext;
        EXPECT_EQ(bext.find('\n', ref) - ref, 3u + 14u + 12u) << bext;
        EXPECT_NE(bext.substr(ref, 29), last_reference);
        last_reference = bext.substr(ref, 29);
        const std::string label = sources.devices(kBackendAsio)[static_cast<size_t>(args.device_index)].label;
        EXPECT_NE(bext.find(": " + label + "\n"), std::string::npos) << bext;  // as the list shows it
    }
}

// finish() (a signal at logout) keeps the whole take: it returns only once the WAV is written,
// with the session idle and the outcome published; shutdown() keeps the RAW only.
class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionEndTest, FinishWritesTheWavBeforeReturningShutdownKeepsTheRawOnly) {
    const bool finish = GetParam();
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    if (finish) session->finish();
    else session->shutdown();
    EXPECT_EQ(session->state(), RecordingSession::State::Idle);
    EXPECT_EQ(file_exists(model->wav_path), finish);
    EXPECT_EQ(session->last_outcome().converted, finish) << session->last_outcome().error;
    EXPECT_GE(std::filesystem::file_size(model->raw_path), 48000u * 8 / 4);  // the RAW is kept either way
    if (!finish) return;
    const test::SoundFile f = test::read_sound_file(model->wav_path);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames * 8, std::filesystem::file_size(model->raw_path));
}

INSTANTIATE_TEST_SUITE_P(FinishOrShutdown, SessionEndTest, ::testing::Bool());

// Monitoring runs the capture and the analysis and writes nothing; a take records from that
// capture without restarting it (the delivered count is zeroed by every capture start), and its
// end returns to monitoring.
TEST_F(SessionTest, MonitoringWritesNothingAndATakeRecordsFromItsCapture) {
    ASSERT_TRUE(session->set_monitor(true, args)) << session->monitor_error();
    const auto analysed = [&] {
        return model->worker.shared_snapshot().levels.rms_dbfs > -60.0f && model->delivered_bytes.load() > 48000 * 8;
    };
    for (int i = 0; i < 4000 && !analysed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(analysed());
    EXPECT_EQ(session->poll(), RecordingSession::Event::None);
    UiSnapshot s = session->snapshot();
    EXPECT_TRUE(s.monitoring);
    EXPECT_FALSE(s.recording);
    EXPECT_EQ(s.captured_bytes, 0u);
    EXPECT_EQ(format_session_line(s), "Monitoring (nothing is recorded)");
    EXPECT_TRUE(files_in(dir.path()).empty());

    const uint64_t before = model->delivered_bytes.load();
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    EXPECT_GE(model->delivered_bytes.load(), before);  // the same capture
    EXPECT_FALSE(session->snapshot().monitoring);
    session->stop();
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    ASSERT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
    EXPECT_TRUE(model->monitor_running());
    EXPECT_TRUE(session->snapshot().monitoring);
    const uint64_t after = model->delivered_bytes.load();
    for (int i = 0; i < 4000 && model->delivered_bytes.load() <= after; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(model->delivered_bytes.load(), after);  // still capturing
    const test::SoundFile f = test::read_sound_file(model->wav_path);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames * 8, std::filesystem::file_size(model->raw_path));
    float peak = 0.0f;
    for (const float v : f.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.25f, 0.01f);  // the tone, from the first frame on
    EXPECT_GT(std::fabs(f.samples[0]) + std::fabs(f.samples[2]) + std::fabs(f.samples[4]), 0.0f);

    session->set_monitor(false, args);
    EXPECT_FALSE(model->monitor_running());
    EXPECT_FALSE(session->snapshot().monitoring);
}

// A timed take holds exactly its length in frames at the take's rate, its last block cut at
// that frame, whether it opened its own capture or recorded from the monitor's.
TEST_F(SessionTest, TimedTakesHoldExactlyTheirLength) {
    const struct {
        const char* rate;
        bool monitor;
        uint64_t frames;
    } cases[] = {{"48000", false, 24000}, {"48000", true, 24000}, {"44100", false, 22050}, {"44100", true, 22050}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + (c.monitor ? " monitored" : ""));
        args.length_ms = 500;
        args.format = take_format_from_texts(c.rate, "2");
        if (c.monitor) {
            ASSERT_TRUE(session->set_monitor(true, args)) << session->monitor_error();
        }
        ASSERT_TRUE(session->start(args)) << session->start_error();
        ASSERT_TRUE(poll_until(RecordingSession::Event::EndedItself));
        EXPECT_TRUE(model->length_reached.load());
        ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
        ASSERT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
        const test::SoundFile f = test::read_sound_file(model->wav_path);
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_EQ(f.rate, std::stoul(c.rate));
        EXPECT_EQ(f.frames, c.frames);
        EXPECT_EQ(model->monitor_running(), c.monitor);
        session->set_monitor(false, args);
    }
}

// Pre-record: the monitor keeps the last second; a timed take started from it begins with that
// second (the tone played before Start, silence after) and holds it plus its own length, dated
// by the first kept frame.
TEST_F(SessionTest, PreRecordedSecondBeginsTheTake) {
    args.pre_record_seconds = 1;
    args.length_ms = 500;
    ASSERT_TRUE(session->set_monitor(true, args)) << session->monitor_error();
    for (int i = 0; i < 4000 && model->delivered_bytes.load() < 96000u * 8u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(model->delivered_bytes.load(), 96000u * 8u);  // two seconds: more than is kept
    amplitude.store(0.0f);
    const auto wall_ns = [] {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    };
    // The take begins at the block boundary after the press, which start() makes once the
    // take's files are in place: somewhere between these two moments.
    const int64_t pressed_ns = wall_ns();
    ASSERT_TRUE(session->start(args)) << session->start_error();
    const int64_t started_ns = wall_ns();
    // A marker at the press lies after the kept second, not at the take's first frame.
    ASSERT_EQ(session->add_marker("press"), 1) << session->marker_error();
    EXPECT_GE(session->last_marker_frame(), 48000u);
    EXPECT_LE(session->last_marker_frame(), 48000u + 24000u);
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    const RecordingSession::Outcome& outcome = session->last_outcome();
    ASSERT_TRUE(outcome.converted) << outcome.error;
    const test::SoundFile f = test::read_sound_file(model->wav_path);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames, 48000u + 24000u);
    float before = 0.0f;
    float after = 0.0f;
    for (uint64_t i = 0; i < f.frames; ++i) {
        const float v = std::fabs(f.samples[2 * i]);
        if (i < 48000 - 512) before = std::max(before, v);
        if (i >= 48000 + 512) after = std::max(after, v);
    }
    EXPECT_NEAR(before, 0.25f, 0.01f);  // the second before Start
    EXPECT_EQ(after, 0.0f);             // the take's own half second
    EXPECT_GE(static_cast<double>(outcome.start_unix_ns - pressed_ns) / 1e9, -1.0 - 0.05);
    EXPECT_LE(static_cast<double>(outcome.start_unix_ns - started_ns) / 1e9, -1.0 + 0.05);
    session->set_monitor(false, args);
}

TEST_F(SessionTest, LengthCountsFromTheFirstFrame) {
    args.length_ms = 2000;
    gate.close();  // no audio arrives yet
    ASSERT_TRUE(session->start(args)) << session->start_error();
    ASSERT_TRUE(gate.wait_until_waiting());
    clock_offset_ms += 5000;  // far past the length, but nothing was captured
    EXPECT_EQ(session->poll(), RecordingSession::Event::None);
    UiSnapshot s = session->snapshot();
    EXPECT_TRUE(s.waiting_for_audio);
    EXPECT_EQ(s.elapsed_ms, 0u);
    EXPECT_EQ(format_session_line(s), "Waiting for audio...");

    gate.open();
    for (int i = 0; i < 4000 && model->captured_bytes.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(session->poll(), RecordingSession::Event::None);  // the take's clock starts here
    clock_offset_ms += 1500;
    EXPECT_EQ(session->poll(), RecordingSession::Event::None);
    s = session->snapshot();
    EXPECT_FALSE(s.waiting_for_audio);
    EXPECT_GE(s.elapsed_ms, 1500u);
    EXPECT_LT(s.elapsed_ms, 2000u);
    clock_offset_ms += 600;
    EXPECT_EQ(session->poll(), RecordingSession::Event::EndedItself);
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    EXPECT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
    EXPECT_FALSE(session->last_outcome().failed_take());
    EXPECT_TRUE(file_exists(model->wav_path));
}

TEST_F(SessionTest, LostCaptureEndsTheTakeWhichIsStillConverted) {
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    ASSERT_GT(session->snapshot().rms_dbfs, -20.0f);
    model->audio_backend.report_capture_lost("the driver was shut down");
    EXPECT_EQ(session->poll(), RecordingSession::Event::EndedItself);
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    const RecordingSession::Outcome& o = session->last_outcome();
    EXPECT_TRUE(o.converted) << o.error;
    EXPECT_EQ(o.end_reason, "Capture lost: the driver was shut down");
    const UiSnapshot s = session->snapshot();
    EXPECT_EQ(format_session_line(s), "Capture lost: the driver was shut down - the take was stopped");
    EXPECT_EQ(s.rms_dbfs, -120.0f);  // no stale level of a capture that is gone
    EXPECT_EQ(test::wav_frames(model->wav_path), static_cast<int64_t>(std::filesystem::file_size(model->raw_path) / 8));
    EXPECT_NE(read_file(kEventLogFileName).find("ERROR: Capture lost: the driver was shut down"), std::string::npos);
}

// Cycles the driver skipped (its sample positions jump, as after a JACK xrun) are lost where
// the take goes on: counted in frames, said, and marked for a cue point.
TEST_F(SessionTest, CyclesTheDriverSkippedAreALossAtTheirPlace) {
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    // The driver's own thread is held before its next cycle; these two come from the test.
    gate.close();
    ASSERT_TRUE(gate.wait_until_waiting());
    const auto frames = static_cast<int64_t>(driver->created_frames());
    ASSERT_GT(frames, 0);
    driver->fire_at(0, 96000);
    const uint64_t at = session->held_frames();
    driver->fire_at(1, 96000 + frames + 4800);
    gate.open();
    std::vector<std::string> reports;
    for (int i = 0; i < 2000 && reports.empty(); ++i) {
        session->poll();
        reports = session->take_loss_reports();
        if (reports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Dropout at %.3f s: 4800 frames (0.100 s) lost, the driver skipped cycles", at / 48000.0);
    ASSERT_EQ(reports, std::vector<std::string>{expected});
    EXPECT_EQ(session->lost_frames(), 4800u);
    const std::vector<TakeMarker> marks = read_take_marks(take_marks_path(model->raw_path));
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].frame, at);
    EXPECT_EQ(marks[0].label, "dropout");
    session->stop();
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    EXPECT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
}

TEST_F(SessionTest, FullDiskEndsTheTakeCountsEveryLostByteAndLeavesNoWav) {
    test::SmallTmpfs disk;
    std::string why;
    if (!disk.mount(1 << 20, &why)) GTEST_SKIP() << why;
    session->set_output_dir(disk.path());
    EXPECT_GT(session->snapshot().free_minutes, 0.0);
    EXPECT_LT(session->snapshot().free_minutes, kLowSpaceMinutes);
    EXPECT_NE(format_free_space_line(session->snapshot()).find("low disk space"), std::string::npos);
    ASSERT_TRUE(session->start(args)) << session->start_error();
    ASSERT_TRUE(poll_until(RecordingSession::Event::EndedItself)) << "the full disk was not noticed";
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));

    const RecordingSession::Outcome& o = session->last_outcome();
    EXPECT_NE(o.end_reason.find("Cannot write " + model->raw_path + ": the disk is full (No space left on device)"),
              std::string::npos)
        << o.end_reason;
    EXPECT_FALSE(o.converted);
    EXPECT_NE(o.error.find("the disk is full"), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("rer-convert '" + model->raw_path + "'"), std::string::npos) << o.error;
    EXPECT_FALSE(file_exists(model->wav_path));
    for (const std::string& name : files_in(disk.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;

    const UiSnapshot s = session->snapshot();
    EXPECT_EQ(std::filesystem::file_size(model->raw_path), s.bytes_written);
    EXPECT_GT(s.disk_drop_bytes, 0u);
    EXPECT_EQ(s.captured_bytes, s.bytes_written + s.disk_drop_bytes);
    EXPECT_NE(read_file(kEventLogFileName).find("ERROR: Cannot write " + model->raw_path + ": the disk is full"),
              std::string::npos);
}

TEST_F(SessionTest, LeftOverTakesAreFoundAndConverted) {
    std::ofstream(dir.file("Divova_2026_01_01_00_00_00.raw"), std::ios::binary) << std::string(384000 * 2, '\0');
    std::ofstream(dir.file("Divova_2026_01_01_00_00_01.raw"), std::ios::binary) << std::string(8, '\0');
    std::ofstream(dir.file("Divova_2026_01_01_00_00_01.wav"), std::ios::binary) << "done earlier";
    std::ofstream(dir.file("Divova_2026_01_01_00_00_02.raw"), std::ios::binary) << std::string(8, '\0');
    std::ofstream(dir.file("Divova_2026_01_01_00_00_02.flac"), std::ios::binary) << "done earlier, as FLAC";
    std::ofstream(dir.file("other.raw"), std::ios::binary) << std::string(8, '\0');
    std::filesystem::create_symlink("/dev/zero", dir.file("Divova_link.raw"));

    const std::vector<LeftoverTake> takes = find_leftover_takes("");
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].params.raw_path, "Divova_2026_01_01_00_00_00.raw");
    EXPECT_EQ(describe_leftover(takes[0]), "Divova_2026_01_01_00_00_00.raw (0.8 MB, 0:02)");
    ASSERT_TRUE(session->convert({takes[0].params}));
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    EXPECT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
    EXPECT_EQ(test::wav_frames(dir.file("Divova_2026_01_01_00_00_00.wav")), 48000 * 2);
    EXPECT_TRUE(find_leftover_takes("").empty());
}

// A left-over take keeps its shape: its description gives rate, channels and positions to the
// list and to the conversion; one that cannot be read refuses the conversion and says why.
TEST_F(SessionTest, LeftOverTakeDescriptionGivesItsShape) {
    // 0.5 s of 8 channels at 96 kHz.
    std::ofstream(dir.file("Divova_2026_01_01_00_00_02.raw"), std::ios::binary) << std::string(48000 * 8 * 4, '\0');
    std::ofstream(dir.file("Divova_2026_01_01_00_00_02.raw.take"), std::ios::binary)
        << "rer-take 1\nrate=96000\nchannels=8\npositions=FL,FR,FC,LFE,BL,BR,SL,SR\nsample_format=float32\n"
           "encoding=float32\nstart_unix_ns=1798190000000000000\nlabel=Surround\n";
    std::ofstream(dir.file("Divova_2026_01_01_00_00_03.raw"), std::ios::binary) << std::string(800, '\0');
    std::ofstream(dir.file("Divova_2026_01_01_00_00_03.raw.take"), std::ios::binary) << "rer-take 1\nrate=lots\n";

    const std::vector<LeftoverTake> takes = find_leftover_takes("");
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].params.sample_rate, 96000u);
    EXPECT_EQ(takes[0].params.channels, 8u);
    EXPECT_EQ(takes[0].params.bytes_per_frame, 32u);
    EXPECT_NEAR(takes[0].seconds, 0.5, 1e-9);
    EXPECT_TRUE(takes[0].description_error.empty()) << takes[0].description_error;
    EXPECT_EQ(takes[1].params.sample_rate, 48000u);  // unreadable: as a take without one
    EXPECT_NE(takes[1].description_error.find("line 2: bad value for rate"), std::string::npos)
        << takes[1].description_error;

    ASSERT_TRUE(session->convert({takes[0].params, takes[1].params}));
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    const RecordingSession::Outcome& o = session->last_outcome();
    EXPECT_FALSE(o.converted);
    EXPECT_NE(o.error.find("Malformed take description 'Divova_2026_01_01_00_00_03.raw.take'"), std::string::npos)
        << o.error;
    const test::SoundFile f = test::read_sound_file(dir.file("Divova_2026_01_01_00_00_02.wav"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 96000u);
    EXPECT_EQ(f.channels, 8u);
    EXPECT_EQ(f.frames, 48000u);
    std::string probe;
    test::run_command("ffprobe -v error -show_entries stream=channel_layout -of default=nw=1 " +
                          dir.file("Divova_2026_01_01_00_00_02.wav"),
                      &probe);
    EXPECT_NE(probe.find("channel_layout=7.1"), std::string::npos) << probe;
    EXPECT_FALSE(file_exists(dir.file("Divova_2026_01_01_00_00_03.wav")));
}

// A take recorded for FLAC and left over by a kill comes back as FLAC, not as a float WAV.
TEST_F(SessionTest, LeftOverTakeIsConvertedIntoItsOwnEncoding) {
    std::ofstream(dir.file("Divova_2026_01_01_00_00_04.raw"), std::ios::binary) << std::string(4800 * 2 * 4, '\0');
    std::ofstream(dir.file("Divova_2026_01_01_00_00_04.raw.take"), std::ios::binary)
        << "rer-take 1\nrate=48000\nchannels=2\npositions=FL,FR\nsample_format=float32\nencoding=flac16\n"
           "start_unix_ns=1798190000000000000\nlabel=Mic\n";
    const std::vector<LeftoverTake> takes = find_leftover_takes("");
    ASSERT_EQ(takes.size(), 1u);
    ASSERT_TRUE(session->convert({takes[0].params}));
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    EXPECT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
    EXPECT_FALSE(file_exists(dir.file("Divova_2026_01_01_00_00_04.wav")));
    const test::SoundFile f = test::read_sound_file(dir.file("Divova_2026_01_01_00_00_04.flac"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    EXPECT_EQ(f.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(f.frames, 4800u);
    EXPECT_TRUE(find_leftover_takes("").empty());  // converted: no longer offered
}

// A take being recorded is not a left-over: its RAW is listed as in use while the writer holds
// it, and no longer once the take is done (its WAV then exists).
TEST_F(SessionTest, TakeBeingRecordedIsListedAsInUse) {
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    const std::vector<LeftoverTake> takes = find_leftover_takes("");
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].params.raw_path, model->raw_path);
    EXPECT_TRUE(takes[0].in_use);
    session->stop();
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    EXPECT_TRUE(session->last_outcome().converted) << session->last_outcome().error;
    EXPECT_TRUE(find_leftover_takes("").empty());
}

// The output folder deleted during the take: the take ends by itself within a second or so
// (no timing asserted: a bounded wait), and nothing says a RAW file was kept.
TEST_F(SessionTest, DeletedOutputFolderEndsTheTakeAndClaimsNoFile) {
    const std::string folder = dir.file("takes");
    std::filesystem::create_directory(folder);
    session->set_output_dir(folder);
    ASSERT_TRUE(session->start(args)) << session->start_error();
    wait_for_written(48000 * 8 / 4);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(poll_until(RecordingSession::Event::EndedItself, 10.0)) << "the deletion was not noticed";
    ASSERT_TRUE(poll_until(RecordingSession::Event::Finished));
    const RecordingSession::Outcome& o = session->last_outcome();
    EXPECT_NE(o.end_reason.find("deleted"), std::string::npos) << o.end_reason;
    EXPECT_FALSE(o.converted);
    EXPECT_EQ(o.error.find("is kept"), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("no longer exists"), std::string::npos) << o.error;
}

TEST(LeftoverTakes, LengthIsRoundedToTheNearestSecond) {
    const std::pair<double, const char*> cases[] = {
        {2.0, "0:02"}, {1.999, "0:02"}, {1.49, "0:01"}, {0.4, "0:00"}, {59.6, "1:00"}, {3599.5, "60:00"},
    };
    for (const auto& [seconds, want] : cases) {
        LeftoverTake t;
        t.params.raw_path = "Divova_x.raw";
        t.seconds = seconds;
        t.bytes = static_cast<uint64_t>(seconds * 384000.0);
        const std::string text = describe_leftover(t);
        EXPECT_NE(text.find(std::string(", ") + want + ")"), std::string::npos) << seconds << ": " << text;
    }
}

// The command suggested for a RAW file in a read-only folder works as given: pasted into a
// shell it converts the file into a folder that takes the WAV, and no name in it runs.
TEST(ConvertCommand, ReadOnlyFolderGetsAnOutputThatWorks) {
    test::SmallTmpfs disk;
    std::string why;
    if (!disk.mount(1 << 20, &why)) GTEST_SKIP() << why;
    const std::string name = "Divova_'$(touch PWNED)'";
    const std::string raw = disk.file(name + ".raw");
    std::ofstream(raw, std::ios::binary) << std::string(48000 * 8, '\0');
    ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    TempDir home;
    TempDir cwd_dir;
    ScopedCwd cwd(cwd_dir.path());
    const char* saved_home = std::getenv("HOME");
    const std::string previous_home = saved_home != nullptr ? saved_home : "";
    setenv("HOME", home.path().c_str(), 1);
    const std::string command = convert_command(raw, disk.file(name + ".wav"));
    if (saved_home != nullptr) setenv("HOME", previous_home.c_str(), 1);
    else unsetenv("HOME");
    const std::string tools = std::string(RER_BINARY_DIR) + "/tools";
    std::string out;
    EXPECT_EQ(test::run_command("PATH=" + tools + ":$PATH " + command, &out, true), 0) << command << "\n" << out;
    EXPECT_TRUE(file_exists(home.file(name + ".wav"))) << command;
    EXPECT_FALSE(file_exists(cwd_dir.file("PWNED")));
    EXPECT_FALSE(file_exists(home.file("PWNED")));
}

}  // namespace
}  // namespace rer
