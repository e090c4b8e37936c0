// The capture facade over the driver capture, with a scripted driver whose own thread makes
// the buffer switches: what a start publishes, what the normalizer makes of the driver's
// blocks, and that stop ends every delivery while the driver thread keeps switching.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "capture/audio_backend.h"
#include "platform/asio/scripted_asio_driver.h"

namespace rer {
namespace {

using namespace std::chrono_literals;

constexpr char kDriver[] = "Scripted Facade Driver";

template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

struct Watch {
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> after_stop{0};
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> rate{0};
    std::atomic<uint16_t> channels{0};
    std::atomic<bool> mismatch{false};  // a sample that is not the driver's value
    std::atomic<bool> stopping{false};  // set before stop(): its flush hands over the fade-out
    std::atomic<uint64_t> samples{0};
    float expected = 0.0f;

    // The driver's constant reaches both channels; the 44.1 -> 48 kHz resampler starts from
    // silence, so the first few hundred frames rise to it, and it agrees to rounding after.
    static constexpr uint64_t kOnsetSamples = 2 * 1024;

    CaptureCallback callback() {
        return [this](const uint8_t* data, uint64_t bytes, uint32_t r, uint16_t c) {
            if (stopped.load()) after_stop.fetch_add(1);
            const size_t n = bytes / sizeof(float);
            const uint64_t first = samples.fetch_add(n);
            for (size_t i = 0; i + 1 < n && !stopping.load(); i += 2) {
                float v[2];
                std::memcpy(v, data + i * sizeof(float), sizeof v);
                if (v[0] != v[1]) mismatch.store(true);
                if (first + i >= kOnsetSamples && std::fabs(v[0] - expected) > 1e-5f) mismatch.store(true);
            }
            rate.store(r);
            channels.store(c);
            blocks.fetch_add(1);
        };
    }
};

class AsioBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        asio_driver_list().remove_current_driver();
        driver->script.inputs = 1;
        driver->script.rate = 44100.0;
        driver->script.rates = {44100.0};  // cannot run at 48000
        driver->script.preferred_size = 256;
        driver->script.run_thread = true;
        driver->script.period = 200us;
        driver->fill = [](ScriptedAsio& d, int32_t half) {
            std::vector<float> v(static_cast<size_t>(d.created_frames()), kValue);
            d.write_samples(0, half, v.data(), v.size() * sizeof(float));
        };
        register_scripted_asio_driver(kDriver, driver);
    }
    void TearDown() override {
        backend.reset();
        asio_driver_list().remove_current_driver();
    }

    static RerAudioBackend::StartRequest request() {
        RerAudioBackend::StartRequest r;
        r.backend = kBackendAsio;
        r.device_id = kDriver;
        r.sample_rate = 48000;
        r.channels = 2;
        r.frames_per_buffer = 512;
        return r;
    }

    static constexpr float kValue = 0.375f;
    std::shared_ptr<ScriptedAsio> driver = std::make_shared<ScriptedAsio>();
    std::unique_ptr<RerAudioBackend> backend = std::make_unique<RerAudioBackend>();
};

TEST_F(AsioBackendTest, PublishesTheDriversFormatAndDeliversTheRequestedOne) {
    Watch watch;
    watch.expected = kValue;
    ASSERT_TRUE(backend->start(request(), watch.callback())) << backend->last_error();
    EXPECT_EQ(backend->backend_name(), "ASIO");
    EXPECT_EQ(backend->sample_rate(), 44100u);
    EXPECT_EQ(backend->channels(), 1u);
    const NormalizerConfig config = backend->normalizer().config();
    EXPECT_EQ(config.in_sample_rate, 44100u);
    EXPECT_EQ(config.in_channels, 1u);
    EXPECT_EQ(config.out_sample_rate, 48000u);
    EXPECT_EQ(config.out_channels, 2u);
    EXPECT_EQ(driver->created_frames(), 512);

    ASSERT_TRUE(eventually([&] { return watch.blocks.load() >= 20; }));
    EXPECT_EQ(watch.rate.load(), 48000u);
    EXPECT_EQ(watch.channels.load(), 2u);
    EXPECT_FALSE(watch.mismatch.load()) << "the one input must reach both output channels unchanged";

    watch.stopping.store(true);
    backend->stop();
    EXPECT_EQ(backend->backend_name(), "None");
    EXPECT_EQ(backend->sample_rate(), 48000u);
    EXPECT_TRUE(backend->last_error().empty()) << backend->last_error();
}

TEST_F(AsioBackendTest, StartFailureOfTheDriverCaptureIsTheFacadesError) {
    driver->script.inputs = 0;
    EXPECT_FALSE(backend->start(request(), [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
    EXPECT_EQ(backend->last_error(), "ASIO driver has no input channels");
    EXPECT_EQ(backend->backend_name(), "None");
}

// The driver thread switches buffers as fast as it can while the facade stops and restarts;
// after each stop() the callback of that run must never be called again.
TEST_F(AsioBackendTest, OldCallbackNeverRunsAfterStopWhileTheDriverKeepsSwitching) {
    driver->script.period = 0us;
    for (int round = 0; round < 20; ++round) {
        Watch watch;
        watch.expected = kValue;
        ASSERT_TRUE(backend->start(request(), watch.callback())) << backend->last_error();
        ASSERT_TRUE(eventually([&] { return watch.blocks.load() >= 5; }));
        watch.stopping.store(true);
        backend->stop();
        watch.stopped.store(true);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(watch.after_stop.load(), 0u) << "round " << round;
        EXPECT_FALSE(watch.mismatch.load());
    }
}

}  // namespace
}  // namespace rer
