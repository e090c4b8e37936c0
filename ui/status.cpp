#include "ui/status.h"

#include <cstdio>
#include <utility>

#include "ui/main_window.h"
#include "ui/record_controls.h"
#include "ui/source_lists.h"
#include "ui/ui_clock.h"

namespace rer {

namespace {

bool same_meters(const MeterSnapshot& a, const MeterSnapshot& b) {
    return a.channels == b.channels && a.peak_dbfs == b.peak_dbfs && a.rms_dbfs == b.rms_dbfs &&
           a.hold_dbfs == b.hold_dbfs && a.clip_lit == b.clip_lit;
}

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
}  // namespace

gboolean on_timer_tick(MainWindow& mw) {
    // The session ends a take by itself (its length from the first frame, a full disk, a lost
    // capture) and reports when a stop's conversion is done.
    switch (mw.session.poll()) {
        case RecordingSession::Event::EndedItself:
            gtk_widget_set_sensitive(mw.stop_button, FALSE);
            break;
        case RecordingSession::Event::Finished:
            on_session_finished(mw);
            break;
        case RecordingSession::Event::None:
            break;
    }
    mw.catalogue.health_check_loopback();
    const bool changed = mw.catalogue.take_sinks_changed();
    if (changed) mw.catalogue.refresh_pipewire_lists();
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

    if (s.finishing) {
        // While a stop converts, the bar and its label show the conversion.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progress_bar), s.convert_fraction < 0 ? 0.0 : s.convert_fraction);
        set_label(mw.progress_label, format_session_line(s));
    } else {
        const double fraction = progress_fraction(s);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progress_bar), fraction);
        set_label(mw.progress_label, s.limit_ms != 0 ? format_progress_text(fraction) : std::string("0.0%"));
    }

    set_label(mw.rms_label, format_level_line(s));
    set_label(mw.raw_label, format_raw_line(s));
    set_label(mw.wav_label, format_wav_line(s));
    set_label(mw.status_label, format_counters_line(s));
    set_label(mw.session_label, format_session_line(s));
    set_label(mw.free_space_label, format_free_space_line(s));
    const MeterSnapshot meters_before = mw.meters.snapshot();
    mw.meters.update(mw.session.take_meter_interval(), ui_now_ms());
    set_label(mw.take_label, format_take_line(mw.session.meter_totals(), mw.session.loudness()));

    // Repaints only for something new: a result the worker published since the last refresh,
    // another amplification, FFT size or rate; meters that moved. An idle window paints nothing.
    if (s.result_generation != mw.fed_generation && !s.spectrum->empty() && s.analysis.fft_size > 7 &&
        s.analysis.sample_rate > 7999) {
        mw.fed_generation = s.result_generation;
        mw.analyzer.set_window(s.analysis.window, s.analysis.kaiser_beta);
        mw.analyzer.update(*s.spectrum, s.analysis.fft_size, s.analysis.sample_rate);
    }
    const ScopeKey key{s.result_generation, gtk_combo_box_get_active(GTK_COMBO_BOX(mw.wave_amp_combo)),
                       s.analysis.fft_size, s.analysis.sample_rate};
    if (!(key == mw.drawn_scope)) {
        mw.drawn_scope = key;
        gtk_widget_queue_draw(mw.scope_area);
    }
    if (!same_meters(meters_before, mw.meters.snapshot())) gtk_widget_queue_draw(mw.meter_area);
    refresh_slm_panel(mw, s);
}

}  // namespace rer
