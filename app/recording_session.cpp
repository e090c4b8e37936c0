/*
 * Takes a recording session through its states, Idle to Recording to Finishing and back to Idle,
 * and estimates disk space and finds unconverted takes along the way. start() brings up the core;
 * poll(), called again and again by the controlling thread, notices when a take has to end. A
 * take's end and a conversion of older files both go through launch(), which runs run_finish() on
 * a second thread. That thread leaves its outcome under result_mutex_ and sets done_ last, and a
 * later poll() joins it, takes the outcome over and returns to Idle. state_ belongs to the
 * controlling thread; what the two threads share while both run is atomic or locked.
 */
#include "app/recording_session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <cstdio>
#include <utility>

#include "app/recording_core.h"
#include "app/segment_rotation.h"
#include "app/source_catalogue.h"
#include "convert/converter.h"
#include "convert/take_description.h"
#include "convert/take_marks.h"
#include "core/event_log.h"
#include "core/file_safety.h"
#include "core/session_clock.h"

namespace rer {

namespace {
// Limits how often the file system is asked for its free space; forced refreshes ignore it.
constexpr uint64_t kFreeSpaceCheckMs = 1000;
// The format the disk space estimates are based on, and the one taken for a left-over RAW file
// whose description could not be read.
constexpr uint32_t kTakeRate = 48000;
constexpr uint16_t kTakeChannels = 2;
// How long the end of a timed take waits for the frames that complete it once its time is up.
constexpr uint64_t kLateAudioMs = 1000;

// The size test comes first: without it the subtraction would wrap for a string shorter than the
// tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty folder means the working directory, so the bare name is returned. "/a" and "/a/" both
// give "/a/name".
std::string in_dir(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// How to finish a conversion that failed by hand; the RAW file is kept, unless it is gone.
std::string with_recovery_hint(const std::string& error, const std::string& raw_path, const std::string& wav_path) {
    struct stat st {};
    // lstat looks at the name itself, so a dangling symbolic link still counts as existing.
    if (::lstat(raw_path.c_str(), &st) != 0) return error + ". The RAW file " + raw_path + " no longer exists";
    return error + ". The RAW file " + raw_path + " is kept; convert it later with: " +
           convert_command(raw_path, wav_path);
}
}  // namespace

// Builds a line to paste into a shell. The output option is added only when the folder of wav_path
// cannot be written; otherwise the command names just the RAW file.
std::string convert_command(const std::string& raw_path, const std::string& wav_path) {
    // A name that starts with '-' would read as an option.
    std::string command = "rer-convert " + shell_quoted(raw_path.rfind('-', 0) == 0 ? "./" + raw_path : raw_path);
    const size_t slash = wav_path.rfind('/');
    if (::access(folder_of(wav_path).c_str(), W_OK) == 0) return command;
    // The WAV cannot be written beside the RAW file: name one in a folder that takes it.
    const char* home = std::getenv("HOME");
    // HOME is used only when it is an absolute path to a writable folder; a missing, relative or
    // read-only one falls back to /tmp.
    const std::string elsewhere = home != nullptr && home[0] == '/' && ::access(home, W_OK) == 0 ? home : "/tmp";
    // Only the file name is carried over to the other folder. Without a slash the path is already
    // a bare name.
    const std::string name = slash == std::string::npos ? wav_path : wav_path.substr(slash + 1);
    return command + " -o " + shell_quoted(in_dir(elsewhere, name));
}

// Estimates the size of the converted file at 48 kHz stereo. With 24 bits a sample, PCM takes
// 48000 * 2 * 24 / 8 = 288000 bytes a second, and FLAC is reckoned at six tenths of that, 172800.
// Multiplying before dividing keeps the integer result exact in such cases.
uint64_t encoded_bytes_per_second(Encoding encoding) {
    const uint64_t pcm = uint64_t{kTakeRate} * kTakeChannels * encoding_bits(encoding) / 8u;
    return encoding_is_flac(encoding) ? pcm * 6u / 10u : pcm;
}

// Counts the RAW file and its converted copy together, since both are on the disk until the
// conversion is over. RAW samples are 4 bytes, 384000 bytes a second; with 24-bit PCM the sum is
// 672000.
uint64_t take_bytes_per_second(Encoding encoding) {
    return uint64_t{kTakeRate} * kTakeChannels * 4u + encoded_bytes_per_second(encoding);
}

// Returns -1 when the file system cannot be queried, which differs from 0 for a full disk.
// f_bavail counts the blocks open to ordinary users, without the reserve for root. 40.32 GB usable
// at 672000 bytes a second is 60000 s, so 1000 minutes.
double free_recording_minutes(const std::string& dir, uint64_t pending_bytes, Encoding encoding) {
    struct statvfs vfs {};
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return -1.0;
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    // Unsigned subtraction would wrap to a huge value when more is pending than free, so that case
    // gives 0.
    const uint64_t usable = free_bytes > pending_bytes ? free_bytes - pending_bytes : 0;
    return static_cast<double>(usable) / static_cast<double>(take_bytes_per_second(encoding)) / 60.0;
}

// Lists the RAW files that have neither a .wav nor a .flac of the same name beside them. A folder
// that cannot be opened gives an empty list. Takes in use are listed too, marked by in_use, so the
// caller has to look at that flag before converting one.
std::vector<LeftoverTake> find_leftover_takes(const std::string& dir) {
    std::vector<LeftoverTake> out;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("Divova", 0) != 0 || !ends_with(name, ".raw")) continue;
        const std::string raw = in_dir(dir, name);
        const std::string wav = raw.substr(0, raw.size() - 4) + ".wav";
        struct stat st {};
        // As lstat does not follow links, a symbolic link to a RAW file is passed over, and so are
        // folders and devices.
        if (::lstat(raw.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Converted already, into either container.
        struct stat out_st {};
        // Existence alone decides: an empty or partial file of that name also makes the take count
        // as converted.
        if (::lstat(wav.c_str(), &out_st) == 0) continue;
        if (::lstat((raw.substr(0, raw.size() - 4) + ".flac").c_str(), &out_st) == 0) continue;
        LeftoverTake t;
        t.in_use = take_file_in_use(raw);
        t.params.raw_path = raw;
        t.params.wav_path = wav;
        t.params.sample_rate = kTakeRate;
        t.params.channels = kTakeChannels;
        TakeDescription description;
        // When no description is read, the take is still listed and keeps the default rate and
        // channels set just above.
        if (read_take_description(take_description_path(raw), &description, &t.description_error) ==
            TakeDescriptionRead::Read) {
            t.params.sample_rate = description.rate;
            t.params.channels = description.channels;
        }
        t.params.bytes_per_frame = static_cast<uint16_t>(t.params.channels * 4);
        t.bytes = static_cast<uint64_t>(st.st_size);
        // The 4.0 makes the product floating point, so large rates and channel counts cannot
        // overflow an integer. 3840000 bytes at 48 kHz stereo are 3840000 / 384000 = 10 s.
        t.seconds = static_cast<double>(t.bytes) / (t.params.sample_rate * 4.0 * t.params.channels);
        out.push_back(std::move(t));
    }
    ::closedir(d);
    // readdir gives names in no particular order; sorting by path makes the list repeatable.
    std::sort(out.begin(), out.end(),
              [](const LeftoverTake& a, const LeftoverTake& b) { return a.params.raw_path < b.params.raw_path; });
    return out;
}

std::string describe_leftover(const LeftoverTake& take) {
    // To the nearest second: a take of 1.98 s reads 0:02.
    const uint64_t whole = static_cast<uint64_t>(std::llround(take.seconds));
    // Only the numbers go through this buffer. The path is joined to it as a string, so its length
    // does not matter here. 23040000 bytes of 48 kHz stereo, 60 s, read " (23.0 MB, 1:00)".
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, " (%.1f MB, %llu:%02llu)", static_cast<double>(take.bytes) / 1e6,
                  static_cast<unsigned long long>(whole / 60), static_cast<unsigned long long>(whole % 60));
    return take.params.raw_path + buffer;
}

// core_ refers to the core that owned_core_ holds, so owned_core_ has to be initialised before it.
// The engine is created before the catalogue learns of the core.
RecordingSession::RecordingSession(SourceCatalogue& sources)
    : sources_(sources), owned_core_(std::make_unique<RecordingCore>()), core_(*owned_core_) {
    core_.create_processor();
    sources_.attach_core(&core_);
    refresh_free_space(true);
}

// The finishing thread uses the core, so it is joined in shutdown() first. The catalogue then lets
// go of its pointer before the core is destroyed with the members.
RecordingSession::~RecordingSession() {
    shutdown();
    sources_.attach_core(nullptr);
}

const std::string& RecordingSession::output_dir() const { return core_.output_dir; }

// Ignored unless idle. The refresh is forced because the new folder may lie on another file
// system.
void RecordingSession::set_output_dir(const std::string& dir) {
    if (state_ != State::Idle) return;
    core_.output_dir = dir;
    refresh_free_space(true);
}

// The encoding sets the bytes a second, so the remaining minutes change with it and are worked out
// at once.
void RecordingSession::set_encoding(Encoding encoding) {
    if (state_ != State::Idle || encoding == encoding_) return;
    encoding_ = encoding;
    refresh_free_space(true);
}

// Refusals come before anything is changed, so a second start leaves the running take's messages
// and rotation alone. The state becomes Recording only after the core has started. On failure
// start_error_ holds the reason and the session stays idle.
bool RecordingSession::start(const StartArgs& args) {
    if (state_ != State::Idle) {
        start_error_ = "A recording or a conversion is still running";
        return false;
    }
    if (args.segments.split() && args.analysis.vad_enabled) {
        // The gate leaves out what it holds back: a frame count would no longer be the clock.
        start_error_ = "A split take cannot use the voice-activity gate";
        return false;
    }
    message_.clear();
    end_reason_.clear();
    // The writer holds a plain pointer to the splitter, so it is taken away before the rotation it
    // points to is destroyed. The failure path below keeps the same order.
    core_.disk_writer.set_splitter(nullptr);
    segments_.reset();
    if (args.segments.split()) {
        segments_ = std::make_unique<SegmentRotation>(args.segments, args.metadata, core_.disk_writer,
                                                      core_.first_frame_unix_ns, core_.output_dir);
        segments_->set_on_finished(on_segment_finished_);
        core_.disk_writer.set_splitter(segments_.get());
    }
    if (!core_.start_recording(args, sources_)) {
        start_error_ = core_.start_error;
        core_.disk_writer.set_splitter(nullptr);
        segments_.reset();
        return false;
    }
    start_error_.clear();
    // The take's own encoding replaces the chosen one, so the free space estimate matches what is
    // being recorded.
    encoding_ = args.encoding;
    state_ = State::Recording;
    first_frame_seen_ = false;
    marker_count_ = 0;
    marker_error_.clear();
    loss_reports_.clear();
    losses_found_ = 0;
    // No take position has this value, so the first loss gets its marker even when it lies at
    // frame 0.
    last_dropout_at_ = UINT64_MAX;
    refresh_free_space(true);
    return true;
}

// Returns the marker's number from 1 on, or 0 when no take runs or the mark could not be written.
// The count rises only after a successful write, so a failed attempt uses up no number.
int RecordingSession::add_marker(const std::string& label) {
    if (state_ != State::Recording) return 0;
    const uint64_t frame_bytes = uint64_t{core_.current_channels.load()} * 4;
    TakeMarker marker;
    // The position is counted from what the take holds, not from what was captured, so it matches
    // the RAW file when audio was dropped or gated. In stereo, 3840000 bytes / 8 = frame 480000,
    // which is 10 s at 48 kHz.
    marker.frame = frame_bytes == 0 ? 0 : core_.take_bytes.load() / frame_bytes;
    marker.label = label.empty() ? "Marker " + std::to_string(marker_count_ + 1) : label;
    if (!append_take_mark(take_marks_path(core_.raw_path), marker, &marker_error_)) {
        log_message(kLogError, true, "%s", marker_error_.c_str());
        return 0;
    }
    marker_error_.clear();
    last_marker_frame_ = marker.frame;
    log_message(kLogInfo, false, "Marker %d at frame %llu: %s", marker_count_ + 1,
                static_cast<unsigned long long>(marker.frame), marker.label.c_str());
    return ++marker_count_;
}

namespace {
std::string seconds_of(uint64_t frames, uint32_t rate) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", rate == 0 ? 0.0 : static_cast<double>(frames) / rate);
    return b;
}
}  // namespace

