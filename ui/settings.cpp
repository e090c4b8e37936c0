/*
 * Keeps the window's choices between runs in a small ini file and puts them back into the widgets
 * at start-up. A Settings object wraps one GKeyFile; its getters answer nothing for a missing key,
 * so a widget without a stored value stays as it was built. load_window_settings reads the file
 * into mw.settings and applies it: the backend before the device and source, whose lists depend on
 * it, and the monitor after the format. It then connects the main window's delete-event to
 * save_window_settings, which writes the widgets' state into the same object and saves it.
 * use_desktop_takes_folder belongs after the load, since it acts only when no output folder was
 * taken from the file.
 */
#include "ui/settings.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/start_args.h"
#include "core/event_log.h"
#include "ui/main_window.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer {

namespace {

// Joined by settings_path into <config folder>/rer-recorder/settings.ini. A change here makes the
// program start with defaults, as the old file is no longer found.
constexpr const char* kProgramFolder = "rer-recorder";
constexpr const char* kFileName = "settings.ini";
// The group names in the file. The same key, such as "width", can stand in both groups, so a size
// is read and stored with its group given.
constexpr const char* kMain = "main";
constexpr const char* kAnalyzer = "analyzer";
// Entry texts longer than this are not taken from the file (the entries hold short numbers).
constexpr size_t kMaxEntryText = 64;
// Limits in pixels for each side of a stored window, both ends included: 200 and 16384 are taken,
// 199 and 16385 are not.
constexpr int kMinWindowSide = 200;
constexpr int kMaxWindowSide = 16384;
// Far above what the program writes (a few hundred bytes); a larger file is not read.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// Lets unique_ptr own a GError. unique_ptr does not call the deleter for null, which matters
// because g_error_free does not take null.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Frees strings that GLib and GTK hand over to the caller; they come from g_malloc, so delete
// would be the wrong release.
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// GTK returns a new string, or null when no row is selected. Null becomes an empty string, which
// at the next load selects nothing unless a row really is empty.
std::string combo_text(GtkWidget* combo) {
    GCharPtr text(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)));
    return text ? std::string(text.get()) : std::string();
}

// The texts of column 0 in row order, so that a position in the result is also the index for
// gtk_combo_box_set_active. Only top-level rows are walked.
std::vector<std::string> combo_entries(GtkWidget* combo) {
    std::vector<std::string> out;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* s = nullptr;
        // The model hands out a copy of the string, so it is freed below; -1 ends the argument
        // list.
        gtk_tree_model_get(model, &it, 0, &s, -1);
        // A row without text is kept as an empty string. Skipping it would shift the index of each
        // row after it.
        out.emplace_back(s != nullptr ? s : "");
        g_free(s);
    }
    return out;
}

// Exact, case-sensitive comparison; the first of equal entries wins. -1 means not found.
int index_of(const std::vector<std::string>& entries, const std::string& text) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == text) return static_cast<int>(i);
    }
    return -1;
}

// Selects the entry that reads `text` (its "changed" handler runs); false when there is none.
bool select_text(GtkWidget* combo, const std::optional<std::string>& text) {
    if (!text) return false;
    const int index = index_of(combo_entries(combo), *text);
    if (index < 0) return false;
    // A row that is already selected still counts as success, but is not set again.
    if (gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) != index) gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index);
    return true;
}

void apply_entry(GtkWidget* entry, const std::optional<std::string>& text) {
    // The limit counts bytes, not characters: 64 are taken, 65 are not. The UTF-8 check is needed
    // because GTK entries accept only valid UTF-8. A refused text leaves the entry as it is.
    if (text && text->size() <= kMaxEntryText && g_utf8_validate(text->c_str(), -1, nullptr)) {
        gtk_entry_set_text(GTK_ENTRY(entry), text->c_str());
    }
}

// A missing value leaves the button alone, which differs from a stored false. GTK emits "toggled"
// only if the state really changes.
void apply_toggle(GtkWidget* button, std::optional<bool> on) {
    if (on) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), *on);
}

