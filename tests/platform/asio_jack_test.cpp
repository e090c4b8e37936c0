// Driver capture against a real JACK server (dummy driver) started by the test. A JACK client of
// the test plays a 997 Hz tone into the recorder's first input and a sample counter into the
// second, so that pitch, level and gap-free delivery can all be checked.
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
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -6.0;
constexpr long kPeriod = 1024;  // frames per JACK cycle
constexpr float kCounterStep = 1.0f / 65536.0f;  // the counter port's step per frame, wrapping at 1

struct JackClientCloser {
    void operator()(jack_client_t* c) const { jack_client_close(c); }
};

// A test client with two output ports: "tone" (a sine) and "counter" (k/65536, k mod 65536).
class ToneClient {
public:
    bool open() {
        client_.reset(jack_client_open("rer_test_tone", JackNoStartServer, nullptr));
        if (!client_) return false;
        tone_ = jack_port_register(client_.get(), "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        counter_ = jack_port_register(client_.get(), "counter", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        rate_ = jack_get_sample_rate(client_.get());
        jack_set_process_callback(client_.get(), &ToneClient::process, this);
        jack_set_xrun_callback(client_.get(), &ToneClient::on_xrun, this);
        return tone_ && counter_ && jack_activate(client_.get()) == 0;
    }

    // Connects the tone to the recorder's first input and the counter (or the tone too) to its
    // second. False while the recorder has no such ports.
    bool connect_to_recorder(bool counter_on_second = true) {
        const char** inputs = jack_get_ports(client_.get(), "^rer_recorder[^:]*:capture_", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        if (!inputs) return false;
        int n = 0;
        while (inputs[n]) ++n;
        jack_port_t* second = counter_on_second ? counter_ : tone_;
        const bool ok = n >= 2 && jack_connect(client_.get(), jack_port_name(tone_), inputs[0]) == 0 &&
                        jack_connect(client_.get(), jack_port_name(second), inputs[1]) == 0;
        jack_free(inputs);
        return ok;
    }

    // Cycles the server reported as late since the client opened.
    int xruns() const { return xruns_.load(); }

private:
    static int on_xrun(void* arg) {
        static_cast<ToneClient*>(arg)->xruns_.fetch_add(1);
        return 0;
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ToneClient*>(arg);
        auto* tone = static_cast<float*>(jack_port_get_buffer(self->tone_, frames));
        auto* counter = static_cast<float*>(jack_port_get_buffer(self->counter_, frames));
        const double amplitude = std::pow(10.0, kToneDbfs / 20.0);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            tone[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(self->frame_) / self->rate_));
            counter[i] = static_cast<float>(self->frame_ % 65536) * kCounterStep;
            ++self->frame_;
        }
        return 0;
    }

    std::unique_ptr<jack_client_t, JackClientCloser> client_;
    jack_port_t* tone_ = nullptr;
    jack_port_t* counter_ = nullptr;
    double rate_ = 48000.0;
    uint64_t frame_ = 0;  // JACK's thread only
    std::atomic<int> xruns_{0};
};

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

// Where the counter did not follow the previous frame: a lost server cycle shows as one jump
// of a whole period; anything else is a fault of the capture path.
struct CounterBreaks {
    int whole_cycles = 0;
    int other = 0;
};

// `first_frame`: the recording's frame number of counter[0] (blocks begin at multiples of `period`).
CounterBreaks counter_breaks(const std::vector<float>& counter, long period, uint64_t first_frame) {
    CounterBreaks b;
    for (size_t i = 1; i < counter.size(); ++i) {
        long step = std::lround((counter[i] - counter[i - 1]) / kCounterStep);
        if (step < 0) step += 65536;
        if (step == 1) continue;
        if (step == period + 1 && (first_frame + i) % static_cast<uint64_t>(period) == 0) ++b.whole_cycles;
        else ++b.other;
    }
    return b;
}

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

#ifdef RER_RECORD_PATH
// The recorder program records a take from the JACK driver while the test connects its tone.
struct Take {
    int status = -1;
    std::string output;
    test::SoundFile wav;
    int xruns = 0;  // late cycles the server reported during the take
};

