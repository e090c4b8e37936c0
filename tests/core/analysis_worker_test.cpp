// The analysis worker: refuses bad starts, drains its ring before stop returns, and keeps the
// published result across recordings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "core/analysis_worker.h"
#include "core/slm_monitor.h"

namespace rer {
namespace {

// Stereo frames; left is a ramp that identifies each frame, right a quiet constant.
std::vector<float> stereo_ramp(size_t first, size_t count) {
    std::vector<float> v;
    for (size_t i = first; i < first + count; ++i) v.insert(v.end(), {float(i % 100000) * 1e-5f, 0.001f});
    return v;
}

void put(ByteRing& ring, const std::vector<float>& samples) {
    const uint64_t n = samples.size() * sizeof(float);
    ASSERT_EQ(ring.write(reinterpret_cast<const uint8_t*>(samples.data()), n), n);
}

class Worker : public ::testing::Test {
protected:
    Worker() {
        ring.reset(16 * 1024 * 1024);
        worker.processor = engine;
    }
    std::shared_ptr<AudioProcessor> engine = std::make_shared<AudioProcessor>();
    ByteRing ring;
    AudioProcessingWorker worker;
    // After stop(): the ring is empty and the result ends with the last of `frames` ramp frames.
    void expect_all_analysed(size_t frames) { expect_all_analysed(worker, frames); }
    void expect_all_analysed(const AudioProcessingWorker& w, size_t frames);
};

TEST_F(Worker, StartNeedsAProcessorAndRefusesASecondStart) {
    AudioProcessingWorker bare;
    EXPECT_FALSE(bare.start(&ring));
    EXPECT_FALSE(bare.running());
    bare.stop();  // not running: nothing happens

    ASSERT_TRUE(worker.start(&ring));
    EXPECT_FALSE(worker.start(&ring));
    EXPECT_TRUE(worker.running());
    worker.stop();
    EXPECT_FALSE(worker.running());
}

TEST_F(Worker, AnalysesEverythingInTheRingBeforeStopReturns) {
    // Far more than one chunk of 256 KiB, and not a whole number of FFT blocks.
    const size_t frames = 300000;
    put(ring, stereo_ramp(0, frames));
    ASSERT_TRUE(worker.start(&ring));
    worker.stop();
    expect_all_analysed(frames);
}

// Blocks announced below the interval (the last ones never reach it), or each longer than it
// (a PortAudio capture's quarter-second blocks); with the longest interval the worker sleeps
// for a second between wakes, and stop() still ends that sleep and drains the ring.
TEST_F(Worker, AWorkerThatGathersAudioBeforeWakingStillAnalysesEveryBlock) {
    struct Case {
        uint32_t interval_ms;
        size_t block_frames;
    };
    const size_t frames = 300000;
    for (const Case c : {Case{100, 480}, Case{100, 12000}, Case{AudioProcessingWorker::kMaxWakeIntervalMs, 480}}) {
        SCOPED_TRACE(::testing::Message() << c.interval_ms << " ms, blocks of " << c.block_frames);
        AudioProcessingWorker gathering;
        gathering.processor = std::make_shared<AudioProcessor>();
        gathering.set_wake_interval_ms(c.interval_ms);
        ASSERT_TRUE(gathering.start(&ring));
        for (size_t f = 0; f < frames; f += c.block_frames) {
            put(ring, stereo_ramp(f, std::min(c.block_frames, frames - f)));
            gathering.notify_data(ring.available(), 48000 * 8);
        }
        gathering.stop();
        expect_all_analysed(gathering, frames);
    }
}

void Worker::expect_all_analysed(const AudioProcessingWorker& w, size_t frames) {

    EXPECT_EQ(ring.available(), 0u);
    const AnalysisResult r = w.snapshot();
    // The waveform ends with the very last frame, so the last chunk was analysed and published.
    const auto expected = stereo_ramp(frames - kWaveformSamples, kWaveformSamples);
    for (size_t k = 0; k < kWaveformSamples; ++k) ASSERT_EQ(r.waveform[k], expected[2 * k]) << k;
    EXPECT_EQ(w.processor->fill(), frames % 4096);
    EXPECT_EQ(r.spectrum.size(), 2049u);
    EXPECT_TRUE(r.vad_active);  // gating off
    EXPECT_GT(r.rms_dbfs, -120.0f);
}

// Three channels: frames of 12 bytes, which neither the worker's chunks nor the ring's storage
// hold a whole number of, and a frame that lies across the storage's end. Every chunk must
// still start on a frame: channel 0 (a ramp) stays channel 0 to the last frame, and no frame
// is lost.
TEST_F(Worker, ChunksAreWholeFramesWhereTheRingsEndCutsOne) {
    AnalysisConfig config = engine->config();
    config.channels = 3;
    engine->configure(config);
    // The read position 28 bytes before the storage's end: the third frame lies across it.
    std::vector<uint8_t> skip(ring.capacity() - 28, 0);
    ASSERT_EQ(ring.write(skip.data(), skip.size()), skip.size());
    ASSERT_EQ(ring.read(skip.data(), skip.size()), skip.size());
    const size_t frames = 300000;
    std::vector<float> v;
    for (size_t i = 0; i < frames; ++i) v.insert(v.end(), {float(i % 100000) * 1e-5f, 0.5f, -0.25f});
    put(ring, v);
    ASSERT_TRUE(worker.start(&ring));
    worker.stop();
    EXPECT_EQ(ring.available(), 0u);
    const AnalysisResult r = worker.snapshot();
    for (size_t k = 0; k < kWaveformSamples; ++k)
        ASSERT_EQ(r.waveform[k], v[3 * (frames - kWaveformSamples + k)]) << k;
    EXPECT_EQ(engine->fill(), frames % 4096);
}

TEST_F(Worker, PublishedResultOutlivesStopAndStart) {
    const AnalysisResult fresh = worker.snapshot();
    EXPECT_EQ(fresh.rms_dbfs, -120.0f);
    EXPECT_FALSE(fresh.vad_active);
    EXPECT_TRUE(fresh.spectrum.empty());

    put(ring, stereo_ramp(0, 10000));
    ASSERT_TRUE(worker.start(&ring));
    worker.stop();
    const AnalysisResult first = worker.snapshot();
    ASSERT_EQ(first.spectrum.size(), 2049u);

    // A new recording on an empty ring: starting it keeps the last result, and the whole run,
    // woken and then stopped (its thread joined) without a block, publishes nothing.
    const uint64_t generation = worker.generation();
    ASSERT_TRUE(worker.start(&ring));
    const AnalysisResult started = worker.snapshot();
    EXPECT_EQ(started.waveform, first.waveform);
    EXPECT_EQ(started.spectrum, first.spectrum);
    worker.notify_data();
    worker.stop();
    EXPECT_EQ(worker.generation(), generation);
    const AnalysisResult idle = worker.snapshot();
    EXPECT_EQ(idle.waveform, first.waveform);
    EXPECT_EQ(idle.spectrum, first.spectrum);
    EXPECT_EQ(idle.rms_dbfs, first.rms_dbfs);
    EXPECT_TRUE(worker.vad_active());

    // Louder audio of the next recording replaces it.
    ASSERT_TRUE(worker.start(&ring));
    std::vector<float> loud(2 * 5000, 0.5f);
    put(ring, loud);
    worker.stop();
    const AnalysisResult second = worker.snapshot();
    EXPECT_NEAR(second.rms_dbfs, 20.0f * std::log10(0.5f), 1e-4);
    EXPECT_EQ(second.waveform[kWaveformSamples - 1], 0.5f);
}

TEST_F(Worker, ReadersRunWhileTheWorkerPublishes) {
    // Snapshots and the sink's flag read race with publishing; ThreadSanitizer checks the
    // locking, this checks that every snapshot is whole (the spectrum never half-sized).
    ASSERT_TRUE(worker.start(&ring));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const AnalysisResult r = worker.snapshot();
            EXPECT_TRUE(r.spectrum.empty() || r.spectrum.size() == 2049u);
            (void)worker.vad_active();
        }
    });
    for (size_t block = 0; block < 200; ++block) {
        put(ring, stereo_ramp(block * 2048, 2048));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.stop();
    done.store(true);
    reader.join();
    EXPECT_EQ(worker.snapshot().waveform[kWaveformSamples - 1], stereo_ramp(200 * 2048 - 1, 1)[0]);
}

