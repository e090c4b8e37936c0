// The capture thread never waits on the window: while another thread holds the analysis
// worker's result lock for 100 ms (longer than any snapshot would), a driver running at
// 256-frame periods keeps delivering every period through the normalizer and the capture sink
// into both rings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/recording_core.h"
#include "platform/asio/scripted_asio_driver.h"

namespace rer {

struct AnalysisWorkerResultLock {
    static std::mutex& of(AudioProcessingWorker& worker) { return worker.result_mutex_; }
};

namespace {

using namespace std::chrono_literals;

constexpr char kDriver[] = "Scripted Lock Driver";
constexpr int32_t kPeriodFrames = 256;
constexpr auto kPeriod = std::chrono::microseconds(1000000 * kPeriodFrames / 48000);
constexpr auto kHold = 100ms;
// Periods of the driver that fall into the hold.
constexpr uint64_t kPeriodsInHold = kHold / kPeriod;

TEST(CaptureAndResultLock, DriverLosesNoPeriodWhileTheResultLockIsHeld) {
    asio_driver_list().remove_current_driver();
    auto driver = std::make_shared<ScriptedAsio>();
    driver->script.min_size = driver->script.max_size = driver->script.preferred_size = kPeriodFrames;
    driver->script.run_thread = true;
    driver->script.period = kPeriod;
    register_scripted_asio_driver(kDriver, driver);

    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> switches_before{0};  // buffer switches before the first block delivered
    {
        RecordingCore model;
        model.create_processor();
        AnalysisConfig analysis = model.processor->config();
        analysis.vad_enabled = true;  // the sink reads the gate of every block
        model.processor->configure(analysis);
        model.disk_ring.reset(kDiskRingBytes);
        model.analysis_ring.reset(kAnalysisRingBytes);
        ASSERT_TRUE(model.worker.start(&model.analysis_ring));

        RerAudioBackend::StartRequest request;
        request.backend = kBackendAsio;
        request.device_id = kDriver;
        request.frames_per_buffer = kPeriodFrames;
        ASSERT_TRUE(model.audio_backend.start(request, [&](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t channels) {
            model.on_captured_audio(data, bytes, rate, channels);
            // The driver counts a switch once it has returned: this one is not counted yet.
            if (blocks.fetch_add(1, std::memory_order_acq_rel) == 0) switches_before.store(driver->thread_switches());
        })) << model.audio_backend.last_error();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((blocks.load() < 10 || model.worker.generation() == 0) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GT(model.worker.generation(), 0u) << "the worker publishes results";

        // Held for 100 ms, and on (at most 5 s) until the periods of 100 ms have been delivered.
        uint64_t during_hold = 0;
        std::thread holder([&] {
            std::lock_guard lock(AnalysisWorkerResultLock::of(model.worker));
            const uint64_t at_lock = blocks.load();
            const auto taken = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - taken < kHold ||
                   (blocks.load() - at_lock < kPeriodsInHold && std::chrono::steady_clock::now() - taken < 5s)) {
                std::this_thread::sleep_for(1ms);
            }
            during_hold = blocks.load() - at_lock;
        });
        holder.join();
        const uint64_t switches = driver->thread_switches();
        model.audio_backend.stop();
        model.worker.stop();

        EXPECT_GE(during_hold, kPeriodsInHold) << "periods delivered while the result lock was held";
        EXPECT_GE(blocks.load(), switches - switches_before.load()) << "a period the driver handed over did not arrive";
        EXPECT_EQ(model.audio_backend.norm_in_drop(), 0u);
        EXPECT_EQ(model.proc_drop_bytes.load(), 0u);
        EXPECT_EQ(model.disk_drop_bytes.load(), 0u);
    }
    asio_driver_list().remove_current_driver();
}

}  // namespace
}  // namespace rer
