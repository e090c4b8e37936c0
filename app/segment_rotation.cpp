/*
 * Cuts a running take into segments, converts each closed one on a background thread and deletes
 * old finished files to keep the folder within its limits. The disk writer asks boundary_frame for
 * the next cut, gets the new files from open_next and hands the old segment to closed, which
 * queues a job. run takes the jobs in order, calls convert without the lock held, and applies the
 * limits on each pass. finish must come after the writer has stopped: it queues the writer's last
 * segment, lets the queue drain and joins the thread. mutex_ guards the queue, the errors and the
 * finishing flag; the clock, the rate and the out-of-space flag are atomics.
 */
#include "app/segment_rotation.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "convert/converter.h"
#include "convert/take_description.h"
#include "core/event_log.h"
#include "core/fd.h"

namespace rer {

namespace {

// How often the free space is looked at while a minimum is to be kept.
constexpr auto kFreeSpaceInterval = std::chrono::seconds(1);

struct FinishedFile {
    std::string name;
    int64_t mtime_ns = 0;
};

// The logger's finished files in the open folder, oldest first; regular files only (no symlink is
// followed, none is listed).
std::vector<FinishedFile> finished_files(int dir_fd) {
    std::vector<FinishedFile> files;
    // Opening "." gives the listing a read position of its own, so dir_fd can be listed again
    // later and stays open after closedir.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return files;
    DIR* d = ::fdopendir(listing_fd);
    // Only a successful fdopendir takes over the descriptor; after a failure it still has to be
    // closed here.
    if (d == nullptr) {
        ::close(listing_fd);
        return files;
    }
    while (const dirent* e = ::readdir(d)) {
        if (!is_logger_file_name(e->d_name)) continue;
        struct stat st {};
        // A file that vanished between the listing and this call fails the stat and is simply left
        // out.
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({e->d_name, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec});
    }
    ::closedir(d);
    // The name breaks ties between equal times, so the order of deletion does not depend on the
    // order of the directory.
    std::sort(files.begin(), files.end(), [](const FinishedFile& a, const FinishedFile& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
    });
    return files;
}

// Bytes free to an unprivileged writer on the volume of the open folder; -1 when unknown.
int64_t free_bytes(int dir_fd) {
    struct statvfs v {};
    if (::fstatvfs(dir_fd, &v) != 0) return -1;
    // Both factors are widened before the multiplication: 2,000,000 blocks of 4096 bytes are
    // 8,192,000,000 bytes, more than 32 bits hold.
    return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// open() fails on an empty path, so the working directory is spelled out.
std::string folder_of(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

// Used for log texts only; the deletion itself goes through the folder's descriptor. "rec" and
// "rec/" both give "rec/NAME".
std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

SegmentRotation::SegmentRotation(const SegmentLimits& limits, bool metadata, const DiskWriter& writer,
                                 const std::atomic<int64_t>& first_frame_unix_ns, std::string dir)
    : limits_(limits), metadata_(metadata), writer_(writer), first_frame_unix_ns_(first_frame_unix_ns),
      dir_(std::move(dir)) {
    // Started in the body, when the members that run uses have all been initialised.
    thread_ = std::thread(&SegmentRotation::run, this);
}

// After finish the thread is no longer joinable and nothing is left to do. Otherwise the jobs
// already queued are still converted, since run leaves its loop only with an empty queue.
SegmentRotation::~SegmentRotation() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
}

void SegmentRotation::set_on_finished(std::function<void(const std::string&)> on_finished) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_finished_ = std::move(on_finished);
}

// Called from the writer's thread and the conversion thread, hence the atomic reads. rate_ is 0
// until boundary_frame has stored it; until then the writer's own rate stands in.
int64_t SegmentRotation::segment_start_ns(uint64_t first_frame) const {
    const int64_t first = first_frame_unix_ns_.load(std::memory_order_acquire);
    const uint32_t rate = rate_.load();
    return frame_unix_ns(first, first_frame, rate != 0 ? rate : writer_.params().sample_rate);
}

uint64_t SegmentRotation::boundary_frame(uint64_t frames_written) {
    (void)frames_written;
    // UINT64_MAX means both "not computed yet" and "no cut": while the first frame's time is
    // unknown, each call tries again, and once the boundary is set only open_next moves it.
    if (next_boundary_ != UINT64_MAX) return next_boundary_;
    const int64_t first = first_frame_unix_ns_.load(std::memory_order_acquire);
    if (first == 0) return UINT64_MAX;
    const RecordingParams current = writer_.params();
    // Stored before a finite boundary is returned, because open_next multiplies this rate by the
    // split length and would get a split of 0 frames without it.
    rate_.store(current.sample_rate);
    next_boundary_ = frames_to_first_boundary(first, rate_.load(), limits_.split_seconds);
    // The first segment's description was written before its first frame's time was known:
    // a crash during it now leaves a segment dated by its first frame, as the later ones are.
    TakeDescription description;
    std::string error;
    const std::string path = take_description_path(current.raw_path);
    if (read_take_description(path, &description, &error) == TakeDescriptionRead::Read) {
        description.start_unix_ns = first;
        // A failed rewrite is only a warning and the take goes on: convert takes the start time
        // from the clock, not from this description.
        if (!write_take_description(path, description, &error)) log_message(kLogWarn, true, "%s", error.c_str());
    }
    return next_boundary_;
}

bool SegmentRotation::open_next(uint64_t first_frame, std::string* raw_path, std::string* wav_path,
                                std::string* error) {
    // The next boundary is one split later, counted in frames from this one: a cut made late
    // (the first frame's time came after its boundary) does not move the later ones.
    const uint64_t split_frames = limits_.split_seconds * rate_;
    next_boundary_ = std::max(next_boundary_, first_frame) + split_frames;
    if (next_boundary_ <= first_frame) next_boundary_ = first_frame + split_frames;
    const RecordingParams current = writer_.params();
    TakeDescription description;
    std::string read_error;
    // The writer still names the segment being ended, so its description is the model for the next
    // one: everything but the start time carries over.
    const TakeDescriptionRead read =
        read_take_description(take_description_path(current.raw_path), &description, &read_error);
    // A failed read must not leave half-filled fields behind, so the description starts afresh
    // with the format the writer knows.
    if (read != TakeDescriptionRead::Read) {
        description = TakeDescription{};
        description.rate = current.sample_rate;
        description.channels = current.channels;
    }
    const int64_t start = segment_start_ns(first_frame);
    description.start_unix_ns = start;
    // The size test keeps size() - 5 from wrapping on short paths and asks for at least one
    // character before the extension. The comparison is case-sensitive: "a.flac" gives ".flac",
    // "a.FLAC" gives ".wav".
    const std::string extension = current.wav_path.size() > 5 &&
                                          current.wav_path.compare(current.wav_path.size() - 5, 5, ".flac") == 0
                                      ? ".flac"
                                      : ".wav";
    if (!create_recording_names(dir_, timestamp_suffix_at(start), extension, raw_path, wav_path, error)) return false;
    // The RAW file exists by now, so if its description cannot be written it is removed again, and
    // a failed call leaves no RAW file without a description.
    if (!write_take_description(take_description_path(*raw_path), description, error)) {
        ::unlink(raw_path->c_str());
        return false;
    }
    log_message(kLogInfo, true, "New segment: %s from frame %llu", raw_path->c_str(),
                static_cast<unsigned long long>(first_frame));
    return true;
}

// Only queues the job, so the writer's thread never waits for a conversion.
void SegmentRotation::closed(const std::string& raw_path, const std::string& wav_path, uint64_t first_frame,
                             uint64_t frames) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(Job{raw_path, wav_path, first_frame, frames});
        // Lets finish see that this segment was handed over already and not queue it a second
        // time.
        last_closed_raw_ = raw_path;
    }
    wake_.notify_all();
}

