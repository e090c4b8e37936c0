// The thread that analyses a recording while it is captured: drains the analysis ring in
// chunks of up to 256 KiB, runs AudioProcessor::process and publishes the newest result.
//
// start()/stop() on the main thread. snapshot() and vad_active() from any thread; both hold
// result_mutex only for a plain copy. The published result outlives stop() and start().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ring_buffer.h"
#include "dsp/audio_processor.h"

namespace rer {

class AudioProcessingWorker {
public:
    AudioProcessingWorker() = default;
    ~AudioProcessingWorker();
    AudioProcessingWorker(const AudioProcessingWorker&) = delete;
    AudioProcessingWorker& operator=(const AudioProcessingWorker&) = delete;

    // False when already running or when no processor has been set.
    bool start(ByteRing* ring);
    // Analyses what is still in the ring, then joins the thread.
    void stop();

    AnalysisResult snapshot() const;
    bool vad_active() const;
    bool running() const { return running_.load(); }

    // Set at start-up to the model's engine.
    std::shared_ptr<AudioProcessor> processor;

private:
    void run();

    std::mutex control_mutex_;
    mutable std::mutex result_mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    ByteRing* ring_ = nullptr;
    AnalysisResult published_;
};

}  // namespace rer
