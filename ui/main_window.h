// The main window "Rer Production Recorder": the record every handler shares, the widget tree,
// and its signal and timer wiring.
//
// Main thread only. Widgets belong to GTK; the record only points at them. The record owns the
// analyzer (and through it the analyzer window), the 33 ms timer and its signal connections;
// destroying the record removes the timer and disconnects whatever handlers are still
// connected, then clears the label caches and last destroys the analyzer.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "capture/audio_types.h"
#include "ui/gtk_handles.h"
#include "ui/rta.h"

namespace rer {

struct AppModel;

inline constexpr guint kStatusTickMs = 33;
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 600;

struct MainWindow {
    explicit MainWindow(AppModel* app_model) : model(app_model) {}
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    AppModel* model = nullptr;  // not owned
    GtkWidget* window = nullptr;
    GtkWidget* start_button = nullptr;
    GtkWidget* stop_button = nullptr;
    GtkWidget* loopback_button = nullptr;
    GtkWidget* refresh_button = nullptr;
    GtkWidget* minutes_spin = nullptr;
    GtkWidget* progress_bar = nullptr;
    GtkWidget* progress_label = nullptr;
    GtkWidget* device_combo = nullptr;
    GtkWidget* backend_combo = nullptr;
    GtkWidget* pw_source_combo = nullptr;
    GtkWidget* fft_size_combo = nullptr;
    GtkWidget* fft_window_combo = nullptr;
    GtkWidget* kaiser_entry = nullptr;
    GtkWidget* loopback_mode_combo = nullptr;
    GtkWidget* target_combo = nullptr;
    GtkWidget* app_combo = nullptr;
    GtkWidget* vad_check = nullptr;
    GtkWidget* vad_threshold_entry = nullptr;
    GtkWidget* episode_entry = nullptr;
    GtkWidget* rms_label = nullptr;
    GtkWidget* wave_amp_combo = nullptr;
    GtkWidget* raw_label = nullptr;
    GtkWidget* wav_label = nullptr;
    GtkWidget* status_label = nullptr;
    GtkWidget* scope_area = nullptr;
    Rta analyzer;
    uint64_t last_start_ms = 0;
    uint64_t last_refresh_ms = 0;
    std::vector<std::string> device_labels;
    std::vector<std::string> source_labels;
    std::vector<std::string> target_labels;
    std::string target_choice;  // the sink a person chose in "Target:"; empty: follow the default
    // The endpoint list being re-read off the main thread after a change of the server's lists,
    // and whether another change came in meanwhile (see follow_server_devices).
    std::future<std::vector<AudioDeviceInfo>> endpoint_reread;
    bool endpoint_reread_again = false;
    std::vector<std::string> app_labels;

    // Owned handles of the wiring; destroyed first (reverse declaration order).
    std::array<SignalConnection, 11> connections;
    GlibSource timer;
};

// Label factory of this window: wraps by word, then by character; selectable; expands
// horizontally.
GtkWidget* make_label(const char* text, float xalign);

// Creates and packs every widget and stores the pointers. Shows nothing; no handler runs.
void build_main_window(MainWindow& mw);

// Connects the ten signals (user data: the record) and installs the 33 ms timer.
void connect_main_window_signals(MainWindow& mw);

}  // namespace rer
