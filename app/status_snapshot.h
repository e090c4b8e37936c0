// One copy of everything a front end shows about the recording (UiSnapshot), how it is taken
// from the recording core and the source catalogue, and the texts of the status lines. GTK-free: the main window and rer-record
// format the same lines from the same record.
//
// take_ui_snapshot runs on the controlling thread (the window's main thread, rer-record's main
// thread). It reads the worker's published result and the engine's settings under their
// owners' mutexes and everything else directly (atomics, and lists and paths that only the
// controlling thread changes); the counters of one snapshot may be a few blocks apart. The
// recording session adds its own part (RecordingSession::fill_snapshot).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/pipewire_types.h"
#include "capture/audio_types.h"
#include "convert/take_metadata.h"
#include "core/slm_monitor.h"
#include "dsp/audio_processor.h"

namespace rer {

class RecordingCore;
class SourceCatalogue;

// A plain record: add fields freely, fill them in take_ui_snapshot or fill_snapshot.
struct UiSnapshot {
    std::array<float, kWaveformSamples> waveform{};  // last 1024 samples of the view, oldest first
    // Bins 0 .. fft_size/2 as the worker published them, shared and never changed (never null;
    // empty before the first FFT).
    std::shared_ptr<const std::vector<float>> spectrum = std::make_shared<const std::vector<float>>();
    uint64_t result_generation = 0;  // AudioProcessingWorker::generation() of this result
    float rms_dbfs = -120.0f;
    bool vad_active = false;
    // The engine's settings; its sample_rate and channels are the current format, the one the
    // capture delivers.
    AnalysisConfig analysis;
    uint64_t captured_bytes = 0;
    uint64_t bytes_written = 0;    // bytes the RAW file accepted
    uint64_t disk_drop_bytes = 0;  // bytes that did not reach the RAW file: ring full or write failed
    uint64_t proc_drop_bytes = 0;
    uint64_t elapsed_ms = 0;  // only while recording, counted from the first captured frame
    uint64_t limit_ms = 0;
    bool recording = false;
    std::vector<AudioDeviceInfo> devices;  // the list of the selected backend
    int32_t device_index = -1;
    AudioBackend backend = kBackendNone;
    uint64_t norm_in_drop_bytes = 0;
    uint64_t norm_out_drop_bytes = 0;
    std::string backend_name;
    std::vector<PwSink> pw_sinks;
    std::vector<PwSource> pw_sources;
    std::vector<PwSinkInput> pw_sink_inputs;
    int32_t pw_source_index = -1;
    std::vector<PwApp> pw_apps;
    int32_t app_index = -1;
    std::string default_sink;
    std::string raw_path;
    std::string wav_path;

    // The sound level meter's published reading (a new generation: something new to show) and
    // the state of the calibration step.
    SlmReading slm;
    uint64_t slm_generation = 0;
    CalibrationStep calibration;
    LevelCalibration level_calibration;  // the one the meter uses now (Sens Factor included)

    // Filled by the recording session.
    bool waiting_for_audio = false;   // recording, but no frame has arrived yet
    bool finishing = false;           // the take is being stopped and converted
    bool monitoring = false;          // no take: the capture and the analysis run for the meters
    double convert_fraction = -1.0;   // 0..1 while a conversion copies; -1 otherwise
    std::string session_message;      // why the last take ended early, or what a start lacked
    std::string output_dir;           // where takes go, as shown ("." is the working directory)
    double free_minutes = -1.0;       // minutes of recording the output folder still holds; -1 unknown
    Encoding encoding = Encoding::Float32;  // the running or last take's file encoding (when idle: the next one's)
    uint64_t clipped_samples = 0;     // samples the last conversion clipped at full scale
};

// Below this many minutes of free space the front ends warn.
inline constexpr double kLowSpaceMinutes = 5.0;

// The core's part and the catalogue's part (SourceCatalogue::fill_snapshot) of a snapshot.
UiSnapshot take_ui_snapshot(RecordingCore& core, const SourceCatalogue& sources);

// The texts of the status lines, each cut to its fixed buffer (RAW 511 bytes, WAV 1023).
std::string format_progress_text(double fraction);
// The take's time while it records: "0:42 / 1:00, 0:18 left" for a timed take, "0:42 (until
// stopped)" without a length (hours as "1:02:03"); empty when no take records.
std::string format_take_time(const UiSnapshot& s);
// The Minutes control's text for 0 minutes: a take without a length.
inline constexpr const char* kUntilStoppedText = "until stopped";
// The RMS line; once a sensitivity is set, also the level in dB SPL.
std::string format_level_line(const UiSnapshot& s);
std::string format_raw_line(const UiSnapshot& s);
std::string format_wav_line(const UiSnapshot& s);
std::string format_counters_line(const UiSnapshot& s);
// elapsed / limit clamped to 0..1; 0 when there is no limit.
double progress_fraction(const UiSnapshot& s);
// What the take is doing beyond the counters: "Waiting for audio...", "Stopping...",
// "Converting 42.0%", or the session's message; empty when there is nothing to say.
std::string format_session_line(const UiSnapshot& s);
// A person's name of the encoding: "32-bit float WAV", "24-bit PCM WAV", "16-bit PCM WAV",
// "24-bit FLAC", "16-bit FLAC".
const char* encoding_label(Encoding encoding);
// Every encoding, in the order the window offers them (the default first).
inline constexpr Encoding kEncodings[] = {Encoding::Float32, Encoding::Pcm24, Encoding::Pcm16, Encoding::Flac24,
                                          Encoding::Flac16};
// "Take file: 24-bit PCM WAV", and ", 12 samples clipped" after a conversion that clipped.
std::string format_encoding_line(const UiSnapshot& s);
// "Free space: about N min of recording in DIR", with a warning below kLowSpaceMinutes;
// "Free space: unknown (DIR)" when the folder cannot be asked.
std::string format_free_space_line(const UiSnapshot& s);

}  // namespace rer
