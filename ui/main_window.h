// The main window "Rer Production Recorder": the record every handler shares, the widget tree,
// and its signal and timer wiring.
//
// Main thread only. Widgets belong to GTK; the record only points at them. The record owns the
// analyzer (and through it the analyzer window), the 33 ms timer and its signal connections;
// destroying the record removes the timer and disconnects whatever handlers are still
// connected, then clears the label caches and last destroys the analyzer.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/recording_session.h"
#include "app/source_catalogue.h"
#include "capture/audio_types.h"

#include "ui/gtk_handles.h"
#include "ui/meter_view.h"
#include "ui/rta.h"
#include "ui/scope_view.h"
#include "ui/settings.h"
#include "ui/slm_panel.h"
#include "ui/view_choice.h"

namespace rer {

inline constexpr guint kStatusTickMs = 33;
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 600;
// Smallest size of the waveform and spectrum view; it grows with the window.
inline constexpr int kScopeMinWidth = 480;
inline constexpr int kScopeMinHeight = 220;

// What the waveform and spectrum view showed at its last requested paint; another key means
// there is something new to paint.
struct ScopeKey {
    uint64_t result_generation = UINT64_MAX;
    int amp_index = -1;
    uint32_t fft_size = 0;
    uint32_t sample_rate = 0;
    bool operator==(const ScopeKey&) const = default;
};

struct MainWindow {
    MainWindow(SourceCatalogue& source_catalogue, RecordingSession& recording_session)
        : catalogue(source_catalogue), session(recording_session) {}
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The sources the lists show and the take's session (start, stop, conversion and the take's
    // own ends); not owned, both outlive the record. Closing the window stops a take and
    // cancels a conversion (see on_window_destroy); closing it asks first during a take.
    SourceCatalogue& catalogue;
    RecordingSession& session;
    GtkWidget* window = nullptr;
    // The menu button at the end of the first row (Analyzer, Keyboard Shortcuts, About,
    // Quit) and the scrolled window that holds every control.
    GtkWidget* menu_button = nullptr;
    GtkWidget* scroller = nullptr;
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
    // The Format row: the take's rate and channels, as rer-record's --rate and --channels.
    GtkWidget* take_rate_entry = nullptr;
    GtkWidget* take_channels_entry = nullptr;
    GtkWidget* fft_size_combo = nullptr;
    GtkWidget* fft_window_combo = nullptr;
    GtkWidget* kaiser_entry = nullptr;
    ViewChoice view_choice;  // the "View" channel of the waveform, spectrum and analyzer
    GtkWidget* loopback_mode_combo = nullptr;
    GtkWidget* target_combo = nullptr;
    GtkWidget* app_combo = nullptr;
    GtkWidget* vad_check = nullptr;
    GtkWidget* vad_threshold_entry = nullptr;
    GtkWidget* episode_entry = nullptr;
    GtkWidget* rms_label = nullptr;
    GtkWidget* meter_area = nullptr;  // the per-channel meters beside the level line
    GtkWidget* wave_amp_combo = nullptr;
    GtkWidget* raw_label = nullptr;
    GtkWidget* wav_label = nullptr;
    GtkWidget* status_label = nullptr;
    GtkWidget* take_label = nullptr;  // the take's peak, clips and loudness
    GtkWidget* scope_area = nullptr;
    GtkWidget* session_label = nullptr;      // waiting for audio, converting, why a take ended
    GtkWidget* output_dir_button = nullptr;  // folder chooser of the takes
    GtkWidget* free_space_label = nullptr;   // minutes the output folder still holds
    GtkWidget* encoding_combo = nullptr;     // the next take's file encoding, in kEncodings order
    GtkWidget* encoding_label = nullptr;     // the take's file encoding and the samples it clipped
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
    MeterState meters;
    // The snapshot of the last status refresh (one per tick), painted by the view's handler.
    UiSnapshot shown;
    uint64_t fed_generation = 0;  // the last result given to the analyzer
    // When the lines that change with every tick of a take (level, counters, progress text)
    // were last set (ui_now_ms), and the take's state they were set in.
    uint64_t lines_set_ms = 0;
    bool lines_recording = false;
    bool lines_finishing = false;
    ScopeKey drawn_scope;
    ScopeLayers scope_layers;  // the view's cached static layers

    // The remembered settings (load_window_settings) and the "delete-event" connection that
    // writes them when the window is closed.
    Settings settings;
    SignalConnection settings_saver;

    // The sound level meter's panel and its own handlers.
    SlmPanel slm_panel;

    // Owned handles of the wiring, one per connected handler; destroyed first (reverse
    // declaration order). A deque: a connection keeps a weak pointer to itself, so the elements
    // never move once added.
    std::deque<SignalConnection> connections;
    GlibSource timer;
};

// Label factory of this window: wraps by word, then by character (a path in a status line
// wraps anywhere); not selectable (no Tab stop); expands horizontally.
GtkWidget* make_label(const char* text, float xalign);
// The caption of a control ("Minutes:"): make_label that breaks between words only.
GtkWidget* make_caption(const char* text);

// Creates and packs every widget and stores the pointers. Shows nothing; no handler runs.
void build_main_window(MainWindow& mw);

// Connects the fourteen signals (user data: the record) and installs the 33 ms timer.
void connect_main_window_signals(MainWindow& mw);

// The output folder chooser picked `dir`: later takes go there.
void on_output_dir_chosen(MainWindow& mw, const std::string& dir);
// The Encoding choice (32-bit float when none is active), and its change: the free space is
// counted in it from then on.
Encoding encoding_choice(MainWindow& mw);
void on_encoding_changed(MainWindow& mw);

// At launch: RAW takes in the output folder without their WAV file (a crash, a kill, a full
// disk) are offered in one dialog naming each with its size and length; "Convert" converts
// them on the session's thread, as a stop does. Returns whether a conversion was started.
bool offer_recovery(MainWindow& mw);
// The recovery question's text for these takes.
std::string recovery_dialog_text(const std::vector<LeftoverTake>& takes);
// Answers the recovery dialog instead of showing it (true: Convert); tests only. An empty
// function restores the real dialog.
using RecoveryDialogHook = std::function<bool(const std::string& text)>;
void set_recovery_dialog_hook(RecoveryDialogHook hook);

}  // namespace rer
