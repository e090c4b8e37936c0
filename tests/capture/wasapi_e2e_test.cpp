// Endpoint capture against a private PulseAudio server: loopback of null sinks in several
// sample formats and rates, a virtual capture endpoint, the endpoint list, the server killed
// in the middle of a capture, and no server at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture/wasapi_capture.h"
#include "capture/wasapi_endpoints.h"
#include "platform/coreaudio/endpoint_api.h"
#include "platform/coreaudio/hresult.h"
#include "tests/support/sound_servers.h"

namespace rer {
namespace {

using test::PulseServer;

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -6.0;
// The server's own sine generator (module-sine) plays at half scale; being inside the server
// it cannot underrun the way a client player can on a loaded machine.
constexpr double kServerSineDbfs = -6.0206;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What one capture delivered, and whether the stream times were those of the frames.
struct Take {
    std::mutex mutex;
    std::vector<float> samples;
    uint32_t channels = 0;
    uint64_t frames = 0;
    bool times_consistent = true;
    uint32_t rate_for_times = 0;

    FloatBlockCallback callback() {
        return [this](const float* s, uint32_t n, uint32_t ch, double seconds) {
            std::lock_guard<std::mutex> lock(mutex);
            channels = ch;
            samples.insert(samples.end(), s, s + size_t{n} * ch);
            frames += n;
            if (rate_for_times != 0 && std::abs(seconds * rate_for_times - static_cast<double>(frames)) > 0.5) {
                times_consistent = false;
            }
        };
    }
    uint64_t frame_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

// Largest change of the tone's phase from one 50 ms block to the next, and the spread of the
// blocks' levels in dB. A lost or repeated stretch shows as a phase step, a hole as a level dip.
struct Continuity {
    double max_phase_step = 0;
    double level_spread_db = 0;
};

Continuity continuity(const std::vector<float>& x, uint32_t rate, double hz) {
    const size_t block = rate / 20;
    Continuity c;
    double previous = 0;
    double lo = 1e9, hi = -1e9;
    for (size_t start = 0, k = 0; start + block <= x.size(); start += block, ++k) {
        double a = 0, b = 0;
        for (size_t n = start; n < start + block; ++n) {
            const double w = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
            a += x[n] * std::cos(w);
            b += x[n] * std::sin(w);
        }
        const double phase = std::atan2(b, a);
        const double level = 20 * std::log10(2 * std::hypot(a, b) / static_cast<double>(block));
        lo = std::min(lo, level);
        hi = std::max(hi, level);
        if (k > 0) {
            double step = std::remainder(phase - previous, 2 * std::numbers::pi);
            c.max_phase_step = std::max(c.max_phase_step, std::abs(step));
        }
        previous = phase;
    }
    c.level_spread_db = hi - lo;
    return c;
}

RerAudioCaptureConfig request(bool loopback) {
    RerAudioCaptureConfig c;
    c.sample_rate = 48000;
    c.channels = 2;
    c.loopback = loopback;
    c.request_float_format = true;  // what the facade asks for
    return c;
}

class WasapiE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        coreaudio::set_endpoint_provider(nullptr);  // the sound server
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }
    void TearDown() override {
        for (pid_t p : players) PulseServer::stop_player(p);
    }

    // Captures `seconds` of endpoint `id` and checks the tone in every channel.
    // module-sine into `sink`; false when the server refused it.
    bool play_server_sine(const std::string& sink) {
        bool ok = false;
        server.pactl("load-module module-sine sink=" + sink + " frequency=" + std::to_string(static_cast<int>(kToneHz)), &ok);
        return ok;
    }

