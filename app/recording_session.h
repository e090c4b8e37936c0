// The recording session: one take from start to a finished WAV file, for every front end (the
// main window, rer-record). GTK-free.
//
// A start takes one StartArgs record. Stopping never blocks the caller: stopping the capture
// (which can take seconds in some drivers), draining the threads and converting the RAW file
// run on the session's finishing thread, while the caller keeps polling and showing progress.
// The session also ends a take by itself: at its length (counted from the first captured
// frame, not from the start), when the disk writer fails (a full disk) and when the backend
// reports the capture lost. In each case what was captured is kept and converted, as after
// Stop.
//
// The session owns the recording core (app/recording_core.h) and is the front ends' only way to
// it; it records from the sources of the catalogue it is built over, which must outlive it.
//
// Threads: every member function is called on one controlling thread (the window's main
// thread, rer-record's main thread). The finishing thread touches only the core's stop and
// the converter; its progress is published through atomics. States: Idle -> (start) Recording
// -> (stop, or an end by itself) Finishing -> (poll sees the thread done) Idle. convert()
// goes Idle -> Finishing for RAW files left from earlier runs.
// Monitoring is a flag beside the states: while it is on and no take runs (Idle), the chosen
// source's capture and analysis run without writing anything; a start records from that
// capture, and the end of the take returns to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/start_args.h"
#include "app/status_snapshot.h"
#include "convert/converter.h"
#include "core/analysis_worker.h"
#include "core/disk_writer.h"
#include "core/level_meter.h"

namespace rer {

class RecordingCore;
class SegmentRotation;
class SourceCatalogue;

// Bytes of disk a second of a take needs in `encoding`: the RAW file (48,000 float frames of
// 8 bytes) and, later, its converted copy: the same again in 32-bit float, 6 or 4 bytes a
// frame in 24- or 16-bit PCM, and for FLAC 60 % of the PCM size of its depth
// (an estimate: what FLAC saves depends on the audio).
uint64_t take_bytes_per_second(Encoding encoding);
// The converted copy's part of take_bytes_per_second.
uint64_t encoded_bytes_per_second(Encoding encoding);
// A 32-bit float take: 2 x 48,000 x 8.
inline constexpr uint64_t kTakeBytesPerSecond = 2u * 48000u * 8u;

// Minutes of recording in `encoding` that fit on the volume of `dir` ("" = the working
// directory) after `pending_bytes` more are used (the converted copy of what is already
// recorded); -1 when the volume cannot be asked.
double free_recording_minutes(const std::string& dir, uint64_t pending_bytes, Encoding encoding = Encoding::Float32);

// The command that converts `raw_path` by hand, quoted for a POSIX shell. When the WAV's
// folder cannot be written (a read-only folder), the command names an output file in $HOME
// (or /tmp) instead, so it does not fail again as given.
std::string convert_command(const std::string& raw_path, const std::string& wav_path);

// A RAW take of an earlier run without its WAV file (a crash, a kill, a full disk).
struct LeftoverTake {
    // The rate and channels of the take's description beside the RAW; 48,000 Hz stereo
    // without one (or with one that cannot be read).
    RecordingParams params;
    uint64_t bytes = 0;
    double seconds = 0.0;
    bool in_use = false;  // a recorder holds its lock: still being recorded, not to be touched
    // Why the description beside the RAW cannot be read; its conversion is refused with it.
    std::string description_error;
};
// The regular files "Divova*.raw" in `dir` ("" = the working directory) whose ".wav" does not
// exist, sorted by name; symlinks are not followed. Takes still being recorded (by this or
// another program) are listed with in_use set.
std::vector<LeftoverTake> find_leftover_takes(const std::string& dir);
// "Divova_x.raw (3.8 MB, 0:10)" for a dialog; the length to the nearest second.
std::string describe_leftover(const LeftoverTake& take);

class RecordingSession {
public:
    enum class State { Idle, Recording, Finishing };
    enum class Event { None, EndedItself, Finished };

    // What the last finishing run left.
    struct Outcome {
        bool converted = false;   // every conversion succeeded
        bool cancelled = false;   // shutdown() cut it short: the RAW is kept, no WAV
        std::string error;        // the conversion's failure text with a hint, empty on success
        std::string end_reason;   // why the take ended by itself (disk, capture), empty otherwise
        uint64_t clipped_samples = 0;  // integer encodings: samples clipped at full scale, all files
        // The take's loudness as stored in its file, and whether it is the live measurement
        // (false: the converter measured the RAW, or no metadata was written).
        LoudnessFields loudness;
        bool live_loudness = false;
        // The first frame's wall clock the file was dated with (ns since the epoch), and whether it
        // came from the RAW file's time (a file of an earlier run) rather than the capture.
        int64_t start_unix_ns = 0;
        bool start_from_file_time = false;
        bool failed_take() const { return !end_reason.empty(); }
    };

