// The recording core: what one take runs on. The two rings, the disk writer, the analysis
// worker and its engine, the level meter, the capture facade, the capture sink that feeds
// them, the take's counters and the current format. The recording session owns one and is its
// only user in the program; the front ends never see it.
//
// Threads: the controlling thread (the session's: the window's or rer-record's main thread)
// starts and stops a take; the session's finishing thread also stops one while the controlling
// thread starts nothing. While a take runs, the capture thread (on_captured_audio) writes the
// rings, the counters and the meters; the writer and worker threads consume the rings. Each
// field below says which threads touch it.
// Lock order: mutex -> facade mutex -> normalizer mutex. The capture thread never takes mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/start_args.h"
#include "capture/audio_backend.h"
#include "capture/audio_types.h"
#include "convert/take_metadata.h"
#include "core/analysis_worker.h"
#include "core/disk_writer.h"
#include "core/level_meter.h"
#include "core/slm_monitor.h"
#include "core/ring_buffer.h"
#include "dsp/audio_processor.h"

namespace rer {

class SourceCatalogue;

inline constexpr uint64_t kDiskRingBytes = 67108864;      // 64 MiB, about 175 s at 48 kHz stereo
inline constexpr uint64_t kAnalysisRingBytes = 16777216;  // 16 MiB, about 44 s

// A take's rings hold seconds of it, not a fixed size: the disk ring enough to ride out the
// writer's longest stall seen so far twice over, and at least kDiskRingSeconds; the analysis
// ring kAnalysisRingSeconds (the worker wakes ten times a second). Powers of two, at least
// kMinRingBytes. Their pages are backed as they fill.
inline constexpr uint64_t kDiskRingSeconds = 4;
inline constexpr uint64_t kAnalysisRingSeconds = 2;
inline constexpr uint64_t kMinRingBytes = 262144;
uint64_t disk_ring_bytes_for(uint64_t bytes_per_second, uint64_t longest_stall_ms);
uint64_t analysis_ring_bytes_for(uint64_t bytes_per_second);

// A loss the capture sink found: `frames` frames that never reached the take, missing just
// before take frame `at` (the frames the take held when they went missing).
struct TakeLoss {
    // SourceOverflow, SourceDiscontinuity, DriverSkip: the source said so itself (PortAudio's
    // input overflow, an endpoint discontinuity, driver cycles skipped: a JACK xrun); their
    // `frames` may be 0 when the source could not tell how many.
    enum Kind : uint32_t { RingFull = 0, StreamGap = 1, SourceOverflow = 2, SourceDiscontinuity = 3, DriverSkip = 4 };
    uint64_t at = 0;
    uint64_t frames = 0;
    Kind kind = RingFull;
};
inline constexpr uint64_t kTakeLossQueue = 1024;

// Finds audio the sound server dropped without saying so (a client stopped or starved past
// the server's buffer): it compares the frames received with the time since the first block
// (CLOCK_MONOTONIC, which stops while the machine sleeps, so a suspend is no loss). After a
// stall the server hands over what it kept in a burst faster than real time, then the stream
// goes on live; the frames still missing once blocks come at their own pace again are the
// loss. A server drops what no longer fits its queue, the newest audio: the audio after the
// jump is what the stream captured since it resumed, which reached the take in the burst too;
// so the loss is placed that long before the point where blocks came at their pace again.
// A lateness that the burst makes good is no loss. Audio the stall leaves queued for the rest
// of the take (a longer latency) cannot be told from a loss by the clock: it counts as lost. The
// baseline follows the earliest arrivals and creeps by up to 1000 ppm towards later ones, so
// a device clock slower than the system's is not taken for loss. Losses below
// kMinGapMs (plus two blocks) are not told from scheduling jitter.
// Capture thread only; reset by the controlling thread while no capture runs.
class StreamGapDetector {
public:
    static constexpr uint64_t kMinGapMs = 200;
    void reset() { *this = StreamGapDetector{}; }
    // One block of `frames` arrived at `now_ns`; the take held `take_frames` before it. Returns
    // a loss (frames > 0) once one is complete.
    TakeLoss on_block(int64_t now_ns, uint64_t frames, uint32_t rate, uint64_t take_frames);
    // Frames the source reported lost: they are counted already, so the clock does not find
    // them again.
    void account_reported(uint64_t frames) {
        if (started_) received_ += static_cast<int64_t>(frames);
    }

private:
    bool started_ = false;
    int64_t anchor_ns_ = 0;
    int64_t anchor_frames_ = 0;  // frames expected by anchor_ns_
    int64_t received_ = 0;
    int64_t last_ns_ = 0;
    bool suspect_ = false;         // late beyond the limit: a burst or a loss
    int64_t creep_ = 0;            // frames towards the next frame of creep
    int64_t run_frames_ = 0;       // frames of the current run at real-time pace
    uint64_t run_at_ = 0;          // take frame where that run began
    int64_t run_start_late_ = 0;   // lateness when it began
    int64_t run_min_ = 0;          // the least lateness in that run
    // The run's last blocks: where each began in the take and its lateness, to find the
    // block where the lateness came down to the run's level.
    static constexpr int kRecent = 64;
    uint64_t recent_at_[kRecent] = {};
    int64_t recent_late_[kRecent] = {};
    int64_t recent_ns_[kRecent] = {};
    int64_t resume_ns_ = 0;      // arrival of the first late block: the stream resumed
    uint64_t resume_at_ = 0;     // the take frame then
    int recent_count_ = 0;
    int recent_next_ = 0;
};

class RecordingCore {
public:
    RecordingCore() = default;
    // Stops a running take, then releases capture and PortAudio.
    ~RecordingCore();
    RecordingCore(const RecordingCore&) = delete;
    RecordingCore& operator=(const RecordingCore&) = delete;

