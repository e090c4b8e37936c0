/*
 * Measures the sound level of a take, logs a CSV row per interval and runs the calibration against
 * a reference tone. Setters only change pending_ under settings_mutex_; the thread that calls
 * add() copies it at its next block, then sends the samples through the optional correction filter
 * to the calibration and the meter. Results come back through published_ and step_ under
 * result_mutex_, and the two mutexes are not held together. A take goes through begin_take(),
 * add() for its blocks and finish(), which brings out the filter's tail and the last partial
 * interval.
 */
#include "core/slm_monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

namespace rer {

namespace {

// Fixed-point text with a decimal point whatever the locale (to_chars never reads it).
void append_fixed(std::string& out, double value, int decimals) {
    char buffer[64];
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // On an error nothing is appended, so the field stays empty.
    out.append(buffer, r.ec == std::errc() ? r.ptr : buffer);
}

void append_level(std::string& out, double value) {
    out += ',';
    // Only negative infinity, the level of pure silence, has its own text; positive infinity falls
    // through to "nan".
    if (std::isinf(value) && value < 0) {
        out += "-inf";
    } else if (!std::isfinite(value)) {
        out += "nan";
    } else {
        append_fixed(out, value, 2);
    }
}

// Seconds of audio per published reading: the meters of the window draw at about this rate.
constexpr double kPublishSeconds = 0.1;

}  // namespace

// The order of the fields must match the columns of kSlmCsvHeader. append_level() writes its own
// leading comma, so the start time goes first without one.
std::string format_slm_csv_row(const SlmIntervalReading& r, bool calibrated, uint64_t frames_lost) {
    std::string row;
    append_fixed(row, r.start_s, 3);
    append_level(row, r.laeq);
    append_level(row, r.lafmax);
    append_level(row, r.lcpeak);
    append_level(row, r.laf10);
    append_level(row, r.laf50);
    append_level(row, r.laf90);
    row += calibrated ? ",yes," : ",no,";
    row += std::to_string(frames_lost);
    row += '\n';
    return row;
}

// "take.raw" gives "take.slm.csv"; a path without that exact ending keeps its whole name and gets
// the suffix added.
std::string slm_log_path_for(const std::string& raw_path) {
    const std::string ext = ".raw";
    std::string stem = raw_path;
    if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0)
        stem.resize(stem.size() - ext.size());
    return stem + ".slm.csv";
}

SlmMonitor::~SlmMonitor() { close_log(); }

// Must not run alongside add() or finish(), since it changes their state without a lock. The
// counter behind lost_bytes is read until the next begin_take(), so it must live that long; null
// counts as no loss. Pending settings carry over into the new take.
void SlmMonitor::begin_take(const std::string& log_path, const std::atomic<uint64_t>* lost_bytes) {
    close_log();
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        log_path_ = log_path;
    }
    lost_bytes_ = lost_bytes;
    log_failed_.store(false);
    log_created_ = false;
    // A rate of 0 makes the next add() see a new format and reset the meter, without calling
    // finish() for the earlier take.
    rate_ = 0;
    channels_ = 0;
    forget_applied_settings();
    LevelCalibration level;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        level = pending_.level;
    }
    std::lock_guard<std::mutex> lock(result_mutex_);
    published_ = SlmReading{};
    published_.calibrated = level.calibrated;
    published_.unit = level.unit();
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void SlmMonitor::set_level_calibration(const LevelCalibration& calibration) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    pending_.level = calibration;
    // take_settings() compares only this number, so a change that did not raise it would go
    // unnoticed.
    ++pending_.settings_id;
}

LevelCalibration SlmMonitor::level_calibration() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return pending_.level;
}

void SlmMonitor::set_mic_calibration(std::shared_ptr<const MicCalibration> calibration) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    pending_.mic = std::move(calibration);
    ++pending_.settings_id;
}

void SlmMonitor::set_log_interval(double seconds) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // Zero, a negative value or NaN turns the log off; a positive value is brought into the
    // allowed range.
    pending_.interval_s = seconds > 0.0 ? std::clamp(seconds, kSlmMinIntervalS, kSlmMaxIntervalS) : 0.0;
    ++pending_.settings_id;
}

// Starts a calibration, or restarts a running one. reference_db must be above 0, because
// take_settings() reads 0 as no request.
void SlmMonitor::begin_calibration(double reference_db) {
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        pending_.calibration_reference_db = reference_db;
        ++pending_.settings_id;
    }
    std::lock_guard<std::mutex> lock(result_mutex_);
    // The id outlives the reset of step_ and grows by one, so that feed_calibration() can tell its
    // own step from a newer one.
    const uint64_t id = step_.id + 1;
    step_ = CalibrationStep{};
    step_.state = CalibrationStep::State::Running;
    step_.reference_db = reference_db;
    step_.id = id;
}

std::string SlmMonitor::log_path() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return log_path_;
}

void SlmMonitor::forget_applied_settings() {
    correction_.reset();
    correction_for_ = nullptr;
    // A number the counter does not reach in practice, so the next take_settings() applies
    // everything again, including a filter built for the new format.
    applied_id_ = ~uint64_t{0};
    last_publish_frame_ = 0;
}

