#include "core/disk_writer.h"

#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/event_log.h"
#include "core/file_safety.h"

namespace rer {

namespace {
std::string reason_text(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT)
        return "the disk is full (" + std::string(std::strerror(error_number)) + ")";
    if (error_number == ENOENT) return "the file or its folder was deleted during the take";
    return std::strerror(error_number);
}
}  // namespace

DiskWriter::~DiskWriter() { stop(); }

bool DiskWriter::start(const std::string& raw_path, const std::string& wav_path, uint32_t sample_rate,
                       uint16_t channels, ByteRing* ring) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drain_.running()) return false;

    raw_path_ = raw_path;
    wav_path_ = wav_path;
    channels_ = channels;
    bytes_written_.store(0);
    lost_bytes_.store(0);
    failed_.store(false);
    failure_errno_.store(0);
    failure_text_.clear();
    open_error_.clear();
    segment_first_frame_ = 0;
    sample_rate_ = sample_rate;
    bytes_per_frame_ = static_cast<uint16_t>(channels * 4);
    write_bytes_ = write_bytes_for(uint64_t{sample_rate} * bytes_per_frame_);

    // O_NOFOLLOW: the name was created by recording control just before; a link put there
    // since must not redirect the recording.
    fd_.reset(::open(raw_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) {
        open_error_ = "Cannot create " + raw_path_ + ": " + reason_text(errno);
        log_message(kLogError, true, "Failed to open RAW file: %s", raw_path_.c_str());
        return false;
    }

    // Marks the take as being recorded for recovery, rer-convert and other instances, which
    // leave a locked RAW alone. A file system without locks still records.
    if (!lock_take_file(fd_.get())) {
        log_message(kLogWarn, true, "Cannot lock RAW file %s: %s", raw_path_.c_str(), std::strerror(errno));
    }

    if (!drain_.start(ring, [this] { run(); })) {
        fd_.reset();
        open_error_ = "Cannot start the disk writer thread";
        return false;
    }
    return true;
}

// The file is committed and closed after the thread has drained the ring, before running()
// turns false.
void DiskWriter::stop() {
    drain_.stop(mutex_, [this] {
        if (!fd_) return;
        if (!failed()) commit();
        if (!fd_.close_now() && !failed()) fail(errno);
    });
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
    p.first_frame = segment_first_frame_;
    return p;
}

void DiskWriter::set_splitter(SegmentSplitter* splitter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drain_.running()) splitter_ = splitter;
}

// Writer thread: the current segment holds the take's frames up to `boundary`. It is committed
// and closed before the splitter hears of it (the converter reads only closed files), and the
// next one is open before any frame after the boundary is written. False (the take failed)
// when either cannot be done.
bool DiskWriter::next_segment(uint64_t boundary) {
    if (!commit()) {
        log_message(kLogError, true, "%s", failure_text().c_str());
        return false;
    }
    if (!fd_.close_now()) {
        fail(errno);
        log_message(kLogError, true, "%s", failure_text().c_str());
        return false;
    }
    std::string closed_raw;
    std::string closed_wav;
    uint64_t closed_first = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_raw = raw_path_;
        closed_wav = wav_path_;
        closed_first = segment_first_frame_;
    }
    std::string raw;
    std::string wav;
    std::string error;
    const bool opened = splitter_->open_next(boundary, &raw, &wav, &error);
    splitter_->closed(closed_raw, closed_wav, closed_first, boundary - closed_first);
    if (!opened) {
        const int error_number = errno != 0 ? errno : EIO;
        fail(error_number);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_text_ = error;
        }
        log_message(kLogError, true, "%s", error.c_str());
        return false;
    }
    fd_.reset(::open(raw.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) {
        const int error_number = errno;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raw_path_ = raw;
            wav_path_ = wav;
            segment_first_frame_ = boundary;
        }
        fail(error_number);
        log_message(kLogError, true, "%s", failure_text().c_str());
        return false;
    }
    if (!lock_take_file(fd_.get()))
        log_message(kLogWarn, true, "Cannot lock RAW file %s: %s", raw.c_str(), std::strerror(errno));
    std::lock_guard<std::mutex> lock(mutex_);
    raw_path_ = raw;
    wav_path_ = wav;
    segment_first_frame_ = boundary;
    return true;
}

void DiskWriter::fail(int error_number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_text_ = "Cannot write " + raw_path_ + ": " + reason_text(error_number);
    }
    failure_errno_.store(error_number, std::memory_order_release);
    failed_.store(true, std::memory_order_release);
}

