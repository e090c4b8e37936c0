// The 33 ms status refresh of the main window: one copy of everything the window shows
// (UiSnapshot), the timer callback with the automatic stop, and the refresh that writes the
// copy into the widgets.
//
// Main thread only. take_ui_snapshot reads the worker's published result and the engine's
// settings under their owners' mutexes and everything else directly (atomics, and lists that
// only the main thread changes); the counters of one snapshot may be a few blocks apart.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pipewire_types.h"
#include "capture/audio_types.h"
#include "dsp/audio_processor.h"

namespace rer {

struct AppModel;
struct MainWindow;

struct UiSnapshot {
    std::array<float, kWaveformSamples> waveform{};  // last 1024 first-channel samples, oldest first
    std::vector<float> spectrum;                     // bins 0 .. fft_size/2; empty before the first FFT
    float rms_dbfs = -120.0f;
    bool vad_active = false;
    bool vad_enabled = false;
    float vad_threshold_db = -40.0f;
    uint32_t vad_episode_ms = 2000;
    uint32_t fft_size = 4096;
    FftWindowType window = kWindowHann;
    float kaiser_beta = 8.6f;
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
    uint64_t captured_bytes = 0;
    uint64_t bytes_written = 0;
    uint64_t disk_drop_bytes = 0;
    uint64_t proc_drop_bytes = 0;
    uint64_t elapsed_ms = 0;  // only while recording
    uint64_t limit_ms = 0;
    bool recording = false;
    std::vector<AudioDeviceInfo> devices;  // the list of the selected backend
    int32_t device_index = -1;
    AudioBackend backend = kBackendNone;
    uint64_t norm_in_drop_bytes = 0;
    uint64_t norm_out_drop_bytes = 0;
    std::string backend_name;
    std::vector<PwSource> pw_sources;
    int32_t pw_source_index = -1;
    std::vector<PwApp> pw_apps;
    int32_t app_index = -1;
    std::string default_sink;
    std::string raw_path;
    std::string wav_path;
};

// The device list the window shows and Start uses for `backend`: "Auto" (None) takes the
// endpoints when there are any, else the PortAudio devices; PipeWire and unknown values none.
const std::vector<AudioDeviceInfo>& devices_for_backend(const AppModel& model, AudioBackend backend);

UiSnapshot take_ui_snapshot(AppModel& model);

// The texts of the status lines, each cut to its fixed buffer (RAW 511 bytes, WAV 1023).
std::string format_progress_text(double fraction);
std::string format_level_line(const UiSnapshot& s);
std::string format_raw_line(const UiSnapshot& s);
std::string format_wav_line(const UiSnapshot& s);
std::string format_counters_line(const UiSnapshot& s);
// elapsed / limit clamped to 0..1; 0 when there is no limit.
double progress_fraction(const UiSnapshot& s);

// The timer callback (every 33 ms): automatic stop, loopback check, list re-read when asked,
// refresh. Always TRUE.
gboolean on_timer_tick(MainWindow& mw);

// Writes a fresh snapshot into the lists, labels and progress bar, feeds the analyzer and asks
// the view for a repaint.
void refresh_status(MainWindow& mw);

}  // namespace rer
