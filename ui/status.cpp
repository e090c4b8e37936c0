#include "ui/status.h"

#include <cstdio>
#include <utility>

#include "app/app_model.h"
#include "ui/main_window.h"
#include "ui/record_controls.h"
#include "ui/source_lists.h"
#include "ui/ui_clock.h"

namespace rer {

namespace {
const std::vector<AudioDeviceInfo>& no_devices() {
    static const std::vector<AudioDeviceInfo> empty;
    return empty;
}

void set_label(GtkWidget* label, const std::string& text) { gtk_label_set_text(GTK_LABEL(label), text.c_str()); }
}  // namespace

const std::vector<AudioDeviceInfo>& devices_for_backend(const AppModel& model, AudioBackend backend) {
    switch (backend) {
        case kBackendNone:
            return model.wasapi_devices.empty() ? model.pa_devices : model.wasapi_devices;
        case kBackendPortAudio:
            return model.pa_devices;
        case kBackendWasapi:
            return model.wasapi_devices;
        case kBackendAsio:
            return model.asio_devices;
        default:
            return no_devices();
    }
}

UiSnapshot take_ui_snapshot(AppModel& model) {
    UiSnapshot s;
    AnalysisResult result = model.worker.snapshot();
    s.waveform = result.waveform;
    s.spectrum = std::move(result.spectrum);  // the worker's copy is ours; no second copy
    s.rms_dbfs = result.rms_dbfs;
    s.vad_active = result.vad_active;
    if (model.processor) {
        const AnalysisConfig config = model.processor->config();
        s.vad_enabled = config.vad_enabled;
        s.vad_threshold_db = config.vad_threshold_db;
        s.vad_episode_ms = config.vad_episode_ms;
        s.fft_size = config.fft_size;
        s.window = config.window;
        s.kaiser_beta = config.kaiser_beta;
    }
    s.sample_rate = model.current_sample_rate.load();
    s.channels = model.current_channels.load();
    s.captured_bytes = model.captured_bytes.load();
    s.bytes_written = model.disk_writer.bytes_written();
    s.disk_drop_bytes = model.disk_drop_bytes.load();
    s.proc_drop_bytes = model.proc_drop_bytes.load();
    s.recording = model.recording.load();
    if (s.recording) {
        const uint64_t now = ui_now_ms();
        s.elapsed_ms = now >= model.start_ms ? now - model.start_ms : 0;
    }
    s.limit_ms = model.limit_ms;
    s.devices = devices_for_backend(model, model.backend);
    s.device_index = model.device_index;
    s.backend = model.backend;
    s.norm_in_drop_bytes = model.audio_backend.norm_in_drop();
    s.norm_out_drop_bytes = model.audio_backend.norm_out_drop();
    s.backend_name = model.audio_backend.backend_name();
    s.pw_sources = model.pw_sources;
    s.pw_source_index = model.pw_source_index;
    s.pw_apps = model.pw_apps;
    s.app_index = model.app_index;
    s.default_sink = model.default_sink;
    s.raw_path = model.raw_path;
    s.wav_path = model.wav_path;
    return s;
}

double progress_fraction(const UiSnapshot& s) {
    if (s.limit_ms == 0) return 0.0;
    const double fraction = static_cast<double>(s.elapsed_ms) / static_cast<double>(s.limit_ms);
    if (fraction >= 1.0) return 1.0;
    if (fraction <= 0.0) return 0.0;
    return fraction;
}

std::string format_progress_text(double fraction) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%%", fraction * 100.0);
    return buffer;
}

std::string format_level_line(const UiSnapshot& s) {
    char buffer[128];
    if (s.vad_enabled) {
        std::snprintf(buffer, sizeof buffer, "RMS %.1f dBFS  [%s]", static_cast<double>(s.rms_dbfs),
                      s.vad_active ? "ACTIVE" : "WAIT");
    } else {
        std::snprintf(buffer, sizeof buffer, "RMS %.1f dBFS", static_cast<double>(s.rms_dbfs));
    }
    return buffer;
}

std::string format_raw_line(const UiSnapshot& s) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "RAW: %s", s.raw_path.c_str());
    return buffer;
}