    // A new core with its engine at the default settings, over `sources`.
    explicit RecordingSession(SourceCatalogue& sources);
    ~RecordingSession();  // shutdown(), then the core stops capture and releases PortAudio
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Idle -> Recording; false (nothing left on disk) with start_error() saying why. Refused
    // while not idle, and for a split take with the voice-activity gate.
    bool start(const StartArgs& args);
    const std::string& start_error() const { return start_error_; }

    // Recording -> Finishing: the finishing thread stops the capture and converts. Returns at
    // once; does nothing unless recording.
    void stop();

    // A marker of the running take at the moment of the call: at the newest frame the take
    // held then (every frame that had reached the disk ring: written to the RAW or on its
    // way), so it lies after the audio heard up to the call less the capture's own latency.
    // An empty label becomes "Marker N" (N its number in the take). Kept in the marks file
    // beside the RAW at once (convert/take_marks.h), so it outlives a crash; the conversion
    // makes it a cue point and a line of the label file. Returns its number (1, 2, ...), or 0
    // when not recording or the marks file cannot be written (marker_error() says why).
    int add_marker(const std::string& label = {});
    const std::string& marker_error() const { return marker_error_; }
    int marker_count() const { return marker_count_; }
    // The frame of the last marker add_marker() kept.
    uint64_t last_marker_frame() const { return last_marker_frame_; }

    // Losses of the running take as poll() found them, one text each ("Dropout at 25.200 s:
    // 1824000 frames (38.000 s) lost, the sound server dropped audio"), handed over once and
    // cleared. Each is also logged (WARN), marked in the take as a cue point "dropout" and
    // shown in the session message.
    std::vector<std::string> take_loss_reports();
    // The frames the running (or last) take holds and lost.
    uint64_t held_frames() const;
    uint64_t lost_frames() const;

    // The periodic check (every tick of the window, every few ms in rer-record): moves the
    // take's start to its first frame, ends the take by itself when due (EndedItself), and
    // completes a finishing run whose thread is done (Finished; last_outcome() then holds it).
    Event poll();

    // Converts the given RAW files one after the other on the finishing thread: Idle ->
    // Finishing. False when not idle or the list is empty.
    bool convert(std::vector<RecordingParams> files);

    // Ends keeping what was captured: a running take is stopped and converted, a running
    // conversion is completed. Blocks until the finishing thread ended (as long as the
    // conversion takes); the state is then Idle and last_outcome() holds the run's result.
    void finish();

    // Ends at once: a running conversion is cancelled (its temporary removed, the RAW kept),
    // a running take is stopped without conversion. Blocks until the finishing thread ended.
    void shutdown();

    // Monitor on: runs (or restarts) the capture of `args`' source for the meters, waveform,
    // spectrum and analyzer, writing nothing. During a take or its finishing run the choice is
    // kept and applied when the take is done (on: the capture stays for monitoring). Off stops
    // a monitor capture no take uses. False (monitor off again) with monitor_error() saying
    // why when the capture does not start.
    bool set_monitor(bool on, const StartArgs& args);
    bool monitor_on() const { return monitor_; }
    // Seconds of audio the running capture has delivered since it started (monitoring or not).
    double captured_seconds() const;
    const std::string& monitor_error() const { return monitor_error_; }

    // What the session last said of the take (why it ended by itself, ...); empty when nothing.
    const std::string& message() const { return message_; }

    State state() const { return state_; }
    bool idle() const { return state_ == State::Idle; }
    // The take's first frame was seen by poll(): its length counts from then.
    bool first_frame_seen() const { return first_frame_seen_; }
    const Outcome& last_outcome() const { return outcome_; }
    const std::string& output_dir() const;
    // Changes the folder of the next takes; ignored unless idle.
    void set_output_dir(const std::string& dir);
    // The encoding the free space is counted in until the next start (which takes the
    // start's); ignored unless idle.
    void set_encoding(Encoding encoding);
    Encoding encoding() const { return encoding_; }

    // The session's part of a snapshot: waiting, finishing, conversion progress, message,
    // output folder and free space.
    void fill_snapshot(UiSnapshot& s) const;
    // take_ui_snapshot plus fill_snapshot.
    UiSnapshot snapshot() const;