// Applies a stored size only if both sides are present and in range; one bad side drops the pair.
// GTK uses the default size when the window is first shown, so this has to run before that.
void apply_default_size(GtkWidget* window, const Settings& s, const char* group) {
    const auto w = s.get_int(group, "width");
    const auto h = s.get_int(group, "height");
    if (window == nullptr || !w || !h) return;
    // Checked while the values are still 64-bit, so the casts to int below cannot cut off a huge
    // number from the file.
    if (*w < kMinWindowSide || *w > kMaxWindowSide || *h < kMinWindowSide || *h > kMaxWindowSide) return;
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(*w), static_cast<int>(*h));
}

void store_size(GtkWidget* window, Settings& s, const char* group) {
    if (window == nullptr) return;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    // A window of, say, 150 x 600 is not stored; the pair already in the settings stays, so width
    // and height always come from the same moment.
    if (w < kMinWindowSide || h < kMinWindowSide) return;
    s.set_int(group, "width", w);
    s.set_int(group, "height", h);
}

// The backend is applied without its handler, which would open the driver diagnostics dialog
// at start-up for "ASIO"; the lists are refreshed for it as the handler would.
void apply_backend(MainWindow& mw, const std::optional<std::string>& text) {
    if (!text) return;
    const int index = index_of(combo_entries(mw.backend_combo), *text);
    // An unknown backend text, or the one already selected, changes nothing and causes no list
    // refresh.
    if (index < 0 || index == gtk_combo_box_get_active(GTK_COMBO_BOX(mw.backend_combo))) return;
    // The handler is found by both function and data pointer, so these must be the ones it was
    // connected with. The unblock below must name the same pair, or the combo would stay deaf to
    // the user.
    g_signal_handlers_block_by_func(mw.backend_combo, reinterpret_cast<gpointer>(on_backend_changed_signal), &mw);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw.backend_combo), index);
    g_signal_handlers_unblock_by_func(mw.backend_combo, reinterpret_cast<gpointer>(on_backend_changed_signal), &mw);
    // Done before apply_device and apply_pw_source run, because they look up their entries in the
    // lists refreshed here. The PipeWire lists are refreshed only after the device refresh
    // succeeded.
    mw.catalogue.select_backend(backend_for_combo_index(index));
    if (mw.catalogue.refresh_devices().ok) mw.catalogue.refresh_pipewire_lists();
    refresh_status(mw);
}

// The one index whose entry `matches`, or -1 when none or several do.
template <typename T, typename Match>
int only_match(const std::vector<T>& entries, Match matches) {
    int found = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!matches(entries[i])) continue;
        // A second match ends the search without a result: in the list A, B, B the search for A
        // gives 0 and the search for B gives -1.
        if (found >= 0) return -1;
        found = static_cast<int>(i);
    }
    return found;
}

// What identifies a device from one run to the next: the server's or driver's identifier; a
// PortAudio id is only an index, and PortAudio's device name (the label) is its identifier.
std::string device_key(const AudioDeviceInfo& d) { return d.backend == kBackendPortAudio ? d.label : d.id; }

// The device by the server's identifier (name, serial); a file of an earlier version holds
// only the label, which is taken only when exactly one device shows it (a look-alike never
// wins). When the device is gone, the list's default entry.
void apply_device(MainWindow& mw, const std::optional<std::string>& id, const std::optional<std::string>& label) {
    // With nothing stored the current selection stays; the fallback to the default device is only
    // for a stored device that was not found.
    if ((!id && !label) || mw.device_labels.empty()) return;
    const std::vector<AudioDeviceInfo>& devices = mw.catalogue.devices(mw.catalogue.backend());
    int index = -1;
    // A stored identifier decides alone. If it matches no device, or several, the label is not
    // tried, since another device could carry the same one.
    if (id) {
        index = only_match(devices, [&](const AudioDeviceInfo& d) { return device_key(d) == *id; });
    } else {
        index = only_match(devices, [&](const AudioDeviceInfo& d) { return d.label == *label; });
    }
    // The index comes from the catalogue's list but selects a row of the combo, so it is also
    // checked against the labels. The same holds for the loop below.
    if (index >= 0 && static_cast<size_t>(index) < mw.device_labels.size()) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw.device_combo), index);
        return;
    }
    // Reached when no single device matched. If no entry is marked as default either, the
    // selection stays as it is.
    for (size_t i = 0; i < devices.size() && i < mw.device_labels.size(); ++i) {
        if (devices[i].is_default) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(mw.device_combo), static_cast<int>(i));
            return;
        }
    }
}

