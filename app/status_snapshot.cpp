/*
 * Copies the recording core's live state into one plain record and turns that record into status
 * texts. take_ui_snapshot gathers the worker's result, the counters, the paths and the meter, and
 * lets the catalogue add its lists. The formatters read only the record they are given, so lines
 * made from one snapshot agree with each other. Fields such as finishing, monitoring and
 * free_minutes keep their defaults here; the recording session has to fill them in before the
 * lines that depend on them mean anything.
 */
#include "app/status_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/recording_core.h"
#include "app/source_catalogue.h"
#include "core/session_clock.h"

namespace rer {

UiSnapshot take_ui_snapshot(RecordingCore& core, const SourceCatalogue& sources) {
    UiSnapshot s;
    // One call delivers the levels, the spectrum and the generation, so the record does not
    // combine separate reads of them.
    AudioProcessingWorker::SharedResult shared = core.worker.shared_snapshot();
    const AnalysisResult& result = shared.levels;
    s.result_generation = shared.generation;
    s.waveform = result.waveform;
    s.spectrum = std::move(shared.spectrum);  // shared with the worker, not copied
    s.rms_dbfs = result.rms_dbfs;
    s.vad_active = result.vad_active;
    // Without a processor the analysis settings stay at their defaults. The rate and channels are
    // overwritten afterwards in either case, so this copy has to come first.
    if (core.processor) s.analysis = core.processor->config();
    s.analysis.sample_rate = core.current_sample_rate.load();
    s.analysis.channels = core.current_channels.load();
    s.captured_bytes = core.captured_bytes.load();
    s.bytes_written = core.disk_writer.bytes_written();
    // Two separate losses add up here: bytes the core counted as dropped, and bytes the disk
    // writer lost.
    s.disk_drop_bytes = core.disk_drop_bytes.load() + core.disk_writer.lost_bytes();
    s.proc_drop_bytes = core.proc_drop_bytes.load();
    s.recording = core.recording.load();
    // The length counts from the first captured frame (the session moves start_ms there);
    // until a frame arrives the take is waiting and no time has passed.
    s.waiting_for_audio = s.recording && s.captured_bytes == 0;
    if (s.recording && !s.waiting_for_audio) {
        const uint64_t now = session_now_ms();
        // Both values are unsigned: if start_ms were ahead of `now`, the plain difference would
        // wrap to an enormous time.
        s.elapsed_ms = now >= core.start_ms ? now - core.start_ms : 0;
    }
    s.limit_ms = core.limit_ms;
    s.norm_in_drop_bytes = core.audio_backend.norm_in_drop();
    s.norm_out_drop_bytes = core.audio_backend.norm_out_drop();
    s.backend_name = core.audio_backend.backend_name();
    sources.fill_snapshot(s);
    s.raw_path = core.raw_path;
    s.wav_path = core.wav_path;
    // Without a meter the reading, its generation and both calibrations keep their defaults.
    if (core.slm) {
        s.slm_generation = core.slm->generation();
        s.slm = core.slm->reading();
        s.calibration = core.slm->calibration_step();
        s.level_calibration = core.slm->level_calibration();
    }
    return s;
}

double progress_fraction(const UiSnapshot& s) {
    // Zero means a take without a length, and returning here also avoids dividing by zero.
    if (s.limit_ms == 0) return 0.0;
    const double fraction = static_cast<double>(s.elapsed_ms) / static_cast<double>(s.limit_ms);
    // Elapsed time can pass the limit, so the bar is held at full.
    if (fraction >= 1.0) return 1.0;
    if (fraction <= 0.0) return 0.0;
    return fraction;
}

std::string format_progress_text(double fraction) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%%", fraction * 100.0);
    return buffer;
}