// Empties the queue of losses and writes their markers. With report false it does only that: no
// log line, no message and no text for take_loss_reports(). poll() calls it while recording and
// run_finish() after the stop, when poll() no longer does, so the queue keeps a single reader.
void RecordingSession::take_losses(bool report) {
    const uint32_t rate = core_.current_sample_rate.load();
    TakeLoss loss;
    while (core_.losses.read(&loss, 1) == 1) {
        if (loss.at != last_dropout_at_) {
            // A full ring drops block after block at one place: one marker for them all.
            last_dropout_at_ = loss.at;
            std::string error;
            if (!append_take_mark(take_marks_path(core_.raw_path), TakeMarker{loss.at, "dropout"}, &error) && report)
                log_message(kLogError, true, "%s", error.c_str());
        }
        if (!report) continue;
        ++losses_found_;
        const char* why = "the disk could not keep up";
        switch (loss.kind) {
        case TakeLoss::StreamGap: why = "the sound server dropped audio"; break;
        case TakeLoss::SourceOverflow: why = "the input overflowed"; break;
        case TakeLoss::SourceDiscontinuity: why = "the sound server reported a discontinuity"; break;
        case TakeLoss::DriverSkip: why = "the driver skipped cycles"; break;
        case TakeLoss::RingFull: break;
        }
        // Zero frames means an unknown number only for the losses the source reported itself. A
        // full ring and a stream gap come with their own count, so theirs is printed as it is.
        const std::string count = loss.frames != 0 || loss.kind == TakeLoss::RingFull || loss.kind == TakeLoss::StreamGap
                                      ? std::to_string(loss.frames) + " frames (" + seconds_of(loss.frames, rate) + " s)"
                                      : std::string("frames (how many unknown)");
        const std::string text = "Dropout at " + seconds_of(loss.at, rate) + " s: " + count + " lost, " + why;
        log_message(kLogWarn, true, "%s", text.c_str());
        loss_reports_.push_back(text);
        // The total comes from the core's counter, which also holds losses the queue had no room
        // for. It can therefore exceed the sum of the single reports.
        const uint64_t lost = core_.lost_frames.load();
        message_ = "Audio lost: " + std::to_string(lost) + " frames (" + seconds_of(lost, rate) + " s) in " +
                   std::to_string(losses_found_) + (losses_found_ == 1 ? " dropout" : " dropouts") + ", the last at " +
                   seconds_of(loss.at, rate) + " s";
    }
}

