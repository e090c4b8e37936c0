// Remembered settings: the choices of both windows, kept between runs in
// $XDG_CONFIG_HOME/rer-recorder/settings.ini (GLib's key-file format).
//
// Settings is a plain store of typed values by group and key, read from and written to one file.
// A missing, unreadable or corrupt file reads as an empty store (every control keeps its
// default) and writes one line to the event log; a value of the wrong type reads as absent.
// save() writes a temporary file beside the target and renames it over, so a crash never
// leaves half a file.
//
// load_window_settings / save_window_settings are the glue to the windows: the one call at
// start-up applies the file to both windows and arranges that closing the main window writes
// them back. Main thread only.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rer {

struct MainWindow;

class Settings {
public:
    Settings();
    ~Settings();
    Settings(Settings&&) noexcept;
    Settings& operator=(Settings&&) noexcept;

    // The store read from `path`; empty (and one log line) when the file is missing, unreadable
    // or not a key file.
    static Settings load(const std::string& path);
    // Writes the store to `path` through a temporary file and a rename, creating the folder.
    // False, with the reason in `error` when given, when it could not be written.
    bool save(const std::string& path, std::string* error = nullptr) const;

    std::optional<std::string> get_string(const char* group, const char* key) const;
    std::optional<int64_t> get_int(const char* group, const char* key) const;
    std::optional<double> get_double(const char* group, const char* key) const;
    std::optional<bool> get_bool(const char* group, const char* key) const;

    void set_string(const char* group, const char* key, const std::string& value);
    void set_int(const char* group, const char* key, int64_t value);
    void set_double(const char* group, const char* key, double value);
    void set_bool(const char* group, const char* key, bool value);
    // Nothing when the key is not there.
    void remove(const char* group, const char* key);

private:
    struct KeyFileFree {
        void operator()(GKeyFile* f) const { g_key_file_free(f); }
    };
    std::unique_ptr<GKeyFile, KeyFileFree> file_;
};

// The settings file: $XDG_CONFIG_HOME/rer-recorder/settings.ini, or under GLib's user
// configuration folder (~/.config) when XDG_CONFIG_HOME is not set or not absolute.
std::string settings_path();

// The recordings folder, "output_dir" in group "main": the stored folder when it still exists
// as a directory, nothing otherwise.
std::optional<std::string> output_dir_setting(const Settings& settings);
void set_output_dir_setting(Settings& settings, const std::string& folder);

// Where takes go when the program was started from the desktop entry and no folder was chosen:
// the user's music folder (XDG_MUSIC_DIR of user-dirs.dirs), else $HOME/Music.
std::string desktop_takes_folder();
// Started from the desktop entry: unless a folder was chosen (MainWindow::output_dir_chosen),
// takes go to desktop_takes_folder(), created when missing; the folder is not remembered as a
// choice. A folder that cannot be made leaves the working directory, with a log line.
void use_desktop_takes_folder(MainWindow& mw);

// Reads settings_path() and applies it to the main window and the analyzer: every control of
// both (the device and the sound-server source by their names, falling back to the default
// entry when the name is gone) and both window sizes (as default sizes, so call it before the
// windows are shown). Then connects the main window's "delete-event" so that closing the window
// saves what is shown. Call once, after the first status refresh.
void load_window_settings(MainWindow& mw);

// Reads every remembered control and both window sizes into the store kept by
// load_window_settings (so keys it does not know survive) and writes settings_path(). A failure
// goes to the event log.
void save_window_settings(MainWindow& mw);

}  // namespace rer