// The sound-server source by its name; an earlier file's label only when one entry has it.
void apply_pw_source(MainWindow& mw, const std::optional<std::string>& name, const std::optional<std::string>& label) {
    const UiSnapshot s = mw.session.snapshot();
    int index = -1;
    if (name) {
        // Names are searched in the snapshot, old labels in mw.source_labels; either index is then
        // used as a combo row, hence the size check below. Unlike a device, a source that is not
        // found has no fallback and the selection stays.
        index = only_match(s.pw_sources, [&](const PwSource& p) { return p.name == *name; });
    } else if (label) {
        index = only_match(mw.source_labels, [&](const std::string& l) { return l == *label; });
    }
    if (index >= 0 && static_cast<size_t>(index) < mw.source_labels.size())
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw.pw_source_combo), index);
}

// The entry's text from the file when `valid` takes it, else nothing (the entry keeps its
// default) and a log line.
std::optional<std::string> checked_entry(const Settings& s, const char* key, bool (*valid)(std::string_view)) {
    std::optional<std::string> text = s.get_string(kMain, key);
    // A missing key leaves here too, as nothing and without a log line; only a text that is
    // present and refused gets the warning.
    if (!text || valid(*text)) return text;
    log_message(kLogWarn, true, "Settings: %s is not a valid value for %s; the default is used",
                shown_entry_text(*text).c_str(), key);
    return std::nullopt;
}

// The encoding by its option name ("pcm24"); any other text keeps the default and is logged.
void apply_encoding(MainWindow& mw, const std::optional<std::string>& name) {
    if (!name) return;
    // The function goes on after the warning below, so the combo is set from this variable in that
    // case too; it starts as Float32.
    Encoding encoding = Encoding::Float32;
    if (!parse_encoding(*name, &encoding)) {
        log_message(kLogWarn, true, "Settings: %s is not a valid value for encoding; the default is used",
                    shown_entry_text(*name).c_str());
    }
    // The position in kEncodings is used as the combo row, so the two must keep the same order.
    for (size_t i = 0; i < sizeof kEncodings / sizeof kEncodings[0]; ++i) {
        if (kEncodings[i] == encoding) gtk_combo_box_set_active(GTK_COMBO_BOX(mw.encoding_combo), static_cast<int>(i));
    }
}

// The split by its seconds; a value that is not one of the choices keeps Off and is logged.
void apply_split(MainWindow& mw, const std::optional<int64_t>& seconds) {
    if (!seconds) return;
    for (size_t i = 0; i < sizeof kSplitChoices / sizeof kSplitChoices[0]; ++i) {
        // The choice is widened to 64 bits instead of narrowing the file's number. Cut to 32 bits,
        // 4294967356 would pass for 60.
        if (static_cast<int64_t>(kSplitChoices[i].seconds) == *seconds) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(mw.split_combo), static_cast<int>(i));
            return;
        }
    }
    log_message(kLogWarn, true, "Settings: %lld is not a valid value for split_seconds; the default is used",
                static_cast<long long>(*seconds));
}

// Runs while the window is being asked to close, before its widgets are destroyed, so the save can
// still read them.
gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer mw) {
    save_window_settings(*static_cast<MainWindow*>(mw));
    return FALSE;  // the window closes as before
}

// The file's text, read as the event log is opened: never waiting on a FIFO or a device
// (O_NONBLOCK), and only from a regular file of at most kMaxSettingsBytes. False with *why
// empty when there is no file, else with the reason.
bool read_settings_text(const std::string& path, std::string* text, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // An absent file is the normal first start. Leaving *why empty lets Settings::load log it
        // as information instead of a warning.
        if (errno != ENOENT) *why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The check uses the open descriptor, not the path, so it concerns the very file that is read
    // below even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) *why = "not a regular file";
    // Exactly 1048576 bytes are still accepted. This check refuses a large file before anything is
    // read.
    if (ok && st.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
        *why = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
        ok = false;
    }
    char buffer[16384];
    // Reads until end of file instead of trusting st_size, because the file can grow after fstat.
    // The limit is therefore tested again before each append. An interrupted read is repeated.
    // After a failure *text may hold a part of the file, so the caller must not use it.
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *why = std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text->size() + static_cast<size_t>(got) > kMaxSettingsBytes) {
            *why = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
            ok = false;
        } else {
            text->append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return ok;
}


}  // namespace