// The swap empties the stored list, so each report is handed out once.
std::vector<std::string> RecordingSession::take_loss_reports() {
    std::vector<std::string> out;
    out.swap(loss_reports_);
    return out;
}

uint64_t RecordingSession::held_frames() const {
    const uint64_t frame_bytes = uint64_t{core_.current_channels.load()} * 4;
    return frame_bytes == 0 ? 0 : core_.take_bytes.load() / frame_bytes;
}

uint64_t RecordingSession::lost_frames() const { return core_.lost_frames.load(); }

// Returns without waiting for the conversion: the result arrives through a later poll(). A stop by
// hand does not wait for the frames that would complete a timed take.
void RecordingSession::stop() {
    if (state_ != State::Recording) return;
    await_length_.store(false);
    launch({take_job()}, true);
}

// Has no state check of its own: poll() calls it only while recording. The reason is kept apart
// from message_, because poll() copies it into the outcome once the conversion is over.
void RecordingSession::end_take(const std::string& reason) {
    end_reason_ = reason;
    message_ = reason + " - the take was stopped";
    await_length_.store(false);
    launch({take_job()}, true);
}

// Gathers what the conversion needs on the controlling thread, before the finishing thread starts.
// The default channel names are replaced later if the take's description has names of its own.
RecordingSession::ConvertJob RecordingSession::take_job() const {
    ConvertJob job;
    job.params = core_.disk_writer.params();
    job.options.encoding = core_.encoding;
    job.options.metadata = core_.metadata;
    TakeMetadata& take = job.options.take;
    take.label = core_.source_label;
    take.channel_names = default_channel_names(job.params.channels);
    return job;
}

