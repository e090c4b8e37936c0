// The application model: everything the recording core, the capture backends and the windows
// share. One instance lives for the whole run; it is built before any window and destroyed
// after them.
//
// Threads: the lists, indices, strings, start_ms and limit_ms are touched only on the main
// thread. While a recording runs, the capture thread (on_captured_audio) writes the rings, the
// counters and the current format; the writer and worker threads consume the rings. Shared
// fields are the atomics, the two rings (single producer, single consumer), the engine (own
// mutex) and the worker's published result (its result mutex).
// Lock order: mutex -> facade mutex -> normalizer mutex. The capture thread never takes mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/pipewire_types.h"
#include "app/start_args.h"
#include "capture/audio_backend.h"
#include "capture/audio_types.h"
#include "capture/pipewire_loopback.h"
#include "capture/pipewire_watch.h"
#include "core/analysis_worker.h"
#include "core/disk_writer.h"
#include "core/level_meter.h"
#include "core/op_result.h"
#include "core/ring_buffer.h"
#include "dsp/audio_processor.h"

namespace rer {

inline constexpr uint64_t kDiskRingBytes = 67108864;      // 64 MiB, about 175 s at 48 kHz stereo
inline constexpr uint64_t kAnalysisRingBytes = 16777216;  // 16 MiB, about 44 s

struct AppModel {
    AppModel() = default;
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Start-up step 5: the engine with the default settings, shared with the worker.
    void create_processor();

    // Capture sink: one delivered block, on the backend's capture thread.
    void on_captured_audio(const uint8_t* data, uint64_t bytes, uint32_t sample_rate, uint16_t channels);

    // Recording control, on the controlling thread (the window's main thread, rer-record's
    // main thread; stop_recording also on the recording session's finishing thread while the
    // controlling thread starts nothing). A failed start leaves no file behind, keeps
    // raw_path and wav_path as they were and says why in start_error.
    bool start_recording(const StartArgs& args);
    bool start_recording(int32_t device_index, AudioBackend backend, int32_t pw_source_index, bool vad_enabled,
                         float vad_threshold_db, uint32_t vad_episode_ms, uint32_t fft_size, FftWindowType window,
                         float kaiser_beta, int32_t minutes);
    void stop_recording();

    // Device refresh: re-fills the three device lists.
    OpResult refresh_devices();

    // Re-reads the sound server's lists; never fails.
    void refresh_pipewire_lists();

    std::mutex mutex;
    std::shared_ptr<AudioProcessor> processor;
    AudioProcessingWorker worker;
    DiskWriter disk_writer;
    // The meters' detection: fed by the capture sink (levels) and the normalizer (clips); reset
    // at each start. Declared before the facade, whose normalizer points at it, so it outlives it.
    LevelMeter level_meter;
    RerAudioBackend audio_backend;
    ByteRing disk_ring;
    ByteRing analysis_ring;
    std::vector<AudioDeviceInfo> pa_devices;
    std::vector<AudioDeviceInfo> wasapi_devices;
    std::vector<AudioDeviceInfo> asio_devices;
    std::vector<PwSink> pw_sinks;
    std::vector<PwSource> pw_sources;
    std::vector<PwSinkInput> pw_sink_inputs;
    std::vector<PwApp> pw_apps;
    std::string default_sink;
    int32_t device_index = -1;
    AudioBackend backend = kBackendNone;
    int32_t pw_source_index = -1;
    int32_t app_index = -1;
    std::atomic<bool> recording{false};
    std::atomic<uint32_t> current_sample_rate{48000};
    std::atomic<uint16_t> current_channels{2};
    std::atomic<uint64_t> captured_bytes{0};
    std::atomic<uint64_t> disk_drop_bytes{0};
    std::atomic<uint64_t> proc_drop_bytes{0};
    uint64_t start_ms = 0;
    uint64_t limit_ms = 0;
    std::string raw_path;
    std::string wav_path;
    std::string output_dir;   // folder of the takes; empty: the working directory
    std::string start_error;  // why the last start_recording failed; empty after a success
    std::atomic<bool> sinks_changed{false};

    // Sound-server loopbacks (main thread only). health_check_loopback keeps the live watch of
    // the server's lists connected (it raises sinks_changed on every change of sinks, sources
    // and sink inputs) and, when a loopback source this program created is no longer listed in
    // pw_sources by its exact name, forgets it and raises sinks_changed. create_pw_loopback
    // makes a loopback for "Create PW Loopback": by `mode`, of `target_sink` or of the
    // application at `app_index` in pw_apps; on success it raises sinks_changed and, while no
    // recording runs, re-enumerates the devices so the new source is listed as a capture
    // endpoint. pw_loopbacks unloads every module it loaded when the model is destroyed, after
    // the destructor has stopped any recording.
    void health_check_loopback();
    LoopbackOutcome create_pw_loopback(LoopbackMode mode, const std::string& target_sink, int32_t app_index);
    PipeWireWatch pw_watch{sinks_changed};
    PipeWireLoopbacks pw_loopbacks;
};

}  // namespace rer
