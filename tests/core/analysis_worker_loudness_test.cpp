// The worker measures the take's loudness from the chunks it analyses, whatever the FFT size,
// starts a new measurement at each start and keeps the last one after stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "core/analysis_worker.h"

namespace rer {
namespace {

std::vector<float> tone(double dbfs, double seconds, uint32_t rate, uint16_t channels) {
    const double amp = std::pow(10.0, dbfs / 20.0);
    const uint64_t frames = static_cast<uint64_t>(seconds * rate);
    std::vector<float> v(frames * channels);
    for (uint64_t f = 0; f < frames; ++f)
        for (uint16_t c = 0; c < channels; ++c)
            v[f * channels + c] = static_cast<float>(amp * std::sin(2.0 * M_PI * 1000.0 * f / rate));
    return v;
}

class WorkerLoudness : public ::testing::TestWithParam<uint32_t> {
protected:
    WorkerLoudness() {
        ring.reset(16 * 1024 * 1024);
        worker.processor = engine;
    }
    void configure(uint32_t rate, uint16_t channels, uint32_t fft_size) {
        AnalysisConfig c = engine->config();
        c.sample_rate = rate;
        c.channels = channels;
        c.fft_size = fft_size;
        engine->configure(c);
    }
    // Writes `samples` in blocks of 512 frames while the worker runs.
    void feed(const std::vector<float>& samples, uint16_t channels) {
        const uint64_t block = 512 * channels;
        for (uint64_t i = 0; i < samples.size(); i += block) {
            const uint64_t n = std::min<uint64_t>(block, samples.size() - i) * sizeof(float);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(samples.data() + i);
            uint64_t done = 0;
            while (done < n) {
                done += ring.write(p + done, n - done);
                if (done < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    std::shared_ptr<AudioProcessor> engine = std::make_shared<AudioProcessor>();
    ByteRing ring;
    AudioProcessingWorker worker;
};

TEST_P(WorkerLoudness, MeasuresTheTakeAtAnyFftSizeAndStartsAfreshEachStart) {
    configure(48000, 2, GetParam());
    EXPECT_TRUE(std::isinf(worker.loudness().integrated_lufs));
    ASSERT_TRUE(worker.start(&ring));
    feed(tone(-23.0, 6.0, 48000, 2), 2);
    worker.stop();
    LoudnessReading r = worker.loudness();
    EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.short_term_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.momentary_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.true_peak_dbtp, -23.0, 0.2);
    EXPECT_EQ(r.frames, 6u * 48000u);
    // Kept after the stop.
    EXPECT_NEAR(worker.loudness().integrated_lufs, -23.0, 0.1);

    // The next take: cleared at start, then only its own audio, here mono at 44.1 kHz.
    configure(44100, 1, GetParam());
    ASSERT_TRUE(worker.start(&ring));
    EXPECT_TRUE(std::isinf(worker.loudness().integrated_lufs));
    EXPECT_EQ(worker.loudness().frames, 0u);
    feed(tone(-33.0, 4.0, 44100, 1), 1);
    worker.stop();
    r = worker.loudness();
    // Mono counts as one channel: 3 dB below the same sine in both channels.
    EXPECT_NEAR(r.integrated_lufs, -36.0, 0.15);
    EXPECT_EQ(r.frames, 4u * 44100u);
}

INSTANTIATE_TEST_SUITE_P(FftSizes, WorkerLoudness, ::testing::Values(1024u, 4096u, 1048576u));

}  // namespace
}  // namespace rer
