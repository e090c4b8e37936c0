#include "core/analysis_worker.h"

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <vector>

namespace rer {

AudioProcessingWorker::~AudioProcessingWorker() { stop(); }

bool AudioProcessingWorker::start(ByteRing* ring) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (drain_.running() || !processor) return false;
    {
        std::lock_guard<std::mutex> loudness_lock(loudness_mutex_);
        published_loudness_ = LoudnessReading{};
    }
    published_vad_onset_.store(0, std::memory_order_release);
    return drain_.start(ring, [this] { run(); });
}

void AudioProcessingWorker::stop() { drain_.stop(control_mutex_); }

AudioProcessingWorker::SharedResult AudioProcessingWorker::shared_snapshot() const {
    SharedResult out;
    std::lock_guard<std::mutex> lock(result_mutex_);
    out.levels.waveform = published_.waveform;
    out.levels.rms_dbfs = published_.rms_dbfs;
    out.levels.vad_active = published_.vad_active;
    out.levels.vad_continuing = published_.vad_continuing;
    out.levels.vad_remaining_bytes = published_.vad_remaining_bytes;
    out.spectrum = published_spectrum_;
    out.generation = generation_.load(std::memory_order_acquire);
    return out;
}

AnalysisResult AudioProcessingWorker::snapshot() const {
    SharedResult shared = shared_snapshot();
    AnalysisResult out = std::move(shared.levels);
    out.spectrum = *shared.spectrum;
    return out;
}

void AudioProcessingWorker::publish(const AnalysisResult& working) {
    // A spectrum buffer no reader holds: only the pool (and not the published pointer) owns it.
    // Most chunks complete no FFT block: the published spectrum stays (2 MiB at the largest size).
    std::shared_ptr<const std::vector<float>> spectrum;
    if (working.spectrum_blocks == published_spectrum_blocks_) {
        spectrum = published_spectrum_;
    } else {
        published_spectrum_blocks_ = working.spectrum_blocks;
        std::shared_ptr<std::vector<float>> free_buffer;
        for (const std::shared_ptr<std::vector<float>>& b : spectrum_pool_) {
            if (b.use_count() == 1) {
                free_buffer = b;
                break;
            }
        }
        if (!free_buffer) {
            // Every buffer is published or held by a reader: one more (three suffice for one
            // reader per tick; a slow reader only costs memory, never a wait).
            free_buffer = std::make_shared<std::vector<float>>();
            spectrum_pool_.push_back(free_buffer);
        }
        free_buffer->assign(working.spectrum.begin(), working.spectrum.end());
        spectrum = std::move(free_buffer);
    }

    std::lock_guard<std::mutex> lock(result_mutex_);
    published_spectrum_.swap(spectrum);
    published_.waveform = working.waveform;
    published_.rms_dbfs = working.rms_dbfs;
    published_.vad_active = working.vad_active;
    published_.vad_continuing = working.vad_continuing;
    published_.vad_remaining_bytes = working.vad_remaining_bytes;
    published_vad_onset_.store(working.vad_onset_bytes, std::memory_order_release);
    published_vad_active_.store(working.vad_active, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // The pointer swapped out is released after the lock; its buffer stays in the pool.
}

LoudnessReading AudioProcessingWorker::loudness() const {
    std::lock_guard<std::mutex> lock(loudness_mutex_);
    return published_loudness_;
}

void AudioProcessingWorker::measure_loudness(LoudnessMeter& meter, const AnalysisConfig& config, const float* samples,
                                             uint64_t bytes) {
    if (config.channels == 0) return;
    if (!meter.ready() || meter.sample_rate() != config.sample_rate || meter.channels() != config.channels ||
        meter.channel_mask() != config.channel_mask) {
        if (!meter.reset(config.sample_rate, config.channels, config.channel_mask)) return;
    }
    meter.add(samples, bytes / sizeof(float) / config.channels);
    // An exact reading sums the last 3 s of audio again (about a third of a millisecond): taken
    // for every chunk it was most of what a recording cost. The meter's reading at each tenth
    // of a second costs next to nothing, and meters are read at that rate.
    if (meter.marks() == published_marks_) return;
    published_marks_ = meter.marks();
    publish_loudness(meter.mark_reading());
}

void AudioProcessingWorker::publish_loudness(const LoudnessReading& reading) {
    std::lock_guard<std::mutex> lock(loudness_mutex_);
    published_loudness_ = reading;
}

void AudioProcessingWorker::run() {
    pthread_setname_np(pthread_self(), "rer-analysis");
    // Float storage, so the chunk is suitably aligned for the engine.
    std::vector<float> chunk(kChunkBytes / sizeof(float), 0.0f);
    AnalysisResult working;
    // Fixed memory however long the take runs.
    LoudnessMeter loudness(LoudnessMeter::Memory::Bounded);
    const std::shared_ptr<AudioProcessor> engine = processor;
    const std::shared_ptr<SlmMonitor> level_meter = slm;
    auto analyse = [&](const uint8_t* bytes, uint64_t got) {
        if (!engine) return;
        const auto* samples = reinterpret_cast<const float*>(bytes);
        engine->process(samples, got, working);
        publish(working);
        const AnalysisConfig config = engine->config();
        measure_loudness(loudness, config, samples, got);
        if (level_meter && config.channels > 0)
            level_meter->add(samples, got / sizeof(float) / config.channels, config.sample_rate, config.channels);
    };
    // Chunks of whole frames, read where they lie in the ring: a frame cut at a chunk's end
    // would leave the next chunk starting inside a frame, its channels taken for one another.
    auto frame_bytes = [&]() -> uint64_t { return engine ? uint64_t{engine->config().channels} * sizeof(float) : 0; };
    published_marks_ = 0;
    // The first result of a take replaces the last take's spectrum, even before its first block.
    published_spectrum_blocks_ = ~uint64_t{0};
    const int idle_sleep_ms = wake_interval_ms() == 0 ? kIdleSleepMs : kGatheringSleepMs;
    drain_.drain_frames(reinterpret_cast<uint8_t*>(chunk.data()), kChunkBytes, idle_sleep_ms, frame_bytes, analyse,
                        [] {});
    // The take's last figures are exact, up to its last frame.
    if (loudness.ready()) publish_loudness(loudness.reading());
    if (level_meter) level_meter->finish();
}

}  // namespace rer