    // The engine with the default settings, shared with the worker.
    void create_processor();

    // Capture sink: one delivered block, on the backend's capture thread.
    void on_captured_audio(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels);
    // Capture thread: stores first_frame_unix_ns for a block of `block_frames` that just
    // reached the disk ring.
    void note_first_frame(uint64_t block_frames, uint32_t sample_rate);
    // Capture thread: counts a loss and queues it for the session.
    void note_loss(const TakeLoss& loss);
    // Capture thread: keeps the newest of a block the closed gate kept from the disk ring
    // (`stream_end`: capture stream bytes through the block's end).
    void hold_for_gate(const uint8_t* data, uint64_t bytes, uint64_t stream_end);
    // Capture thread: writes the held audio from stream byte `onset` on to the disk ring and
    // empties the store; returns the bytes that did not fit (counted as dropped).
    uint64_t release_gate_hold(uint64_t onset, uint64_t frame_bytes);

    // Recording control, on the controlling thread (stop_recording also on the session's
    // finishing thread). The device is the entry args.device_index of the list `sources` gives
    // for args.backend. The engine is configured once per take here, before the worker runs,
    // with the format the capture delivers. A failed start leaves no file behind, keeps
    // raw_path and wav_path as they were and says why in start_error.
    bool start_recording(const StartArgs& args, const SourceCatalogue& sources);
    // The take's description beside `raw` (its format, this take's channel positions and
    // source channels, args' encoding, the device label, the time now), synced; false with
    // *error saying why. Controlling thread, before the take's first frame.
    bool write_description(const StartArgs& args, const std::string& raw, uint32_t rate, uint16_t channels,
                           const std::string& label, std::string* error) const;
    // Ends the take. keep_capture: while the capture was started by start_monitoring, it keeps
    // running (monitoring again) and only the disk path ends, at a block boundary; otherwise
    // (and when the capture does not answer within a second) everything stops.
    void stop_recording(bool keep_capture = false);

    // Monitoring, on the controlling thread: the capture, the meters and the analysis (the
    // analysis ring and worker) of `args`' source run without a take: no file, no description,
    // nothing fed to the disk ring. A start_recording with the same source, format and analysis
    // settings records from this capture without restarting it (the disk ring is fed from the
    // next block on); other arguments restart the capture. False with start_error set when the
    // capture does not start (nothing then runs). A running monitor is restarted.
    bool start_monitoring(const StartArgs& args, const SourceCatalogue& sources);
    // Stops a monitor capture that no take is using. Nothing else.
    void stop_monitoring();
    // The capture started by start_monitoring runs (with or without a take). Controlling thread.
    bool monitor_running() const { return monitor_capture_; }

