// Recording control: the RecordingCore operations that begin and end a take. Controlling
// thread only (stop also on the session's finishing thread).
//
// Start order matters: both consumers (disk writer, analysis worker) run before the backend is
// started, so no captured block arrives without a reader. Stop order is the reverse: the
// producer (backend) first, then each consumer drains its ring and is joined.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <utility>

#include "app/recording_core.h"
#include "app/segment_rotation.h"
#include "app/source_catalogue.h"
#include "convert/take_description.h"
#include "convert/take_marks.h"
#include "core/event_log.h"

namespace rer {

namespace {

inline constexpr uint32_t kRecordSampleRate = 48000;
inline constexpr uint16_t kRecordChannels = 2;
inline constexpr uint32_t kRecordFramesPerBuffer = 512;
// Gives up looking for a free counter after this many taken names; the writer then fails on
// the last name tried and logs it.
inline constexpr int kMaxNameCounter = 100000;

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Picks "Divova" + suffix [+ "_N"] + ".raw" and `extension` in `dir` so that no RAW, WAV or
// FLAC file of that name exists yet,
// and creates the RAW file exclusively (O_EXCL), so that another recorder choosing a name in
// the same second cannot take the same one. The disk writer then opens the (empty) file we
// own. False with *error set ("Cannot create <raw>: <reason>") when no RAW file could be made.
bool create_recording_names(const std::string& dir, const std::string& suffix, const std::string& extension,
                            std::string* raw_path, std::string* wav_path, std::string* error) {
    const std::string base = (dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/")) + "Divova" + suffix;
    int last_errno = EEXIST;
    for (int n = 0; n <= kMaxNameCounter; ++n) {
        const std::string stem = n == 0 ? base : base + "_" + std::to_string(n);
        *raw_path = stem + ".raw";
        *wav_path = stem + extension;
        if (path_exists(stem + ".wav") || path_exists(stem + ".flac")) continue;
        const int fd = ::open(raw_path->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        last_errno = errno;
        if (last_errno != EEXIST) break;
    }
    const char* reason = last_errno == ENOSPC ? "the disk is full (No space left on device)" : std::strerror(last_errno);
    *error = "Cannot create " + *raw_path + ": " + reason;
    log_message(kLogError, true, "Failed to open RAW file: %s", raw_path->c_str());
    return false;
}

namespace {

// The take's analysis settings at the format the capture delivers: whatever the device's own
// rate, the normalizer hands over every block at the start request's rate and channels.
AnalysisConfig analysis_config_for(const StartArgs& args, uint32_t rate, uint16_t channels) {
    AnalysisConfig config = args.analysis;
    config.sample_rate = rate;
    config.channels = channels;
    return config;
}

// The mask of the picked channels: each source channel's own position (the k-th set bit of
// the source's mask), kept only while every position is there and they rise in the take's
// order, as a mask can describe them; 0 otherwise.
uint32_t picked_channel_mask(uint32_t source_mask, uint16_t source_channels, const std::vector<uint16_t>& picked) {
    std::vector<uint32_t> bits;
    for (uint32_t b = 0; b < 32 && bits.size() < source_channels; ++b)
        if (source_mask & (1u << b)) bits.push_back(1u << b);
    if (bits.size() != source_channels) return 0;
    uint32_t mask = 0;
    uint32_t last = 0;
    for (const uint16_t c : picked) {
        if (c >= bits.size() || bits[c] <= last) return 0;
        last = bits[c];
        mask |= bits[c];
    }
    return mask;
}

uint64_t ring_bytes(uint64_t wanted) {
    uint64_t n = kMinRingBytes;
    while (n < wanted && n < (uint64_t{1} << 40)) n <<= 1;
    return n;
}

}  // namespace

uint64_t disk_ring_bytes_for(uint64_t bytes_per_second, uint64_t longest_stall_ms) {
    const uint64_t stall_bytes = bytes_per_second * 2 * longest_stall_ms / 1000;
    return ring_bytes(std::max(bytes_per_second * kDiskRingSeconds, stall_bytes));
}

uint64_t analysis_ring_bytes_for(uint64_t bytes_per_second) { return ring_bytes(bytes_per_second * kAnalysisRingSeconds); }

namespace {

// The take's own counters, losses and meters, for a take on a fresh capture and for one on the
// running monitor alike. The capture thread touches them only while the take is fed.
void reset_take_counters(RecordingCore& m) {
    m.captured_bytes.store(0);
    m.disk_drop_bytes.store(0);
    m.take_bytes.store(0);
    m.lost_frames.store(0);
    m.losses.reset(kTakeLossQueue);
    m.gap_detector.reset();
    m.first_frame_unix_ns.store(0);
    m.level_meter.reset();
}

// Empty rings, zero counters and meters for the next take of `bytes_per_second`.
void reset_take_state(RecordingCore& m, uint64_t bytes_per_second) {
    m.disk_ring.reset(disk_ring_bytes_for(bytes_per_second, m.disk_writer.longest_stall_ms()), false);
    m.analysis_ring.reset(analysis_ring_bytes_for(bytes_per_second), false);
    m.proc_drop_bytes.store(0);
    reset_take_counters(m);
    m.audio_backend.normalizer().set_clip_meter(&m.level_meter);
}

std::string no_source_text(int32_t device_index, const std::vector<AudioDeviceInfo>& list, AudioBackend resolved) {
    return "No source " + std::to_string(device_index) + " in the " +
           (resolved == kBackendNone ? std::string("chosen") : std::string(backend_name_of(resolved))) + " list (" +
           std::to_string(list.size()) + " entries)";
}

RerAudioBackend::StartRequest start_request_for(const AudioDeviceInfo& device, AudioBackend resolved) {
    RerAudioBackend::StartRequest request;
    request.backend = resolved;
    request.device_id = device.id;
    request.sample_rate = kRecordSampleRate;
    request.channels = kRecordChannels;
    request.frames_per_buffer = kRecordFramesPerBuffer;
    request.loopback = device.is_loopback;
    return request;
}

// The exact length when the front end gave one, else whole minutes; a negative length (not
// offered by the window) means no limit rather than a wrapped one.
int64_t wall_clock_ns() {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t take_limit_ms(const StartArgs& args) {
    if (args.length_ms != 0) return args.length_ms;
    return args.minutes > 0 ? static_cast<uint64_t>(args.minutes) * 60000u : 0;
}

// The format a capture of `args` delivers, resolved against the source's entry before anything
// starts: the writer and the engine need its rate and channels. Another rate with the default
// channels is the stereo take as ever (mixed by the server or the backend), captured at the
// source's own rate and resampled by the normalizer; a channel choice opens the source in its
// own format and picks the channels. An entry that does not exist is refused later, where the
// device is looked up.
struct CapturePlan {
    uint32_t rate = kRecordSampleRate;
    uint16_t channels = kRecordChannels;
    bool chosen = false;
    bool own_format = false;
    ResolvedTakeFormat resolved;
    uint32_t channel_mask = 0;
    std::vector<uint16_t> source_channels;  // 1-based
};

bool plan_capture(const StartArgs& args, const SourceCatalogue& sources, CapturePlan* plan, std::string* error) {
    const std::vector<AudioDeviceInfo>& entries = sources.devices(args.backend);
    const AudioDeviceInfo* entry = args.device_index >= 0 && static_cast<size_t>(args.device_index) < entries.size()
                                       ? &entries[static_cast<size_t>(args.device_index)]
                                       : nullptr;
    plan->chosen = !args.format.is_default() && entry != nullptr;
    plan->own_format = plan->chosen && (args.format.all_channels || !args.format.channel_list.empty());
    if (plan->chosen && !resolve_take_format(args.format, entry->sample_rate, entry->channels, &plan->resolved, error))
        return false;
    if (plan->chosen) plan->rate = plan->resolved.rate;
    if (plan->own_format) {
        plan->channels = static_cast<uint16_t>(plan->resolved.source_channels.size());
        plan->channel_mask = picked_channel_mask(entry->channel_mask, entry->channels, plan->resolved.source_channels);
        for (const uint16_t c : plan->resolved.source_channels)
            plan->source_channels.push_back(static_cast<uint16_t>(c + 1));
    } else {
        plan->channel_mask = 0x3;
        plan->source_channels = {1, 2};
    }
    return true;
}

RerAudioBackend::StartRequest capture_request_for(const CapturePlan& plan, const AudioDeviceInfo& device,
                                                  AudioBackend resolved_backend) {
    RerAudioBackend::StartRequest request = start_request_for(device, resolved_backend);
    if (plan.chosen && !plan.own_format) {
        request.sample_rate = plan.rate;
        request.source_rate = device.sample_rate;
    }
    if (plan.own_format) {
        request.sample_rate = plan.rate;
        request.channels = plan.channels;
        request.channel_select = plan.resolved.source_channels;
        request.source_rate = device.sample_rate;
        request.source_channels = device.channels;
    }
    return request;
}

// The take's frames: its length at the take's own rate (kNoFrameLimit without one).
uint64_t take_frame_limit(uint64_t limit_ms, uint32_t rate) {
    if (limit_ms == 0) return RecordingCore::kNoFrameLimit;
    return limit_ms * rate / 1000u;
}

// A take of `args` can be recorded from a capture started for `running`: same source, format
// and analysis settings (the engine is configured only while no worker runs).
bool same_capture(const StartArgs& args, const StartArgs& running) {
    const AnalysisConfig& a = args.analysis;
    const AnalysisConfig& b = running.analysis;
    return args.backend == running.backend && args.device_index == running.device_index &&
           args.format == running.format && a.fft_size == b.fft_size && a.window == b.window &&
           a.kaiser_beta == b.kaiser_beta && a.vad_threshold_db == b.vad_threshold_db &&
           a.vad_enabled == b.vad_enabled && a.vad_episode_ms == b.vad_episode_ms &&
           args.pre_record_seconds == running.pre_record_seconds;
}

// The margin of the pre-record buffer past the kept part: how far the capture may run ahead
// while the kept audio is copied out at a start.
constexpr uint64_t kPreRecordMarginSeconds = 2;

// Undoes a start that did not get to the end: stops what it had started (the worker before the
// writer, as a stop does) and removes the RAW file it created, so a start that did not happen
// leaves nothing on disk and the paths keep naming the last real take.
class StartRollback {
public:
    StartRollback(RecordingCore& model, std::string raw_path) : model_(model), raw_path_(std::move(raw_path)) {}
    ~StartRollback() {
        if (kept_) return;
        if (worker_started_) model_.worker.stop();
        if (writer_started_) model_.disk_writer.stop();
        ::unlink(raw_path_.c_str());
        ::unlink(take_description_path(raw_path_).c_str());
        ::unlink(take_marks_path(raw_path_).c_str());
    }
    StartRollback(const StartRollback&) = delete;
    StartRollback& operator=(const StartRollback&) = delete;

    void writer_started() { writer_started_ = true; }
    void worker_started() { worker_started_ = true; }
    // The start went through: nothing is undone.
    void keep() { kept_ = true; }
    // The start's answer when it cannot go on: the reason becomes the start error.
    bool fail(const std::string& why) {
        model_.start_error = why;
        return false;
    }

private:
    RecordingCore& model_;
    std::string raw_path_;
    bool writer_started_ = false;
    bool worker_started_ = false;
    bool kept_ = false;
};

}  // namespace

bool RecordingCore::write_description(const StartArgs& args, const std::string& raw, uint32_t rate, uint16_t channels,
                                      const std::string& label, std::string* error) const {
    TakeDescription description;
    description.rate = rate;
    description.channels = channels;
    description.channel_mask = take_channel_mask;
    description.source_channels = take_source_channels;
    description.encoding = args.encoding;
    description.start_unix_ns = wall_clock_ns();
    description.label = label;
    return write_take_description(take_description_path(raw), description, error);
}

bool RecordingCore::start_recording(const StartArgs& args, const SourceCatalogue& sources) {
    std::lock_guard<std::mutex> lock(mutex);
    if (recording.load()) {
        start_error = "A recording is already running";
        return false;
    }
    start_error.clear();
    if (monitor_capture_ && same_capture(args, monitor_args_)) return start_take_on_capture(args, sources);
    // Another source or format than the monitor's: the take opens its own capture.
    if (monitor_capture_) stop_capture_locked();
    take_on_running_capture = false;

    // The engine is configured here, once per take, before the worker runs and with the rate
    // and channels the capture will deliver; the capture thread never reconfigures it.
    // Without an engine the worker refuses to start below, after the RAW file was created.
    // A chosen format is resolved against the source's entry before anything starts: the
    // writer and the engine need the take's rate and channels. An entry that does not exist
    // fails below, as for the default take.
    CapturePlan plan;
    if (!plan_capture(args, sources, &plan, &start_error)) return false;
    const uint32_t take_rate = plan.rate;
    const uint16_t take_channels = plan.channels;
    take_channel_mask = plan.channel_mask;
    take_source_channels = plan.source_channels;

    AnalysisConfig config = analysis_config_for(args, take_rate, take_channels);
    config.channel_mask = take_channel_mask;
    if (processor) processor->configure(config);
    reset_take_state(*this, uint64_t{take_rate} * take_channels * 4);
    // The gate's pre-roll store: allocated here, never on the capture thread.
    const uint64_t frame_bytes = uint64_t{take_channels} * 4;
    const uint64_t hold_frames =
        config.vad_enabled
            ? uint64_t{take_rate} * (std::min(config.vad_pre_roll_ms, kMaxVadPreRollMs) + kGateHoldSlackMs) / 1000
            : 0;
    try {
        gate_hold.assign(hold_frames * frame_bytes, 0);
    } catch (const std::bad_alloc&) {
        gate_hold.clear();
        gate_hold.shrink_to_fit();
        start_error = "Not enough memory for the gate's pre-roll (" + std::to_string(config.vad_pre_roll_ms) + " ms)";
        return false;
    }
    gate_hold_end = 0;
    gate_held = 0;
    gate_was_open = true;

    std::string new_raw;
    std::string new_wav;
    if (!create_recording_names(output_dir, timestamp_suffix(), encoding_extension(args.encoding), &new_raw, &new_wav,
                                &start_error))
        return false;
    StartRollback rollback(*this, new_raw);
    if (!disk_writer.start(new_raw, new_wav, take_rate, take_channels, &disk_ring))
        return rollback.fail(disk_writer.open_error());
    rollback.writer_started();
    // The meter's log goes beside the take; the frames lost to the analysis are its gaps.
    if (slm) slm->begin_take(slm_log_path_for(new_raw), &proc_drop_bytes);
    if (!worker.start(&analysis_ring)) return rollback.fail("The analysis worker could not be started");
    rollback.worker_started();
    if (args.backend == kBackendPipeWire)
        return rollback.fail("PipeWire sources are recorded through their endpoint (WASAPI) entries");

    const AudioBackend resolved_backend = sources.resolve(args.backend);
    const std::vector<AudioDeviceInfo>& list = sources.devices(args.backend);
    if (args.device_index < 0 || static_cast<size_t>(args.device_index) >= list.size())
        return rollback.fail(no_source_text(args.device_index, list, resolved_backend));
    const AudioDeviceInfo& device = list[static_cast<size_t>(args.device_index)];

    const RerAudioBackend::StartRequest request = capture_request_for(plan, device, resolved_backend);
    // The take's description beside the RAW, on disk before the first frame can arrive: a take
    // the recorder does not live to convert keeps its shape.
    std::string description_error;
    if (!write_description(args, new_raw, take_rate, take_channels, device.label, &description_error))
        return rollback.fail(description_error);
    limit_ms = take_limit_ms(args);
    frames_left.store(take_frame_limit(limit_ms, take_rate));
    length_reached.store(false);
    feed_stop_request.store(false);
    feed_stopped.store(false);
    delivered_bytes.store(0);
    disk_feed.store(true, std::memory_order_release);
    const bool started = audio_backend.start(
        request,
        [this](const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels) {
            on_captured_audio(data, bytes, sample_rate, channels);
        });
    if (!started) {
        disk_feed.store(false);
        const std::string error = audio_backend.last_error();
        return rollback.fail(error.empty() ? "The " + std::string(backend_name_of(resolved_backend)) + " capture did not start"
                                           : error);
    }
    rollback.keep();

    current_sample_rate.store(config.sample_rate);
    current_channels.store(config.channels);

    raw_path = new_raw;
    wav_path = new_wav;
    encoding = args.encoding;
    metadata = args.metadata;
    source_label = device.label;
    recording.store(true);
    start_ms = now_ms();
    return true;
}

bool RecordingCore::start_take_on_capture(const StartArgs& args, const SourceCatalogue& sources) {
    CapturePlan plan;
    if (!plan_capture(args, sources, &plan, &start_error)) return false;
    const std::vector<AudioDeviceInfo>& list = sources.devices(args.backend);
    if (args.device_index < 0 || static_cast<size_t>(args.device_index) >= list.size()) {
        start_error = no_source_text(args.device_index, list, sources.resolve(args.backend));
        return false;
    }
    const AudioDeviceInfo& device = list[static_cast<size_t>(args.device_index)];
    const uint32_t take_rate = current_sample_rate.load();
    const uint16_t take_channels = current_channels.load();
    take_channel_mask = plan.channel_mask;
    take_source_channels = plan.source_channels;

    // The capture thread does not touch the disk ring or the take's counters until disk_feed
    // is set below (or the pre-record handover). The ring holds the kept audio besides.
    const uint64_t bytes_per_second = uint64_t{take_rate} * take_channels * 4;
    const uint64_t ring_wanted = disk_ring_bytes_for(bytes_per_second, disk_writer.longest_stall_ms());
    uint64_t ring = ring_wanted;
    while (ring < ring_wanted + pre_keep_bytes) ring <<= 1;
    disk_ring.reset(ring, false);
    reset_take_counters(*this);

    std::string new_raw;
    std::string new_wav;
    if (!create_recording_names(output_dir, timestamp_suffix(), encoding_extension(args.encoding), &new_raw, &new_wav,
                                &start_error))
        return false;
    StartRollback rollback(*this, new_raw);
    if (!disk_writer.start(new_raw, new_wav, take_rate, take_channels, &disk_ring))
        return rollback.fail(disk_writer.open_error());
    rollback.writer_started();  // the worker belongs to the capture: not stopped
    std::string description_error;
    if (!write_description(args, new_raw, take_rate, take_channels, device.label, &description_error))
        return rollback.fail(description_error);
    rollback.keep();

    limit_ms = take_limit_ms(args);
    frames_left.store(take_frame_limit(limit_ms, take_rate));
    length_reached.store(false);
    feed_stop_request.store(false);
    feed_stopped.store(false);
    take_on_running_capture = true;
    if (pre_capacity != 0 && !hand_over_pre_record(bytes_per_second)) {
        disk_writer.stop();
        ::unlink(new_raw.c_str());
        ::unlink(take_description_path(new_raw).c_str());
        return false;
    }
    raw_path = new_raw;
    wav_path = new_wav;
    encoding = args.encoding;
    metadata = args.metadata;
    source_label = device.label;
    recording.store(true);
    start_ms = now_ms();
    // From the next delivered block on, the take is fed (with pre-record: handed over already).
    if (pre_capacity == 0) disk_feed.store(true, std::memory_order_release);
    return true;
}

bool RecordingCore::hand_over_pre_record(uint64_t bytes_per_second) {
    const uint64_t frame_bytes = uint64_t{current_channels.load()} * 4u;
    const uint32_t rate = current_sample_rate.load();
    // The press: the boundary before the next block the capture delivers.
    pre_press_pos.store(kNoPosition);
    pre_press_request.store(true, std::memory_order_release);
    const uint64_t deadline = now_ms() + 2000;
    while (pre_press_pos.load(std::memory_order_acquire) == kNoPosition && now_ms() < deadline &&
           !audio_backend.capture_lost())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pre_press_request.store(false);
    const uint64_t press = pre_press_pos.load(std::memory_order_acquire);
    if (press == kNoPosition) {
        start_error = "The capture delivers no audio to start the take at";
        return false;
    }
    const uint64_t kept = std::min(pre_keep_bytes, press);
    const uint64_t limit_frames = take_frame_limit(limit_ms, rate);
    pre_end_pos = limit_frames == kNoFrameLimit ? kNoPosition : press + limit_frames * frame_bytes;
    const int64_t kept_ns = static_cast<int64_t>(kept / frame_bytes * 1000000000ull / rate);
    first_frame_unix_ns.store(pre_press_unix_ns.load() - kept_ns);
    // Copy until the capture is less than a few blocks ahead, then hand over.
    uint64_t copied = press - kept;
    for (;;) {
        const uint64_t before = copied;
        copied = copy_kept_to_disk(copied, pre_end_pos);
        if (copied - before < bytes_per_second / 50 || copied == pre_end_pos) break;
    }
    pre_copied_pos = copied;
    if (pre_end_pos != kNoPosition && copied >= pre_end_pos) {
        frames_left.store(0);
        length_reached.store(true, std::memory_order_release);
        feed_stopped.store(true, std::memory_order_release);
        return true;
    }
    frames_left.store(pre_end_pos == kNoPosition ? kNoFrameLimit : (pre_end_pos - copied) / frame_bytes);
    pre_handover.store(true, std::memory_order_release);
    return true;
}

bool RecordingCore::start_monitoring(const StartArgs& args, const SourceCatalogue& sources) {
    std::lock_guard<std::mutex> lock(mutex);
    if (recording.load()) {
        start_error = "A recording is already running";
        return false;
    }
    if (monitor_capture_) stop_capture_locked();
    start_error.clear();
    CapturePlan plan;
    if (!plan_capture(args, sources, &plan, &start_error)) return false;
    if (args.backend == kBackendPipeWire) {
        start_error = "PipeWire sources are recorded through their endpoint (WASAPI) entries";
        return false;
    }
    const AudioBackend resolved_backend = sources.resolve(args.backend);
    const std::vector<AudioDeviceInfo>& list = sources.devices(args.backend);
    if (args.device_index < 0 || static_cast<size_t>(args.device_index) >= list.size()) {
        start_error = no_source_text(args.device_index, list, resolved_backend);
        return false;
    }
    const AudioDeviceInfo& device = list[static_cast<size_t>(args.device_index)];
    const AnalysisConfig config = analysis_config_for(args, plan.rate, plan.channels);
    if (processor) processor->configure(config);
    reset_take_state(*this, uint64_t{plan.rate} * plan.channels * 4);
    const uint64_t bytes_per_second = uint64_t{plan.rate} * plan.channels * 4;
    const uint32_t keep_seconds = std::min(args.pre_record_seconds, kMaxPreRecordSeconds);
    pre_keep_bytes = uint64_t{keep_seconds} * bytes_per_second;
    pre_capacity = keep_seconds == 0 ? 0 : pre_keep_bytes + kPreRecordMarginSeconds * bytes_per_second;
    pre_buffer.reset(pre_capacity == 0 ? nullptr : new uint8_t[pre_capacity]);
    pre_total.store(0);
    pre_press_request.store(false);
    pre_press_pos.store(kNoPosition);
    pre_handover.store(false);
    disk_feed.store(false);
    feed_stop_request.store(false);
    feed_stopped.store(false);
    length_reached.store(false);
    delivered_bytes.store(0);
    if (slm) slm->begin_take(std::string(), &proc_drop_bytes);
    if (!worker.start(&analysis_ring)) {
        start_error = "The analysis worker could not be started";
        return false;
    }
    const bool started = audio_backend.start(
        capture_request_for(plan, device, resolved_backend),
        [this](const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels) {
            on_captured_audio(data, bytes, sample_rate, channels);
        });
    if (!started) {
        worker.stop();
        const std::string error = audio_backend.last_error();
        start_error = error.empty() ? "The " + std::string(backend_name_of(resolved_backend)) + " capture did not start"
                                    : error;
        return false;
    }
    current_sample_rate.store(config.sample_rate);
    current_channels.store(config.channels);
    monitor_capture_ = true;
    monitor_args_ = args;
    return true;
}

void RecordingCore::stop_capture_locked() {
    disk_feed.store(false);
    audio_backend.stop();
    worker.stop();
    monitor_capture_ = false;
    release_pre_record();
}

void RecordingCore::release_pre_record() {
    pre_handover.store(false);
    pre_capacity = 0;
    pre_keep_bytes = 0;
    pre_buffer.reset();
}

void RecordingCore::stop_monitoring() {
    std::lock_guard<std::mutex> lock(mutex);
    if (recording.load() || !monitor_capture_) return;
    stop_capture_locked();
}

void RecordingCore::stop_recording(bool keep_capture) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!recording.load()) return;
    if (keep_capture && monitor_capture_ && !audio_backend.capture_lost()) {
        // The capture thread ends the disk feed at its next block boundary; one that does not
        // answer within a second has stalled, and the whole capture is stopped.
        feed_stop_request.store(true, std::memory_order_release);
        const uint64_t deadline = now_ms() + 1000;
        while (!feed_stopped.load(std::memory_order_acquire) && now_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!feed_stopped.load(std::memory_order_acquire)) keep_capture = false;
    } else {
        keep_capture = false;
    }
    if (!keep_capture) {
        disk_feed.store(false);
        audio_backend.stop();
        worker.stop();
        monitor_capture_ = false;
        release_pre_record();
    }
    pre_handover.store(false);
    disk_writer.stop();
    recording.store(false);
}

}  // namespace rer
