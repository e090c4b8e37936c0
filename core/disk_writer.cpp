#include "core/disk_writer.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "core/event_log.h"

namespace rer {

DiskWriter::~DiskWriter() { stop(); }

bool DiskWriter::start(const std::string& raw_path, const std::string& wav_path, uint32_t sample_rate,
                       uint16_t channels, ByteRing* ring) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load()) return false;

    raw_path_ = raw_path;
    wav_path_ = wav_path;
    channels_ = channels;
    bytes_written_.store(0);
    sample_rate_ = sample_rate;
    bytes_per_frame_ = static_cast<uint16_t>(channels * 4);

    file_.reset(std::fopen(raw_path_.c_str(), "wb"));
    if (!file_) {
        log_message(kLogError, true, "Failed to open RAW file: %s", raw_path_.c_str());
        return false;
    }

    ring_ = ring;
    stop_requested_.store(false);
    running_.store(true);
    try {
        thread_ = std::thread(&DiskWriter::run, this);
    } catch (const std::system_error&) {
        // No thread could be created: nothing will ever drain the ring, so do not pretend.
        running_.store(false);
        file_.reset();
        return false;
    }
    return true;
}

void DiskWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load()) return;
        stop_requested_.store(true);
    }
    if (thread_.joinable()) thread_.join();
    if (file_) {
        flush_and_commit();
        file_.reset();
    }
    running_.store(false);
}

RecordingParams DiskWriter::params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordingParams p;
    p.raw_path = raw_path_;
    p.wav_path = wav_path_;
    p.sample_rate = sample_rate_;
    p.channels = channels_;
    p.bytes_per_frame = bytes_per_frame_;
    return p;
}

void DiskWriter::flush_and_commit() {
    // Errors here are not reported: a failing device has already ended the writes, and the
    // file keeps what it accepted.
    std::fflush(file_.get());
    ::fsync(::fileno(file_.get()));
}

void DiskWriter::run() {
    std::vector<uint8_t> buffer(kWriteBytes, 0);
    uint64_t flush_time = now_ms();
    auto ring_available = [this] { return ring_ == nullptr ? 0 : ring_->available(); };

    while (!stop_requested_.load() || ring_available() != 0) {
        const uint64_t got = ring_ == nullptr ? 0 : ring_->read(buffer.data(), kWriteBytes);
        if (got == 0) {
            if (now_ms() - flush_time > kCommitIntervalMs) {
                if (file_) flush_and_commit();
                flush_time = now_ms();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
            continue;
        }
        if (!file_) break;
        const size_t put = std::fwrite(buffer.data(), 1, got, file_.get());
        bytes_written_.fetch_add(put);
        if (put < got) break;  // disk full or device error: end quietly, keep what was stored
        if (now_ms() - flush_time > kCommitIntervalMs) {
            flush_and_commit();
            flush_time = now_ms();
        }
    }
}

}  // namespace rer
