#include "ui/status.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ui/main_window.h"
#include "ui/notify.h"
#include "ui/record_controls.h"
#include "ui/scope_view.h"
#include "ui/source_lists.h"
#include "ui/ui_clock.h"

namespace rer {

namespace {

// How often the lines that change with every tick of a take are set (see refresh_status).
constexpr uint64_t kTakeLinesIntervalMs = 250;

}  // namespace

bool set_label_text(GtkWidget* label, const std::string& text) {
    // Setting a label's text, even the same text, makes GTK measure the label and lay out the
    // window again; most lines are the same from one tick to the next.
    const gchar* current = gtk_label_get_text(GTK_LABEL(label));
    if (current != nullptr && text == current) return false;
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    return true;
}

namespace {
void set_label(GtkWidget* label, const std::string& text) { set_label_text(label, text); }

// The window names the take's file in full, so that it can be found: a relative name is under
// the working directory.
std::string full_wav_line(const UiSnapshot& s) {
    if (s.wav_path.empty() || g_path_is_absolute(s.wav_path.c_str())) return format_wav_line(s);
    gchar* full = g_canonicalize_filename(s.wav_path.c_str(), nullptr);
    char buffer[1024];  // as long as format_wav_line's
    std::snprintf(buffer, sizeof buffer, "WAV: %s", full);
    g_free(full);
    return buffer;
}

// Setting a progress bar's fraction, even the one it shows, makes GTK lay it out and repaint it:
// an idle window would send the X server a paint every tick.
void set_fraction(GtkWidget* bar, double fraction) {
    if (gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)) == std::clamp(fraction, 0.0, 1.0)) return;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), fraction);
}

// The take's time on the bar; no text (and no change) outside a take.
void set_bar_text(GtkWidget* bar, const std::string& text) {
    GtkProgressBar* b = GTK_PROGRESS_BAR(bar);
    const bool show = !text.empty();
    if (static_cast<bool>(gtk_progress_bar_get_show_text(b)) != show) gtk_progress_bar_set_show_text(b, show);
    const char* shown = gtk_progress_bar_get_text(b);
    if (show && (shown == nullptr || text != shown)) gtk_progress_bar_set_text(b, text.c_str());
}

// Repaints the plots of the view that a new result changes: the waveform with every result, the
// spectrum only with a new one (the panels, grids and axis labels around them stay as they are).
void queue_scope_plots(GtkWidget* area, bool waveform, bool spectrum) {
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    const ScopeGeometry g = scope_geometry(a.width, a.height);
    const ScopeRegions r = scope_changing_regions(g);
    if (waveform) gtk_widget_queue_draw_area(area, r.waveform.x, r.waveform.y, r.waveform.width, r.waveform.height);
    if (spectrum) gtk_widget_queue_draw_area(area, r.spectrum.x, r.spectrum.y, r.spectrum.width, r.spectrum.height);
}
}  // namespace

gboolean on_timer_tick(MainWindow& mw) {
    // The session ends a take by itself (its length from the first frame, a full disk, a lost
    // capture) and reports when a stop's conversion is done.
    switch (mw.session.poll()) {
        case RecordingSession::Event::EndedItself:
            gtk_widget_set_sensitive(mw.stop_button, FALSE);
            // Said in the status area (the session's line) and to whoever is not looking.
            send_desktop_notification("Recording stopped", mw.session.message());
            gtk_widget_set_sensitive(mw.marker_button, FALSE);
            break;
        case RecordingSession::Event::Finished:
            on_session_finished(mw);
            break;
        case RecordingSession::Event::None:
            break;
    }
    follow_monitor_choice(mw);
    mw.catalogue.health_check_loopback();
    const bool changed = mw.catalogue.take_sinks_changed();
    if (changed) mw.catalogue.refresh_pipewire_lists();
    if (changed) choose_created_loopback(mw);
    follow_server_devices(mw, changed);
    refresh_status(mw);
    return TRUE;
}

