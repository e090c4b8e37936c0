// The capture facade over a real PortAudio stream: PortAudio's ALSA "pulse" device recording
// from a private PulseAudio server (its default source is the idle null sink's monitor).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_backend.h"
#include "capture/portaudio_device_list.h"
#include "tests/support/sound_servers.h"

namespace rer {
namespace {

using Request = RerAudioBackend::StartRequest;
using namespace std::chrono_literals;

// Polls `condition` for up to 10 s; the bound only keeps a broken build from hanging.
template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class PulseBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<test::PulseServer>();
        std::string error;
        if (!server_->start(&error)) {
            start_error_ = error;
            server_.reset();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!server_) GTEST_SKIP() << "no private PulseAudio server: " << start_error_;
        ASSERT_TRUE(backend_.ensure_portaudio()) << backend_.last_error();
        for (const AudioDeviceInfo& d : RerAudioBackend::enumerate_devices(kBackendPortAudio)) {
            if (d.label == "ALSA | pulse") pulse_device_ = d;
        }
        ASSERT_FALSE(pulse_device_.id.empty()) << "PortAudio lists no ALSA pulse device";
    }

    Request pulse_request() const {
        Request r;
        r.backend = kBackendPortAudio;
        r.device_id = pulse_device_.id;
        r.sample_rate = 48000;
        r.channels = 2;
        r.frames_per_buffer = 512;
        return r;
    }

    static inline std::unique_ptr<test::PulseServer> server_;
    static inline std::string start_error_;
    RerAudioBackend backend_;
    AudioDeviceInfo pulse_device_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Counts delivered blocks and any that arrive once the test has declared the callback dead.
struct Watch {
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> after_stop{0};
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> rate{0};
    std::atomic<uint16_t> channels{0};
    std::atomic<bool> bad_block{false};