// Starts with an empty key file, so the getters answer nothing until a load or a set.
Settings::Settings() : file_(g_key_file_new()) {}
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

// Does not report failure to its caller: a missing, unreadable or malformed file gives an empty
// Settings and a log line.
Settings Settings::load(const std::string& path) {
    Settings s;
    std::string text;
    std::string why;
    if (!read_settings_text(path, &text, &why)) {
        const bool missing = why.empty();
        log_message(missing ? kLogInfo : kLogWarn, true, "Settings %s %s: defaults used", path.c_str(),
                    missing ? "not found" : why.c_str());
        return s;
    }
    GError* raw = nullptr;
    // KEEP_COMMENTS carries comments written by hand in the file through to the next save, which
    // writes this same key file back.
    if (!g_key_file_load_from_data(s.file_.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, &raw)) {
        const ErrorPtr error(raw);
        log_message(kLogWarn, true, "Settings %s %s: defaults used", path.c_str(), error ? error->message : "unreadable");
        s = Settings();  // nothing of a half-read file
    }
    return s;
}

// Returns false with the reason in *error, which may be null when the caller does not want it.
bool Settings::save(const std::string& path, std::string* error) const {
    GCharPtr folder(g_path_get_dirname(path.c_str()));
    // Creates the missing folders of the path, open to the owner only; folders that already exist
    // keep their mode.
    if (g_mkdir_with_parents(folder.get(), 0700) != 0) {
        if (error != nullptr) *error = std::string("cannot create ") + folder.get() + ": " + std::strerror(errno);
        return false;
    }
    // g_key_file_save_to_file writes through g_file_set_contents: a temporary file in the same
    // folder, flushed, then renamed over the old one.
    GError* raw = nullptr;
    if (!g_key_file_save_to_file(file_.get(), path.c_str(), &raw)) {
        const ErrorPtr e(raw);
        if (error != nullptr) *error = e ? e->message : "cannot write";
        return false;
    }
    return true;
}

// A key with an empty value gives an empty string, a missing key gives nothing; callers such as
// output_dir_setting have to test for both.
std::optional<std::string> Settings::get_string(const char* group, const char* key) const {
    GCharPtr value(g_key_file_get_string(file_.get(), group, key, nullptr));
    if (!value) return std::nullopt;
    return std::string(value.get());
}

std::optional<int64_t> Settings::get_int(const char* group, const char* key) const {
    GError* raw = nullptr;
    const gint64 v = g_key_file_get_int64(file_.get(), group, key, &raw);
    // GLib returns 0 on failure, and 0 can also be stored, so only the error tells a missing key
    // from a real zero.
    if (raw != nullptr) {
        g_error_free(raw);
        return std::nullopt;
    }
    return v;
}

