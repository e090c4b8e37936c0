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

class DiskWriter {
public:
    DiskWriter() = default;
    ~DiskWriter();
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // Opens raw_path ("wb") and starts the thread. False when already running or when the file
    // cannot be created (one forced ERROR line "Failed to open RAW file: %s").
    bool start(const std::string& raw_path, const std::string& wav_path, uint32_t sample_rate, uint16_t channels,
               ByteRing* ring);

    // Drains the ring into the file, joins the thread, commits and closes the file.
    void stop();

    bool running() const { return running_.load(); }
    uint64_t bytes_written() const { return bytes_written_.load(); }
    RecordingParams params() const;

private:
    void run();
    void flush_and_commit();

    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    FILE* file_ = nullptr;
    std::string raw_path_;
    std::string wav_path_;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    uint16_t bytes_per_frame_ = 0;
    std::atomic<uint64_t> bytes_written_{0};
    ByteRing* ring_ = nullptr;
};

}  // namespace rer
