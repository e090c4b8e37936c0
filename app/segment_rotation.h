// A logger's segments: the splitter the disk writer asks where a take's segments end, the
// thread that converts each closed segment while the capture goes on, and the limits that
// keep the folder within bounds.
//
// Each segment is a RAW file of its own with its own description ("NAME.raw.take", its first
// frame's wall clock) synced before its first frame is written, so a crash leaves a segment
// that converts as a take left over; "New segment: <raw> from frame N" goes to the event log. Once a segment's file is whole and synced (the converter
// syncs it and its folder), its RAW and description are removed, "Segment finished: <path>"
// goes to the event log and the path to the finished callback.
//
// Names: "Divova" + the local time of the segment's first frame + the encoding's extension,
// created exclusively; when that name is taken (the same second again, as when the local hour
// repeats at the end of daylight saving time) a counter is added, "_1", "_2", ..., as for any
// take. The limits delete only regular files of that pattern (is_logger_file_name) in the
// segments' own folder, oldest first (by modification time, then name), never through a
// symlink and never the segment being written (it is a RAW file until it is finished).
//
// Threads: built and started by the controlling thread before the take; boundary_frame,
// open_next and closed on the disk writer's thread; the conversion thread converts and
// deletes; finish() on the session's finishing thread after the take stopped; out_of_space()
// and failure_text() from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/disk_writer.h"
#include "core/segment_clock.h"

namespace rer {

// Defined with recording control: picks "Divova" + suffix [+ "_N"] + ".raw" and `extension`
// in `dir` so that no RAW, WAV or FLAC file of that name exists and creates the RAW file
// exclusively. False with *error set when no RAW file could be made.
bool create_recording_names(const std::string& dir, const std::string& suffix, const std::string& extension,
                            std::string* raw_path, std::string* wav_path, std::string* error);

class SegmentRotation : public SegmentSplitter {
public:
    // `writer` is the take's disk writer (its format after the start), `first_frame_unix_ns`
    // the take's first frame's wall clock (0 until known); both outlive this. `metadata`: the
    // segments carry bext/iXML (or Vorbis comments). `dir`: the segments' folder ("" = the
    // working directory). Starts the conversion thread.
    SegmentRotation(const SegmentLimits& limits, bool metadata, const DiskWriter& writer,
                    const std::atomic<int64_t>& first_frame_unix_ns, std::string dir);
    ~SegmentRotation() override;  // finish() if not done
    SegmentRotation(const SegmentRotation&) = delete;
    SegmentRotation& operator=(const SegmentRotation&) = delete;

    // Called on the conversion thread with each finished segment's file, in order.
    void set_on_finished(std::function<void(const std::string& path)> on_finished);

    uint64_t boundary_frame(uint64_t frames_written) override;
    bool open_next(uint64_t first_frame, std::string* raw_path, std::string* wav_path, std::string* error) override;
    void closed(const std::string& raw_path, const std::string& wav_path, uint64_t first_frame,
                uint64_t frames) override;

    // After the take's stop: converts the last segment (the writer's current one) after those
    // waiting, applies the limits once more and ends the thread. The conversions' errors, one
    // a line; empty when every segment converted.
    std::string finish();

    // The free space could not be kept: nothing of this logger was left to delete. The take
    // is to stop as on a full disk, failure_text() says why.
    bool out_of_space() const { return out_of_space_.load(std::memory_order_acquire); }
    std::string failure_text() const;
    // Segments finished so far.
    uint64_t finished_count() const { return finished_count_.load(); }

private:
    struct Job {
        std::string raw_path;
        std::string wav_path;
        uint64_t first_frame = 0;
        uint64_t frames = 0;
    };
    void run();
    void convert(const Job& job);
    void apply_limits(bool segment_finished);
    int64_t segment_start_ns(uint64_t first_frame) const;

    const SegmentLimits limits_;
    const bool metadata_;
    const DiskWriter& writer_;
    const std::atomic<int64_t>& first_frame_unix_ns_;
    const std::string dir_;
    std::function<void(const std::string&)> on_finished_;

    // The take's rate and (the writer thread's) next boundary, once known.
    std::atomic<uint32_t> rate_{0};  // written once by the writer thread
    uint64_t next_boundary_ = UINT64_MAX;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;        // under mutex_
    std::string last_closed_raw_;  // under mutex_: the last segment the writer handed over
    bool finishing_ = false;      // under mutex_
    bool busy_ = false;           // under mutex_: a job is being converted
    std::vector<std::string> errors_;  // under mutex_
    std::string failure_text_;    // under mutex_
    std::atomic<bool> out_of_space_{false};
    std::atomic<uint64_t> finished_count_{0};
    std::thread thread_;
};

}  // namespace rer