TEST_F(Worker, FeedsTheSoundLevelMeterWhileItsSettingsAndReadingAreUsedElsewhere) {
    // The meter runs on the worker's thread; another thread changes its calibration and reads
    // it meanwhile (ThreadSanitizer checks the locking). A 1 kHz sine of amplitude 0.5 reads
    // -9.03 dBFS, then 20 dB above 94 dB SPL with a sensitivity of -29.03.
    worker.slm = std::make_shared<SlmMonitor>();
    worker.slm->begin_take("", nullptr);
    ASSERT_TRUE(worker.start(&ring));
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) {
            worker.slm->set_level_calibration(LevelCalibration{});
            (void)worker.slm->reading();
        }
    });
    std::vector<float> block(2 * 4800);
    for (size_t b = 0; b < 20; ++b) {
        for (size_t i = 0; i < 4800; ++i) {
            const double n = static_cast<double>(b * 4800 + i);
            block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0));
        }
        put(ring, block);
    }
    done.store(true);
    other.join();
    worker.slm->set_level_calibration(LevelCalibration{true, -29.0309});
    worker.stop();
    const SlmReading r = worker.slm->reading();
    EXPECT_NEAR(r.seconds, 2.0, 1e-9);
    EXPECT_TRUE(r.calibrated);
    EXPECT_NEAR(r.laeq, 114.0, 0.02);
}

