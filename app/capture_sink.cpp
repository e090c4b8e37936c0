// The capture sink: every delivered block passes through here on the backend's capture thread.
// It fans the block out to the analysis ring (always) and, while a take runs, the disk ring
// (unless the voice-activity gate holds it back; a timed take's last block only up to its
// length), feeds the level meter (measuring the block as it copies
// it into the rings), and counts what it received and what did not fit, then wakes the analysis worker if it sleeps,
// and the disk writer once enough for one write is queued (a write to an eventfd; nothing when
// they are busy). It never blocks on I/O, allocates nothing and takes no lock.
#include "app/recording_core.h"

#include <time.h>

#include <algorithm>

#include "core/vector_kernels.h"

namespace rer {

namespace {

// Levels of a block measured piece by piece; a piece that starts at an odd float has its
// lanes the other way round.
class BlockLevels {
public:
    void add(uint64_t first_float, const EvenOddLevels& l) {
        const int swap = static_cast<int>(first_float % 2);
        for (int lane = 0; lane < 2; ++lane) {
            levels_.peak[lane] = std::max(levels_.peak[lane], l.peak[lane ^ swap]);
            levels_.sum_squares[lane] += l.sum_squares[lane ^ swap];
        }
    }
    const EvenOddLevels& total() const { return levels_; }

private:
    EvenOddLevels levels_;
};

// Where byte `offset` of the block goes in `space`, or null past its end.
uint8_t* place(const ByteRing::Space& space, uint64_t offset) {
    if (offset < space.first_count) return space.first + offset;
    if (offset < space.count()) return space.second + (offset - space.first_count);
    return nullptr;
}

// Copies the block of floats into the analysis space `a` and the disk space `d` (either may
// hold less than the block, or nothing) in one pass and measures all of it for the level
// meter. The block is cut where either space wraps or ends. A piece bound for both rings is
// loaded once and stored twice: the stores into both rings, whose memory was last touched a
// lap ago, are then in flight together, where one ring after the other waits for each in turn
// (measured: the two writes in about 60 % of the time). Should a cut split a float (never
// with the sink's blocks, which are whole frames at positions that are whole frames), the
// pieces are copied as they are and the block is measured on its own.
EvenOddLevels fan_out(const uint8_t* block, uint64_t bytes, const ByteRing::Space& a, const ByteRing::Space& d) {
    const uint64_t cuts[] = {a.first_count, a.count(), d.first_count, d.count()};
    bool on_float_grid = bytes % 4 == 0;
    for (const uint64_t c : cuts) on_float_grid = on_float_grid && (c >= bytes || c % 4 == 0);
    const auto* floats = reinterpret_cast<const float*>(block);
    BlockLevels levels;
    for (uint64_t from = 0; from < bytes;) {
        uint64_t to = bytes;
        for (const uint64_t c : cuts)
            if (c > from && c < to) to = c;
        uint8_t* into_a = place(a, from);
        uint8_t* into_d = place(d, from);
        const uint64_t n = (to - from) / 4;
        if (!on_float_grid) {
            if (into_a != nullptr) copy_block(into_a, block + from, to - from);
            if (into_d != nullptr) copy_block(into_d, block + from, to - from);
        } else if (into_a != nullptr && into_d != nullptr) {
            levels.add(from / 4, copy_measuring_even_odd(floats + from / 4, n, into_a, into_d));
        } else if (into_a != nullptr || into_d != nullptr) {
            levels.add(from / 4, copy_measuring_even_odd(floats + from / 4, n, into_a != nullptr ? into_a : into_d));
        } else {
            levels.add(from / 4, measure_even_odd(floats + from / 4, n));
        }
        from = to;
    }
    if (!on_float_grid) levels.add(0, measure_even_odd(floats, bytes / 4));
    return levels.total();
}

}  // namespace

void RecordingCore::note_first_frame(uint64_t block_frames, uint32_t sample_rate) {
    // clock_gettime on CLOCK_REALTIME is a vDSO read: no system call, no lock.
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    const int64_t arrived = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    const int64_t block_ns =
        sample_rate == 0 ? 0 : static_cast<int64_t>(block_frames * 1000000000ull / sample_rate);
    const int64_t first = arrived - block_ns;
    first_frame_unix_ns.store(first != 0 ? first : 1, std::memory_order_release);
}

void RecordingCore::pre_record_keep(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels) {
    if (data == nullptr || bytes == 0 || bytes > pre_capacity) return;
    const uint64_t total = pre_total.load(std::memory_order_relaxed);
    if (pre_press_request.load(std::memory_order_acquire) &&
        pre_press_pos.load(std::memory_order_relaxed) == kNoPosition) {
        // The press falls on this block's first frame.
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const uint64_t frames = channels == 0 ? 0 : bytes / (4u * channels);
        const int64_t block_ns = sample_rate == 0 ? 0 : static_cast<int64_t>(frames * 1000000000ull / sample_rate);
        pre_press_unix_ns.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - block_ns,
                                std::memory_order_relaxed);
        pre_press_pos.store(total, std::memory_order_release);
    }
    const uint64_t at = total % pre_capacity;
    const uint64_t first = std::min(bytes, pre_capacity - at);
    copy_block(pre_buffer.get() + at, data, first);
    if (first < bytes) copy_block(pre_buffer.get(), data + first, bytes - first);
    pre_total.store(total + bytes, std::memory_order_release);
}