namespace {
// The bext chunk's hundredths of a live reading (the range only where the integrated loudness
// is known, as the converter's own measurement stores it).
LoudnessFields loudness_fields(const LoudnessReading& r) {
    LoudnessFields f;
    f.loudness_value = loudness_hundredths(r.integrated_lufs);
    if (f.loudness_value != kLoudnessNotSet) f.loudness_range = loudness_hundredths(r.range_lu);
    f.max_true_peak_level = loudness_hundredths(r.true_peak_dbtp);
    f.max_momentary_loudness = loudness_hundredths(r.max_momentary_lufs);
    f.max_short_term_loudness = loudness_hundredths(r.max_short_term_lufs);
    return f;
}
}  // namespace

// Call it after stop_recording(), when the worker and the writer have ended and their numbers no
// longer move.
void RecordingSession::add_live_loudness(ConvertOptions& options) const {
    const int64_t first = core_.first_frame_unix_ns.load(std::memory_order_acquire);
    // Zero means no frame reached the disk ring; the start time is then left for the description
    // or the converter to supply.
    if (first != 0) {
        options.take.start_unix_ns = first;
        options.take.originator_reference = make_originator_reference(first);
    }
    // The live meter measured every captured frame. The file holds them all only without the
    // voice-activity gate and without a frame dropped on either path; otherwise the converter
    // measures the file itself.
    const bool gated = core_.processor && core_.processor->vad_enabled();
    // The drop counters alone do not prove that the file is whole, so the bytes written must also
    // equal the bytes captured. A take on a running monitor capture is ruled out because the meter
    // had measured audio from before it.
    const bool same_audio = !gated && !core_.take_on_running_capture && core_.disk_drop_bytes.load() == 0 &&
                            core_.proc_drop_bytes.load() == 0 &&
                            core_.disk_writer.bytes_written() == core_.captured_bytes.load();
    const LoudnessReading reading = core_.worker.loudness();
    if (options.metadata && same_audio && reading.frames > 0) options.take.loudness = loudness_fields(reading);
}