std::optional<double> Settings::get_double(const char* group, const char* key) const {
    GError* raw = nullptr;
    const double v = g_key_file_get_double(file_.get(), group, key, &raw);
    if (raw != nullptr) {
        g_error_free(raw);
        return std::nullopt;
    }
    // "nan" and "inf" can be parsed as numbers without an error. A later range check would not
    // stop a NaN, because comparisons with it are false.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// GKeyFile takes true, false, 1 and 0; other text is an error and counts as not set, so the widget
// keeps its state.
std::optional<bool> Settings::get_bool(const char* group, const char* key) const {
    GError* raw = nullptr;
    const gboolean v = g_key_file_get_boolean(file_.get(), group, key, &raw);
    if (raw != nullptr) {
        g_error_free(raw);
        return std::nullopt;
    }
    return v != FALSE;
}

// Removing a key or group that does not exist does nothing, as the error is ignored.
void Settings::remove(const char* group, const char* key) {
    g_key_file_remove_key(file_.get(), group, key, nullptr);
}

// The setters create a missing group and change memory only; the file changes at save. GLib
// escapes line breaks and leading spaces, so get_string returns the same text.
void Settings::set_string(const char* group, const char* key, const std::string& value) {
    g_key_file_set_string(file_.get(), group, key, value.c_str());
}
void Settings::set_int(const char* group, const char* key, int64_t value) {
    g_key_file_set_int64(file_.get(), group, key, value);
}
// GLib writes the number with a decimal point in every locale, so a file saved under one language
// setting can be read under another.
void Settings::set_double(const char* group, const char* key, double value) {
    g_key_file_set_double(file_.get(), group, key, value);
}
void Settings::set_bool(const char* group, const char* key, bool value) {
    g_key_file_set_boolean(file_.get(), group, key, value);
}

std::string settings_path() {
    const char* xdg = g_getenv("XDG_CONFIG_HOME");
    // The variable is read afresh at each call, while GLib keeps the folder it found first. A
    // relative value is ignored, as the XDG rules demand. With XDG_CONFIG_HOME=/tmp/c the result
    // is /tmp/c/rer-recorder/settings.ini.
    const std::string base = xdg != nullptr && g_path_is_absolute(xdg) ? xdg : g_get_user_config_dir();
    GCharPtr path(g_build_filename(base.c_str(), kProgramFolder, kFileName, nullptr));
    return path.get();
}

std::optional<std::string> output_dir_setting(const Settings& settings) {
    std::optional<std::string> folder = settings.get_string(kMain, "output_dir");
    // A folder that is gone counts as not set for this run, but its key is not removed. If no
    // other folder is chosen, the save leaves it in place, so a drive that was not mounted is used
    // again next time.
    if (!folder || folder->empty() || !g_file_test(folder->c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
    return folder;
}

void set_output_dir_setting(Settings& settings, const std::string& folder) {
    settings.set_string(kMain, "output_dir", folder);
}

std::string desktop_takes_folder() {
    // GLib owns this string and gives null when the desktop defines no music folder; the return
    // copies it. The fallback is Music in the home folder.
    if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC); music != nullptr && *music != '\0')
        return music;
    GCharPtr fallback(g_build_filename(g_get_home_dir(), "Music", nullptr));
    return fallback.get();
}

// Creates the desktop's folder if needed and makes it the output folder; on failure the session's
// folder is left unchanged.
void use_desktop_takes_folder(MainWindow& mw) {
    if (mw.output_dir_chosen) return;
    const std::string folder = desktop_takes_folder();
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0 || !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
        log_message(kLogWarn, true, "Takes stay in the working directory: cannot create %s: %s", folder.c_str(),
                    std::strerror(errno));
        return;
    }
    // output_dir_chosen stays false here, so save_window_settings does not write this default as
    // if the user had picked it, and a later change of the desktop's music folder takes effect.
    mw.session.set_output_dir(folder);
    if (mw.output_dir_button != nullptr)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(mw.output_dir_button), folder.c_str());
    refresh_status(mw);
}