// Waits (generously) until the worker has published more than `generation` results.
bool wait_for_generation(const AudioProcessingWorker& w, uint64_t generation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (w.generation() <= generation) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(Worker, AHeldSpectrumStaysUnchangedWhileNewerOnesArePublished) {
    // A reader keeps the published buffer as long as it likes; the worker fills other buffers
    // and never writes one a reader holds.
    ASSERT_TRUE(worker.start(&ring));
    std::vector<float> quiet(2 * 4096, 0.01f);
    put(ring, quiet);
    ASSERT_TRUE(wait_for_generation(worker, 0));
    const AudioProcessingWorker::SharedResult held = worker.shared_snapshot();
    ASSERT_EQ(held.spectrum->size(), 2049u);
    const std::vector<float> copy = *held.spectrum;

    for (int i = 0; i < 8; ++i) {
        const uint64_t before = worker.generation();
        put(ring, stereo_ramp(static_cast<size_t>(i) * 4096, 4096));
        ASSERT_TRUE(wait_for_generation(worker, before)) << "block " << i;
        // Every older snapshot but `held` is dropped here, so buffers are reused.
        const AudioProcessingWorker::SharedResult newer = worker.shared_snapshot();
        EXPECT_GT(newer.generation, held.generation);
        EXPECT_NE(newer.spectrum.get(), held.spectrum.get());
    }
    worker.stop();
    EXPECT_EQ(*held.spectrum, copy);
    EXPECT_NE(worker.snapshot().spectrum, copy);  // the ramps' spectrum, not the constant's
}

TEST_F(Worker, ChunksThatCompleteNoFftBlockKeepThePublishedSpectrum) {
    ASSERT_TRUE(worker.start(&ring));
    put(ring, std::vector<float>(2 * 4096, 0.01f));
    ASSERT_TRUE(wait_for_generation(worker, 0));
    const AudioProcessingWorker::SharedResult first = worker.shared_snapshot();
    ASSERT_EQ(first.spectrum->size(), 2049u);

    // Levels and waveform move on; the spectrum is the same buffer, not a copy of it.
    put(ring, stereo_ramp(0, 1000));
    ASSERT_TRUE(wait_for_generation(worker, first.generation));
    const AudioProcessingWorker::SharedResult partial = worker.shared_snapshot();
    EXPECT_NE(partial.levels.waveform, first.levels.waveform);
    EXPECT_EQ(partial.spectrum.get(), first.spectrum.get());

    // The block that completes brings a new spectrum.
    put(ring, stereo_ramp(1000, 3096));
    worker.stop();
    const AudioProcessingWorker::SharedResult completed = worker.shared_snapshot();
    EXPECT_NE(completed.spectrum.get(), first.spectrum.get());
    EXPECT_NE(*completed.spectrum, *first.spectrum);
}

}  // namespace
}  // namespace rer