namespace {
// The leading unit is not padded, the later ones are: 42 gives "0:42" and 3723 gives "1:02:03".
std::string clock_text(uint64_t seconds) {
    char buffer[48];
    if (seconds >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return buffer;
}
}  // namespace

std::string format_take_time(const UiSnapshot& s) {
    if (!s.recording || s.finishing) return std::string();
    const uint64_t elapsed = s.elapsed_ms / 1000;
    if (s.limit_ms == 0) return clock_text(elapsed) + " (" + kUntilStoppedText + ")";
    // Capping at the limit keeps the unsigned subtraction below from wrapping once a take
    // overruns.
    const uint64_t shown = std::min(s.elapsed_ms, s.limit_ms);
    // Remaining rounds up: a take with 0.4 s to go has not 0:00 left.
    const uint64_t left = (s.limit_ms - shown + 999) / 1000;
    // Elapsed time rounds down while the total and the rest round up. With a limit of 60000 ms and
    // 42300 ms gone, 42 s are shown and (17700 + 999) / 1000 = 18 s are left, which adds up to the
    // 1:00 total.
    return clock_text(shown / 1000) + " / " + clock_text((s.limit_ms + 999) / 1000) + ", " + clock_text(left) + " left";
}

std::string format_level_line(const UiSnapshot& s) {
    char buffer[160];
    // Stays empty without a calibration, so the same format strings serve both cases.
    char spl[48] = "";
    if (s.level_calibration.calibrated) {
        // The same RMS on the meter's scale: what the sensitivity makes of it.
        const double db = static_cast<double>(s.rms_dbfs) + s.level_calibration.offset_db();
        std::snprintf(spl, sizeof spl, " (%.1f dB SPL)", db);
    }
    if (s.analysis.vad_enabled) {
        std::snprintf(buffer, sizeof buffer, "RMS %.1f dBFS%s  [%s]", static_cast<double>(s.rms_dbfs), spl,
                      s.vad_active ? "ACTIVE" : "WAIT");
    } else {
        std::snprintf(buffer, sizeof buffer, "RMS %.1f dBFS%s", static_cast<double>(s.rms_dbfs), spl);
    }
    return buffer;
}

std::string format_raw_line(const UiSnapshot& s) {
    char buffer[512];
    // snprintf cuts a long path and still terminates the text; the "RAW: " prefix uses 5 of the
    // 511 bytes, leaving 506 for the path.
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
    // The casts make each argument match its format specifier, whatever type uint64_t and uint32_t
    // are on the platform.
    std::snprintf(buffer, sizeof buffer,
                  "Backend=%s Captured=%llu Written=%llu DiskDrop=%llu ProcDrop=%llu NormInDrop=%llu "
                  "NormOutDrop=%llu SR=%u CH=%u FFT=%u",
                  s.backend_name.c_str(), static_cast<unsigned long long>(s.captured_bytes),
                  static_cast<unsigned long long>(s.bytes_written), static_cast<unsigned long long>(s.disk_drop_bytes),
                  static_cast<unsigned long long>(s.proc_drop_bytes),
                  static_cast<unsigned long long>(s.norm_in_drop_bytes),
                  static_cast<unsigned long long>(s.norm_out_drop_bytes), static_cast<unsigned>(s.analysis.sample_rate),
                  static_cast<unsigned>(s.analysis.channels), static_cast<unsigned>(s.analysis.fft_size));
    return buffer;
}

std::string format_session_line(const UiSnapshot& s) {
    // The order of the tests sets the priority: finishing hides everything else, and waiting for
    // audio hides the monitoring text and the session's message.
    if (s.finishing) {
        // A negative fraction means that no conversion is copying, so the take is still being
        // stopped.
        if (s.convert_fraction < 0.0) return "Stopping...";
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Converting %.1f%%", s.convert_fraction * 100.0);
        return buffer;
    }
    if (s.waiting_for_audio) return "Waiting for audio...";
    // A pending message, such as why the last take ended early, wins over the monitoring text.
    if (s.monitoring && s.session_message.empty()) return "Monitoring (nothing is recorded)";
    return s.session_message;
}

const char* encoding_label(Encoding encoding) {
    switch (encoding) {
        case Encoding::Float32: return "32-bit float WAV";
        case Encoding::Pcm24: return "24-bit PCM WAV";
        case Encoding::Pcm16: return "16-bit PCM WAV";
        case Encoding::Flac24: return "24-bit FLAC";
        case Encoding::Flac16: return "16-bit FLAC";
    }
    // Reached only by a value outside the enumerators; it gets the label of the default encoding.
    return "32-bit float WAV";
}


std::string format_encoding_line(const UiSnapshot& s) {
    std::string line = std::string("Take file: ") + encoding_label(s.encoding);
    if (s.clipped_samples > 0) {
        line += ", " + std::to_string(s.clipped_samples) + (s.clipped_samples == 1 ? " sample" : " samples") +
                " clipped";
    }
    return line;
}

std::string format_free_space_line(const UiSnapshot& s) {
    const std::string dir = s.output_dir.empty() ? std::string(".") : s.output_dir;
    if (s.free_minutes < 0.0) return "Free space: unknown (" + dir + ")";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", s.free_minutes);
    std::string line = "Free space: about " + std::string(buffer) + " min of recording in " + dir;
    // Compares the unrounded minutes, so 4.6 is printed as 5 and still gets the warning.
    if (s.free_minutes < kLowSpaceMinutes) line += " - low disk space";
    return line;
}

}  // namespace rer