// Gives EndedItself in the call that ends a take without a stop by the user, then Finished once
// its conversion is done, and None in between. The first end condition that holds wins, since it
// moves the state on and returns.
RecordingSession::Event RecordingSession::poll() {
    if (state_ == State::Recording) {
        refresh_free_space(false);
        // Losses are taken before the end checks, so the message about the take's end replaces one
        // about a dropout found in the same call.
        take_losses(true);
        const uint64_t now = session_now_ms();
        if (!first_frame_seen_ && core_.captured_bytes.load() > 0) {
            // The length counts from here: servers and plugins take up to seconds to deliver.
            first_frame_seen_ = true;
            core_.start_ms = now;
        }
        if (core_.audio_backend.capture_lost()) {
            const std::string reason = "Capture lost: " + core_.audio_backend.last_error();
            log_message(kLogError, true, "%s", reason.c_str());
            end_take(reason);
            return Event::EndedItself;
        }
        // Asked before the writer, so the rotation's text is the one shown if both report a
        // failure.
        if (segments_ && segments_->out_of_space()) {
            end_take(segments_->failure_text());
            return Event::EndedItself;
        }
        if (core_.disk_writer.failed()) {
            // The writer has logged its ERROR line with the same text.
            end_take(core_.disk_writer.failure_text());
            return Event::EndedItself;
        }
        // The capture thread ends a timed take at the frame its length is reached. When its
        // time is up first (frames come in blocks, some late), the take ends now and its stop
        // waits a little for the frames that complete it.
        const bool length_reached = core_.length_reached.load(std::memory_order_acquire);
        // A limit of 0 means no length. The clock is trusted only after the first frame, as
        // start_ms is set then: with start_ms 5000 and a limit of 60000 it runs out at 65000.
        if (length_reached || (first_frame_seen_ && core_.limit_ms != 0 && now - core_.start_ms >= core_.limit_ms)) {
            await_length_.store(!length_reached);
            char length[64];
            // Whole minutes are named as such: 120000 reads "2 min", 90000 reads "90.0 s".
            if (core_.limit_ms % 60000 == 0) {
                std::snprintf(length, sizeof length, "%llu min", static_cast<unsigned long long>(core_.limit_ms / 60000));
            } else {
                std::snprintf(length, sizeof length, "%.1f s", static_cast<double>(core_.limit_ms) / 1000.0);
            }
            message_ = std::string("The take reached its length of ") + length + " and was stopped";
            launch({take_job()}, true);
            return Event::EndedItself;
        }
        return Event::None;
    }
    if (state_ == State::Idle) {
        refresh_free_space(false);
        // Monitoring is switched off as well as stopped, so a later apply_monitor() does not start
        // the lost source again by itself.
        if (core_.monitor_running() && core_.audio_backend.capture_lost()) {
            message_ = "Capture lost: " + core_.audio_backend.last_error() + " - monitoring stopped";
            log_message(kLogError, true, "%s", message_.c_str());
            monitor_ = false;
            core_.stop_monitoring();
        }
        return Event::None;
    }
    // The acquire load pairs with the release store at the end of run_finish(). The thread has
    // nothing left to do by then, so the join does not hold up the caller.
    if (state_ == State::Finishing && done_.load(std::memory_order_acquire)) {
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard<std::mutex> lock(result_mutex_);
            outcome_ = thread_outcome_;
        }
        outcome_.end_reason = end_reason_;
        // A message already there, such as the reason the take ended, is not overwritten.
        if (!outcome_.error.empty() && message_.empty()) message_ = "Conversion failed";
        state_ = State::Idle;
        // Needs the idle state set just above. It applies a monitor setting changed during the
        // take or the conversion, or lets the capture that was kept go on.
        apply_monitor();
        refresh_free_space(true);
        return Event::Finished;
    }
    return Event::None;
}

// Refuses an empty list, and a call while a take or another conversion runs.
bool RecordingSession::convert(std::vector<RecordingParams> files) {
    if (state_ != State::Idle || files.empty()) return false;
    message_.clear();
    end_reason_.clear();
    // Files of earlier runs: converted as they were recorded, their time and loudness taken
    // from the files themselves.
    std::vector<ConvertJob> jobs;
    for (RecordingParams& params : files) jobs.push_back(ConvertJob{std::move(params), ConvertOptions{}});
    launch(std::move(jobs), false);
    return true;
}