bool DiskWriter::file_gone() {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && st.st_nlink == 0;
}

uint64_t DiskWriter::write_bytes_for(uint64_t bytes_per_second) {
    uint64_t n = kMinWriteBytes;
    while (n < bytes_per_second / 8 && n < kWriteBytes) n <<= 1;
    return n;
}

namespace {
// Keeps the longest of the times `since` was taken before now.
void note_stall(std::atomic<uint64_t>& longest, uint64_t since) {
    const uint64_t took = now_ms() - since;
    uint64_t seen = longest.load(std::memory_order_relaxed);
    while (took > seen && !longest.compare_exchange_weak(seen, took, std::memory_order_relaxed)) {
    }
}
}  // namespace

bool DiskWriter::commit() {
    const uint64_t since = now_ms();
    const int r = ::fsync(fd_.get());
    const int error_number = errno;
    note_stall(longest_stall_ms_, since);
    errno = error_number;
    if (r == 0 || errno == EINVAL) return true;  // EINVAL: a file that cannot be synced
    fail(errno);
    return false;
}

void DiskWriter::run() {
    pthread_setname_np(pthread_self(), "rer-disk");
    const uint64_t block = write_bytes_;
    uint64_t flush_time = now_ms();
    const uint64_t commit_interval_ms = splitter_ != nullptr ? kSplitCommitIntervalMs : kCommitIntervalMs;
    uint64_t link_checked_ms = 0;
    // A RAW file unlinked during the take (the file or its whole folder deleted) would take
    // every further byte into a file no one can open: the take fails at once instead, within
    // kLinkCheckMs of the deletion (or one idle sleep).
    auto check_link = [&] {
        const uint64_t now = now_ms();
        if (failed() || now - link_checked_ms < kLinkCheckMs) return;
        link_checked_ms = now;
        if (!file_gone()) return;
        fail(ENOENT);
        log_message(kLogError, true, "%s", failure_text().c_str());
    };
    // While the ring is empty the file is still committed on time.
    auto commit_when_due = [&] {
        check_link();
        if (!failed() && now_ms() - flush_time > commit_interval_ms) {
            commit();
            flush_time = now_ms();
        }
    };
    // Written from the ring's own storage, where the capture sink put them: no copy of every
    // byte of the take into a buffer of ours first.
    auto write_chunk = [&](const uint8_t* buffer, uint64_t got) {
        check_link();
        if (failed()) {
            // The file cannot take more: keep the ring moving and count what is lost.
            lost_bytes_.fetch_add(got);
            return;
        }
        uint64_t done = 0;
        const uint64_t since = now_ms();
        uint64_t segment_end = got;  // where the current segment ends in the buffer
        auto find_segment_end = [&] {
            segment_end = got;
            if (splitter_ == nullptr) return;
            const uint64_t at = bytes_written_.load(std::memory_order_relaxed) - done;  // the buffer's first byte
            const uint64_t boundary = splitter_->boundary_frame((at + done) / bytes_per_frame_);
            if (boundary == UINT64_MAX) return;
            // A boundary already passed (its time became known late) splits at the next whole
            // frame instead.
            const uint64_t position = at + done;
            const uint64_t next_frame_byte = (position + bytes_per_frame_ - 1) / bytes_per_frame_ * bytes_per_frame_;
            const uint64_t cut = std::max(boundary * bytes_per_frame_, next_frame_byte);
            segment_end = std::min(got, cut - at);
        };
        find_segment_end();
        while (done < got) {
            if (done == segment_end) {
                const uint64_t boundary = (bytes_written_.load(std::memory_order_relaxed)) / bytes_per_frame_;
                if (!next_segment(boundary)) break;
                find_segment_end();
                if (segment_end == done) segment_end = got;  // never two cuts at one frame
            }
            const ssize_t put = ::write(fd_.get(), buffer + done, static_cast<size_t>(segment_end - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                fail(put < 0 ? errno : EIO);
                break;
            }
            done += static_cast<uint64_t>(put);
            bytes_written_.fetch_add(static_cast<uint64_t>(put));
        }
        note_stall(longest_stall_ms_, since);
        if (done < got) {
            lost_bytes_.fetch_add(got - done);
            log_message(kLogError, true, "%s", failure_text().c_str());
            return;
        }
        if (now_ms() - flush_time > commit_interval_ms) {
            if (!commit()) log_message(kLogError, true, "%s", failure_text().c_str());
            flush_time = now_ms();
        }
    };
    drain_.drain_in_place(block, kIdleSleepMs, write_chunk, commit_when_due);
}

}  // namespace rer
