#include "core/disk_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/event_log.h"

namespace rer {

namespace {
std::string reason_text(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT)
        return "the disk is full (" + std::string(std::strerror(error_number)) + ")";
    return std::strerror(error_number);
}
}  // namespace

DiskWriter::~DiskWriter() { stop(); }

bool DiskWriter::start(const std::string& raw_path, const std::string& wav_path, uint32_t sample_rate,
                       uint16_t channels, ByteRing* ring) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load()) return false;

    raw_path_ = raw_path;
    wav_path_ = wav_path;
    channels_ = channels;
    bytes_written_.store(0);
    lost_bytes_.store(0);
    failed_.store(false);
    failure_errno_.store(0);
    failure_text_.clear();
    open_error_.clear();
    sample_rate_ = sample_rate;
    bytes_per_frame_ = static_cast<uint16_t>(channels * 4);

    // O_NOFOLLOW: the name was created by recording control just before; a link put there
    // since must not redirect the recording.
    fd_ = ::open(raw_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        open_error_ = "Cannot create " + raw_path_ + ": " + reason_text(errno);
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
        ::close(fd_);
        fd_ = -1;
        open_error_ = "Cannot start the disk writer thread";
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
    if (fd_ >= 0) {
        if (!failed()) commit();
        if (::close(fd_) != 0 && !failed()) fail(errno);
        fd_ = -1;
    }
    running_.store(false);
}

std::string DiskWriter::failure_text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_text_;
}

std::string DiskWriter::open_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_error_;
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

void DiskWriter::fail(int error_number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_text_ = "Cannot write " + raw_path_ + ": " + reason_text(error_number);
    }
    failure_errno_.store(error_number, std::memory_order_release);
    failed_.store(true, std::memory_order_release);
}

bool DiskWriter::commit() {
    if (::fsync(fd_) == 0 || errno == EINVAL) return true;  // EINVAL: a file that cannot be synced
    fail(errno);
    return false;
}

void DiskWriter::run() {
    std::vector<uint8_t> buffer(kWriteBytes, 0);
    uint64_t flush_time = now_ms();
    auto ring_available = [this] { return ring_ == nullptr ? 0 : ring_->available(); };

    while (!stop_requested_.load() || ring_available() != 0) {
        const uint64_t got = ring_ == nullptr ? 0 : ring_->read(buffer.data(), kWriteBytes);
        if (got == 0) {
            if (!failed() && now_ms() - flush_time > kCommitIntervalMs) {
                commit();
                flush_time = now_ms();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
            continue;
        }
        if (failed()) {
            // The file cannot take more: keep the ring moving and count what is lost.
            lost_bytes_.fetch_add(got);
            continue;
        }
        uint64_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(fd_, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                fail(put < 0 ? errno : EIO);
                break;
            }
            done += static_cast<uint64_t>(put);
            bytes_written_.fetch_add(static_cast<uint64_t>(put));
        }
        if (done < got) {
            lost_bytes_.fetch_add(got - done);
            log_message(kLogError, true, "%s", failure_text().c_str());
            continue;
        }
        if (now_ms() - flush_time > kCommitIntervalMs) {
            if (!commit()) log_message(kLogError, true, "%s", failure_text().c_str());
            flush_time = now_ms();
        }
    }
}

}  // namespace rer
