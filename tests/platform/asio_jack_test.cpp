// Driver capture against a real JACK server (dummy driver) started by the test. A JACK client of
// the test plays a 997 Hz tone into the recorder's first input and a sample counter into the
// second, so that pitch, level and gap-free delivery can all be checked. rer-record over the
// same driver is tested in tests/tools/record_jack_test.cpp.
#include <jack/jack.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/asio_capture.h"
#include "capture/audio_backend.h"
#include "platform/asio/jack_asio_driver.h"
#include "tests/support/jack_tone_client.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

using test::counter_breaks;
using test::CounterBreaks;
using test::kToneDbfs;
using test::kToneHz;
using test::ToneClient;

constexpr long kPeriod = 1024;  // frames per JACK cycle

// Interleaved samples gathered on the capture thread; read after the capture stopped.
struct Recording {
    std::mutex mutex;
    std::vector<float> samples;
    uint32_t channels = 0;
    uint32_t rate = 0;

    uint64_t frames() {
        std::lock_guard lock(mutex);
        return channels ? samples.size() / channels : 0;
    }
    void append(const float* s, size_t count, uint32_t c, uint32_t r) {
        std::lock_guard lock(mutex);
        channels = c;
        rate = r;
        samples.insert(samples.end(), s, s + count);
    }
};

void wait_for_frames(Recording& r, uint64_t frames) {
    // Generous: a loaded 2-core machine may take seconds to run the first JACK cycles.
    for (int i = 0; i < 6000 && r.frames() < frames; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Each test runs its own server. The program keeps its driver loaded for its whole life; a test
// closes the driver's JACK client (test-only remove_current_driver) while its server still
// runs, since libjack does not support one process talking to one server after another.
class AsioJack : public ::testing::Test {
protected:
    void TearDown() override { asio_driver_list().remove_current_driver(); }
    test::JackServer server;  // stopped after TearDown
};

TEST_F(AsioJack, WithoutAServerStartFailsAtInit) {
    const std::string none = "rer-test-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", none.c_str(), 1);
    RerAsioCapture capture;
    EXPECT_FALSE(capture.Start(kJackAsioDriverName, {}, [](const float*, uint32_t, uint32_t, double) {}));
    EXPECT_EQ(capture.LastError(), "ASIOInit failed: no JACK server is running");  // the driver's own reason kept
    EXPECT_EQ(capture.SampleRate(), 0);
    unsetenv("JACK_DEFAULT_SERVER");
}

TEST_F(AsioJack, RecordsTheToneWithoutGaps) {
    std::string error;
    ASSERT_TRUE(server.start(48000, kPeriod, &error)) << error;
    RerAsioCapture capture;
    Recording rec;
    std::atomic<int> other_sized_blocks{0};
    // 512 frames are asked for; a buffer half is one JACK period whatever is asked.
    ASSERT_TRUE(capture.Start(kJackAsioDriverName, {48000, 2, 512, 0}, [&](const float* s, uint32_t f, uint32_t c, double) {
        if (f != static_cast<uint32_t>(kPeriod)) other_sized_blocks.fetch_add(1);
        rec.append(s, static_cast<size_t>(f) * c, c, 48000);
    })) << capture.LastError();
    EXPECT_EQ(capture.SampleRate(), 48000);
    EXPECT_EQ(capture.Channels(), 2);

    ToneClient tone;
    ASSERT_TRUE(tone.open());
    ASSERT_TRUE(tone.connect_to_recorder());
    const uint64_t connected_at = rec.frames();
    wait_for_frames(rec, connected_at + 48000 / 2 + 3 * 48000);
    {
        std::lock_guard lock(capture.control_mutex());
        capture.Stop();
    }
    EXPECT_EQ(capture.SampleRate(), 0);
    EXPECT_EQ(other_sized_blocks.load(), 0);

    ASSERT_EQ(rec.channels, 2u);
    const uint64_t from = connected_at + 48000 / 2;  // the connection takes effect within a few periods
    ASSERT_GE(rec.frames(), from + 3 * 48000);
    const std::vector<float> part = test::slice(rec.samples, 2 * from, 2 * (from + 3 * 48000));
    const std::vector<float> left = test::channel(part, 2, 0);
    EXPECT_NEAR(test::dominant_frequency(left, 48000, 0.0, 3.0), kToneHz, 1.0);
    EXPECT_NEAR(test::tone_level_dbfs(left, 48000, kToneHz, 0.0, 3.0), kToneDbfs, 0.5);
    // Nothing is lost or repeated but cycles the server itself reported late (this test runs
    // without real-time scheduling, so a loaded machine has some).
    const CounterBreaks breaks = counter_breaks(test::channel(part, 2, 1), kPeriod, from);
    EXPECT_EQ(breaks.other, 0);
    EXPECT_LE(breaks.whole_cycles, tone.xruns());
}

TEST_F(AsioJack, ServerAt44100IsRecordedAt48000WithThePitchKept) {
    std::string error;
    ASSERT_TRUE(server.start(44100, kPeriod, &error)) << error;

    // The driver runs at the server's rate only.
    {
        RerAsioCapture capture;
        ASSERT_TRUE(capture.Start(kJackAsioDriverName, {48000, 2, 512, 0}, [](const float*, uint32_t, uint32_t, double) {}))
            << capture.LastError();
        EXPECT_EQ(capture.SampleRate(), 44100);
        std::lock_guard lock(capture.control_mutex());
        capture.Stop();
    }

    RerAudioBackend backend;
    Recording rec;
    RerAudioBackend::StartRequest request;
    request.backend = kBackendAsio;
    request.device_id = kJackAsioDriverName;
    request.sample_rate = 48000;
    request.channels = 2;
    request.frames_per_buffer = 512;
    ASSERT_TRUE(backend.start(request, [&](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t channels) {
        rec.append(reinterpret_cast<const float*>(data), bytes / sizeof(float), channels, rate);
    })) << backend.last_error();
    ToneClient tone;
    ASSERT_TRUE(tone.open());
    ASSERT_TRUE(tone.connect_to_recorder());
    const uint64_t connected_at = rec.frames();
    wait_for_frames(rec, connected_at + 48000 / 2 + 3 * 48000);
    backend.stop();

    EXPECT_EQ(rec.rate, 48000u);
    ASSERT_EQ(rec.channels, 2u);
    const uint64_t from = connected_at + 48000 / 2;
    ASSERT_GE(rec.frames(), from + 3 * 48000);
    const std::vector<float> part = test::slice(rec.samples, 2 * from, 2 * (from + 3 * 48000));

    test::TempDir dir;
    const std::string path = dir.path() + "/asio_44100.wav";
    ASSERT_TRUE(test::write_float_wav(path, part, 48000, 2));
    const test::SoundFile wav = test::read_sound_file(path);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.rate, 48000u);
    const std::vector<float> left = test::channel(wav.samples, 2, 0);
    EXPECT_NEAR(test::dominant_frequency(left, 48000, 0.0, 3.0), kToneHz, 1.0);
    EXPECT_NEAR(test::tone_level_dbfs(left, 48000, kToneHz, 0.0, 3.0), kToneDbfs, 0.5);
}