void SlmMonitor::take_settings() {
    Settings s;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        if (pending_.settings_id == applied_id_) return;
        // Copied under the lock and applied after it, so a setter does not wait while a filter is
        // built.
        s = pending_;
        // Left in place, it would restart the calibration at the next change of some other
        // setting.
        pending_.calibration_reference_db = 0.0;  // taken up once
    }
    applied_id_ = s.settings_id;
    meter_.set_calibration(s.level);
    if (s.mic.get() != correction_for_) {
        // A new correction filter starts empty; its delay is hidden by the filter itself.
        correction_.reset();
        correction_for_ = s.mic.get();
        if (s.mic && rate_ > 0) correction_ = std::make_unique<CorrectionFilter>(*s.mic, rate_, channels_);
    }
    const uint64_t interval =
        s.interval_s > 0.0 && rate_ > 0 ? static_cast<uint64_t>(std::llround(s.interval_s * rate_)) : 0;
    if (interval != interval_frames_) {
        // A new interval length counts from here.
        if (interval_frames_ > 0 && meter_.frames() > 0) end_interval();
        interval_frames_ = interval;
        interval_origin_ = meter_.frames();
        meter_.start_interval();
        lost_at_interval_start_ = lost_bytes_ ? lost_bytes_->load() : 0;
    }
    if (s.calibration_reference_db > 0.0) {
        calibrating_ = true;
        cal_reference_db_ = s.calibration_reference_db;
        cal_sum_ = 0.0;
        cal_frames_ = 0;
        cal_seconds_.clear();
        cal_lost_at_start_ = lost_bytes_ ? lost_bytes_->load() : 0;
        // Despite its name, this counts the samples at or beyond full scale since the calibration
        // began.
        cal_overload_at_start_ = 0;
    }
    // Keeps the shared microphone calibration alive, so its address cannot be reused by another
    // one while correction_for_ is compared with it.
    applied_ = std::move(s);
}

void SlmMonitor::add(const float* samples, uint64_t frames, uint32_t sample_rate, uint16_t channels) {
    if (frames == 0 || channels == 0) return;
    if (sample_rate != rate_ || channels != channels_) {
        // Has to come before rate_ and channels_ change: the filter's tail and the last row still
        // belong to the old format.
        if (rate_ != 0) finish();
        // After a refused format rate_ stays 0, so this block is dropped and the next one tries
        // again.
        if (!meter_.reset(sample_rate, channels)) {
            rate_ = 0;
            channels_ = 0;
            return;
        }
        rate_ = sample_rate;
        channels_ = channels;
        // With 0 here, take_settings() sees a new interval length and starts counting without
        // writing a row.
        interval_frames_ = 0;
        interval_origin_ = 0;
        forget_applied_settings();
    }
    // Comes after the format change, because the filter and the interval length are worked out
    // from rate_ and channels_.
    take_settings();
    const std::span<const float> in(samples, frames * channels);
    if (correction_) {
        const std::span<const float> out = correction_->process(in);
        feed(out.data(), out.size() / channels);
    } else {
        feed(in.data(), frames);
    }
}

void SlmMonitor::feed(const float* samples, uint64_t frames) {
    if (frames == 0) return;
    feed_calibration(samples, frames);
    while (frames > 0) {
        uint64_t take = frames;
        // Cuts the block at the interval's end. With 48000-frame intervals and 47900 frames in, a
        // block of 512 is metered as 100, then a row, then 412.
        if (interval_frames_ > 0) take = std::min(take, interval_frames_ - in_interval());
        meter_.add(samples, take);
        samples += take * channels_;
        frames -= take;
        if (interval_frames_ > 0 && in_interval() == 0) end_interval();
    }
    // At 48000 Hz this is about 4800 frames; with blocks of 512 a reading goes out after the
    // tenth, at 5120.
    const uint64_t publish_frames = static_cast<uint64_t>(kPublishSeconds * rate_);
    if (meter_.frames() - last_publish_frame_ >= publish_frames) {
        last_publish_frame_ = meter_.frames();
        publish();
    }
}