    void record_and_check_tone(const std::string& id, bool loopback, uint32_t expected_rate, double seconds) {
        RerWasapiCapture capture;
        Take take;
        take.rate_for_times = expected_rate;
        ASSERT_TRUE(capture.StartById(id, request(loopback), take.callback()));
        ASSERT_TRUE(eventually([&] { return capture.SampleRate() != 0 || !capture.LastError().empty(); }));
        ASSERT_EQ(capture.LastError(), "");
        EXPECT_EQ(capture.SampleRate(), expected_rate);
        EXPECT_EQ(capture.Channels(), 2u);
        const auto wanted = static_cast<uint64_t>(seconds * expected_rate);
        ASSERT_TRUE(eventually([&] { return take.frame_count() >= wanted; })) << capture.LastError();
        capture.Stop();
        EXPECT_EQ(capture.LastError(), "");
        std::lock_guard<std::mutex> lock(take.mutex);
        EXPECT_TRUE(take.times_consistent);
        ASSERT_EQ(take.channels, 2u);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const std::vector<float> mono = test::channel(take.samples, 2, ch);
            EXPECT_NEAR(test::dominant_frequency(mono, expected_rate), kToneHz, 1.0);
            EXPECT_NEAR(test::tone_level_dbfs(mono, expected_rate, kToneHz), kServerSineDbfs, 0.5);
            const auto skip = static_cast<uint64_t>(0.2 * expected_rate);
            const Continuity c = continuity(test::slice(mono, skip, mono.size()), expected_rate, kToneHz);
            EXPECT_LT(c.max_phase_step, 0.05) << "a stretch was lost or repeated";
            EXPECT_LT(c.level_spread_db, 0.5) << "a stretch was missing";
        }
    }

    PulseServer server;
    std::vector<pid_t> players;
};

TEST_F(WasapiE2eTest, EndpointListShowsSourcesAndLoopbackSinks) {
    ASSERT_GE(server.load_null_sink("rer_speakers", 44100, 2, "Speakers"), 0);
    ASSERT_TRUE(server.set_default_sink("rer_speakers"));
    server.pactl("load-module module-remap-source master=rer_speakers.monitor source_name=rer_mic "
                 "source_properties=device.description=Microphone");
    ASSERT_TRUE(server.set_default_source("rer_mic"));
    const std::vector<AudioDeviceInfo> list = wasapi_device_list();
    const AudioDeviceInfo* mic = nullptr;
    const AudioDeviceInfo* speakers = nullptr;
    bool capture_part = true;
    for (const AudioDeviceInfo& d : list) {
        EXPECT_EQ(d.backend, kBackendWasapi);
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << "monitors are not capture endpoints: " << d.id;
        if (d.is_loopback) capture_part = false;
        EXPECT_EQ(d.is_loopback, !capture_part) << "capture endpoints come first";
        if (d.id == "rer_mic") mic = &d;
        if (d.id == "rer_speakers") speakers = &d;
    }
    ASSERT_NE(mic, nullptr);
    ASSERT_NE(speakers, nullptr);
    EXPECT_EQ(mic->label, "Microphone");
    EXPECT_TRUE(mic->is_default);
    EXPECT_EQ(speakers->label, "[Loopback] Speakers");
    EXPECT_TRUE(speakers->is_default);
    EXPECT_EQ(speakers->sample_rate, 44100u);
    EXPECT_EQ(speakers->channels, 2u);
    const int loopbacks = static_cast<int>(std::count_if(list.begin(), list.end(), [](const AudioDeviceInfo& d) {
        return d.is_loopback;
    }));
    EXPECT_EQ(loopbacks, 2);  // the server's own idle sink and ours
}

