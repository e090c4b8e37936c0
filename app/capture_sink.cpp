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

// CLOCK_MONOTONIC in ns; a vDSO read.
int64_t monotonic_ns() {
    timespec now {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

TakeLoss StreamGapDetector::on_block(int64_t now_ns, uint64_t frames, uint32_t rate, uint64_t take_frames) {
    TakeLoss none;
    const auto f = static_cast<int64_t>(frames);
    if (rate == 0 || frames == 0) return none;
    if (!started_) {
        started_ = true;
        anchor_ns_ = now_ns;
        anchor_frames_ = f;  // the first block had arrived whole by now
        received_ = f;
        return none;
    }
    received_ += f;
    const int64_t expected =
        anchor_frames_ + static_cast<int64_t>(static_cast<__int128>(now_ns - anchor_ns_) * rate / 1000000000);
    int64_t late = expected - received_;
    if (late < 0) {
        // Earlier than any block before: the baseline moves to it.
        anchor_frames_ -= late;
        late = 0;
    } else if (!suspect_) {
        creep_ += f;
        const int64_t step = std::min<int64_t>(late, creep_ / 1000);
        creep_ %= 1000;
        anchor_frames_ -= step;
        late -= step;
    }
    const int64_t limit = static_cast<int64_t>(rate) * static_cast<int64_t>(kMinGapMs) / 1000 + 2 * f;
    const auto start_run = [&](uint64_t at) {
        run_frames_ = 0;
        run_at_ = at;
        run_start_late_ = late;
        run_min_ = late;
        recent_count_ = 0;
        recent_next_ = 0;
    };
    if (!suspect_) {
        if (late > limit) {
            suspect_ = true;
            resume_ns_ = now_ns;
            resume_at_ = take_frames;
            start_run(take_frames + frames);
        }
        return none;
    }
    if (late <= limit) {
        // The burst made good what was late: nothing was lost.
        suspect_ = false;
        return none;
    }
    const int64_t allowance = static_cast<int64_t>(rate) * 20 / 1000 + 2 * f;
    if (run_start_late_ - late > allowance) {
        // Falling faster than real time: the burst goes on, a run starts after this block.
        start_run(take_frames + frames);
        return none;
    }
    run_min_ = std::min(run_min_, late);
    run_frames_ += f;
    recent_at_[recent_next_] = take_frames;
    recent_late_[recent_next_] = late;
    recent_ns_[recent_next_] = now_ns;
    recent_next_ = (recent_next_ + 1) % kRecent;
    recent_count_ = std::min(recent_count_ + 1, kRecent);
    if (run_frames_ < static_cast<int64_t>(rate) / 5 || recent_count_ < 8) return none;
    // The loss lies where the lateness first came down to the run's level (later blocks may
    // come late again by jitter: they do not move it).
    TakeLoss loss;
    loss.kind = TakeLoss::StreamGap;
    loss.at = run_at_;
    for (int k = recent_count_; k >= 1; --k) {
        const int index = (recent_next_ - k + kRecent) % kRecent;
        if (recent_late_[index] <= run_min_ + allowance) {
            const auto since_resume = static_cast<uint64_t>(
                static_cast<__int128>(std::max<int64_t>(0, recent_ns_[index] - resume_ns_)) * rate / 1000000000);
            const uint64_t caught_up_at = recent_at_[index];
            loss.at = caught_up_at > resume_at_ + since_resume ? caught_up_at - since_resume : resume_at_;
            break;
        }
    }
    loss.frames = static_cast<uint64_t>(run_min_);
    anchor_frames_ -= run_min_;
    suspect_ = false;
    return loss;
}

void RecordingCore::note_loss(const TakeLoss& loss) {
    lost_frames.fetch_add(loss.frames);
    losses.write(&loss, 1);
}

// Byte k of the capture stream lies at k % size of the store, so the held bytes are always
// the run that ends at gate_hold_end.
void RecordingCore::hold_for_gate(const uint8_t* data, uint64_t bytes, uint64_t stream_end) {
    const uint64_t size = gate_hold.size();
    if (size == 0 || bytes == 0) return;
    if (gate_held != 0 && stream_end - bytes != gate_hold_end) gate_held = 0;
    if (bytes > size) {
        data += bytes - size;
        bytes = size;
    }
    uint64_t at = (stream_end - bytes) % size;
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t run = std::min(bytes - done, size - at);
        copy_block(gate_hold.data() + at, data + done, run);
        done += run;
        at = (at + run) % size;
    }
    gate_held = std::min(size, gate_held + bytes);
    gate_hold_end = stream_end;
}

uint64_t RecordingCore::release_gate_hold(uint64_t onset, uint64_t frame_bytes) {
    const uint64_t size = gate_hold.size();
    if (size == 0 || gate_held == 0 || onset >= gate_hold_end) {
        gate_held = 0;
        return 0;
    }
    const uint64_t first = std::max(onset, gate_hold_end - gate_held);
    uint64_t n = gate_hold_end - first;
    n -= n % frame_bytes;
    uint64_t from = (gate_hold_end - n) % size;
    uint64_t written = 0;
    while (written < n) {
        const uint64_t run = std::min(n - written, size - from);
        const uint64_t put = disk_ring.write(gate_hold.data() + from, run);
        written += put;
        if (put < run) break;
        from = (from + run) % size;
    }
    gate_held = 0;
    if (written < n) disk_drop_bytes.fetch_add(n - written);
    take_bytes.fetch_add(written);
    return n - written;
}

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
    // The take's frame count, which markers and losses are placed by, includes what was kept.
    take_bytes.fetch_add(copied, std::memory_order_relaxed);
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
        uint64_t take_part = take ? bytes : 0;  // bytes of this block that belong to the take
        if (take && channels != 0) {
            const uint64_t left = frames_left.load(std::memory_order_relaxed);
            if (left != kNoFrameLimit) {
                const uint64_t n = std::min(frames, left);
                take_part = n * channels * 4u;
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
        const bool disk_path = take_part != 0 && (!vad_enabled || vad_active);
        const uint64_t frame_bytes = uint64_t{channels} * 4u;
        // Where this block begins in the analysed stream (every delivered block is analysed).
        const uint64_t stream_at = delivered_bytes.load(std::memory_order_relaxed) - bytes;

        // What the source reported lost before this block (taken on every block, so a report
        // outside the take is not kept for later).
        if (const RerAudioBackend::SourceLoss reported = audio_backend.take_source_loss();
            reported.events != 0 && frame_bytes != 0 && take_part != 0) {
            TakeLoss loss;
            loss.kind = reported.kind == RerAudioBackend::SourceLoss::Overflow        ? TakeLoss::SourceOverflow
                        : reported.kind == RerAudioBackend::SourceLoss::Discontinuity ? TakeLoss::SourceDiscontinuity
                                                                                      : TakeLoss::DriverSkip;
            loss.at = take_bytes.load(std::memory_order_relaxed) / frame_bytes;
            loss.frames = reported.frames;
            note_loss(loss);
            gap_detector.account_reported(reported.frames);
        }
        if (frame_bytes != 0 && take_part != 0) {
            const TakeLoss gap = gap_detector.on_block(monotonic_ns(), frames, sample_rate,
                                                       take_bytes.load(std::memory_order_relaxed) / frame_bytes);
            if (gap.frames != 0) note_loss(gap);
        }
        // An episode that just opened: the audio held since its onset (its pre-roll) goes first.
        uint64_t held_lost = 0;
        if (vad_enabled && take_part != 0 && !gate_hold.empty() && frame_bytes != 0) {
            if (disk_path && !gate_was_open) held_lost = release_gate_hold(worker.vad_onset_bytes(), frame_bytes);
            gate_was_open = disk_path;
        }
        uint64_t to_analysis = 0;
        uint64_t to_disk = 0;
        if (data == nullptr) {
            // Nothing to store: the whole block counts as dropped on both paths.
        } else if (channels != 0 && frames * channels * 4u == bytes) {
            // Both rings in one pass over the block; its levels come with the pass for one or
            // two channels, from a pass of their own per channel for more.
            const ByteRing::Space a = analysis_ring.reserve(bytes);
            const ByteRing::Space d = disk_path ? disk_ring.reserve(take_part) : ByteRing::Space{};
            const EvenOddLevels levels = fan_out(data, bytes, a, d);
            to_analysis = a.count();
            to_disk = d.count();
            analysis_ring.publish(to_analysis);
            if (disk_path) disk_ring.publish(to_disk);
            if (channels <= 2) {
                level_meter.process_measured(levels, frames, channels);
            } else {
                level_meter.process(reinterpret_cast<const float*>(data), frames, channels);
            }
        } else {
            to_analysis = analysis_ring.write(data, bytes);
            if (disk_path) to_disk = disk_ring.write(data, take_part);
            if (channels != 0) level_meter.process(reinterpret_cast<const float*>(data), frames, channels);
        }

        if (to_analysis < bytes) proc_drop_bytes.fetch_add(bytes - to_analysis);
        if (to_analysis != 0) worker.notify_data(analysis_ring.available(), uint64_t{sample_rate} * channels * 4u);
        if (!disk_path && take_part != 0 && vad_enabled && data != nullptr) hold_for_gate(data, bytes, stream_at + bytes);
        if (disk_path) {
            take_bytes.fetch_add(to_disk);
            if ((to_disk < take_part || held_lost != 0) && frame_bytes != 0) {
                TakeLoss full;
                full.kind = TakeLoss::RingFull;
                full.at = take_bytes.load(std::memory_order_relaxed) / frame_bytes;
                full.frames = (take_part - to_disk + held_lost) / frame_bytes;
                if (full.frames != 0) note_loss(full);
            }
            if (to_disk < take_part) disk_drop_bytes.fetch_add(take_part - to_disk);
            if (to_disk != 0) disk_writer.notify_data(disk_ring.available());
            if (to_disk != 0 && first_frame_unix_ns.load(std::memory_order_relaxed) == 0)
                note_first_frame(frames, sample_rate);
        }
        if (take_part != 0) captured_bytes.fetch_add(take_part);
    } catch (...) {
        // Nothing may propagate into a driver's callback; the block is simply lost.
    }
}

}  // namespace rer