    CaptureCallback callback() {
        return [this](const uint8_t* data, uint64_t bytes, uint32_t r, uint16_t c) {
            if (stopped.load()) after_stop.fetch_add(1);
            if (data == nullptr || c == 0 || bytes == 0 || bytes % (4u * c) != 0) bad_block.store(true);
            rate.store(r);
            channels.store(c);
            blocks.fetch_add(1);
        };
    }
};

TEST_F(PulseBackendTest, ListsInputDevicesWithHostApiLabels) {
    const auto devices = portaudio_device_list();
    ASSERT_FALSE(devices.empty());
    int defaults = 0;
    for (const AudioDeviceInfo& d : devices) {
        EXPECT_EQ(d.backend, kBackendPortAudio);
        EXPECT_EQ(d.label.rfind("ALSA | ", 0), 0u) << d.label;
        EXPECT_GT(d.channels, 0u);
        EXPECT_GT(d.sample_rate, 1u);
        EXPECT_FALSE(d.is_loopback);
        EXPECT_EQ(std::to_string(std::stoi(d.id)), d.id);
        if (d.is_default) ++defaults;
    }
    EXPECT_LE(defaults, 1);
}

TEST_F(PulseBackendTest, StartsResamplesToTheRequestAndStopsForGood) {
    // An earlier failure is cleared by a successful start.
    Request bad = pulse_request();
    bad.device_id = "not a number";
    EXPECT_FALSE(backend_.start(bad, [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
    EXPECT_EQ(backend_.last_error(), "Invalid PortAudio device");

    Watch watch;
    ASSERT_TRUE(backend_.start(pulse_request(), watch.callback())) << backend_.last_error();
    EXPECT_TRUE(backend_.last_error().empty());
    EXPECT_EQ(backend_.backend_name(), "PortAudio");
    EXPECT_EQ(backend_.sample_rate(), 48000u);
    EXPECT_EQ(backend_.channels(), 2u);

    // The stream runs at the requested rate, which the plugin takes (its own default,
    // 44,100 Hz, would have the server resample and the normalizer resample back), with at most
    // two channels; the normalizer turns it into the requested form.
    const NormalizerConfig config = backend_.normalizer().config();
    EXPECT_EQ(config.in_sample_rate, 48000u);
    EXPECT_EQ(config.in_channels, std::min<uint16_t>(pulse_device_.channels, 2));
    EXPECT_EQ(config.out_sample_rate, 48000u);
    EXPECT_EQ(config.out_channels, 2u);

    ASSERT_TRUE(eventually([&] { return watch.blocks.load() >= 10; }));
    EXPECT_EQ(watch.rate.load(), 48000u);
    EXPECT_EQ(watch.channels.load(), 2u);
    EXPECT_FALSE(watch.bad_block.load());

    backend_.stop();
    watch.stopped.store(true);
    EXPECT_EQ(backend_.backend_name(), "None");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watch.after_stop.load(), 0u);
    EXPECT_TRUE(backend_.last_error().empty());
}

TEST_F(PulseBackendTest, FailedSecondStartLeavesTheFirstCaptureStopped) {
    Watch first;
    ASSERT_TRUE(backend_.start(pulse_request(), first.callback())) << backend_.last_error();
    ASSERT_TRUE(eventually([&] { return first.blocks.load() > 0; }));

    Request bad = pulse_request();
    bad.device_id = "4096";
    EXPECT_FALSE(backend_.start(bad, [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
    first.stopped.store(true);
    EXPECT_EQ(backend_.last_error(), "Invalid PortAudio device");
    EXPECT_EQ(backend_.backend_name(), "None");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.after_stop.load(), 0u);
}

// The callback's block is the block the facade was asked for (unless set, the third of 0.1 s
// the window's meters have always had), whatever the device's own latency: a larger block is
// what makes a capture wake less often. Out-of-range requests are held to the supported range.
TEST_F(PulseBackendTest, StreamDeliversBlocksOfTheAskedLength) {
    EXPECT_EQ(backend_.portaudio_block_ms(), 0u);
    struct Case {
        uint32_t asked_ms;  // 0: left at the default
        double expect_ms;
    };
    for (const Case c : {Case{0, 100.0 / 3}, Case{200, 200}}) {
        backend_.set_portaudio_block_ms(c.asked_ms);
        std::mutex mutex;
        std::vector<double> frames;
        ASSERT_TRUE(backend_.start(pulse_request(), [&](const uint8_t*, uint64_t bytes, uint32_t, uint16_t ch) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(static_cast<double>(bytes / (4u * ch)));
        })) << backend_.last_error();
        // The first block or two may be short (the plugin's start); the median is the period.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return frames.size() >= 6;
        })) << c.asked_ms;
        backend_.stop();
        const double expect = 48.0 * c.expect_ms;
        std::lock_guard<std::mutex> lock(mutex);
        const double got = median(frames);
        EXPECT_GE(got, expect * 0.7) << "asked " << c.asked_ms << " ms";
        EXPECT_LE(got, expect * 1.4) << "asked " << c.asked_ms << " ms";
    }
    backend_.set_portaudio_block_ms(1);
    EXPECT_EQ(backend_.portaudio_block_ms(), RerAudioBackend::kPortAudioMinBlockMs);
    backend_.set_portaudio_block_ms(60000);
    EXPECT_EQ(backend_.portaudio_block_ms(), RerAudioBackend::kPortAudioMaxBlockMs);
    backend_.set_portaudio_block_ms(0);
    EXPECT_EQ(backend_.portaudio_block_ms(), 0u);
}

// A second producer keeps feeding the adapter entry while stop() runs; once stop() has
// returned, the old callback must never run again.
TEST_F(PulseBackendTest, OldCallbackNeverRunsAfterStopWhileAThreadKeepsPushing) {
    for (int round = 0; round < 3; ++round) {
        Watch watch;
        ASSERT_TRUE(backend_.start(pulse_request(), watch.callback())) << backend_.last_error();
        std::atomic<bool> pumping{true};
        std::atomic<uint64_t> pushes_after_stop{0};
        std::thread pump([&] {
            std::vector<float> block(2 * 256, 0.125f);
            while (pumping.load()) {
                backend_.on_backend_block(RerAudioBackend::Adapter::PortAudio, block.data(), 256, 2);
                if (watch.stopped.load()) pushes_after_stop.fetch_add(1);
            }
        });
        ASSERT_TRUE(eventually([&] { return watch.blocks.load() >= 200; }));
        backend_.stop();
        watch.stopped.store(true);
        ASSERT_TRUE(eventually([&] { return pushes_after_stop.load() >= 1000; }));
        pumping.store(false);
        pump.join();
        EXPECT_EQ(watch.after_stop.load(), 0u) << "round " << round;
        EXPECT_FALSE(watch.bad_block.load());
    }
}

// Errors thrown by the delivered-to code stay inside the adapter and become its error text;
// capture keeps running.
TEST_F(PulseBackendTest, AdapterErrorsBecomeTheirTextsAndCaptureGoesOn) {
    static thread_local int throw_kind = 0;  // 0 none, 1 standard exception, 2 other
    std::atomic<uint64_t> blocks{0};
    ASSERT_TRUE(backend_.start(pulse_request(), [&](const uint8_t*, uint64_t, uint32_t, uint16_t) {
        blocks.fetch_add(1);
        if (throw_kind == 1) throw std::runtime_error("sink refused");
        if (throw_kind == 2) throw 42;
    })) << backend_.last_error();

    struct Case {
        RerAudioBackend::Adapter adapter;
        int kind;
        const char* text;
    };
    const Case cases[] = {
        {RerAudioBackend::Adapter::PortAudio, 1, "PortAudio callback exception: sink refused"},
        {RerAudioBackend::Adapter::PortAudio, 2, "PortAudio callback unknown exception"},
        {RerAudioBackend::Adapter::Wasapi, 1, "WASAPI normalization exception: sink refused"},
        {RerAudioBackend::Adapter::Wasapi, 2, "WASAPI normalization unknown exception"},
        {RerAudioBackend::Adapter::Asio, 1, "ASIO normalization exception: sink refused"},
        {RerAudioBackend::Adapter::Asio, 2, "ASIO normalization unknown exception"},
    };
    for (const Case& c : cases) {
        backend_.set_last_error("");
        // A resampling normalizer hands its output over in bursts: push until a block reaches
        // the throwing callable.
        std::thread producer([&] {
            throw_kind = c.kind;
            std::vector<float> block(2 * 256, 0.5f);
            for (int i = 0; i < 200 && backend_.last_error().empty(); ++i) {
                backend_.on_backend_block(c.adapter, block.data(), 256, 2);
            }
        });
        producer.join();
        EXPECT_EQ(backend_.last_error(), c.text);
    }
    const uint64_t before = blocks.load();
    EXPECT_TRUE(eventually([&] { return blocks.load() > before + 5; })) << "capture stopped after an error";
    EXPECT_EQ(backend_.backend_name(), "PortAudio");
    backend_.stop();
}

// Endpoint capture through the facade: loopback of the default render endpoint (a 44.1 kHz
// null sink with a tone playing into it). The start must publish the negotiated format, and
// the delivered blocks must be the tone at the requested 48 kHz.
TEST_F(PulseBackendTest, EndpointLoopbackPublishesTheNegotiatedFormatAndDeliversTheTone) {
    ASSERT_GE(server_->load_null_sink("rer_facade_sink", 44100, 2), 0);
    ASSERT_TRUE(server_->set_default_sink("rer_facade_sink"));
    const pid_t player = server_->play_tone("rer_facade_sink", 1000.0, -6.0, 44100, 2, 20.0);
    ASSERT_GT(player, 0);

    std::mutex mutex;
    std::vector<float> samples;
    samples.reserve(48000 * 2 * 4);
    std::atomic<uint32_t> rate{0};
    std::atomic<uint16_t> channels{0};
    Request r;
    r.backend = kBackendWasapi;
    r.loopback = true;
    r.sample_rate = 48000;
    r.channels = 2;
    const bool started = backend_.start(r, [&](const uint8_t* data, uint64_t bytes, uint32_t sr, uint16_t c) {
        rate.store(sr);
        channels.store(c);
        std::lock_guard<std::mutex> lock(mutex);
        const auto* f = reinterpret_cast<const float*>(data);
        if (samples.size() + bytes / 4 <= samples.capacity()) samples.insert(samples.end(), f, f + bytes / 4);
    });
    ASSERT_TRUE(started) << backend_.last_error();
    EXPECT_EQ(backend_.backend_name(), "WASAPI");
    EXPECT_EQ(backend_.sample_rate(), 44100u);
    EXPECT_EQ(backend_.channels(), 2u);
    EXPECT_EQ(backend_.normalizer().config().in_sample_rate, 44100u);

    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size() >= 48000u * 2 * 3;
    }));
    backend_.stop();
    test::PulseServer::stop_player(player);
    EXPECT_EQ(rate.load(), 48000u);
    EXPECT_EQ(channels.load(), 2u);

    // Judged per 100 ms segment, by the median, so that an underrun of the tone player on a
    // busy machine does not decide the outcome.
    const std::vector<float> left = test::channel(samples, 2, 0);
    std::vector<double> hz, rms;
    for (size_t k = 4800; k + 4800 <= left.size(); k += 4800) {
        const std::vector<float> segment = test::slice(left, k, k + 4800);
        hz.push_back(test::dominant_frequency(segment, 48000, 0.0, 0.1));
        rms.push_back(test::rms_dbfs(segment));
    }
    ASSERT_GE(hz.size(), 10u);
    EXPECT_NEAR(median(hz), 1000.0, 0.05);
    EXPECT_NEAR(median(rms), -6.0 - 3.01, 0.2);  // a sine's RMS is 3.01 dB below its peak
}

// A capture thread that cannot open its endpoint makes the start fail with the thread's text,
// also when the same failure is met twice in a row.
TEST_F(PulseBackendTest, EndpointStartFailsWithTheCaptureThreadsText) {
    Request r;
    r.backend = kBackendWasapi;
    r.device_id = "rer-no-such-endpoint";
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(backend_.start(r, [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
        EXPECT_EQ(backend_.last_error().rfind("GetDevice failed: ", 0), 0u) << backend_.last_error();
        EXPECT_EQ(backend_.backend_name(), "None");
    }
}

}  // namespace
}  // namespace rer