void SlmMonitor::feed_calibration(const float* samples, uint64_t frames) {
    if (!calibrating_) return;
    const uint64_t per_second = rate_;
    for (uint64_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (uint16_t c = 0; c < channels_; ++c) {
            const double x = samples[f * channels_ + c];
            if (std::fabs(x) >= 1.0) ++cal_overload_at_start_;
            sum += x * x;
        }
        // The mean over the channels: a tone on one of two channels counts half its power, about 3
        // dB less.
        cal_sum_ += sum / channels_;
        if (++cal_frames_ == per_second) {
            cal_seconds_.push_back(cal_sum_ / static_cast<double>(per_second));
            cal_sum_ = 0.0;
            cal_frames_ = 0;
        }
    }
    const size_t needed = static_cast<size_t>(kCalibrationSeconds);
    CalibrationStep step;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        step = step_;
    }
    // Capped because one long block can complete more seconds than needed.
    step.progress = std::min(1.0, static_cast<double>(cal_seconds_.size()) / static_cast<double>(needed));
    // Decided after each whole second: refused as soon as the tone fails a condition, accepted
    // after the whole average.
    if (!cal_seconds_.empty()) {
        double total = 0.0, lo = INFINITY, hi = -INFINITY;
        for (const double ms : cal_seconds_) {
            total += ms;
            // The floor turns digital silence into -300 dB instead of minus infinity, which keeps
            // the spread finite.
            const double db = 10.0 * std::log10(std::max(ms, 1e-30));
            lo = std::min(lo, db);
            hi = std::max(hi, db);
        }
        // Averages power, not decibels: seconds of 0.01 and 0.02 give 0.015, or -18.2 dB, where
        // the mean of their decibels is -18.5.
        const double level = 10.0 * std::log10(std::max(total / static_cast<double>(cal_seconds_.size()), 1e-30));
        const uint64_t lost = lost_bytes_ ? lost_bytes_->load() - cal_lost_at_start_ : 0;
        step.spread_db = hi - lo;
        step.measured_dbfs = level;
        char text[160];
        // The first match gives the reason, so lost or overloaded audio is named before the level
        // faults it may cause.
        if (lost > 0) {
            step.reason = "Audio was lost during the calibration";
        } else if (cal_overload_at_start_ > 0) {
            step.reason = "The input overloaded during the calibration";
        } else if (lo < kCalibrationFloorDbfs) {
            std::snprintf(text, sizeof text, "No calibrator tone: the level is %.1f dBFS", lo);
            step.reason = text;
        } else if (step.spread_db > kCalibrationSpreadDb) {
            std::snprintf(text, sizeof text, "The level wandered by %.2f dB (at most %.1f dB allowed)",
                          step.spread_db, kCalibrationSpreadDb);
            step.reason = text;
        }
        if (!step.reason.empty()) {
            calibrating_ = false;
            step.state = CalibrationStep::State::Refused;
        } else if (cal_seconds_.size() >= needed) {
            calibrating_ = false;
            step.state = CalibrationStep::State::Accepted;
            // The level a tone of kReferenceSplDb would read. A tone 10 dB above it that measures
            // -20 dBFS gives -30.
            step.sensitivity_dbfs = level - (cal_reference_db_ - kReferenceSplDb);
        }
    }
    std::lock_guard<std::mutex> lock(result_mutex_);
    // A step begun meanwhile by the controlling thread wins.
    if (step_.id == step.id) step_ = step;
}

void SlmMonitor::end_interval() {
    const SlmIntervalReading r = meter_.interval_reading();
    const uint64_t lost_now = lost_bytes_ ? lost_bytes_->load() : 0;
    const uint64_t bytes_per_frame = sizeof(float) * (channels_ ? channels_ : 1);
    // The counter is in bytes of float samples: 4096 bytes lost in stereo are 4096 / 8 = 512
    // frames.
    const uint64_t lost_frames = (lost_now - lost_at_interval_start_) / bytes_per_frame;
    lost_at_interval_start_ = lost_now;
    // Restarted before the returns below, so intervals keep their length even when no row is
    // written.
    meter_.start_interval();
    if (r.seconds <= 0.0) return;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        path = log_path_;
    }
    // After a failure the levels are still measured, but no rows are written until begin_take()
    // clears the flag.
    if (path.empty() || log_failed_.load()) return;
    // The file is opened for the first finished interval, so a take without one leaves no log. The
    // header is written at each opening, so a part appended after a format change starts with its
    // own.
    if (log_ == nullptr) {
        // Never over an earlier file; a take whose format changed goes on in its own file.
        log_ = std::fopen(path.c_str(), log_created_ ? "ae" : "wxe");
        log_created_ = true;
        if (log_ == nullptr || std::fputs(kSlmCsvHeader, log_) < 0) {
            log_failed_.store(true);
            return;
        }
    }
    const std::string row = format_slm_csv_row(r, applied_.level.calibrated, lost_frames);
    // Flushed per row: an unattended run killed mid-way keeps every finished interval.
    if (std::fputs(row.c_str(), log_) < 0 || std::fflush(log_) != 0) log_failed_.store(true);
}

// Does nothing before a format is set. Settings are taken first, so a change made after the last
// block still counts. rate_ stays set, so a later add() in the same format goes on with the same
// meter.
void SlmMonitor::finish() {
    if (rate_ == 0) return;
    take_settings();
    if (correction_) {
        const std::span<const float> out = correction_->flush();
        feed(out.data(), out.size() / channels_);
    }
    if (interval_frames_ > 0 && in_interval() != 0) end_interval();
    publish();
    close_log();
}

void SlmMonitor::publish() {
    // Read before locking, so callers of reading() wait only for the copy.
    const SlmReading r = meter_.reading();
    std::lock_guard<std::mutex> lock(result_mutex_);
    published_ = r;
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

SlmReading SlmMonitor::reading() const {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return published_;
}

CalibrationStep SlmMonitor::calibration_step() const {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return step_;
}

void SlmMonitor::close_log() {
    if (log_ != nullptr) std::fclose(log_);
    log_ = nullptr;
}

}  // namespace rer