std::string SegmentRotation::finish() {
    const RecordingParams last = writer_.params();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The writer counts bytes over the whole take, so the segment's first frame is subtracted
        // below: 48,000,000 bytes at 8 bytes a frame are 6,000,000 frames, and a last segment
        // starting at frame 5,760,000 has 240,000. A frame size of 0 would divide by zero.
        const uint64_t frames = last.bytes_per_frame == 0 ? 0 : writer_.bytes_written() / last.bytes_per_frame;
        // The writer's current segment, unless the take failed before a next one was open
        // (it was handed over closed already).
        if (!last.raw_path.empty() && last.raw_path != last_closed_raw_)
            jobs_.push_back(Job{last.raw_path, last.wav_path, last.first_frame, frames - last.first_frame});
        // Set under the same lock as the push, so run cannot see the flag without the last job.
        finishing_ = true;
    }
    wake_.notify_all();
    // The join comes before errors_ is read, so the text covers the last segment too. A second
    // call finds the thread gone and returns the same errors.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) text += (i == 0 ? "" : "\n") + errors_[i];
    return text;
}

// Returns a copy made under the lock, as the conversion thread may set the text at the same time.
std::string SegmentRotation::failure_text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_text_;
}

void SegmentRotation::run() {
    pthread_setname_np(pthread_self(), "rer-segments");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Both conditions are needed: with finishing_ alone, segments still waiting would stay
        // unconverted.
        if (jobs_.empty() && finishing_) break;
        if (jobs_.empty()) {
            if (limits_.min_free_bytes != 0) {
                // No predicate here: a timeout, a notification or a spurious wake-up each just
                // lead to another pass, which looks at the free space. Without a minimum there is
                // nothing to poll, so the other branch sleeps until there is work.
                wake_.wait_for(lock, kFreeSpaceInterval);
            } else {
                wake_.wait(lock, [this] { return !jobs_.empty() || finishing_; });
            }
        }
        bool finished_one = false;
        if (!jobs_.empty()) {
            const Job job = jobs_.front();
            jobs_.pop_front();
            // convert locks mutex_ itself, which would deadlock if it were still held, and closed
            // would block the disk writer for the whole conversion.
            lock.unlock();
            convert(job);
            // Set even when the conversion failed; apply_limits counts the files really in the
            // folder, so a failure does not make it delete one too many.
            finished_one = true;
            lock.lock();
        }
        lock.unlock();
        apply_limits(finished_one);
        lock.lock();
    }
}