void load_window_settings(MainWindow& mw) {
    mw.settings = Settings::load(settings_path());
    const Settings& s = mw.settings;

    // The spin button clamps the value to its own range, so a number outside it ends at the
    // nearest limit.
    if (const auto minutes = s.get_int(kMain, "minutes")) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw.minutes_spin), static_cast<double>(*minutes));
    }
    select_text(mw.fft_size_combo, s.get_string(kMain, "fft_size"));
    select_text(mw.fft_window_combo, s.get_string(kMain, "fft_window"));
    apply_entry(mw.kaiser_entry, checked_entry(s, "kaiser_beta", kaiser_beta_entry_valid));
    if (const auto view = s.get_string(kMain, "view_channel")) choose_view_channel(mw, *view);
    if (mw.take_rate_entry != nullptr)
        apply_entry(mw.take_rate_entry, checked_entry(s, "take_rate", take_rate_entry_valid));
    if (mw.take_channels_entry != nullptr)
        apply_entry(mw.take_channels_entry, checked_entry(s, "take_channels", take_channels_entry_valid));
    select_text(mw.loopback_mode_combo, s.get_string(kMain, "loopback_mode"));
    apply_toggle(mw.vad_check, s.get_bool(kMain, "vad_enabled"));
    apply_entry(mw.vad_threshold_entry, checked_entry(s, "vad_threshold_db", threshold_entry_valid));
    apply_entry(mw.episode_entry, checked_entry(s, "episode_sec", episode_entry_valid));
    apply_entry(mw.pre_roll_entry, checked_entry(s, "vad_pre_roll_ms", pre_roll_entry_valid));
    apply_entry(mw.hangover_entry, checked_entry(s, "vad_hangover_ms", hangover_entry_valid));
    select_text(mw.wave_amp_combo, s.get_string(kMain, "wave_amp"));
    apply_encoding(mw, s.get_string(kMain, "encoding"));
    apply_split(mw, s.get_int(kMain, "split_seconds"));
    // This order matters: a changed backend refreshes the device and source lists, and a selection
    // made before that would refer to the old rows.
    apply_backend(mw, s.get_string(kMain, "backend"));
    apply_device(mw, s.get_string(kMain, "device_id"), s.get_string(kMain, "device"));
    apply_pw_source(mw, s.get_string(kMain, "pw_source_name"), s.get_string(kMain, "pw_source"));
    apply_default_size(mw.window, s, kMain);
    if (const auto folder = output_dir_setting(s)) {
        // Marks the folder as the user's choice: use_desktop_takes_folder then leaves it alone,
        // and the save writes it back.
        mw.output_dir_chosen = true;
        mw.session.set_output_dir(*folder);
        if (mw.output_dir_button != nullptr)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(mw.output_dir_button), folder->c_str());
    }

    reload_slm_settings(mw);
    if (const auto seconds = s.get_int(kMain, "pre_record_s"); seconds && mw.pre_record_spin != nullptr)
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(mw.pre_record_spin), static_cast<double>(*seconds));
    // Last: the monitor starts on the source and format chosen above.
    if (mw.monitor_check != nullptr) apply_toggle(mw.monitor_check, s.get_bool(kMain, "monitor"));

    Rta& rta = mw.analyzer;
    // The analyzer's widgets are touched only if its window exists; the save makes the same test.
    if (rta.rta_window != nullptr) {
        select_text(rta.avg_combo, s.get_string(kAnalyzer, "avg"));
        select_text(rta.resolution_combo, s.get_string(kAnalyzer, "resolution"));
        select_text(rta.weighting_combo, s.get_string(kAnalyzer, "weighting"));
        select_text(rta.cal_combo, s.get_string(kAnalyzer, "cal"));
        select_text(rta.smoothing_combo, s.get_string(kAnalyzer, "smoothing"));
        select_text(rta.y_range_combo, s.get_string(kAnalyzer, "y_range"));
        apply_toggle(rta.bars_check, s.get_bool(kAnalyzer, "bars"));
        // The slider clamps the value to its range; get_double has already dropped values that are
        // not finite.
        if (const auto alpha = s.get_double(kAnalyzer, "bar_alpha")) {
            gtk_range_set_value(GTK_RANGE(rta.alpha_scale), *alpha);
        }
        apply_default_size(rta.rta_window, s, kAnalyzer);
    }

    // The handler receives the address of mw, so mw must outlive the connection. The window and
    // the handler id are both handed to settings_saver.
    const gulong id = g_signal_connect(mw.window, "delete-event", G_CALLBACK(on_main_delete), &mw);
    mw.settings_saver.reset(mw.window, id);
}