    // Taken by start_recording and stop_recording; the capture thread never takes it.
    std::mutex mutex;
    // Set by create_processor before any take (controlling thread); the engine has its own
    // mutex, and is configured by the controlling thread only, while no worker runs.
    std::shared_ptr<AudioProcessor> processor;
    // Controlling thread starts and stops it; its thread reads analysis_ring (see its header).
    AudioProcessingWorker worker;
    // The sound level meter the worker feeds (set into the worker by create_processor); its
    // settings from any thread, see its header. Each take starts a new measurement.
    std::shared_ptr<SlmMonitor> slm = std::make_shared<SlmMonitor>();
    // Controlling thread starts and stops it; its thread reads disk_ring.
    DiskWriter disk_writer;
    // Fed by the capture sink (levels) and the normalizer (clips) on the capture thread, read
    // by the controlling thread; reset at each start. Declared before the facade, whose
    // normalizer points at it, so it outlives it.
    LevelMeter level_meter;
    // Controlling thread; its capture threads call back into on_captured_audio.
    RerAudioBackend audio_backend;
    // Single producer (capture thread), single consumer (writer, worker); reset by the
    // controlling thread while neither runs.
    ByteRing disk_ring;
    ByteRing analysis_ring;
    // Written by the controlling thread (start, stop), read by any.
    std::atomic<bool> recording{false};
    // The current format: the rate and channels the capture delivers and the engine analyses.
    // Written by the controlling thread only, at a start; read by any.
    std::atomic<uint32_t> current_sample_rate{48000};
    std::atomic<uint16_t> current_channels{2};
    // The take's channels' speaker positions as a wave channel mask (0: none named, or not
    // in the order a mask describes) and the source channel (1-based) each take channel
    // came from. Controlling thread, written at a start.
    uint32_t take_channel_mask = 0;
    std::vector<uint16_t> take_source_channels;
    // The capture thread feeds the disk ring only while this is set: set by the controlling
    // thread once the take's writer runs, cleared by the capture thread at the block boundary
    // where the take ends (its length reached, or a stop asked by feed_stop_request), and by
    // start_monitoring. Set on a new core, whose blocks (delivered by hand in tests and
    // benchmarks) all go to both rings.
    std::atomic<bool> disk_feed{true};
    std::atomic<bool> feed_stop_request{false};  // controlling thread -> capture thread
    std::atomic<bool> feed_stopped{false};       // capture thread: the disk ring is no longer fed
    // Frames the take may still take in (captured, whether the gate passes them or not);
    // kNoFrameLimit without a length. Written by the controlling thread before disk_feed is
    // set, then by the capture thread only, which cuts the last block at the frame the length
    // is reached and then sets length_reached.
    static constexpr uint64_t kNoFrameLimit = UINT64_MAX;
    std::atomic<uint64_t> frames_left{kNoFrameLimit};
    std::atomic<bool> length_reached{false};
    // The take records from a capture that ran before it (monitoring): the meters and the
    // engine measured more than the file holds. Controlling thread, written at a start.
    bool take_on_running_capture = false;
    // Pre-record: while the monitor capture runs without a take, the capture thread keeps its
    // last pre_keep_bytes in pre_buffer (allocated by start_monitoring only when the monitor's
    // pre_record_seconds is above 0, with a margin past the kept part that lets the controlling
    // thread copy the kept part out while the capture goes on). A take started on that capture
    // begins with them: the capture thread marks the block boundary of the press, the
    // controlling thread copies the kept audio before it into the disk ring (its only producer
    // until the take is fed), and the capture thread, handed over to at a block boundary, copies
    // the few blocks since and then feeds the disk ring itself. Positions are bytes since the
    // capture started. Threads: as each field says.
    static constexpr uint64_t kNoPosition = UINT64_MAX;
    // Controlling thread sizes them while no capture runs; its pages are backed as they fill.
    std::unique_ptr<uint8_t[]> pre_buffer;
    uint64_t pre_capacity = 0;  // 0: no pre-record
    uint64_t pre_keep_bytes = 0;
    std::atomic<uint64_t> pre_total{0};            // capture thread: bytes written into pre_buffer
    std::atomic<bool> pre_press_request{false};    // controlling -> capture
    std::atomic<uint64_t> pre_press_pos{kNoPosition};  // capture: the press's block boundary
    std::atomic<int64_t> pre_press_unix_ns{0};     // capture: wall clock of that boundary's frame
    std::atomic<bool> pre_handover{false};         // controlling -> capture: feed from pre_copied_pos
    uint64_t pre_copied_pos = 0;  // controlling, read by capture after pre_handover (acquire)
    uint64_t pre_end_pos = kNoPosition;  // ditto: the take's last byte + 1 (kNoPosition: no length)

