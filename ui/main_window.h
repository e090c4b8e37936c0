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
#include <memory>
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
inline constexpr int kScopeMinWidth = 440;
inline constexpr int kScopeMinHeight = 220;
// The least height the controls above the views keep; they scroll in it when the window is low.
inline constexpr int kControlsMinHeight = 120;

// What the waveform and spectrum view showed at its last requested paint; another key means
// there is something new to paint.
struct ScopeKey {
    uint64_t result_generation = UINT64_MAX;
    // The spectrum buffer shown: the worker publishes a new one only with a new FFT block, and
    // reuses no buffer a reader still holds (MainWindow::shown holds this one).
    const std::vector<float>* spectrum = nullptr;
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
    // Monitor: the chosen source's capture and views run without a take (ui/record_controls.h).
    GtkWidget* monitor_check = nullptr;
    GtkWidget* pre_record_spin = nullptr;  // seconds the monitor keeps for the next take
    bool monitor_restart_due = false;  // the source, format or analysis changed while monitoring
    bool monitor_syncing = false;      // the toggle is being set by the program, not a person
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
    GtkWidget* pre_roll_entry = nullptr;  // the gate's pre-roll and hangover, ms
    GtkWidget* hangover_entry = nullptr;
    GtkWidget* marker_button = nullptr;   // puts a marker; sensitive only while recording
    GtkWidget* rms_label = nullptr;
    GtkWidget* meter_area = nullptr;  // the per-channel meters beside the level line
    GtkWidget* wave_amp_combo = nullptr;
    GtkWidget* raw_label = nullptr;
    GtkWidget* wav_label = nullptr;
    GtkWidget* open_folder_button = nullptr;  // opens the folder of the take's file
    GtkWidget* status_label = nullptr;
    GtkWidget* take_label = nullptr;  // the take's peak, clips and loudness
    GtkWidget* scope_area = nullptr;
    GtkWidget* session_label = nullptr;      // waiting for audio, converting, why a take ended
    GtkWidget* output_dir_button = nullptr;  // folder chooser of the takes
    // A folder was chosen (in the chooser, or remembered from a run where it was): it is
    // remembered at close, and a start from the desktop entry keeps it.
    bool output_dir_chosen = false;
    GtkWidget* free_space_label = nullptr;   // minutes the output folder still holds
    GtkWidget* encoding_combo = nullptr;     // the next take's file encoding, in kEncodings order
    GtkWidget* encoding_label = nullptr;     // the take's file encoding and the samples it clipped
    GtkWidget* split_combo = nullptr;        // the next take's segments, in kSplitChoices order
    Rta analyzer;
    uint64_t last_start_ms = 0;
    uint64_t last_refresh_ms = 0;
    std::vector<std::string> device_labels;
    std::vector<std::string> source_labels;
    std::vector<std::string> target_labels;
    std::string target_choice;  // the sink a person chose in "Target:"; empty: follow the default
    // The source of the loopback "Create PW Loopback" made, to be chosen in "PipeWire Source:"
    // once the server's lists show it; empty when there is none to choose.
    std::string created_loopback_source;
    // The endpoint list being re-read off the main thread after a change of the server's lists,
    // and whether another change came in meanwhile (see follow_server_devices).
    std::future<std::vector<AudioDeviceInfo>> endpoint_reread;
    bool endpoint_reread_again = false;
    std::vector<std::string> app_labels;
    MeterState meters;
    // The snapshot of the last status refresh (one per tick), painted by the view's handler.
    UiSnapshot shown;
    // The last spectrum given to the analyzer, held so that no later spectrum can reuse its buffer.
    std::shared_ptr<const std::vector<float>> fed_spectrum;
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
// The Split choice: the take is one file (Off, 0 s) or split on the clock into segments of
// this many seconds, each converted as it closes.
struct SplitChoice {
    const char* label;
    uint64_t seconds;
};
inline constexpr SplitChoice kSplitChoices[] = {{"Off", 0},        {"1 min", 60},    {"5 min", 300},
                                                {"10 min", 600},   {"15 min", 900},  {"30 min", 1800},
                                                {"1 h", 3600},     {"2 h", 7200},    {"6 h", 21600},
                                                {"24 h", 86400}};
uint64_t split_choice_seconds(MainWindow& mw);

// The folder "Open Folder" shows: that of the last take's file, or the output folder before
// any take; as a file:// URI.
std::string take_folder_uri(MainWindow& mw);
// What "Open Folder" calls with the URI; by default the desktop's file manager
// (gtk_show_uri_on_window). Tests may replace it; an empty function restores the default.
using OpenUriFn = std::function<void(const std::string& uri)>;
void set_open_uri_fn(OpenUriFn fn);
void on_open_folder_clicked(MainWindow& mw);

// Moves the shown analyzer window beside the main window, not over it, within the main
// window's monitor: to its right when it fits there, else below it, lower when the room there
// is less than its height; when neither has room, the main window moves to the top left
// corner first; when even that leaves none, the analyzer goes to the far corner.
void place_analyzer_beside(MainWindow& mw);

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