// Loopback captures the sink's own sample format, so every conversion path runs on real data.
TEST_F(WasapiE2eTest, LoopbackOfANullSinkPlayingAToneInEverySampleFormat) {
    const char* formats[] = {"float32le", "s16le", "s24le", "s24-32le", "s32le"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        std::string sink = std::string("rer_tone_") + format;
        std::replace(sink.begin(), sink.end(), '-', '_');
        bool ok = false;
        server.pactl("load-module module-null-sink sink_name=" + sink + " rate=48000 channels=2 format=" + format, &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(play_server_sine(sink));
        record_and_check_tone(sink, true, 48000, 1.5);
    }
}

// A consumer that falls behind now and then (its callback held up for a third of a second
// every half second of audio) leaves a backlog of many packets in the stream's queue, which
// then drains and starts over at the queue's front: every frame arrives once, in order.
TEST_F(WasapiE2eTest, BacklogsLeftByAStallingConsumerArriveWholeAndInOrder) {
    ASSERT_GE(server.load_null_sink("rer_stall", 48000, 2, "Stall"), 0);
    ASSERT_TRUE(play_server_sine("rer_stall"));
    RerWasapiCapture capture;
    Take take;
    take.rate_for_times = 48000;
    const FloatBlockCallback record = take.callback();
    uint64_t seen = 0, next_stall = 24000;
    ASSERT_TRUE(capture.StartById("rer_stall", request(true),
                                  [&](const float* s, uint32_t n, uint32_t ch, double seconds) {
                                      record(s, n, ch, seconds);
                                      seen += n;
                                      if (seen >= next_stall) {
                                          next_stall += 24000;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(330));  // the load
                                      }
                                  }));
    ASSERT_TRUE(eventually([&] { return take.frame_count() >= 4 * 48000; })) << capture.LastError();
    capture.Stop();
    EXPECT_EQ(capture.LastError(), "");
    std::lock_guard<std::mutex> lock(take.mutex);
    EXPECT_TRUE(take.times_consistent);
    const std::vector<float> left = test::channel(take.samples, 2, 0);
    const Continuity c = continuity(test::slice(left, 9600, left.size()), 48000, kToneHz);
    EXPECT_LT(c.max_phase_step, 0.05) << "a stretch was lost or repeated";
    EXPECT_LT(c.level_spread_db, 0.5) << "a stretch was missing";
}

TEST_F(WasapiE2eTest, DefaultLoopbackAndACaptureEndpointFedWithATone) {
    ASSERT_GE(server.load_null_sink("rer_feed", 48000, 2, "Feed"), 0);
    bool ok = false;
    server.pactl("load-module module-remap-source master=rer_feed.monitor source_name=rer_line "
                 "source_properties=device.description=Line", &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(play_server_sine("rer_feed"));
    record_and_check_tone("rer_line", false, 48000, 2.0);

    // The default render endpoint in loopback, looked up by StartDefault.
    ASSERT_TRUE(server.set_default_sink("rer_feed"));
    RerWasapiCapture capture;
    Take take;
    ASSERT_TRUE(capture.StartDefault(request(true), take.callback()));
    ASSERT_TRUE(eventually([&] { return take.frame_count() >= 48000; })) << capture.LastError();
    capture.Stop();
    std::lock_guard<std::mutex> lock(take.mutex);
    EXPECT_NEAR(test::dominant_frequency(test::channel(take.samples, 2, 0), 48000), kToneHz, 1.0);
}

// The server's stream through the layer itself: an event-driven stream sets its event for
// every fragment (a wait that timed out would mean the capture only ever woke on its bound),
// and the layer refuses the event calls out of order as the platform does.
TEST_F(WasapiE2eTest, EventDrivenStreamSetsItsEventForEveryFragment) {
    using namespace coreaudio;
    ASSERT_GE(server.load_null_sink("rer_event", 48000, 2, "Event"), 0);
    ASSERT_TRUE(play_server_sine("rer_event"));
    ComApartment com;
    ASSERT_TRUE(com.ok());
    ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateDeviceEnumerator(CLSCTX_ALL, enumerator.put()), S_OK);
    ComPtr<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(u"rer_event", device.put()), S_OK);
    auto open = [&](uint32_t flags, ComPtr<IAudioClient>& client) {
        ASSERT_EQ(device->Activate(CLSCTX_ALL, client.put()), S_OK);
        WaveFormatEx* mix = nullptr;
        ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
        const TaskMemPtr<WaveFormatEx> owned(mix);
        ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, mix, nullptr), S_OK);
    };
    auto event = std::make_shared<AudioEvent>();
    ASSERT_TRUE(event->valid());

    ComPtr<IAudioClient> polled;
    open(AUDCLNT_STREAMFLAGS_LOOPBACK, polled);
    EXPECT_EQ(polled->SetEventHandle(event), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);

    ComPtr<IAudioClient> client;
    open(AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, client);
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
    ComPtr<IAudioCaptureClient> capture;
    ASSERT_EQ(client->GetService(capture.put()), S_OK);
    ASSERT_EQ(client->Start(), S_OK);

    // Two seconds of audio, each wait ended by the event well before its bound.
    uint64_t frames = 0;
    int wakes = 0;
    while (frames < 96000) {
        ASSERT_TRUE(event->Wait(2000)) << "no fragment set the event";
        ++wakes;
        uint32_t pending = 0;
        ASSERT_EQ(capture->GetNextPacketSize(&pending), S_OK);
        while (pending != 0) {
            uint8_t* data = nullptr;
            uint32_t n = 0, flags = 0;
            ASSERT_EQ(capture->GetBuffer(&data, &n, &flags, nullptr, nullptr), S_OK);
            frames += n;
            ASSERT_EQ(capture->ReleaseBuffer(n), S_OK);
            ASSERT_EQ(capture->GetNextPacketSize(&pending), S_OK);
        }
    }
    // Fragments of about 25 ms: some 80 of them, not one wake per sample or per 2 ms.
    EXPECT_GE(wakes, 20);
    EXPECT_LE(wakes, 200);
    EXPECT_EQ(client->Stop(), S_OK);
}