    // Every byte delivered while the capture runs, take or not (the capture thread adds,
    // zeroed at each capture start).
    std::atomic<uint64_t> delivered_bytes{0};
    // Added to by the capture thread while the disk ring is fed, zeroed by the controlling
    // thread at a start, read by any.
    std::atomic<uint64_t> captured_bytes{0};
    std::atomic<uint64_t> disk_drop_bytes{0};
    std::atomic<uint64_t> proc_drop_bytes{0};
    // Bytes the take holds: those that reached the disk ring (the RAW file's length once the
    // writer has drained it). Its frame count is the position of a marker or a loss.
    // Added to by the capture thread (and by the controlling thread while it hands the kept
    // pre-record over, before the capture feeds the take), zeroed by the controlling thread at
    // a start, read by any.
    std::atomic<uint64_t> take_bytes{0};
    // Frames lost to the take (disk ring full, gaps in the stream). Same threads as take_bytes.
    std::atomic<uint64_t> lost_frames{0};
    // Each loss as found: capture thread writes, the controlling thread reads (the session's
    // poll). Reset at a start. A loss that finds the queue full is counted in lost_frames only.
    LockFreeRingBuffer<TakeLoss> losses;
    // Capture thread only, reset at a start.
    StreamGapDetector gap_detector;
    // The voice-activity gate's pre-roll: the newest audio the gate kept from the disk ring,
    // written there first when an episode opens, from the episode's onset on. Sized by the
    // controlling thread at a start (when the gate is on: the pre-roll and kGateHoldSlackMs
    // for the worker's delay in deciding); then capture thread only.
    static constexpr uint64_t kGateHoldSlackMs = 1000;
    std::vector<uint8_t> gate_hold;
    uint64_t gate_hold_end = 0;   // capture stream bytes through the newest byte held
    uint64_t gate_held = 0;       // bytes held (at most gate_hold.size())
    bool gate_was_open = true;
    // Wall-clock time (CLOCK_REALTIME, ns since the Unix epoch) of the first frame that went to
    // the disk ring: the block's arrival less its own length. Written once per take by the
    // capture thread (0 until then), zeroed by the controlling thread at a start, read by any.
    std::atomic<int64_t> first_frame_unix_ns{0};
    // Controlling thread only.
    uint64_t start_ms = 0;
    uint64_t limit_ms = 0;
    std::string raw_path;
    std::string wav_path;
    // The last take's file encoding, metadata choice and source label (the device's label),
    // set at a successful start.
    Encoding encoding = Encoding::Float32;
    bool metadata = true;
    std::string source_label;
    std::string output_dir;   // folder of the takes; empty: the working directory
    std::string start_error;  // why the last start_recording failed; empty after a success

private:
    // The capture of start_monitoring and what it was started with; controlling thread.
    bool monitor_capture_ = false;
    StartArgs monitor_args_;
    // Under mutex: the monitor capture's backend and worker stop.
    void stop_capture_locked();
    // Under mutex: a take on the running monitor capture.
    bool start_take_on_capture(const StartArgs& args, const SourceCatalogue& sources);
    // Under mutex, in start_take_on_capture: the pre-record handover (see pre_buffer). False
    // with start_error set when the capture delivers nothing to mark the press at.
    bool hand_over_pre_record(uint64_t bytes_per_second);
    // While no capture runs: no pre-record buffer.
    void release_pre_record();
public:
    // Capture thread: the handover's copy of the blocks kept since the controlling thread's.
    void pre_record_catch_up();
    // Copies bytes [from, to) of the kept audio into the disk ring (from the disk ring's one
    // producer of the moment); what is no longer kept or does not fit counts as a disk drop.
    // Returns the position copied up to (to).
    uint64_t copy_kept_to_disk(uint64_t from, uint64_t to);
    // Capture thread: one block into pre_buffer.
    void pre_record_keep(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels);
private:
};

}  // namespace rer