Take record_take(bool counter_on_second, double seconds) {
    Take take;
    test::TempDir dir;
    ToneClient tone;
    if (!tone.open()) return take;
    std::thread recorder([&] {
        take.status = test::run_command("cd " + dir.path() + " && " RER_RECORD_PATH " --backend asio --seconds " +
                                            std::to_string(seconds) + " 2>&1",
                                        &take.output);
    });
    bool connected = false;
    for (int i = 0; i < 1000 && !connected; ++i) {
        connected = tone.connect_to_recorder(counter_on_second);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    recorder.join();
    take.xruns = tone.xruns();
    const size_t at = take.output.find("WAV: ");
    if (connected && at != std::string::npos) {
        const std::string name = take.output.substr(at + 5, take.output.find('\n', at) - at - 5);
        take.wav = test::read_sound_file(dir.file(name));
    }
    return take;
}

void expect_no_drops(const std::string& output) {
    const size_t last = output.rfind("Backend=");
    ASSERT_NE(last, std::string::npos) << output;
    const std::string counters = output.substr(last);
    for (const char* zero : {"DiskDrop=0 ", "ProcDrop=0 ", "NormInDrop=0 ", "NormOutDrop=0 "})
        EXPECT_NE(counters.find(zero), std::string::npos) << zero << " in " << counters;
}

TEST_F(AsioJack, RecorderWithoutAServerFailsAtInit) {
    const std::string none = "rer-test-absent-" + std::to_string(getpid());
    test::TempDir dir;
    std::string output;
    const int status = test::run_command("cd " + dir.path() + " && JACK_DEFAULT_SERVER=" + none + " " RER_RECORD_PATH
                                         " --backend asio --seconds 2 2>&1",
                                         &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("ASIOInit failed: no JACK server is running"), std::string::npos) << output;
}

TEST_F(AsioJack, RecorderTakeHasTheToneAndEveryFrame) {
    std::string error;
    ASSERT_TRUE(server.start(48000, kPeriod, &error)) << error;
    const Take take = record_take(true, 3.0);
    ASSERT_EQ(take.status, 0) << take.output;
    expect_no_drops(take.output);
    ASSERT_TRUE(take.wav.ok) << take.wav.error << take.output;
    EXPECT_EQ(take.wav.rate, 48000u);
    ASSERT_EQ(take.wav.channels, 2u);
    const uint64_t from = 48000 / 2;  // past the connection
    ASSERT_GE(take.wav.frames, from + 2 * 48000);
    const std::vector<float> part = test::slice(take.wav.samples, 2 * from, 2 * take.wav.frames);
    const std::vector<float> left = test::channel(part, 2, 0);
    EXPECT_NEAR(test::dominant_frequency(left, 48000, 0.0, 2.5), kToneHz, 1.0);
    EXPECT_NEAR(test::tone_level_dbfs(left, 48000, kToneHz, 0.0, 2.5), kToneDbfs, 0.5);
    // Through the rings, the RAW file and the conversion: nothing lost but late server cycles.
    const CounterBreaks breaks = counter_breaks(test::channel(part, 2, 1), kPeriod, from);
    EXPECT_EQ(breaks.other, 0);
    EXPECT_LE(breaks.whole_cycles, take.xruns);
}

TEST_F(AsioJack, RecorderTakeFromA44100ServerIs48000WithThePitchKept) {
    std::string error;
    ASSERT_TRUE(server.start(44100, kPeriod, &error)) << error;
    const Take take = record_take(false, 3.0);
    ASSERT_EQ(take.status, 0) << take.output;
    expect_no_drops(take.output);
    ASSERT_TRUE(take.wav.ok) << take.wav.error << take.output;
    EXPECT_EQ(take.wav.rate, 48000u);
    ASSERT_EQ(take.wav.channels, 2u);
    ASSERT_GE(take.wav.frames, 48000u * 5 / 2);
    for (uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> mono = test::channel(take.wav.samples, 2, c);
        EXPECT_NEAR(test::dominant_frequency(mono, 48000, 0.5, 2.4), kToneHz, 1.0) << "channel " << c;
        EXPECT_NEAR(test::tone_level_dbfs(mono, 48000, kToneHz, 0.5, 2.4), kToneDbfs, 0.5) << "channel " << c;
    }
}
#endif

}  // namespace
}  // namespace rer
