// The RAW file of a recording and the thread that fills it from the disk ring.
//
// RAW format: frames back to back, no header, no trailer; each frame `channels` little-endian
// 32-bit floats, channel 0 first. start()/stop() on the main thread; the writer thread is the
// only consumer of the ring and the only writer of the file while it runs. bytes_written may be
// read at any time; the RecordingParams only after stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/ring_buffer.h"

namespace rer {

struct RecordingParams {
    std::string raw_path;
    std::string wav_path;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bytes_per_frame = 0;  // channels x 4
};

// Owns one stdio stream; closes it when released.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

class DiskWriter {
public:
    // Bytes the writer thread asks of the ring per read, and writes with one call.
    static constexpr uint64_t kWriteBytes = 1048576;
    // The file is flushed and committed to disk more than this long after the previous commit.
    static constexpr uint64_t kCommitIntervalMs = 9999;
    static constexpr int kIdleSleepMs = 5;

    DiskWriter() = default;
    ~DiskWriter();
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // Main thread. Opens raw_path ("wb", created or truncated), resets bytes_written, keeps the
    // recording parameters and starts the thread draining `ring` (the writer becomes its only
    // consumer). False when already running (nothing touched) or when the file cannot be
    // created (one forced ERROR line "Failed to open RAW file: <path>"; no thread).
    bool start(const std::string& raw_path, const std::string& wav_path, uint32_t sample_rate, uint16_t channels,
               ByteRing* ring);

    // Main thread. The thread writes what is still in the ring, then ends; the file is then
    // flushed, committed and closed. Does nothing when not running. A write that stored fewer
    // bytes than asked ends the thread early and silently; the file keeps what was written and
    // is still closed here.
    void stop();

    bool running() const { return running_.load(); }
    // Bytes the file writes accepted since the last start; any thread.
    uint64_t bytes_written() const { return bytes_written_.load(); }
    // Paths and format of the last start; kept after stop for the converter. Main thread.
    RecordingParams params() const;

private:
    void run();
    void flush_and_commit();

    mutable std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    FilePtr file_;
    std::string raw_path_;
    std::string wav_path_;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    uint16_t bytes_per_frame_ = 0;
    std::atomic<uint64_t> bytes_written_{0};
    ByteRing* ring_ = nullptr;
};

}  // namespace rer
