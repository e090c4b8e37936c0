// The sources a take can be recorded from: the backend table, the device list of every backend,
// the front end's choice among them, and the sound server's lists and loopbacks.
//
// The backend table is the one place that names the backends a person can choose and says
// which device list each one shows; "Auto" takes the endpoints when there are any, else the
// PortAudio devices. The window's "Backend:" list, rer-record's --backend and --list, the
// snapshot and the recording start all read it.
//
// Threads: main thread (the controlling thread of the window or rer-record) only; the server
// part has its own contract (app/server_loopbacks.h). Device lists are read from the drivers
// and the sound server here and may block for a moment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server_loopbacks.h"
#include "capture/audio_types.h"
#include "core/op_result.h"

namespace rer {

class RecordingCore;
struct UiSnapshot;

struct BackendChoice {
    AudioBackend kind;        // what a start asks for; kBackendNone is "Auto"
    const char* shown_name;   // the entry of the window's "Backend:" list
    const char* option_name;  // rer-record's --backend value
};

// In the order of the window's "Backend:" list: entry i of the list is choice i.
inline constexpr std::array<BackendChoice, 4> kBackendChoices{{
    {kBackendNone, "Auto", "auto"},
    {kBackendPortAudio, "PortAudio", "portaudio"},
    {kBackendWasapi, "WASAPI", "wasapi"},
    {kBackendAsio, "ASIO", "asio"},
}};

// The backends with a device list of their own, in the order rer-record --list prints them.
inline constexpr std::array<AudioBackend, 3> kListedBackends{kBackendPortAudio, kBackendWasapi, kBackendAsio};

// The choice at `index` of the table; "Auto" for any index outside it.
AudioBackend backend_at(int index);
// The choice whose command-line name is `name`; nullopt for none.
std::optional<AudioBackend> backend_by_option(std::string_view name);
// Whose device list a start with `requested` uses: the backend itself for the listed ones,
// for "Auto" the endpoints when `have_endpoints`, else PortAudio; kBackendNone (no list) for
// PipeWire and unknown values.
AudioBackend resolve_backend(AudioBackend requested, bool have_endpoints);

class SourceCatalogue {
public:
    SourceCatalogue() = default;
    SourceCatalogue(const SourceCatalogue&) = delete;
    SourceCatalogue& operator=(const SourceCatalogue&) = delete;

    // Re-fills the three device lists; on failure (PortAudio could not be set up) they stay
    // empty and the result says why. PortAudio is set up through the capture of the recording
    // session over this catalogue, which owns its lifetime: without a session none is listed.
    OpResult refresh_devices();
    // Reads only the lists a start with `backend` uses: a driver start its own; any other the
    // endpoints and, for "Auto" without endpoints, PortAudio's when PortAudio can be set up. So
    // an endpoint or driver take never touches PortAudio (and a dead JACK server under its JACK
    // host API). PortAudio takes use refresh_devices.
    void read_lists_for(AudioBackend backend);

    // One backend's list as its drivers give it now, stored nowhere: any thread (the window
    // re-reads the endpoints off the main thread and stores them on it). PortAudio's list needs
    // PortAudio set up.
    static std::vector<AudioDeviceInfo> read_devices(AudioBackend list);

    // The table's rule over the lists as they are now (resolve_backend).
    AudioBackend resolve(AudioBackend requested) const;
    // The device list a start with `requested` uses; empty for PipeWire and unknown values.
    const std::vector<AudioDeviceInfo>& devices(AudioBackend requested) const;
    // Replaces the list of the listed backend `list` (the endpoints re-read off the main
    // thread; tests).
    void set_devices(AudioBackend list, std::vector<AudioDeviceInfo> devices);
    // Replaces the endpoint list, keeping the chosen entry (by id and backend) chosen; when it
    // is gone the choice is cleared (the window then selects the list's first entry). Ignored
    // while a recording runs: the device lists never change under a take.
    void store_endpoints_keeping_choice(std::vector<AudioDeviceInfo> endpoints);

    // The front end's choices: the backend, the entry of its device list, the server source
    // and the application (-1: none).
    AudioBackend backend() const { return backend_; }
    void select_backend(AudioBackend backend) { backend_ = backend; }
    int32_t device_index() const { return device_index_; }
    void select_device(int32_t index) { device_index_ = index; }
    int32_t pw_source_index() const { return pw_source_index_; }
    void select_pw_source(int32_t index) { pw_source_index_ = index; }
    int32_t app_index() const { return app_index_; }
    void select_app(int32_t index) { app_index_ = index; }

    // The sound server's lists and loopbacks (ServerLoopbacks). A loopback that was created
    // re-reads the device lists, while no recording runs, so its source is listed as a capture
    // endpoint.
    void refresh_pipewire_lists() { server_.refresh_lists(); }
    void health_check_loopback() { server_.health_check(); }
    bool take_sinks_changed() { return server_.take_changed(); }
    LoopbackOutcome create_pw_loopback(LoopbackMode mode, const std::string& target_sink, int32_t app_index);
    const PipeWireLists& server_lists() const { return server_.lists(); }
    ServerLoopbacks& server() { return server_; }

    // The catalogue's part of a snapshot: the chosen backend's list and every choice, and the
    // server's lists.
    void fill_snapshot(UiSnapshot& s) const;

    // The recording session over this catalogue hands it its core while it lives (null when
    // it ends): PortAudio is set up through the core's capture, and lists are not replaced
    // while it records.
    void attach_core(RecordingCore* core) { core_ = core; }

private:
    bool recording() const;
    const std::vector<AudioDeviceInfo>* list_of(AudioBackend list) const;
    std::vector<AudioDeviceInfo>* list_of(AudioBackend list);

    std::vector<AudioDeviceInfo> pa_devices_;
    std::vector<AudioDeviceInfo> wasapi_devices_;
    std::vector<AudioDeviceInfo> asio_devices_;
    AudioBackend backend_ = kBackendNone;
    int32_t device_index_ = -1;
    int32_t pw_source_index_ = -1;
    int32_t app_index_ = -1;
    ServerLoopbacks server_;
    RecordingCore* core_ = nullptr;  // not owned
};

}  // namespace rer