// Real xruns: the recorder's callback holds JACK's process thread until the server has told its
// clients of three (a client late by a cycle catches up and loses nothing; held longer, the
// server goes on without it). The cycles the recorder missed are reported as a loss of as many
// frames as the tone's sample counter skipped in what was recorded.
TEST_F(AsioJack, AnXrunIsReportedInTheFramesTheRecordingMissed) {
    std::string error;
    ASSERT_TRUE(server.start(48000, kPeriod, &error)) << error;
    RerAudioBackend backend;
    Recording rec;
    ToneClient tone;
    std::atomic<bool> hold{false};
    std::atomic<bool> held_until_xrun{false};
    RerAudioBackend::StartRequest request;
    request.backend = kBackendAsio;
    request.device_id = kJackAsioDriverName;
    request.sample_rate = 48000;
    request.channels = 2;
    ASSERT_TRUE(backend.start(request, [&](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t channels) {
        if (hold.exchange(false)) {
            const int before = tone.xruns();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (tone.xruns() < before + 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            held_until_xrun.store(tone.xruns() >= before + 3);
        }
        rec.append(reinterpret_cast<const float*>(data), bytes / sizeof(float), channels, rate);
    })) << backend.last_error();
    ASSERT_TRUE(tone.open());
    ASSERT_TRUE(tone.connect_to_recorder());
    const uint64_t connected_at = rec.frames();
    const uint64_t from = connected_at + 48000 / 2;  // the connection has taken effect
    wait_for_frames(rec, from);
    ASSERT_EQ(backend.take_source_loss().events, 0u);  // nothing lost so far
    hold.store(true);
    wait_for_frames(rec, from + 48000);
    backend.stop();
    ASSERT_TRUE(held_until_xrun.load()) << "the server reported no xrun";

    const RerAudioBackend::SourceLoss loss = backend.take_source_loss();
    EXPECT_GE(loss.events, 1u);
    EXPECT_EQ(loss.kind, RerAudioBackend::SourceLoss::DriverSkip);
    EXPECT_GE(loss.frames, static_cast<uint64_t>(kPeriod));
    // The counter's jumps after the connection: the frames that never reached the recording.
    ASSERT_EQ(rec.channels, 2u);
    const std::vector<float> counter = test::channel(test::slice(rec.samples, 2 * from, rec.samples.size()), 2, 1);
    uint64_t skipped = 0;
    for (size_t i = 1; i < counter.size(); ++i) {
        long step = std::lround((counter[i] - counter[i - 1]) / test::kCounterStep);
        if (step < 0) step += 65536;
        if (step > 1) skipped += static_cast<uint64_t>(step - 1);
    }
    EXPECT_EQ(loss.frames, skipped);
}

}  // namespace
}  // namespace rer
