/*
 * Holds one device list per audio backend and decides which of them a requested backend means.
 * Refreshing fills the lists from the enumerators, resolve turns a request into a concrete
 * backend, and devices and fill_snapshot read through it. An automatic request depends on whether
 * the WASAPI list is empty, so storing endpoints can change which list is shown. device_index_ is
 * a position in the shown list and has to be found again when that list is replaced.
 */
#include "app/source_catalogue.h"

#include <utility>

#include "app/recording_core.h"
#include "app/status_snapshot.h"

namespace rer {

namespace {
const std::vector<AudioDeviceInfo>& no_devices() {
    // Static, because devices() returns a reference that must outlive the call even when the
    // backend has no list.
    static const std::vector<AudioDeviceInfo> empty;
    return empty;
}
}  // namespace

// An index outside the choices reads as kBackendNone, which resolve_backend takes as an automatic
// choice.
AudioBackend backend_at(int index) {
    if (index < 0 || static_cast<size_t>(index) >= kBackendChoices.size()) return kBackendNone;
    return kBackendChoices[static_cast<size_t>(index)].kind;
}

std::optional<AudioBackend> backend_by_option(std::string_view name) {
    for (const BackendChoice& c : kBackendChoices)
        if (name == c.option_name) return c.kind;
    // An unknown name gives no value rather than kBackendNone, which is itself a valid request.
    return std::nullopt;
}

// kBackendNone asks for a choice: WASAPI when there are endpoints, else PortAudio. A backend that
// is not listed comes back as kBackendNone, for which list_of has no list.
AudioBackend resolve_backend(AudioBackend requested, bool have_endpoints) {
    if (requested == kBackendNone) return have_endpoints ? kBackendWasapi : kBackendPortAudio;
    for (const AudioBackend listed : kListedBackends)
        if (requested == listed) return listed;
    return kBackendNone;
}

bool SourceCatalogue::recording() const { return core_ != nullptr && core_->recording.load(); }

const std::vector<AudioDeviceInfo>* SourceCatalogue::list_of(AudioBackend list) const {
    switch (list) {
        case kBackendPortAudio: return &pa_devices_;
        case kBackendWasapi: return &wasapi_devices_;
        case kBackendAsio: return &asio_devices_;
        default: return nullptr;
    }
}

std::vector<AudioDeviceInfo>* SourceCatalogue::list_of(AudioBackend list) {
    // Casting const away is allowed as this overload runs on a non-const object; the switch is
    // then kept in one place.
    return const_cast<std::vector<AudioDeviceInfo>*>(static_cast<const SourceCatalogue*>(this)->list_of(list));
}

OpResult SourceCatalogue::refresh_devices() {
    if (core_ == nullptr) return OpResult::failure("No capture to set PortAudio up with");
    // Cleared first, so a failed PortAudio setup leaves empty lists and no stale devices. The
    // pointers are not tested here or below: a backend added to kListedBackends needs its case in
    // list_of.
    for (const AudioBackend listed : kListedBackends) list_of(listed)->clear();
    if (!core_->audio_backend.ensure_portaudio()) return OpResult::failure(core_->audio_backend.last_error());
    for (const AudioBackend listed : kListedBackends) *list_of(listed) = RerAudioBackend::enumerate_devices(listed);
    return OpResult::success();
}

void SourceCatalogue::read_lists_for(AudioBackend backend) {
    if (backend == kBackendAsio) {
        asio_devices_ = RerAudioBackend::enumerate_devices(kBackendAsio);
        return;
    }
    // The endpoints must be read before resolve is called, since an automatic request becomes
    // PortAudio only when this list is empty. PortAudio is then set up only if it is really the
    // one to be shown.
    wasapi_devices_ = RerAudioBackend::enumerate_devices(kBackendWasapi);
    if (resolve(backend) == kBackendPortAudio && core_ != nullptr && core_->audio_backend.ensure_portaudio())
        pa_devices_ = RerAudioBackend::enumerate_devices(kBackendPortAudio);
}

std::vector<AudioDeviceInfo> SourceCatalogue::read_devices(AudioBackend list) {
    return RerAudioBackend::enumerate_devices(list);
}

AudioBackend SourceCatalogue::resolve(AudioBackend requested) const {
    return resolve_backend(requested, !wasapi_devices_.empty());
}

const std::vector<AudioDeviceInfo>& SourceCatalogue::devices(AudioBackend requested) const {
    const std::vector<AudioDeviceInfo>* list = list_of(resolve(requested));
    return list == nullptr ? no_devices() : *list;
}

void SourceCatalogue::set_devices(AudioBackend list, std::vector<AudioDeviceInfo> devices) {
    // A backend without a list is ignored.
    if (std::vector<AudioDeviceInfo>* l = list_of(list)) *l = std::move(devices);
}

void SourceCatalogue::store_endpoints_keeping_choice(std::vector<AudioDeviceInfo> endpoints) {
    // During a recording the list and the index stay as they are, so the index keeps naming the
    // same entry.
    if (recording()) return;
    // What is shown is the list of the chosen backend; remember the chosen entry by its id.
    const std::vector<AudioDeviceInfo>& before = devices(backend_);
    // Copied out because before may refer to wasapi_devices_, whose content is replaced below.
    std::string chosen_id;
    AudioBackend chosen_backend = kBackendNone;
    if (device_index_ >= 0 && static_cast<size_t>(device_index_) < before.size()) {
        chosen_id = before[static_cast<size_t>(device_index_)].id;
        chosen_backend = before[static_cast<size_t>(device_index_)].backend;
    }
    wasapi_devices_ = std::move(endpoints);
    if (chosen_id.empty()) return;
    // Asked again, as an automatic choice may now resolve to the other list; that is why the
    // backend is compared along with the id. If a new endpoint appears ahead of a chosen entry at
    // 2, the index becomes 3.
    const std::vector<AudioDeviceInfo>& after = devices(backend_);
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i].id == chosen_id && after[i].backend == chosen_backend) {
            device_index_ = static_cast<int32_t>(i);
            return;
        }
    }
    device_index_ = -1;  // the chosen entry is gone: the list selects its first one
}

LoopbackOutcome SourceCatalogue::create_pw_loopback(LoopbackMode mode, const std::string& target_sink,
                                                    int32_t app_index) {
    const LoopbackOutcome outcome = server_.create(mode, target_sink, app_index);
    // The new loopback's source can appear in the device lists only after they are read again;
    // during a recording they are left alone.
    if (outcome.status == LoopbackOutcome::Status::kCreated && !recording()) refresh_devices();
    return outcome;
}

void SourceCatalogue::fill_snapshot(UiSnapshot& s) const {
    // The list is that of the resolved backend, while s.backend is the choice as made: with an
    // automatic choice it stays kBackendNone even when WASAPI's devices are shown.
    s.devices = devices(backend_);
    s.device_index = device_index_;
    s.backend = backend_;
    const PipeWireLists& server = server_.lists();
    s.pw_sinks = server.sinks;
    s.pw_sources = server.sources;
    s.pw_sink_inputs = server.sink_inputs;
    s.pw_source_index = pw_source_index_;
    s.pw_apps = server.apps;
    s.app_index = app_index_;
    s.default_sink = server.default_sink;
}

}  // namespace rer