void RecordingSession::launch(std::vector<ConvertJob> jobs, bool stop_take) {
    // Assigning to a std::thread that is still joinable ends the program, so the earlier one is
    // joined first. The flags below are reset before the new thread exists, because it reads them.
    if (thread_.joinable()) thread_.join();
    done_.store(false);
    cancel_.store(false);
    // -1 stands for no conversion under way yet, as while the take is still being stopped.
    convert_permille_.store(-1);
    state_ = State::Finishing;
    // monitor_ is read here, on the controlling thread, and passed on through an atomic, so the
    // finishing thread does not touch the plain field.
    keep_capture_.store(stop_take && monitor_);
    try {
        // The jobs are copied, not moved: if the thread cannot be created, the handler below still
        // needs them.
        thread_ = std::thread(&RecordingSession::run_finish, this, jobs, stop_take);
    } catch (const std::system_error&) {
        // No thread to be had: finish here rather than leave the take running.
        run_finish(std::move(jobs), stop_take);
    }
}


// Stops the take if there is one, converts the files one after another and publishes the outcome.
// A file that fails adds its error and the next one is still tried; a cancel ends the loop.
void RecordingSession::run_finish(std::vector<ConvertJob> jobs, bool stop_take) {
    Outcome result;
    if (stop_take) {
        // Waits at most 1000 ms, looking every 2 ms, and leaves early when the length is reached
        // or the capture is lost.
        const uint64_t deadline = now_ms() + kLateAudioMs;
        while (await_length_.load() && !core_.length_reached.load(std::memory_order_acquire) &&
               !core_.audio_backend.capture_lost() && now_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Must come before the losses and the loudness are read: until it returns, the capture may
        // still add to both.
        core_.stop_recording(keep_capture_.load());
        // Losses found after the last poll still get their marker.
        take_losses(false);
    }
    // A split take is converted by its rotation, so the job list is emptied and the loop below has
    // nothing to do.
    if (stop_take && segments_) {
        finish_segments(result);
        jobs.clear();
    } else if (stop_take) {
        // The worker has stopped: its reading is the take's last, exact one.
        for (ConvertJob& job : jobs) add_live_loudness(job.options);
    }
    std::vector<std::string> errors;
    for (ConvertJob& job : jobs) {
        if (cancel_.load()) break;
        const RecordingParams& params = job.params;
        ConvertOptions& options = job.options;
        options.overwrite = false;  // a take never replaces an earlier file
        options.cancel = &cancel_;
        options.progress = [this](uint64_t copied, uint64_t total) {
            // Runs during the conversion while the other thread reads the value. 1920000 of
            // 3840000 gives 500; an empty file counts as complete instead of dividing by zero.
            convert_permille_.store(total == 0 ? 1000 : static_cast<int>(copied * 1000 / total));
        };
        convert_permille_.store(0);
        // What the take's description says of it (start time, source, positions, encoding); one
        // that cannot be read refuses the conversion rather than guess the take's shape. What the
        // live take knew better (its first frame's time, its loudness) stays.
        TakeDescription description;
        std::string description_error;
        const TakeDescriptionRead read =
            read_take_description(take_description_path(params.raw_path), &description, &description_error);
        if (read == TakeDescriptionRead::Malformed) {
            errors.push_back(description_error);
            continue;
        }
        // A description with another channel count is ignored as a whole, since its mask and names
        // would not fit the file. Otherwise the live label and start time take precedence over it,
        // while its mask and names replace those in the options.
        if (read == TakeDescriptionRead::Read && description.channels == params.channels) {
            const TakeMetadata described = take_metadata_of(description);
            TakeMetadata& take = options.take;
            if (take.label.empty()) take.label = described.label;
            if (!take.start_unix_ns) take.start_unix_ns = described.start_unix_ns;
            if (described.channel_mask) take.channel_mask = described.channel_mask;
            if (!described.channel_names.empty()) take.channel_names = described.channel_names;
            // A left-over take goes into the encoding it was recorded for.
            if (!stop_take) options.encoding = description.encoding;
        }
        RecordingParams target = params;
        // Left-over takes come with a .wav name; one recorded for FLAC is renamed here, "a.wav" to
        // "a.flac". A take that has just ended keeps its name.
        if (!stop_take && encoding_is_flac(options.encoding) && target.wav_path.size() > 4 &&
            target.wav_path.compare(target.wav_path.size() - 4, 4, ".wav") == 0)
            target.wav_path.replace(target.wav_path.size() - 4, 4, ".flac");
        ConvertReport report;
        const OpResult r = convert_raw_to_wav(target, options, report);
        if (r.ok) {
            // Clipped samples add up over the files, while the loudness and start time are those
            // of the last file converted.
            result.clipped_samples += report.clipped_samples;
            result.loudness = report.loudness;
            result.live_loudness = options.metadata && options.take.loudness.has_value();
            result.start_unix_ns = report.start_unix_ns;
            result.start_from_file_time = report.start_from_file_time;
            if (report.clipped_samples > 0) {
                log_message(kLogWarn, true, "%llu samples clipped at full scale in %s",
                            static_cast<unsigned long long>(report.clipped_samples), target.wav_path.c_str());
            }
            continue;
        }
        // A cancel is no error: it leaves no text and no recovery hint, and the files after it are
        // not started.
        if (r.error() == kConversionCancelled) break;
        errors.push_back(with_recovery_hint(r.error(), target.raw_path, target.wav_path));
    }
    // A split take is not reported as cancelled, because finish_segments() completes its last
    // segment regardless.
    result.cancelled = cancel_.load() && !(stop_take && segments_);
    for (size_t i = 0; i < errors.size(); ++i) result.error += (i == 0 ? "" : "\n") + errors[i];
    result.converted = errors.empty() && result.error.empty() && !result.cancelled;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        thread_outcome_ = result;
    }
    // Has to stay the last step: once it is seen, poll() joins the thread and reads the outcome.
    done_.store(true, std::memory_order_release);
}

