// The sound level meter of a take: fed by the analysis worker with the chunks it analyses,
// after the engine (never on the capture thread), it runs the microphone correction and the
// meter, publishes the reading, writes the logging intervals beside the take and runs the
// calibration step.
//
// Threads. The controlling thread (the window's main thread) calls begin_take() before the
// worker starts and the setters at any time; the worker thread calls add() and finish(); any
// thread reads reading(), generation() and calibration_step(). Settings go through
// settings_mutex_ and are taken up by the worker at its next chunk; the reading is published
// under result_mutex_ (a copy of a few numbers). The capture thread never touches this object.
//
// Logging: with an interval and a path, one CSV row per interval, in the columns of
// `rer-analyze --slm --interval S`:
//   start_s,LAeq,LAFmax,LCpeak,LAF10,LAF50,LAF90,calibrated,frames_lost
// start_s counts seconds of audio from the take's first frame; frames_lost is the frames the
// meter did not see in that interval (dropped before the analysis). The file is created at
// the first row (a take that measures nothing leaves none) and the take's last, shorter
// interval is written by finish(). Numbers use a decimal point whatever the locale.
//
// Calibration step: with a calibrator of known level on the microphone, kCalibrationSeconds of
// audio are averaged (mean square of all channels after the microphone correction, as the
// meter sees them); the step is refused, as soon as it happens, when any second's level
// differs from another's by more than kCalibrationSpreadDb, when audio was lost, when the input
// overloads or when a second's level is below kCalibrationFloorDbfs. Accepted, it gives the sensitivity: the dBFS RMS level
// the calibrator read, less its level above 94 dB SPL.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/calibration.h"
#include "dsp/sound_level_meter.h"

namespace rer {

inline constexpr double kCalibrationSeconds = 20.0;
inline constexpr double kCalibrationSpreadDb = 0.1;
inline constexpr double kCalibrationFloorDbfs = -80.0;
inline constexpr double kSlmMinIntervalS = 1.0;
inline constexpr double kSlmMaxIntervalS = 3600.0;

// The header of the logging CSV.
inline constexpr const char* kSlmCsvHeader = "start_s,LAeq,LAFmax,LCpeak,LAF10,LAF50,LAF90,calibrated,frames_lost\n";

// One interval as a CSV row of kSlmCsvHeader, with a decimal point in every locale.
std::string format_slm_csv_row(const SlmIntervalReading& r, bool calibrated, uint64_t frames_lost);
// Where a take's log goes: beside the RAW file, NAME.slm.csv for NAME.raw.
std::string slm_log_path_for(const std::string& raw_path);

struct CalibrationStep {
    enum class State { Idle, Running, Accepted, Refused };
    State state = State::Idle;
    double reference_db = kReferenceSplDb;  // the calibrator's level, dB SPL
    double progress = 0.0;                  // 0..1 while running
    double measured_dbfs = 0.0;             // Accepted: the RMS level the calibrator read
    double sensitivity_dbfs = 0.0;          // Accepted: the dBFS RMS that 94 dB SPL reads
    double spread_db = 0.0;                 // the largest difference between the seconds' levels
    std::string reason;                     // Refused: why
    uint64_t id = 0;                        // counts the steps begun, so a front end sees a new result
};

class SlmMonitor {
public:
    SlmMonitor() = default;
    ~SlmMonitor();
    SlmMonitor(const SlmMonitor&) = delete;
    SlmMonitor& operator=(const SlmMonitor&) = delete;

    // Controlling thread, while the worker does not run: a new measurement for the next take.
    // `log_path` empty: no log. `lost_bytes` (may be null) counts the bytes of interleaved
    // 32-bit float frames dropped before the analysis; it must outlive the take.
    void begin_take(const std::string& log_path, const std::atomic<uint64_t>* lost_bytes);

    // Any thread; taken up at the worker's next chunk. The level calibration's sensitivity
    // already includes any Sens Factor of the microphone file.
    void set_level_calibration(const LevelCalibration& calibration);
    LevelCalibration level_calibration() const;
    // Null: no microphone correction.
    void set_mic_calibration(std::shared_ptr<const MicCalibration> calibration);
    // Seconds per log row, kSlmMinIntervalS .. kSlmMaxIntervalS (clamped); 0 for no log.
    void set_log_interval(double seconds);
    // Starts a calibration step for a calibrator of `reference_db` dB SPL (94 or 114).
    void begin_calibration(double reference_db);

    // Worker thread: one chunk of `frames` interleaved frames of the stream's format. A change of
    // rate or channels starts a new measurement.
    void add(const float* samples, uint64_t frames, uint32_t sample_rate, uint16_t channels);
    // Worker thread, at the end of the take: the correction's last frames, the last interval row
    // and the final reading.
    void finish();

    // Any thread.
    SlmReading reading() const;
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    CalibrationStep calibration_step() const;
    // The log path of the current take, and whether a row could not be written.
    std::string log_path() const;
    bool log_failed() const { return log_failed_.load(); }

private:
    struct Settings {
        LevelCalibration level;
        std::shared_ptr<const MicCalibration> mic;
        double interval_s = 0.0;
        double calibration_reference_db = 0.0;  // > 0: a step was asked for
        uint64_t settings_id = 0;
    };
    void take_settings();
    // A new measurement: the correction filter is built again for it and every setting is taken
    // up afresh at its first block.
    void forget_applied_settings();
    void feed(const float* samples, uint64_t frames);
    void feed_calibration(const float* samples, uint64_t frames);
    void end_interval();
    // Frames of the current interval so far.
    uint64_t in_interval() const { return (meter_.frames() - interval_origin_) % interval_frames_; }
    void publish();
    void publish_step();
    void close_log();

    mutable std::mutex settings_mutex_;
    Settings pending_;
    std::string log_path_;  // settings_mutex_
    const std::atomic<uint64_t>* lost_bytes_ = nullptr;  // set while the worker does not run

    // Worker thread only.
    Settings applied_;
    uint64_t applied_id_ = ~uint64_t{0};
    SoundLevelMeter meter_;
    std::unique_ptr<CorrectionFilter> correction_;
    const MicCalibration* correction_for_ = nullptr;
    uint32_t rate_ = 0;
    uint16_t channels_ = 0;
    uint64_t interval_frames_ = 0;
    uint64_t interval_origin_ = 0;  // the meter's frame where the current interval length took effect
    uint64_t lost_at_interval_start_ = 0;
    std::FILE* log_ = nullptr;
    bool log_created_ = false;
    uint64_t last_publish_frame_ = 0;
    // The calibration step.
    bool calibrating_ = false;
    double cal_reference_db_ = 0.0;
    double cal_sum_ = 0.0;         // the second being summed
    uint64_t cal_frames_ = 0;      // frames in that second
    std::vector<double> cal_seconds_;  // mean square of each whole second
    uint64_t cal_lost_at_start_ = 0;
    uint64_t cal_overload_at_start_ = 0;

    mutable std::mutex result_mutex_;
    SlmReading published_;
    CalibrationStep step_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> log_failed_{false};
};

}  // namespace rer