void SegmentRotation::convert(const Job& job) {
    // The format comes from the writer, but the paths must come from the job: the writer may
    // already be on a later segment.
    RecordingParams params = writer_.params();
    params.raw_path = job.raw_path;
    params.wav_path = job.wav_path;
    TakeDescription description;
    std::string error;
    const TakeDescriptionRead read = read_take_description(take_description_path(job.raw_path), &description, &error);
    ConvertOptions options;
    options.overwrite = false;
    options.metadata = metadata_;
    // A segment whose description is neither read nor malformed is still converted, with the
    // default options and the writer's format. A malformed one is given up, and its RAW file
    // stays.
    if (read == TakeDescriptionRead::Read) {
        options.encoding = description.encoding;
        options.take = take_metadata_of(description);
    } else if (read == TakeDescriptionRead::Malformed) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
        return;
    }
    // The segment's own first frame, as the take's frames count it: the description of the
    // first segment was written before the first frame's time was known.
    const int64_t start = segment_start_ns(job.first_frame);
    options.take.start_unix_ns = start;
    options.take.originator_reference = make_originator_reference(start);
    ConvertReport report;
    const OpResult r = convert_raw_to_wav(params, options, report);
    if (!r.ok) {
        log_message(kLogError, true, "Segment not converted: %s", r.error().c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        // The error is kept for finish and the thread goes on with the next job; returning here
        // also skips the removal of the RAW file and its description.
        errors_.push_back(r.error() + " (the RAW file " + job.raw_path + " is kept)");
        return;
    }
    // The file is whole and synced: its RAW and description are no longer needed.
    ::unlink(job.raw_path.c_str());
    ::unlink(take_description_path(job.raw_path).c_str());
    log_message(kLogInfo, true, "Segment finished: %s (%llu frames from frame %llu)", job.wav_path.c_str(),
                static_cast<unsigned long long>(report.frames), static_cast<unsigned long long>(job.first_frame));
    // Raised before the callback, so a callback that reads finished_count() finds its own segment
    // included.
    finished_count_.fetch_add(1);
    std::function<void(const std::string&)> on_finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the call is made without the lock: a callback that uses failure_text() or
        // set_on_finished() would otherwise deadlock.
        on_finished = on_finished_;
    }
    if (on_finished) on_finished(job.wav_path);
}

