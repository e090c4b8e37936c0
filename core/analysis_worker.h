// The thread that analyses a recording while it is captured: drains the analysis ring in
// chunks of up to 256 KiB, runs AudioProcessor::process and publishes the newest result.
//
// start()/stop() on the main thread. snapshot() and shared_snapshot() from any thread, holding
// result_mutex only to copy a few numbers, the waveform and a shared pointer; vad_active() from
// any thread without a lock. The published result outlives stop() and start().
//
// The spectrum is published as an immutable buffer behind a shared pointer: the worker fills
// one of a small pool of buffers that no reader holds and swaps the pointer in, so a reader
// never copies a spectrum under the lock (2 MiB at FFT 1,048,576) and a published buffer is
// never written while a reader may still look at it.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/drain_thread.h"
#include "core/ring_buffer.h"
#include "dsp/audio_processor.h"
#include "core/slm_monitor.h"
#include "dsp/loudness.h"

namespace rer {

class AudioProcessingWorker {
public:
    AudioProcessingWorker() = default;
    ~AudioProcessingWorker();
    AudioProcessingWorker(const AudioProcessingWorker&) = delete;
    AudioProcessingWorker& operator=(const AudioProcessingWorker&) = delete;

    // Bytes asked of the ring per chunk, and the longest sleep while it is empty. Every block's
    // notify_data() ends the sleep, so the bound only matters for a producer that does not
    // notify; the worker wakes once per block, not on a timer as well.
    static constexpr uint64_t kChunkBytes = 262144;
    static constexpr int kIdleSleepMs = 100;
    // The longest sleep with a wake interval set: notify_data(queued, rate) wakes the worker
    // once an interval's worth is queued, so the bound only holds back what stays below the
    // interval while no audio comes at all. A bound of kIdleSleepMs would wake it twice more
    // between blocks longer than that (a PortAudio capture's quarter-second blocks).
    static constexpr int kGatheringSleepMs = 1000;
    // The longest wake interval.
    static constexpr uint32_t kMaxWakeIntervalMs = 1000;

    // Main thread. Starts the thread draining `ring` (the worker becomes its only consumer)
    // with a fresh working result. False when already running or when no processor is set.
    bool start(ByteRing* ring);
    // Main thread. The thread analyses what is still in the ring, publishes it and ends; then
    // it is joined. Does nothing when not running.
    void stop();

    // Copy of the newest published result. Any thread; the spectrum is copied outside the lock.
    AnalysisResult snapshot() const;
    // The newest published result without copying its spectrum: `levels` holds everything but
    // the spectrum (left empty), `spectrum` the published bins (never null; empty before the
    // first FFT), which stay valid and unchanged as long as the pointer is held.
    struct SharedResult {
        AnalysisResult levels;
        std::shared_ptr<const std::vector<float>> spectrum;
        uint64_t generation = 0;  // generation() of this result
    };
    SharedResult shared_snapshot() const;
    // The published voice-activity decision. Any thread, also the real-time capture thread:
    // one atomic load, so the capture thread never waits on result_mutex (which a snapshot of
    // a large spectrum holds for its copy).
    bool vad_active() const { return published_vad_active_.load(std::memory_order_acquire); }
    // Where the episode of the published decision begins, in bytes of the analysed stream
    // (AnalysisResult::vad_onset_bytes); stored before the decision, so a reader that loads
    // vad_active() first sees the onset of that decision or a later one. 0 at a start. Any
    // thread; one atomic load.
    uint64_t vad_onset_bytes() const { return published_vad_onset_.load(std::memory_order_acquire); }
    // Capture thread (or any producer of the ring): a block was written to the analysis ring.
    // Wakes the worker if it sleeps; otherwise one atomic exchange. Real-time safe.
    void notify_data() noexcept { drain_.notify_data(); }
    // The same, for a ring that now holds `queued` bytes of a stream of `bytes_per_second`:
    // with a wake interval set, the worker sleeps on until that much audio is queued (or its
    // timeout passes). Real-time safe.
    void notify_data(uint64_t queued, uint64_t bytes_per_second) noexcept {
        const uint64_t ms = wake_interval_ms_.load(std::memory_order_relaxed);
        if (ms == 0 || queued * 1000 >= ms * bytes_per_second) drain_.notify_data();
    }
    // How much audio the worker gathers before it is woken: 0 (the default) wakes it for every
    // block, as a window that draws each block needs. A front end that shows figures a few times
    // a second and runs no voice-activity gate (whose decisions are taken per chunk analysed)
    // saves most of the worker's wake-ups with a few hundred. Held to kMaxWakeIntervalMs. Any
    // thread; the sleep's bound (kIdleSleepMs without an interval, kGatheringSleepMs with one)
    // follows at the next start.
    void set_wake_interval_ms(uint32_t ms) noexcept {
        wake_interval_ms_.store(std::min(ms, kMaxWakeIntervalMs), std::memory_order_relaxed);
    }
    uint32_t wake_interval_ms() const noexcept { return wake_interval_ms_.load(std::memory_order_relaxed); }
    bool running() const { return drain_.running(); }
    // Counts the results published so far (0 before the first); a front end that sees the same
    // number twice has nothing new to show. Any thread, one atomic load.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Loudness of the current take, measured on this thread from the chunks it analyses (whatever
    // the FFT size); cleared by start(), kept after stop(). Any thread but the real-time one:
    // holds its own mutex for a copy of a few numbers.
    LoudnessReading loudness() const;

private:
    // Tests hold result_mutex_ through it, to show that no capture path waits on it.
    friend struct AnalysisWorkerResultLock;

    void run();
    // Copies the working result into published_ under result_mutex. Allocates nothing while
    // the lock is held: a grown spectrum is sized before the lock is taken.
    void publish(const AnalysisResult& working);
    // Feeds one chunk of the stream described by `config` to `meter` (a new measurement when the
    // stream's rate or channel count changed) and publishes its reading at each tenth of a
    // second of the stream.
    void measure_loudness(LoudnessMeter& meter, const AnalysisConfig& config, const float* samples, uint64_t bytes);
    void publish_loudness(const LoudnessReading& reading);

    std::mutex control_mutex_;
    mutable std::mutex result_mutex_;

public:
    // Set at start-up to the model's engine (main thread, before the first start).
    std::shared_ptr<AudioProcessor> processor;
    // Set while no take runs (controlling thread), or left null: the sound level
    // meter, fed on this thread after the engine with every chunk, finished at the take's end.
    std::shared_ptr<SlmMonitor> slm;

private:
    AnalysisResult published_;  // spectrum unused: published_spectrum_ holds it
    std::shared_ptr<const std::vector<float>> published_spectrum_ = std::make_shared<const std::vector<float>>();
    // The worker thread's buffers for the next spectra; one held by no one else is refilled.
    std::vector<std::shared_ptr<std::vector<float>>> spectrum_pool_;
    uint64_t published_spectrum_blocks_ = 0;  // worker thread: spectrum_blocks of the published spectrum
    // published_.vad_active, also readable without result_mutex.
    std::atomic<bool> published_vad_active_{false};
    std::atomic<uint64_t> published_vad_onset_{0};
    std::atomic<uint32_t> wake_interval_ms_{0};
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex loudness_mutex_;
    LoudnessReading published_loudness_;
    uint64_t published_marks_ = 0;  // worker thread: the meter's marks at the last publish
    // Last, so that it is stopped before the members its thread uses go away.
    DrainThread drain_;
};

}  // namespace rer
