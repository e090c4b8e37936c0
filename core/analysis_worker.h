// The thread that analyses a recording while it is captured: drains the analysis ring in
// chunks of up to 256 KiB, runs AudioProcessor::process and publishes the newest result.
//
// start()/stop() on the main thread. snapshot() from any thread, holding result_mutex only for
// a plain copy; vad_active() from any thread without a lock. The published result outlives
// stop() and start().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ring_buffer.h"
#include "dsp/audio_processor.h"
#include "dsp/loudness.h"

namespace rer {

class AudioProcessingWorker {
public:
    AudioProcessingWorker() = default;
    ~AudioProcessingWorker();
    AudioProcessingWorker(const AudioProcessingWorker&) = delete;
    AudioProcessingWorker& operator=(const AudioProcessingWorker&) = delete;

    // Bytes asked of the ring per chunk, and the sleep when it is empty.
    static constexpr uint64_t kChunkBytes = 262144;
    static constexpr int kIdleSleepMs = 8;

    // Main thread. Starts the thread draining `ring` (the worker becomes its only consumer)
    // with a fresh working result. False when already running or when no processor is set.
    bool start(ByteRing* ring);
    // Main thread. The thread analyses what is still in the ring, publishes it and ends; then
    // it is joined. Does nothing when not running.
    void stop();

    // Copy of the newest published result. Any thread; holds result_mutex for the copy only.
    AnalysisResult snapshot() const;
    // The published voice-activity decision. Any thread, also the real-time capture thread:
    // one atomic load, so the capture thread never waits on result_mutex (which a snapshot of
    // a large spectrum holds for its copy).
    bool vad_active() const { return published_vad_active_.load(std::memory_order_acquire); }
    bool running() const { return running_.load(); }
    // Loudness of the current take, measured on this thread from the chunks it analyses (whatever
    // the FFT size); cleared by start(), kept after stop(). Any thread but the real-time one:
    // holds its own mutex for a copy of a few numbers.
    LoudnessReading loudness() const;

private:
    void run();
    // Copies the working result into published_ under result_mutex. Allocates nothing while
    // the lock is held: a grown spectrum is sized before the lock is taken.
    void publish(const AnalysisResult& working);
    // Feeds one chunk of the stream described by `config` to `meter` (a new measurement when the
    // stream's rate or channel count changed) and publishes its reading.
    void measure_loudness(LoudnessMeter& meter, const AnalysisConfig& config, const float* samples, uint64_t bytes);

    std::mutex control_mutex_;
    mutable std::mutex result_mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};

public:
    // Set at start-up to the model's engine (main thread, before the first start).
    std::shared_ptr<AudioProcessor> processor;

private:
    ByteRing* ring_ = nullptr;
    AnalysisResult published_;
    // published_.vad_active, also readable without result_mutex.
    std::atomic<bool> published_vad_active_{false};
    mutable std::mutex loudness_mutex_;
    LoudnessReading published_loudness_;
};

}  // namespace rer
