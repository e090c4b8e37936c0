// Start, Stop and window close: reading and clamping the controls, starting and stopping the
// recording, converting the RAW file, and the sensitivity of the controls a recording locks.
//
// Main thread only. Start and Stop block the main loop while the model starts, stops or
// converts; a conversion failure is shown in a modal error dialog.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/audio_types.h"
#include "dsp/audio_processor.h"

namespace rer {

struct AppModel;
struct MainWindow;

// The ten arguments of AppModel::start_recording, in order.
struct StartArgs {
    int32_t device_index = -1;
    AudioBackend backend = kBackendNone;
    int32_t pw_source_index = -1;
    bool vad_enabled = false;
    float vad_threshold_db = -40.0f;
    uint32_t vad_episode_ms = 2000;
    uint32_t fft_size = 4096;
    FftWindowType window = kWindowHann;
    float kaiser_beta = 8.6f;
    int32_t minutes = 1;
};

// Conversion of the entry texts; nullopt stands for "the toolkit gave no text at all".
float threshold_from_text(const std::optional<std::string>& text);
uint32_t episode_ms_from_text(const std::optional<std::string>& text);
uint32_t fft_size_from_text(const std::optional<std::string>& text);
float kaiser_beta_from_text(const std::optional<std::string>& text);

// Reads every Start control and converts it as above.
StartArgs read_start_args(MainWindow& mw);

// What Start calls with the arguments; by default AppModel::start_recording. Tests may replace
// it to see the arguments; an empty function restores the default.
using StartRecordingFn = std::function<bool(AppModel&, const StartArgs&)>;
void set_start_recording_fn(StartRecordingFn fn);

// Sensitivity of the sixteen controls a recording locks: `recording` true is the state after a
// successful Start, false the state after Stop.
void set_recording_lock(MainWindow& mw, bool recording);

void on_start_clicked(MainWindow& mw);
void on_stop_clicked(MainWindow& mw);
void on_window_destroy(MainWindow& mw);

void on_start_clicked_signal(GtkButton* button, gpointer mw);
void on_stop_clicked_signal(GtkButton* button, gpointer mw);
void on_window_destroy_signal(GtkWidget* window, gpointer mw);

}  // namespace rer
