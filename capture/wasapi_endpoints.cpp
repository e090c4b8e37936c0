/*
 * Turns the active endpoints of one direction into plain records, and merges both directions into
 * one device list. wasapi_device_list asks list_wasapi_endpoints for the captures, then the
 * renders; that function opens its own apartment and enumerator and lets the small helpers read
 * each endpoint's id, name and mix format. Nothing is kept between calls, and a failure shortens
 * the list or leaves a fallback value.
 */
#include "capture/wasapi_endpoints.h"

namespace rer {

using namespace coreaudio;

namespace {

std::string id_of(IMMDevice& device) {
    char16_t* wide = nullptr;
    if (Failed(device.GetId(&wide))) return {};
    TaskMemPtr<char16_t> owned(wide);
    return utf16_to_utf8(owned.get());
}

// The friendly name, or empty when the store or the value cannot be read as a text.
std::string friendly_name_of(IMMDevice& device) {
    ComPtr<IPropertyStore> store;
    if (Failed(device.OpenPropertyStore(STGM_READ, store.put())) || !store) return {};
    PropVariantOwner value;
    if (Failed(store->GetValue(PKEY_Device_FriendlyName, value.put()))) return {};
    if (value.get().vt != VT_LPWSTR || !value.get().pwszVal) return {};
    return utf16_to_utf8(value.get().pwszVal);
}

// Zeroes both fields first, so that the checks at the end catch a failed call and a reported zero
// alike: either way 2 channels and 48000 Hz are filled in. The client is only asked for its format
// and never initialized, so no stream is opened.
void read_mix_format(IMMDevice& device, WasapiEndpoint* e) {
    e->channels = 0;
    e->sample_rate = 0;
    ComPtr<IAudioClient> client;
    if (Succeeded(device.Activate(CLSCTX_ALL, client.put())) && client) {
        WaveFormatEx* mix = nullptr;
        const HRESULT hr = client->GetMixFormat(&mix);
        // Takes ownership before hr is looked at, so the format is freed on every path.
        const TaskMemPtr<WaveFormatEx> owned(mix);
        if (Succeeded(hr) && owned) {
            e->channels = owned->channels;
            e->sample_rate = static_cast<int32_t>(owned->samples_per_sec);
            // The mask lies past the basic structure and may be read only when extra_size covers
            // the extension; otherwise the record keeps its 0.
            if (owned->extra_size >= kExtensibleExtraSize)
                e->channel_mask = reinterpret_cast<const WaveFormatExtensible*>(owned.get())->channel_mask;
        }
    }
    if (e->channels < 1) e->channels = 2;
    if (e->sample_rate < 1) e->sample_rate = 48000;
}

}  // namespace

std::vector<WasapiEndpoint> list_wasapi_endpoints(EDataFlow flow, bool is_loopback) {
    std::vector<WasapiEndpoint> out;
    // Declared before the interface pointers, so it is destroyed after they have released their
    // objects.
    ComApartment com;
    if (!com.ok()) return out;

    ComPtr<IMMDeviceEnumerator> enumerator;
    if (Failed(CoCreateDeviceEnumerator(CLSCTX_ALL, enumerator.put())) || !enumerator) return out;

    ComPtr<IMMDevice> default_device;
    // A missing default is no failure: the id stays empty and no endpoint gets marked.
    if (Failed(enumerator->GetDefaultAudioEndpoint(flow, eConsole, default_device.put()))) default_device.reset();

    ComPtr<IMMDeviceCollection> collection;
    if (Failed(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put())) || !collection) return out;

    const std::string default_id = default_device ? id_of(*default_device) : std::string();

    uint32_t count = 0;
    if (Failed(collection->GetCount(&count))) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        if (Failed(collection->Item(i, device.put())) || !device) continue;
        WasapiEndpoint e;
        e.id = id_of(*device);
        // Without the emptiness test, an endpoint whose id could not be read would match a default
        // whose id could not be read either.
        e.is_default = !default_id.empty() && default_id == e.id;
        e.is_loopback = is_loopback;
        e.name = friendly_name_of(*device);
        if (e.name.empty()) e.name = e.id;
        read_mix_format(*device, &e);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<AudioDeviceInfo> wasapi_device_list() {
    std::vector<AudioDeviceInfo> list;
    const auto add = [&list](const std::vector<WasapiEndpoint>& endpoints, const char* label_prefix, bool loopback) {
        for (const WasapiEndpoint& e : endpoints) {
            AudioDeviceInfo d;
            d.id = e.id;
            // Only the label carries the prefix; the id stays as the endpoint layer gave it.
            d.label = label_prefix + e.name;
            d.backend = kBackendWasapi;
            d.sample_rate = e.sample_rate < 2 ? 48000u : static_cast<uint32_t>(e.sample_rate);
            d.channels = e.channels <= 0 ? uint16_t{1} : static_cast<uint16_t>(e.channels);
            d.channel_mask = e.channel_mask;
            d.is_default = e.is_default;
            d.is_loopback = loopback;
            list.push_back(std::move(d));
        }
    };
    const std::vector<WasapiEndpoint> captures = list_wasapi_endpoints(eCapture, false);
    const std::vector<WasapiEndpoint> renders = list_wasapi_endpoints(eRender, true);
    add(captures, "", false);
    add(renders, "[Loopback] ", true);
    return list;
}

}  // namespace rer
