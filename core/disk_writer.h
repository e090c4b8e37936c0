// The RAW file of a recording and the thread that fills it from the disk ring.
//
// RAW format: frames back to back, no header, no trailer; each frame `channels` little-endian
// 32-bit floats, channel 0 first. start()/stop() on the main thread (or the one thread that
// controls the recording); the writer thread is the only consumer of the ring and the only
// writer of the file while it runs. bytes_written, lost_bytes and failed may be read at any
// time; the RecordingParams and failure_text after failed() turned true or after stop().
//
// Writes go straight to the file descriptor (no stdio buffer), so bytes_written counts only
// what the file accepted. When a write or a commit fails (a full disk, a device error) the
// writer records the system's reason, raises failed(), and keeps draining the ring so the
// producer never blocks; every byte that did not reach the file is counted in lost_bytes.
// A RAW file deleted while it is written (st_nlink 0) is such a failure too (ENOENT). While
// running, the writer holds an advisory lock on the RAW file (core/file_safety.h), so other
// programs can tell a take being recorded from one left over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/drain_thread.h"
#include "core/fd.h"
#include "core/ring_buffer.h"
#include "core/segment_clock.h"

namespace rer {

struct RecordingParams {
    std::string raw_path;
    std::string wav_path;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bytes_per_frame = 0;  // channels x 4
    uint64_t first_frame = 0;      // of a split take's segment: its first frame in the take
};

class DiskWriter {
public:
    // Bytes the writer thread asks of the ring per read, and writes with one call, at most:
    // a take's block is an eighth of a second of it, from kMinWriteBytes up to this.
    static constexpr uint64_t kWriteBytes = 1048576;
    static constexpr uint64_t kMinWriteBytes = 65536;
    // The block of a take of `bytes_per_second` (a power of two).
    static uint64_t write_bytes_for(uint64_t bytes_per_second);
    // The file is flushed and committed to disk more than this long after the previous commit.
    static constexpr uint64_t kCommitIntervalMs = 9999;
    // A split take (a logger, running unattended) commits once a second: a power cut loses at
    // most that much of it.
    static constexpr uint64_t kSplitCommitIntervalMs = 999;
    // The writer sleeps while the ring holds less than kWakeBytes: a write(2) for each block of
    // a few milliseconds would wake it a hundred or more times a second for no gain (the page
    // cache takes the file either way, and a commit comes every 10 s). What it has not taken
    // yet is at most kWakeBytes (170 ms of 48 kHz stereo) or kIdleSleepMs of audio at low rates.
    // The sleep outlasts a PortAudio capture's quarter-second blocks, each of which wakes it,
    // so between two blocks it does not wake on its timer as well.
    static constexpr uint64_t kWakeBytes = 65536;
    static constexpr int kIdleSleepMs = 500;
    // How often the writer looks whether the RAW file still has a name (st_nlink).
    static constexpr uint64_t kLinkCheckMs = 100;

    DiskWriter() = default;
    ~DiskWriter();
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // Opens raw_path for writing (created or truncated), resets the counters, keeps the
    // recording parameters and starts the thread draining `ring` (the writer becomes its only
    // consumer). False when already running (nothing touched) or when the file cannot be
    // created (one forced ERROR line "Failed to open RAW file: <path>"; open_error() then says
    // why; no thread).
    bool start(const std::string& raw_path, const std::string& wav_path, uint32_t sample_rate, uint16_t channels,
               ByteRing* ring);

    // A split take: from the next start on, the writer ends the current RAW file at the frame
    // `splitter` names (cutting a block there), commits and closes it, opens the next one the
    // splitter creates and hands the closed one back to it; all on the writer thread. Null:
    // one file per take. Only while not running; the splitter must outlive the take.
    void set_splitter(SegmentSplitter* splitter);

    // The thread writes (or, after a failure, counts as lost) what is still in the ring, then
    // ends; the file is then committed and closed. Does nothing when not running.
    void stop();

    // Capture thread (or any producer of the ring): a block was written to the ring, which now
    // holds `queued` bytes. Wakes the writer thread if it sleeps and kWakeBytes are there, or
    // while nothing has reached the file yet: the take's first frames are on disk as soon as
    // they are captured, not a wake interval later. Otherwise at most a few atomic loads and
    // one exchange. Real-time safe.
    void notify_data(uint64_t queued) noexcept {
        if (queued >= kWakeBytes ||
            (bytes_written_.load(std::memory_order_relaxed) == 0 && lost_bytes_.load(std::memory_order_relaxed) == 0)) {
            drain_.notify_data();
        }
    }

    bool running() const { return drain_.running(); }
    // Bytes the file accepted since the last start; any thread.
    uint64_t bytes_written() const { return bytes_written_.load(); }
    // Bytes taken from the ring that did not reach the file since the last start; any thread.
    uint64_t lost_bytes() const { return lost_bytes_.load(); }
    // A write or commit of this recording failed; any thread.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // errno of that failure (ENOSPC for a full disk); 0 before one.
    int failure_errno() const { return failure_errno_.load(std::memory_order_acquire); }
    // "Cannot write '<raw>': <reason>" of that failure; empty before one. Any thread.
    std::string failure_text() const;
    // Why the last start could not create the file: "Cannot create <raw>: <reason>".
    std::string open_error() const;
    // Paths and format of the last start (of a split take: of its current segment, and its
    // first frame in the take); kept after stop for the converter.
    RecordingParams params() const;
    // The longest a single write or commit of the file has kept the writer (milliseconds), over
    // every take of this writer: how long the disk ring must ride out. Any thread.
    uint64_t longest_stall_ms() const { return longest_stall_ms_.load(std::memory_order_relaxed); }

private:
    void run();
    bool commit();
    bool file_gone();
    void fail(int error_number);
    bool next_segment(uint64_t boundary);

    mutable std::mutex mutex_;
    Fd fd_;
    std::string raw_path_;
    std::string wav_path_;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    uint16_t bytes_per_frame_ = 0;
    std::atomic<uint64_t> bytes_written_{0};
    std::atomic<uint64_t> lost_bytes_{0};
    std::atomic<uint64_t> longest_stall_ms_{0};
    uint64_t write_bytes_ = kWriteBytes;  // set by start, read by the thread it starts
    SegmentSplitter* splitter_ = nullptr;  // set while not running, read by the thread
    uint64_t segment_first_frame_ = 0;      // under mutex_
    std::atomic<bool> failed_{false};
    std::atomic<int> failure_errno_{0};
    std::string failure_text_;  // under mutex_
    std::string open_error_;    // under mutex_
    // Last, so that it is stopped before the members its thread uses go away.
    DrainThread drain_;
};

}  // namespace rer