uint64_t RecordingCore::copy_kept_to_disk(uint64_t from, uint64_t to) {
    const uint64_t total = pre_total.load(std::memory_order_acquire);
    if (to > total) to = total;
    if (from >= to) return std::max(from, to);
    // Older than the buffer holds: overwritten already.
    if (total > pre_capacity && from < total - pre_capacity) {
        disk_drop_bytes.fetch_add(total - pre_capacity - from);
        from = total - pre_capacity;
    }
    uint64_t copied = 0;
    for (uint64_t at = from; at < to;) {
        const uint64_t index = at % pre_capacity;
        const uint64_t n = std::min(to - at, pre_capacity - index);
        const uint64_t written = disk_ring.write(pre_buffer.get() + index, n);
        copied += written;
        if (written < n) disk_drop_bytes.fetch_add(n - written);
        at += n;
    }
    captured_bytes.fetch_add(to - from);
    if (copied != 0) disk_writer.notify_data(disk_ring.available());
    return to;
}

void RecordingCore::pre_record_catch_up() {
    const uint64_t frame_bytes = uint64_t{current_channels.load(std::memory_order_relaxed)} * 4u;
    const uint64_t from = pre_copied_pos;
    const uint64_t to = copy_kept_to_disk(from, pre_end_pos);
    pre_handover.store(false, std::memory_order_relaxed);
    const uint64_t left = frames_left.load(std::memory_order_relaxed);
    if (left != kNoFrameLimit && frame_bytes != 0) {
        const uint64_t n = std::min(left, (to - from) / frame_bytes);
        frames_left.store(left - n, std::memory_order_relaxed);
        if (left - n == 0) {
            length_reached.store(true, std::memory_order_release);
            feed_stopped.store(true, std::memory_order_release);
            return;
        }
    }
    disk_feed.store(true, std::memory_order_relaxed);
}

void RecordingCore::on_captured_audio(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels) {
    try {
        // The block comes in the format the start configured the engine for (the normalizer's
        // output); nothing here changes the engine or the current format.
        if (bytes == 0) return;

        delivered_bytes.fetch_add(bytes, std::memory_order_relaxed);
        // Blocks are whole frames of 32-bit floats from the normalizer's float buffer.
        const uint64_t frames = channels == 0 ? 0 : bytes / (4u * channels);

        // The take: fed from this block on, or ended here (a stop asked for at this boundary,
        // or its length reached inside this block, which is then cut at that frame).
        bool take = disk_feed.load(std::memory_order_acquire);
        if (!take && pre_handover.load(std::memory_order_acquire)) {
            pre_record_catch_up();
            take = disk_feed.load(std::memory_order_relaxed);
        }
        if (take && feed_stop_request.load(std::memory_order_acquire)) {
            disk_feed.store(false, std::memory_order_relaxed);
            feed_stopped.store(true, std::memory_order_release);
            take = false;
        }
        if (!take && pre_capacity != 0) pre_record_keep(data, bytes, sample_rate, channels);
        uint64_t take_bytes = take ? bytes : 0;
        if (take && channels != 0) {
            const uint64_t left = frames_left.load(std::memory_order_relaxed);
            if (left != kNoFrameLimit) {
                const uint64_t n = std::min(frames, left);
                take_bytes = n * channels * 4u;
                frames_left.store(left - n, std::memory_order_relaxed);
                if (left - n == 0) {
                    disk_feed.store(false, std::memory_order_relaxed);
                    length_reached.store(true, std::memory_order_release);
                    feed_stopped.store(true, std::memory_order_release);
                }
            }
        }

        // The gate's decision as the worker last published it: the block reaches the disk ring
        // unless gating is on and no episode is open.
        const bool vad_active = worker.vad_active();
        const bool vad_enabled = processor ? processor->vad_enabled() : false;
        const bool disk_path = take_bytes != 0 && (!vad_enabled || vad_active);
        uint64_t to_analysis = 0;
        uint64_t to_disk = 0;
        if (data == nullptr) {
            // Nothing to store: the whole block counts as dropped on both paths.
        } else if ((channels == 1 || channels == 2) && frames * channels * 4u == bytes) {
            const ByteRing::Space a = analysis_ring.reserve(bytes);
            const ByteRing::Space d = disk_path ? disk_ring.reserve(take_bytes) : ByteRing::Space{};
            const EvenOddLevels levels = fan_out(data, bytes, a, d);
            to_analysis = a.count();
            to_disk = d.count();
            analysis_ring.publish(to_analysis);
            if (disk_path) disk_ring.publish(to_disk);
            level_meter.process_measured(levels, frames, channels);
        } else {
            to_analysis = analysis_ring.write(data, bytes);
            if (disk_path) to_disk = disk_ring.write(data, take_bytes);
            if (channels != 0) level_meter.process(reinterpret_cast<const float*>(data), frames, channels);
        }

        if (to_analysis < bytes) proc_drop_bytes.fetch_add(bytes - to_analysis);
        if (to_analysis != 0) worker.notify_data(analysis_ring.available(), uint64_t{sample_rate} * channels * 4u);
        if (disk_path) {
            if (to_disk < take_bytes) disk_drop_bytes.fetch_add(take_bytes - to_disk);
            if (to_disk != 0) disk_writer.notify_data(disk_ring.available());
            if (to_disk != 0 && first_frame_unix_ns.load(std::memory_order_relaxed) == 0)
                note_first_frame(frames, sample_rate);
        }
        if (take_bytes != 0) captured_bytes.fetch_add(take_bytes);
    } catch (...) {
        // Nothing may propagate into a driver's callback; the block is simply lost.
    }
}

}  // namespace rer
