// The capture sink: every delivered block passes through here on the backend's capture thread.
// It fans the block out to the analysis ring (always) and the disk ring (unless the
// voice-activity gate holds it back), feeds the level meter (measuring the block as it copies
// it into the analysis ring), keeps the engine's rate and channel count in step with
// the stream, and counts what it received and what did not fit, then wakes the analysis worker
// if it sleeps, and the disk writer once enough for one write is queued (a write to an eventfd;
// nothing when they are busy). It never blocks on I/O and allocates nothing; it takes no lock for a block of the
// stream's format (the engine's mutex only when the format changes), never the model's.
#include "app/app_model.h"

#include <algorithm>

#include "core/vector_kernels.h"

namespace rer {

namespace {

// The analysis ring's copy of a block of one or two channels of floats, measuring the block for
// the level meter as it copies it: the copy waits on memory (the ring's storage was last
// touched a lap ago) and leaves the arithmetic idle. What it does not measure (a piece that
// would split a float, what did not fit into the ring) finish() measures on its own.
class MeasuringCopy {
public:
    explicit MeasuringCopy(const uint8_t* block) : block_(block) {}

    void operator()(uint8_t* destination, const uint8_t* source, uint64_t bytes) {
        if (source == block_ + measured_ && bytes % 4 == 0) {
            add(copy_measuring_even_odd(reinterpret_cast<const float*>(source), bytes / 4, destination));
            measured_ += bytes;
        } else {
            copy_block(destination, source, bytes);
        }
    }

    // Levels of the block's first `bytes` bytes (whole floats).
    EvenOddLevels finish(uint64_t bytes) {
        if (measured_ < bytes) add(measure_even_odd(reinterpret_cast<const float*>(block_ + measured_), (bytes - measured_) / 4));
        return levels_;
    }

private:
    // Floats measured from an odd position have their lanes the other way round.
    void add(const EvenOddLevels& l) {
        const int swap = (measured_ / 4) % 2;
        for (int lane = 0; lane < 2; ++lane) {
            levels_.peak[lane] = std::max(levels_.peak[lane], l.peak[lane ^ swap]);
            levels_.sum_squares[lane] += l.sum_squares[lane ^ swap];
        }
    }

    const uint8_t* block_;
    uint64_t measured_ = 0;  // leading bytes of the block measured so far
    EvenOddLevels levels_;
};

}  // namespace

void AppModel::on_captured_audio(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels) {
    try {
        // Format follow-up: size, window and beta stay as they are, so this never rebuilds.
        if (sample_rate != current_sample_rate.load() || channels != current_channels.load()) {
            current_sample_rate.store(sample_rate);
            current_channels.store(channels);
            if (processor) {
                AnalysisConfig cfg = processor->config();
                cfg.sample_rate = sample_rate;
                cfg.channels = channels;
                processor->configure(cfg);
            }
        }

        // Blocks are whole frames of 32-bit floats from the normalizer's float buffer.
        const uint64_t frames = channels == 0 ? 0 : bytes / (4u * channels);
        uint64_t to_analysis = 0;
        if ((channels == 1 || channels == 2) && frames * channels * 4u == bytes) {
            MeasuringCopy copy(data);
            to_analysis = analysis_ring.write_with(data, bytes, copy);
            level_meter.process_measured(copy.finish(bytes), frames, channels);
        } else {
            to_analysis = analysis_ring.write(data, bytes);
            if (channels != 0) level_meter.process(reinterpret_cast<const float*>(data), frames, channels);
        }
        if (to_analysis < bytes) proc_drop_bytes.fetch_add(bytes - to_analysis);
        if (to_analysis != 0) worker.notify_data(analysis_ring.available(), uint64_t{sample_rate} * channels * 4u);

        const bool vad_active = worker.vad_active();
        const bool vad_enabled = processor ? processor->vad_enabled() : false;

        if (!vad_enabled || vad_active) {
            const uint64_t to_disk = disk_ring.write(data, bytes);
            if (to_disk < bytes) disk_drop_bytes.fetch_add(bytes - to_disk);
            if (to_disk != 0) disk_writer.notify_data(disk_ring.available());
        }

        captured_bytes.fetch_add(bytes);
    } catch (...) {
        // Nothing may propagate into a driver's callback; the block is simply lost.
    }
}

}  // namespace rer