void save_window_settings(MainWindow& mw) {
    // Writes into the settings that were loaded, not into a new object, so keys that are not set
    // below keep their values from the file.
    Settings& s = mw.settings;
    s.set_int(kMain, "minutes", gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(mw.minutes_spin)));
    s.set_string(kMain, "backend", combo_text(mw.backend_combo));
    // The device and the source by the server's identifiers; the labels too, for earlier
    // versions of the program that read only them.
    const UiSnapshot shown = mw.session.snapshot();
    // -1 means no selection. Then, or when the row lies beyond the snapshot's list, the stored
    // device stays instead of being overwritten with nothing.
    const int device = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.device_combo));
    if (device >= 0 && static_cast<size_t>(device) < shown.devices.size()) {
        const AudioDeviceInfo& d = shown.devices[static_cast<size_t>(device)];
        s.set_string(kMain, "device", d.label);
        s.set_string(kMain, "device_id", device_key(d));
    }
    const int source = gtk_combo_box_get_active(GTK_COMBO_BOX(mw.pw_source_combo));
    // The label and the name come from two lists, so the row must exist in both; otherwise neither
    // key is changed and the stored pair stays consistent.
    if (source >= 0 && static_cast<size_t>(source) < shown.pw_sources.size() &&
        static_cast<size_t>(source) < mw.source_labels.size()) {
        s.set_string(kMain, "pw_source", mw.source_labels[static_cast<size_t>(source)]);
        s.set_string(kMain, "pw_source_name", shown.pw_sources[static_cast<size_t>(source)].name);
    }
    s.set_string(kMain, "fft_size", combo_text(mw.fft_size_combo));
    s.set_string(kMain, "fft_window", combo_text(mw.fft_window_combo));
    // Entry texts are stored as typed, even if invalid; checked_entry judges them at the next load
    // and falls back to the default.
    s.set_string(kMain, "kaiser_beta", gtk_entry_get_text(GTK_ENTRY(mw.kaiser_entry)));
    // Not read from a widget like its neighbours: this is the text that choose_view_channel gets
    // back at the next load.
    s.set_string(kMain, "view_channel", mw.view_choice.wanted);
    if (mw.take_rate_entry != nullptr)
        s.set_string(kMain, "take_rate", gtk_entry_get_text(GTK_ENTRY(mw.take_rate_entry)));
    if (mw.take_channels_entry != nullptr)
        s.set_string(kMain, "take_channels", gtk_entry_get_text(GTK_ENTRY(mw.take_channels_entry)));
    s.set_string(kMain, "loopback_mode", combo_text(mw.loopback_mode_combo));
    s.set_bool(kMain, "vad_enabled", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mw.vad_check)));
    if (mw.monitor_check != nullptr)
        s.set_bool(kMain, "monitor", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mw.monitor_check)));
    if (mw.pre_record_spin != nullptr)
        s.set_int(kMain, "pre_record_s", gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(mw.pre_record_spin)));
    s.set_string(kMain, "vad_threshold_db", gtk_entry_get_text(GTK_ENTRY(mw.vad_threshold_entry)));
    s.set_string(kMain, "episode_sec", gtk_entry_get_text(GTK_ENTRY(mw.episode_entry)));
    s.set_string(kMain, "vad_pre_roll_ms", gtk_entry_get_text(GTK_ENTRY(mw.pre_roll_entry)));
    s.set_string(kMain, "vad_hangover_ms", gtk_entry_get_text(GTK_ENTRY(mw.hangover_entry)));
    s.set_string(kMain, "wave_amp", combo_text(mw.wave_amp_combo));
    // The option name, not the combo's label, because apply_encoding reads it back with
    // parse_encoding. The split below is likewise stored in seconds, not as a row number, so its
    // choices can be reordered without changing what a file means.
    s.set_string(kMain, "encoding", encoding_name(encoding_choice(mw)));
    s.set_int(kMain, "split_seconds", static_cast<int64_t>(split_choice_seconds(mw)));
    store_size(mw.window, s, kMain);
    // Only a folder the user chose is stored; the desktop's default is worked out anew at each
    // start.
    if (mw.output_dir_chosen && !mw.session.output_dir().empty())
        set_output_dir_setting(s, mw.session.output_dir());

    Rta& rta = mw.analyzer;
    // Without an analyzer window its whole group keeps the values from the file.
    if (rta.rta_window != nullptr) {
        s.set_string(kAnalyzer, "avg", combo_text(rta.avg_combo));
        s.set_string(kAnalyzer, "resolution", combo_text(rta.resolution_combo));
        s.set_string(kAnalyzer, "weighting", combo_text(rta.weighting_combo));
        s.set_string(kAnalyzer, "cal", combo_text(rta.cal_combo));
        s.set_string(kAnalyzer, "smoothing", combo_text(rta.smoothing_combo));
        s.set_string(kAnalyzer, "y_range", combo_text(rta.y_range_combo));
        s.set_bool(kAnalyzer, "bars", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rta.bars_check)));
        s.set_double(kAnalyzer, "bar_alpha", gtk_range_get_value(GTK_RANGE(rta.alpha_scale)));
        store_size(rta.rta_window, s, kAnalyzer);
    }

    const std::string path = settings_path();
    std::string error;
    // A failed save is only logged. The function returns nothing, so on_main_delete still lets the
    // window close.
    if (!s.save(path, &error)) log_message(kLogWarn, true, "Settings not saved to %s: %s", path.c_str(), error.c_str());
}

}  // namespace rer
