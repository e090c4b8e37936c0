#include "core/analysis_worker.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace rer {

AudioProcessingWorker::~AudioProcessingWorker() { stop(); }

bool AudioProcessingWorker::start(ByteRing* ring) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (running_.load() || !processor) return false;
    ring_ = ring;
    {
        std::lock_guard<std::mutex> loudness_lock(loudness_mutex_);
        published_loudness_ = LoudnessReading{};
    }
    stop_requested_.store(false);
    running_.store(true);
    try {
        thread_ = std::thread(&AudioProcessingWorker::run, this);
    } catch (const std::system_error&) {
        running_.store(false);
        return false;
    }
    return true;
}

void AudioProcessingWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (!running_.load()) return;
        stop_requested_.store(true);
    }
    if (thread_.joinable()) thread_.join();
    running_.store(false);
}

AnalysisResult AudioProcessingWorker::snapshot() const {
    // The copy's storage is sized outside the lock, so that the lock only covers plain copies
    // (the capture thread waits on this mutex for its voice-activity flag).
    AnalysisResult out;
    for (;;) {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(result_mutex_);
            n = published_.spectrum.size();
        }
        out.spectrum.resize(n);
        std::lock_guard<std::mutex> lock(result_mutex_);
        if (published_.spectrum.size() != n) continue;  // grew in between: size again
        out.waveform = published_.waveform;
        std::copy(published_.spectrum.begin(), published_.spectrum.end(), out.spectrum.begin());
        out.rms_dbfs = published_.rms_dbfs;
        out.vad_active = published_.vad_active;
        out.vad_continuing = published_.vad_continuing;
        out.vad_remaining_bytes = published_.vad_remaining_bytes;
        return out;
    }
}

void AudioProcessingWorker::publish(const AnalysisResult& working) {
    // Only this thread changes published_, so reading its size here without the lock is safe.
    std::vector<float> resized;
    if (published_.spectrum.size() != working.spectrum.size()) resized.resize(working.spectrum.size());

    std::lock_guard<std::mutex> lock(result_mutex_);
    if (!working.spectrum.empty() || !published_.spectrum.empty()) {
        if (published_.spectrum.size() != working.spectrum.size()) published_.spectrum.swap(resized);
        std::copy(working.spectrum.begin(), working.spectrum.end(), published_.spectrum.begin());
    }
    published_.waveform = working.waveform;
    published_.rms_dbfs = working.rms_dbfs;
    published_.vad_active = working.vad_active;
    published_.vad_continuing = working.vad_continuing;
    published_.vad_remaining_bytes = working.vad_remaining_bytes;
    published_vad_active_.store(working.vad_active, std::memory_order_release);
    // The storage swapped out (if any) is freed after the lock is released.
}

LoudnessReading AudioProcessingWorker::loudness() const {
    std::lock_guard<std::mutex> lock(loudness_mutex_);
    return published_loudness_;
}

void AudioProcessingWorker::measure_loudness(LoudnessMeter& meter, const AnalysisConfig& config, const float* samples,
                                             uint64_t bytes) {
    if (config.channels == 0) return;
    if (!meter.ready() || meter.sample_rate() != config.sample_rate || meter.channels() != config.channels) {
        if (!meter.reset(config.sample_rate, config.channels)) return;
    }
    meter.add(samples, bytes / sizeof(float) / config.channels);
    const LoudnessReading reading = meter.reading();
    std::lock_guard<std::mutex> lock(loudness_mutex_);
    published_loudness_ = reading;
}

void AudioProcessingWorker::run() {
    // Float storage, so the chunk is suitably aligned for the engine.
    std::vector<float> chunk(kChunkBytes / sizeof(float), 0.0f);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(chunk.data());
    AnalysisResult working;
    // Fixed memory however long the take runs.
    LoudnessMeter loudness(LoudnessMeter::Memory::Bounded);
    const std::shared_ptr<AudioProcessor> engine = processor;
    auto ring_available = [this] { return ring_ == nullptr ? 0 : ring_->available(); };

    while (!stop_requested_.load() || ring_available() != 0) {
        const uint64_t got = ring_ == nullptr ? 0 : ring_->read(bytes, kChunkBytes);
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
            continue;
        }
        if (engine) {
            engine->process(chunk.data(), got, working);
            publish(working);
            measure_loudness(loudness, engine->config(), chunk.data(), got);
        }
    }
}

}  // namespace rer