// Applies the count, then the age, then the free space, all on one sorted list, so each limit goes
// on where the one before stopped.
void SegmentRotation::apply_limits(bool segment_finished) {
    // The count and the age change only when a segment is finished; the free space is looked at
    // every time, and the folder listed only when it is short (a month of segments is thousands
    // of files).
    const bool by_count_or_age = segment_finished && (limits_.keep != 0 || limits_.keep_days != 0);
    if (!by_count_or_age && limits_.min_free_bytes == 0) return;
    const std::string folder = folder_of(dir_);
    Fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return;
    if (!by_count_or_age) {
        const int64_t free = free_bytes(dir_fd.get());
        // An unknown amount of free space deletes nothing. Once out_of_space() is set, deleting
        // for space has ended for good, as nothing clears the flag.
        if (free < 0 || static_cast<uint64_t>(free) >= limits_.min_free_bytes || out_of_space()) return;
    }
    std::vector<FinishedFile> files = finished_files(dir_fd.get());
    // Files before this index have been dealt with; those from it on are the ones left.
    size_t oldest = 0;
    auto remove_oldest = [&](const char* why) {
        const std::string path = joined(dir_, files[oldest].name);
        if (::unlinkat(dir_fd.get(), files[oldest].name.c_str(), 0) == 0) {
            log_message(kLogInfo, true, "Deleted old segment %s (%s)", path.c_str(), why);
        } else {
            log_message(kLogWarn, true, "Cannot delete old segment %s: %s", path.c_str(), std::strerror(errno));
        }
        // Moves on even when the deletion failed, so the loops below end and such a file is tried
        // once per call.
        ++oldest;
    };
    // With 12 files and a limit of 10 the two oldest go. oldest never passes files.size(), so the
    // subtraction cannot wrap.
    if (by_count_or_age && limits_.keep != 0) {
        const std::string why = "keeping the newest " + std::to_string(limits_.keep);
        while (files.size() - oldest > limits_.keep) remove_oldest(why.c_str());
    }
    if (by_count_or_age && limits_.keep_days != 0) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // At 1,700,000,000 s and 7 days (604,800 s) the limit is 1,699,395,200 s. A file exactly
        // that old stays, and the first younger one ends the loop, as the list is sorted.
        const int64_t limit_ns = (int64_t{now.tv_sec} - static_cast<int64_t>(limits_.keep_days) * 86400) * 1000000000;
        const std::string why = "older than " + std::to_string(limits_.keep_days) + " days";
        while (oldest < files.size() && files[oldest].mtime_ns < limit_ns) remove_oldest(why.c_str());
    }
    if (limits_.min_free_bytes != 0 && !out_of_space()) {
        const std::string why = "keeping " + std::to_string(limits_.min_free_bytes) + " bytes free";
        for (;;) {
            // Measured again after each deletion, since files differ in size and other programs
            // use the volume too.
            const int64_t free = free_bytes(dir_fd.get());
            if (free < 0 || static_cast<uint64_t>(free) >= limits_.min_free_bytes) break;
            if (oldest == files.size()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The text is set before the flag's release store, so a thread that sees
                    // out_of_space() also finds the reason. The block ends the lock before
                    // failure_text() takes it again.
                    failure_text_ = "Cannot write " + writer_.params().raw_path +
                                    ": the disk is full (fewer than " + std::to_string(limits_.min_free_bytes) +
                                    " bytes free and no finished segment left to delete)";
                }
                log_message(kLogError, true, "%s", failure_text().c_str());
                out_of_space_.store(true, std::memory_order_release);
                break;
            }
            remove_oldest(why.c_str());
        }
    }
}

}  // namespace rer