// Runs after the take has stopped. An empty error is what makes run_finish() report the take as
// converted.
void RecordingSession::finish_segments(Outcome& result) {
    // Every segment but the last was converted during the take; the last one is converted now
    // (a cancel does not cut it short: a logger's segments are each whole or left as RAW).
    result.error = segments_->finish();
    const int64_t first = core_.first_frame_unix_ns.load(std::memory_order_acquire);
    if (first != 0) result.start_unix_ns = first;
}

// start() passes the callback to the rotation, so set it before the split take it is meant for.
void RecordingSession::set_segment_finished_callback(std::function<void(const std::string&)> callback) {
    on_segment_finished_ = std::move(callback);
}

std::string RecordingSession::current_raw_path() const { return core_.disk_writer.params().raw_path; }

uint64_t RecordingSession::segments_finished() const { return segments_ ? segments_->finished_count() : 0; }

// Blocks until the conversion is over. Joining first guarantees that done_ is set, so the one
// poll() call is enough to reach the idle state.
void RecordingSession::finish() {
    if (state_ == State::Recording) stop();
    if (state_ != State::Finishing) return;
    if (thread_.joinable()) thread_.join();
    poll();  // done_ is set now: completes the run as the periodic check does
}

// The order matters: the take is stopped, a running conversion is told to cancel and joined, and
// only then is the monitor stopped, so the two threads do not stop the core at once. A second call
// finds the session idle and no thread to join.
void RecordingSession::shutdown() {
    if (state_ == State::Recording) {
        // Closing during a take keeps the RAW file only.
        core_.stop_recording();
        state_ = State::Idle;
    }
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
    if (state_ == State::Finishing) {
        std::lock_guard<std::mutex> lock(result_mutex_);
        outcome_ = thread_outcome_;
        state_ = State::Idle;
    }
    monitor_ = false;
    core_.stop_monitoring();
}

// During a take or a conversion it only notes the wish and returns true; poll() applies it
// afterwards. When idle it acts at once and returns whether monitoring is on, so false after
// switching it off or after a failed start.
bool RecordingSession::set_monitor(bool on, const StartArgs& args) {
    monitor_ = on;
    monitor_args_ = args;
    monitor_changed_ = true;
    monitor_error_.clear();
    if (state_ != State::Idle) return true;
    if (on) message_.clear();
    apply_monitor();
    return monitor_;
}

// Uses up the change flag. Changed settings restart a running capture; unchanged ones leave it
// alone, so the meters run on from a take into monitoring.
void RecordingSession::apply_monitor() {
    const bool changed = monitor_changed_;
    monitor_changed_ = false;
    if (!monitor_) {
        core_.stop_monitoring();
        return;
    }
    // The capture a take came back to goes on as it is.
    if (!changed && core_.monitor_running()) return;
    // A failed start switches monitoring off, so it is not tried again until someone asks for it.
    if (!core_.start_monitoring(monitor_args_, sources_)) {
        monitor_error_ = core_.start_error;
        monitor_ = false;
    }
}

