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
#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>
#include <utility>

#include "app/recording_core.h"
#include "app/source_catalogue.h"
#include "convert/take_description.h"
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

// Empty rings, zero counters and meters for the next take of `bytes_per_second`.
void reset_take_state(RecordingCore& m, uint64_t bytes_per_second) {
    m.disk_ring.reset(disk_ring_bytes_for(bytes_per_second, m.disk_writer.longest_stall_ms()), false);
    m.analysis_ring.reset(analysis_ring_bytes_for(bytes_per_second), false);
    m.captured_bytes.store(0);
    m.disk_drop_bytes.store(0);
    m.proc_drop_bytes.store(0);
    m.first_frame_unix_ns.store(0);
    m.level_meter.reset();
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

bool RecordingCore::start_recording(const StartArgs& args, const SourceCatalogue& sources) {
    std::lock_guard<std::mutex> lock(mutex);
    if (recording.load()) {
        start_error = "A recording is already running";
        return false;
    }
    start_error.clear();

    // The engine is configured here, once per take, before the worker runs and with the rate
    // and channels the capture will deliver; the capture thread never reconfigures it.
    // Without an engine the worker refuses to start below, after the RAW file was created.
    // A chosen format is resolved against the source's entry before anything starts: the
    // writer and the engine need the take's rate and channels. An entry that does not exist
    // fails below, as for the default take.
    uint32_t take_rate = kRecordSampleRate;
    uint16_t take_channels = kRecordChannels;
    ResolvedTakeFormat resolved;
    const std::vector<AudioDeviceInfo>& entries = sources.devices(args.backend);
    const AudioDeviceInfo* entry = args.device_index >= 0 && static_cast<size_t>(args.device_index) < entries.size()
                                       ? &entries[static_cast<size_t>(args.device_index)]
                                       : nullptr;
    take_channel_mask = 0;
    take_source_channels.clear();
    // Another rate with the default channels is the stereo take as ever (mixed by the server
    // or the backend), captured at the source's own rate and resampled by the normalizer; a
    // channel choice opens the source in its own format and picks the channels.
    const bool chosen = !args.format.is_default() && entry != nullptr;
    const bool own_format = chosen && (args.format.all_channels || !args.format.channel_list.empty());
    if (chosen && !resolve_take_format(args.format, entry->sample_rate, entry->channels, &resolved, &start_error))
        return false;
    if (chosen) take_rate = resolved.rate;
    if (own_format) {
        take_channels = static_cast<uint16_t>(resolved.source_channels.size());
        take_channel_mask = picked_channel_mask(entry->channel_mask, entry->channels, resolved.source_channels);
        for (const uint16_t c : resolved.source_channels) take_source_channels.push_back(static_cast<uint16_t>(c + 1));
    } else {
        take_channel_mask = 0x3;
        take_source_channels = {1, 2};
    }

    AnalysisConfig config = analysis_config_for(args, take_rate, take_channels);
    config.channel_mask = take_channel_mask;
    if (processor) processor->configure(config);
    reset_take_state(*this, uint64_t{take_rate} * take_channels * 4);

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

    RerAudioBackend::StartRequest request = start_request_for(device, resolved_backend);
    if (chosen && !own_format) {
        request.sample_rate = take_rate;
        request.source_rate = device.sample_rate;
    }
    if (own_format) {
        request.sample_rate = take_rate;
        request.channels = take_channels;
        request.channel_select = resolved.source_channels;
        request.source_rate = device.sample_rate;
        request.source_channels = device.channels;
    }
    // The take's description beside the RAW, on disk before the first frame can arrive: a take
    // the recorder does not live to convert keeps its shape.
    TakeDescription description;
    description.rate = take_rate;
    description.channels = take_channels;
    description.channel_mask = take_channel_mask;
    description.source_channels = take_source_channels;
    description.encoding = args.encoding;
    description.start_unix_ns = wall_clock_ns();
    description.label = device.label;
    std::string description_error;
    if (!write_take_description(take_description_path(new_raw), description, &description_error))
        return rollback.fail(description_error);
    const bool started = audio_backend.start(
        request,
        [this](const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels) {
            on_captured_audio(data, bytes, sample_rate, channels);
        });
    if (!started) {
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
    limit_ms = take_limit_ms(args);
    return true;
}

void RecordingCore::stop_recording() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!recording.load()) return;
    audio_backend.stop();
    worker.stop();
    disk_writer.stop();
    recording.store(false);
}

}  // namespace rer