void refresh_status(MainWindow& mw) {
    // The one snapshot of this refresh: the lines below and the next paint of the view read it.
    mw.shown = mw.session.snapshot();
    const UiSnapshot& s = mw.shown;

    // Backend devices.
    std::vector<std::string> labels = device_list_labels(s.devices);
    const bool pick_first_device = s.device_index < 0 && !labels.empty();
    sync_combo(mw, mw.device_combo, labels, pick_first_device ? 0 : s.device_index,
               G_CALLBACK(on_device_changed_signal), mw.device_labels);
    if (pick_first_device) mw.catalogue.select_device(0);

    // Sound-server sources.
    labels = pw_source_labels(s.pw_sources);
    const bool pick_first_source = s.pw_source_index < 0 && !labels.empty();
    sync_combo(mw, mw.pw_source_combo, labels, pick_first_source ? 0 : s.pw_source_index,
               G_CALLBACK(on_pw_source_changed_signal), mw.source_labels);
    if (pick_first_source) mw.catalogue.select_pw_source(0);

    // Loopback target: every sink, the one a person chose or else the default selected.
    labels = pw_target_labels(s.pw_sinks);
    sync_combo(mw, mw.target_combo, labels, pw_target_index(labels, mw.target_choice, s.default_sink),
               G_CALLBACK(on_target_changed_signal), mw.target_labels);

    // Applications.
    labels = pw_app_labels(s.pw_apps, s.pw_sink_inputs, s.pw_sinks);
    const bool pick_first_app = s.app_index < 0 && !labels.empty();
    sync_combo(mw, mw.app_combo, labels, pick_first_app ? 0 : s.app_index, G_CALLBACK(on_app_changed_signal),
               mw.app_labels);
    if (pick_first_app) mw.catalogue.select_app(0);

    // A label whose text changes has GTK measure it and lay out the window again. During a take
    // the level, counter and progress lines change with every tick: they are set a few times
    // a second, which reads the same, and at once when the take starts, stops or
    // finishes converting; outside a take they are set every tick (and change only then).
    const uint64_t now = ui_now_ms();
    const bool lines_due = !(s.recording || s.finishing) || s.recording != mw.lines_recording ||
                           s.finishing != mw.lines_finishing || now - mw.lines_set_ms >= kTakeLinesIntervalMs;
    if (lines_due) {
        mw.lines_set_ms = now;
        mw.lines_recording = s.recording;
        mw.lines_finishing = s.finishing;
    }
    if (s.finishing) {
        // While a stop converts, the bar and its label show the conversion.
        set_fraction(mw.progress_bar, s.convert_fraction < 0 ? 0.0 : s.convert_fraction);
        set_bar_text(mw.progress_bar, std::string());
        if (lines_due) set_label(mw.progress_label, format_session_line(s));
    } else {
        const double fraction = progress_fraction(s);
        set_fraction(mw.progress_bar, fraction);
        if (lines_due) {
            set_label(mw.progress_label, s.limit_ms != 0 ? format_progress_text(fraction) : std::string("0.0%"));
            set_bar_text(mw.progress_bar, format_take_time(s));
        }
    }

    if (lines_due) set_label(mw.rms_label, format_level_line(s));
    set_label(mw.raw_label, format_raw_line(s));
    set_label(mw.wav_label, full_wav_line(s));
    if (lines_due) set_label(mw.status_label, format_counters_line(s));
    set_label(mw.session_label, format_session_line(s));
    set_label(mw.free_space_label, format_free_space_line(s));
    set_label(mw.encoding_label, format_encoding_line(s));
    const MeterSnapshot meters_before = mw.meters.snapshot();
    mw.meters.update(mw.session.take_meter_interval(), now);
    // The take's line follows the meters tick by tick: its peak and clips are the ones the
    // meters and the clip lights show.
    set_label(mw.take_label, format_take_line(mw.session.meter_totals(), mw.session.loudness()));

    // Repaints only for something new: a result the worker published since the last refresh,
    // another amplification, FFT size or rate; meters that moved. An idle window paints nothing.
    // The analyzer averages spectra: each one once, not once for every result that still carries it.
    if (s.spectrum != mw.fed_spectrum && !s.spectrum->empty() && s.analysis.fft_size > 7 &&
        s.analysis.sample_rate > 7999) {
        mw.fed_spectrum = s.spectrum;
        mw.analyzer.set_window(s.analysis.window, s.analysis.kaiser_beta);
        mw.analyzer.update(*s.spectrum, s.analysis.fft_size, s.analysis.sample_rate);
    }
    const ScopeKey key{s.result_generation, s.spectrum.get(),
                       gtk_combo_box_get_active(GTK_COMBO_BOX(mw.wave_amp_combo)), s.analysis.fft_size,
                       s.analysis.sample_rate};
    if (!(key == mw.drawn_scope)) {
        // Another amplification, FFT size or rate changes titles and labels: the whole view.
        const ScopeKey& drawn = mw.drawn_scope;
        const bool only_traces = key.amp_index == drawn.amp_index && key.fft_size == drawn.fft_size &&
                                 key.sample_rate == drawn.sample_rate;
        const bool new_waveform = key.result_generation != drawn.result_generation;
        const bool new_spectrum = key.spectrum != drawn.spectrum;
        mw.drawn_scope = key;
        if (only_traces) {
            queue_scope_plots(mw.scope_area, new_waveform, new_spectrum);
        } else {
            gtk_widget_queue_draw(mw.scope_area);
        }
    }
    queue_meter_redraw(mw.meter_area, meters_before, mw.meters.snapshot());
    refresh_slm_panel(mw, s);
    refresh_view_choice(mw, s.analysis.channels);
}

}  // namespace rer