TEST_F(WasapiE2eTest, SinkAt44100KeepsPitchAndLength) {
    ASSERT_GE(server.load_null_sink("rer_cd", 44100, 2, "CD"), 0);
    RerWasapiCapture capture;
    Take take;
    take.rate_for_times = 44100;
    ASSERT_TRUE(capture.StartById("rer_cd", request(true), take.callback()));
    ASSERT_TRUE(eventually([&] { return take.frame_count() >= 4410; })) << capture.LastError();
    EXPECT_EQ(capture.SampleRate(), 44100u);
    // A 2-second tone, played once into the sink while the capture runs.
    const pid_t player = server.play_tone("rer_cd", kToneHz, kToneDbfs, 44100, 2, 2.0);
    ASSERT_GT(player, 0);
    players.push_back(player);
    const uint64_t after_tone = take.frame_count() + 3 * 44100;
    ASSERT_TRUE(eventually([&] { return take.frame_count() >= after_tone; })) << capture.LastError();
    capture.Stop();
    std::lock_guard<std::mutex> lock(take.mutex);
    EXPECT_TRUE(take.times_consistent);
    const std::vector<float> mono = test::channel(take.samples, 2, 0);
    size_t first = mono.size(), last = 0;
    for (size_t i = 0; i < mono.size(); ++i) {
        if (std::abs(mono[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last);
    const double seconds = static_cast<double>(last - first) / 44100.0;
    EXPECT_NEAR(seconds, 2.0, 2.0 * 0.02);
    const std::vector<float> tone = test::slice(mono, first, last);
    EXPECT_NEAR(test::dominant_frequency(tone, 44100, 0.1, 1.5), kToneHz, 1.0);
}

// The capture thread held past the stream's queue (two seconds of a wide stream): what the
// server sent meanwhile and did not fit is lost, and the packet after the loss is marked as a
// discontinuity whose device position skips the frames lost.
TEST_F(WasapiE2eTest, AHeldCaptureLosesWhatPassesItsQueueAndSaysHowMuch) {
    constexpr uint32_t kRate = 192000;
    ASSERT_GE(server.load_null_sink("rer_wide", kRate, 8, "Wide"), 0);
    RerWasapiCapture capture;
    RerAudioCaptureConfig config = request(true);
    config.own_format = true;  // 8 channels at 192 kHz: two seconds are more than the server's 4 MiB
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> hold{false};
    ASSERT_TRUE(capture.StartById("rer_wide", config, [&](const float*, uint32_t n, uint32_t, double) {
        if (hold.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // the stall itself
        frames.fetch_add(n);
    }));
    ASSERT_TRUE(eventually([&] { return frames.load() >= kRate / 2; })) << capture.LastError();
    ASSERT_EQ(capture.SampleRate(), kRate);
    EXPECT_EQ(capture.Discontinuities(), 0u);
    hold.store(true);
    ASSERT_TRUE(eventually([&] { return capture.Discontinuities() >= 1; })) << capture.LastError();
    capture.Stop();
    EXPECT_GT(capture.DiscontinuityFrames(), kRate / 2);
    EXPECT_LT(capture.DiscontinuityFrames(), 3 * kRate);
}

TEST_F(WasapiE2eTest, EndpointRemovedDuringCaptureEndsTheThreadWithItsText) {
    const int module = server.load_null_sink("rer_unplugged", 48000, 2, "Unplugged");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(play_server_sine("rer_unplugged"));
    RerWasapiCapture capture;
    Take take;
    ASSERT_TRUE(capture.StartById("rer_unplugged", request(true), take.callback()));
    ASSERT_TRUE(eventually([&] { return take.frame_count() > 0; })) << capture.LastError();
    bool ok = false;
    server.pactl("unload-module " + std::to_string(module), &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(eventually([&] { return !capture.LastError().empty(); }));
    EXPECT_EQ(capture.LastError(),
              "GetNextPacketSize failed: " + coreaudio::hresult_text(coreaudio::AUDCLNT_E_DEVICE_INVALIDATED));
    capture.Stop();
    // Gone from the list, and a new start names the failing step.
    for (const AudioDeviceInfo& d : wasapi_device_list()) EXPECT_NE(d.id, "rer_unplugged");
    ASSERT_TRUE(capture.StartById("rer_unplugged", request(true), take.callback()));
    ASSERT_TRUE(eventually([&] { return capture.LastError().rfind("GetDevice failed: ", 0) == 0; }))
        << capture.LastError();
    EXPECT_EQ(capture.LastError(), "GetDevice failed: " + coreaudio::hresult_text(coreaudio::E_NOTFOUND));
}

TEST_F(WasapiE2eTest, ServerKilledDuringCaptureEndsTheThreadWithItsText) {
    ASSERT_GE(server.load_null_sink("rer_doomed", 48000, 2, "Doomed"), 0);
    const pid_t player = server.play_tone("rer_doomed", kToneHz, kToneDbfs, 48000, 2, 30.0);
    players.push_back(player);
    RerWasapiCapture capture;
    Take take;
    ASSERT_TRUE(capture.StartById("rer_doomed", request(true), take.callback()));
    ASSERT_TRUE(eventually([&] { return take.frame_count() >= 24000; })) << capture.LastError();
    server.kill_hard();
    ASSERT_TRUE(eventually([&] { return !capture.LastError().empty(); }));
    const std::string invalidated = coreaudio::hresult_text(coreaudio::AUDCLNT_E_DEVICE_INVALIDATED);
    const std::string error = capture.LastError();
    EXPECT_TRUE(error == "GetNextPacketSize failed: " + invalidated || error == "GetBuffer failed: " + invalidated)
        << error;
    const uint64_t frames = take.frame_count();
    capture.Stop();
    EXPECT_EQ(take.frame_count(), frames);
    EXPECT_GE(frames, 24000u);
}

}  // namespace
}  // namespace rer

namespace rer {
namespace {

TEST(WasapiWithoutServer, ListsAreEmptyAndStartsFailWithTheirTexts) {
    coreaudio::set_endpoint_provider(nullptr);
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/rer-no-server", 1);
    const std::string not_running = coreaudio::hresult_text(coreaudio::AUDCLNT_E_SERVICE_NOT_RUNNING);

    EXPECT_TRUE(wasapi_device_list().empty());
    RerWasapiCapture capture;
    RerAudioCaptureConfig config = request(true);
    EXPECT_FALSE(capture.StartDefault(config, nullptr));
    EXPECT_EQ(capture.LastError(), "MMDeviceEnumerator create failed: " + not_running);
    RerWasapiCapture by_id;
    EXPECT_TRUE(by_id.StartById("some_sink", config, nullptr));
    EXPECT_TRUE(eventually([&] { return !by_id.LastError().empty(); }));
    EXPECT_EQ(by_id.LastError(), "MMDeviceEnumerator create failed: " + not_running);
    by_id.Stop();

    if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace rer
