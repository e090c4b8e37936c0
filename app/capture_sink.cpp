// The capture sink: every delivered block passes through here on the backend's capture thread.
// It fans the block out to the analysis ring (always) and the disk ring (unless the
// voice-activity gate holds it back), keeps the engine's rate and channel count in step with
// the stream, and counts what it received and what did not fit, then wakes the analysis worker
// if it sleeps, and the disk writer once enough for one write is queued (a write to an eventfd;
// nothing when they are busy). It never blocks on I/O and allocates nothing; it takes no lock for a block of the
// stream's format (the engine's mutex only when the format changes), never the model's.
#include "app/app_model.h"

namespace rer {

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

        const uint64_t to_analysis = analysis_ring.write(data, bytes);
        if (to_analysis < bytes) proc_drop_bytes.fetch_add(bytes - to_analysis);
        if (to_analysis != 0) worker.notify_data(analysis_ring.available(), uint64_t{sample_rate} * channels * 4u);

        const bool vad_active = worker.vad_active();
        const bool vad_enabled = processor ? processor->vad_enabled() : false;

        if (!vad_enabled || vad_active) {
            const uint64_t to_disk = disk_ring.write(data, bytes);
            if (to_disk < bytes) disk_drop_bytes.fetch_add(bytes - to_disk);
            if (to_disk != 0) disk_writer.notify_data(disk_ring.available());
        }

        // Blocks are whole frames of 32-bit floats from the normalizer's float buffer.
        if (channels != 0) level_meter.process(reinterpret_cast<const float*>(data), bytes / (4u * channels), channels);

        captured_bytes.fetch_add(bytes);
    } catch (...) {
        // Nothing may propagate into a driver's callback; the block is simply lost.
    }
}

}  // namespace rer