    // The take as the front ends follow it between snapshots: whether any audio arrived, the
    // time since its first frame (0 before), and its length (0: none).
    bool audio_arrived() const;
    uint64_t elapsed_ms() const;
    uint64_t limit_ms() const;
    // The meters: peaks and clips since the previous call (the caller's interval), the take's
    // totals, and the worker's loudness reading.
    LevelReading take_meter_interval();
    LevelReading meter_totals() const;
    LoudnessReading loudness() const;
    // How often the analysis worker wakes at most (AudioProcessingWorker::set_wake_interval_ms).
    void set_analysis_wake_interval_ms(uint32_t ms);
    // Whether the analysis worker feeds the sound level meter (on by default; a front end that
    // shows none, such as rer-record, turns it off). Takes effect at the next start.
    void set_sound_level_meter(bool on);
    // What the waveform and the spectrum show (a channel, 0-based, or kViewMix), at once, in a
    // take or between takes; a Start sets it again from its arguments.
    void set_view_channel(int view_channel);
    // The take's sound level meter: its calibration, microphone file, log interval and
    // calibration step are set through it from any thread (see core/slm_monitor.h). Never null.
    SlmMonitor& level_meter_monitor() const;

    // A split take (StartArgs::segments): called on the segments' conversion thread with each
    // finished segment's file as it is whole. Set before the start.
    void set_segment_finished_callback(std::function<void(const std::string& path)> callback);
    // The RAW file being written now: of a split take its current segment. Any time.
    std::string current_raw_path() const;
    // Segments of the running or last split take finished so far.
    uint64_t segments_finished() const;

private:
    // Tests and benchmarks reach the core through this (app/session_internals.h).
    friend struct SessionInternals;

    // One file for the finishing thread to convert, and how.
    struct ConvertJob {
        RecordingParams params;
        ConvertOptions options;
    };
    // The job for the running take, on the controlling thread; the finishing thread adds the
    // live loudness once the worker has stopped.
    ConvertJob take_job() const;
    void end_take(const std::string& reason);
    void launch(std::vector<ConvertJob> jobs, bool stop_take);
    void run_finish(std::vector<ConvertJob> jobs, bool stop_take);
    // After the take's stop, on the finishing thread: the first frame's wall clock and an
    // OriginatorReference made from it, and the take's own loudness figures, unless the file
    // is not what the live meter measured.
    void add_live_loudness(ConvertOptions& options) const;
    void refresh_free_space(bool force);
    // The finishing thread's part for a split take: its segments converted.
    void finish_segments(Outcome& result);
    // Reads the losses the capture sink queued, marks each in the marks file and, with
    // `report`, logs and reports it. Controlling thread while recording; the finishing thread
    // once the capture stopped (the queue's one reader at a time).
    void take_losses(bool report);

    SourceCatalogue& sources_;
    std::unique_ptr<RecordingCore> owned_core_;
    RecordingCore& core_;  // *owned_core_
    State state_ = State::Idle;
    std::string start_error_;
    std::string message_;
    std::string end_reason_;
    bool first_frame_seen_ = false;
    double free_minutes_ = -1.0;
    Encoding encoding_ = Encoding::Float32;
    uint64_t free_checked_ms_ = 0;
    // The working directory as shown, looked up once (the program never changes it): a lookup
    // every status tick is a system call that shows nothing new.
    mutable std::string working_dir_;
    Outcome outcome_;
    // A split take's segments (null for a take of one file): made at its start, ended by the
    // finishing thread, released at the next start.
    std::unique_ptr<SegmentRotation> segments_;
    std::function<void(const std::string&)> on_segment_finished_;
    bool monitor_ = false;
    bool monitor_changed_ = false;  // set_monitor since the last apply_monitor
    StartArgs monitor_args_;
    std::string monitor_error_;
    // Restarts or stops the monitor capture as monitor_ says, once no take runs.
    void apply_monitor();
    int marker_count_ = 0;
    uint64_t last_marker_frame_ = 0;
    std::string marker_error_;
    std::vector<std::string> loss_reports_;
    uint64_t losses_found_ = 0;
    uint64_t last_dropout_at_ = UINT64_MAX;  // the take frame of the last dropout marked

    // The fields above are the controlling thread's; these are shared with the finishing thread.
    std::thread thread_;                     // started and joined by the controlling thread
    std::atomic<bool> done_{false};          // set by the finishing thread, read by the controlling one
    std::atomic<bool> cancel_{false};        // set by the controlling thread, read by the finishing one
    std::atomic<bool> keep_capture_{false};  // set before the finishing thread starts: stop only the take
    std::atomic<bool> await_length_{false};  // set by the controlling thread: the take's time is up
    std::atomic<int> convert_permille_{-1};  // -1: not copying yet; written by the finishing thread
    std::mutex result_mutex_;
    Outcome thread_outcome_;  // under result_mutex_, written by the finishing thread
};

}  // namespace rer