std::string format_wav_line(const UiSnapshot& s) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "WAV: %s", s.wav_path.c_str());
    return buffer;
}

std::string format_counters_line(const UiSnapshot& s) {
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer,
                  "Backend=%s Captured=%llu Written=%llu DiskDrop=%llu ProcDrop=%llu NormInDrop=%llu "
                  "NormOutDrop=%llu SR=%u CH=%u FFT=%u",
                  s.backend_name.c_str(), static_cast<unsigned long long>(s.captured_bytes),
                  static_cast<unsigned long long>(s.bytes_written), static_cast<unsigned long long>(s.disk_drop_bytes),
                  static_cast<unsigned long long>(s.proc_drop_bytes),
                  static_cast<unsigned long long>(s.norm_in_drop_bytes),
                  static_cast<unsigned long long>(s.norm_out_drop_bytes), static_cast<unsigned>(s.sample_rate),
                  static_cast<unsigned>(s.channels), static_cast<unsigned>(s.fft_size));
    return buffer;
}

gboolean on_timer_tick(MainWindow& mw) {
    AppModel& model = *mw.model;
    {
        const UiSnapshot s = take_ui_snapshot(model);
        if (s.recording && s.limit_ms != 0 && s.elapsed_ms >= s.limit_ms) on_stop_clicked(mw);
    }
    model.health_check_loopback();
    const bool changed = model.sinks_changed.exchange(false);
    if (changed) model.refresh_pipewire_lists();
    follow_server_devices(mw, changed);
    refresh_status(mw);
    return TRUE;
}

void refresh_status(MainWindow& mw) {
    AppModel& model = *mw.model;
    const UiSnapshot s = take_ui_snapshot(model);

    // Backend devices.
    std::vector<std::string> labels;
    labels.reserve(s.devices.size());
    for (const AudioDeviceInfo& d : s.devices) labels.push_back(d.label);
    const bool pick_first_device = s.device_index < 0 && !labels.empty();
    sync_combo(mw, mw.device_combo, labels, pick_first_device ? 0 : s.device_index,
               G_CALLBACK(on_device_changed_signal), mw.device_labels);
    if (pick_first_device) model.device_index = 0;

    // Sound-server sources.
    labels = pw_source_labels(s.pw_sources);
    const bool pick_first_source = s.pw_source_index < 0 && !labels.empty();
    sync_combo(mw, mw.pw_source_combo, labels, pick_first_source ? 0 : s.pw_source_index,
               G_CALLBACK(on_pw_source_changed_signal), mw.source_labels);
    if (pick_first_source) model.pw_source_index = 0;

    // Loopback target: every sink, the one a person chose or else the default selected.
    labels = pw_target_labels(model.pw_sinks);
    sync_combo(mw, mw.target_combo, labels, pw_target_index(labels, mw.target_choice, s.default_sink),
               G_CALLBACK(on_target_changed_signal), mw.target_labels);

    // Applications.
    labels = pw_app_labels(s.pw_apps, model.pw_sink_inputs, model.pw_sinks);
    const bool pick_first_app = s.app_index < 0 && !labels.empty();
    sync_combo(mw, mw.app_combo, labels, pick_first_app ? 0 : s.app_index, G_CALLBACK(on_app_changed_signal),
               mw.app_labels);
    if (pick_first_app) model.app_index = 0;

    const double fraction = progress_fraction(s);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progress_bar), fraction);
    set_label(mw.progress_label, s.limit_ms != 0 ? format_progress_text(fraction) : std::string("0.0%"));

    set_label(mw.rms_label, format_level_line(s));
    set_label(mw.raw_label, format_raw_line(s));
    set_label(mw.wav_label, format_wav_line(s));
    set_label(mw.status_label, format_counters_line(s));

    if (!s.spectrum.empty() && s.fft_size > 7 && s.sample_rate > 7999) {
        mw.analyzer.update(s.spectrum, s.fft_size, s.sample_rate);
    }
    gtk_widget_queue_draw(mw.scope_area);
}

}  // namespace rer