void RecordingSession::refresh_free_space(bool force) {
    const uint64_t now = now_ms();
    if (!force && now - free_checked_ms_ < kFreeSpaceCheckMs) return;
    free_checked_ms_ = now;
    // While recording, the converted copy of what the RAW file holds is still to be written.
    const uint64_t raw_rate = take_bytes_per_second(encoding_) - encoded_bytes_per_second(encoding_);
    const uint64_t recorded = state_ == State::Recording ? core_.disk_writer.bytes_written() : 0;
    // Scales the RAW bytes written so far to the size of their converted copy: with 24-bit PCM,
    // 3840000 * 288000 / 384000 = 2880000 bytes. Outside a take nothing is pending.
    const uint64_t pending = recorded * encoded_bytes_per_second(encoding_) / raw_rate;
    free_minutes_ = free_recording_minutes(core_.output_dir, pending, encoding_);
}

// Works on a snapshot that take_ui_snapshot() has already filled: it reads s.recording and
// overwrites some of the other fields.
void RecordingSession::fill_snapshot(UiSnapshot& s) const {
    s.waiting_for_audio = state_ == State::Recording && !first_frame_seen_ && core_.captured_bytes.load() == 0;
    if (s.waiting_for_audio) s.elapsed_ms = 0;
    s.finishing = state_ == State::Finishing;
    s.monitoring = monitor_ && state_ == State::Idle && core_.monitor_running();
    const int permille = convert_permille_.load();
    // 500 permille becomes 0.5; -1.0 means there is no progress to show.
    s.convert_fraction = s.finishing && permille >= 0 ? permille / 1000.0 : -1.0;
    s.session_message = message_;
    if (core_.audio_backend.capture_lost() && !s.recording) {
        // The last level belongs to a capture that is gone.
        s.rms_dbfs = -120.0f;
        s.vad_active = false;
    }
    s.output_dir = core_.output_dir;
    if (s.output_dir.empty()) {
        // The working directory, named as the user knows it.
        if (working_dir_.empty()) {
            char cwd[4096];
            // Looked up once and kept, so a later change of the working directory does not show
            // here.
            working_dir_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
        }
        s.output_dir = working_dir_;
    }
    s.free_minutes = free_minutes_;
    s.encoding = encoding_;
    // Shown only while idle, so the count of an earlier take does not appear during a new one.
    s.clipped_samples = state_ == State::Idle ? outcome_.clipped_samples : 0;
}

UiSnapshot RecordingSession::snapshot() const {
    UiSnapshot s = take_ui_snapshot(core_, sources_);
    fill_snapshot(s);
    return s;
}

// Measures what the source delivered since the capture started, monitoring and gated audio
// included, so it is not the length of the take.
double RecordingSession::captured_seconds() const {
    const double bytes_per_second =
        static_cast<double>(core_.current_sample_rate.load()) * core_.current_channels.load() * 4.0;
    return bytes_per_second > 0 ? static_cast<double>(core_.delivered_bytes.load()) / bytes_per_second : 0.0;
}

// captured_bytes grows only while the disk ring is fed, so audio that is merely monitored does not
// count.
bool RecordingSession::audio_arrived() const { return core_.captured_bytes.load() > 0; }

// Counts clock time from the moment poll() noticed the first frame, not from the call to start().
// It stays 0 until then.
uint64_t RecordingSession::elapsed_ms() const {
    if (!first_frame_seen_) return 0;
    const uint64_t now = session_now_ms();
    return now >= core_.start_ms ? now - core_.start_ms : 0;
}

uint64_t RecordingSession::limit_ms() const { return core_.limit_ms; }

LevelReading RecordingSession::take_meter_interval() { return core_.level_meter.take_interval(); }

LevelReading RecordingSession::meter_totals() const { return core_.level_meter.totals(); }

LoudnessReading RecordingSession::loudness() const { return core_.worker.loudness(); }

void RecordingSession::set_analysis_wake_interval_ms(uint32_t ms) { core_.worker.set_wake_interval_ms(ms); }

void RecordingSession::set_capture_block_ms(uint32_t ms) { core_.audio_backend.set_portaudio_block_ms(ms); }

// The call has no effect during a take, a conversion or monitoring, and the caller is not told.
// Switching off only takes the meter away from the worker; the core keeps the object, so
// level_meter_monitor() stays valid.
void RecordingSession::set_sound_level_meter(bool on) {
    // The worker reads it while it runs: not while monitoring.
    if (state_ == State::Idle && !core_.monitor_running()) core_.worker.slm = on ? core_.slm : nullptr;
}

void RecordingSession::set_view_channel(int view_channel) {
    if (core_.processor) core_.processor->set_view_channel(view_channel);
}

SlmMonitor& RecordingSession::level_meter_monitor() const { return *core_.slm; }

}  // namespace rer
