// The endpoint layer: an enumerator of audio endpoints (capture endpoints and render
// endpoints), their property stores, audio clients and capture clients, served by one
// process-wide provider (the sound server by default; a scripted one in tests).
//
// Every object is reference counted (IUnknown); out-parameters receive one reference that
// the caller releases (ComPtr). Texts and formats handed out are task memory that the caller
// frees with CoTaskMemFree. Failures are negative HRESULTs; out-parameters are then null.
// Objects may be used from any thread, one call at a time per object; a capture client and
// its audio client belong to the thread that runs the capture.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/coreaudio/audio_event.h"
#include "platform/coreaudio/com.h"
#include "platform/coreaudio/hresult.h"
#include "platform/coreaudio/wave_format.h"

namespace rer::coreaudio {

enum EDataFlow : uint32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : uint32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr uint32_t DEVICE_STATE_ACTIVE = 0x1;
inline constexpr uint32_t DEVICE_STATE_DISABLED = 0x2;
inline constexpr uint32_t DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr uint32_t DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr uint32_t STGM_READ = 0x0;

enum AUDCLNT_SHAREMODE : uint32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };
inline constexpr uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr uint32_t AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// Property keys known to the layer.
enum class PropertyKey : uint32_t { DeviceFriendlyName = 14 };
inline constexpr PropertyKey PKEY_Device_FriendlyName = PropertyKey::DeviceFriendlyName;

enum VarType : uint16_t { VT_EMPTY = 0, VT_UI4 = 19, VT_LPWSTR = 31 };
struct PropVariant {
    VarType vt = VT_EMPTY;
    uint32_t ulVal = 0;
    char16_t* pwszVal = nullptr;  // task memory when vt is VT_LPWSTR
};
// Frees what the value owns and makes it empty.
void PropVariantClear(PropVariant* value);

// A PropVariant that clears itself: pass put() to GetValue, read through get().
class PropVariantOwner {
public:
    PropVariantOwner() = default;
    ~PropVariantOwner() { PropVariantClear(&value_); }
    PropVariantOwner(const PropVariantOwner&) = delete;
    PropVariantOwner& operator=(const PropVariantOwner&) = delete;

    PropVariant* put() {
        PropVariantClear(&value_);
        return &value_;
    }
    const PropVariant& get() const { return value_; }

private:
    PropVariant value_;
};

class IPropertyStore : public IUnknown {
public:
    virtual HRESULT GetValue(PropertyKey key, PropVariant* value) = 0;
};

// Reads packets of a started audio client. A packet stays owned by the layer from GetBuffer
// until ReleaseBuffer; frames are frames of the client's format.
class IAudioCaptureClient : public IUnknown {
public:
    // Frames in the next packet; 0 when none is pending.
    virtual HRESULT GetNextPacketSize(uint32_t* frames) = 0;
    // The next packet: data (valid until ReleaseBuffer; may be null for a silent packet),
    // frame count and AUDCLNT_BUFFERFLAGS_*; positions may be null. AUDCLNT_S_BUFFER_EMPTY
    // with 0 frames when nothing is pending.
    virtual HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* device_position,
                              uint64_t* qpc_position) = 0;
    // Gives the packet back: all its frames, or 0 to keep it for the next GetBuffer.
    virtual HRESULT ReleaseBuffer(uint32_t frames) = 0;
};

class IAudioClient : public IUnknown {
public:
    // The endpoint's own format in shared mode (task memory).
    virtual HRESULT GetMixFormat(WaveFormatEx** format) = 0;
    // S_OK when `format` can be used as it is; otherwise S_FALSE with a closest match in
    // *closest (task memory), or a failure with *closest null.
    virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WaveFormatEx* format, WaveFormatEx** closest) = 0;
    // Opens the stream. Durations in 100 ns units, 0 lets the server choose.
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, uint32_t stream_flags, int64_t buffer_duration,
                               int64_t periodicity, const WaveFormatEx* format, const Guid* session) = 0;
    // For a stream initialised with AUDCLNT_STREAMFLAGS_EVENTCALLBACK, before Start: the event
    // the client sets whenever a packet is ready (and when the stream breaks). The client
    // shares it. AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED for a stream without the flag; Start of a
    // stream with the flag and no event is AUDCLNT_E_EVENTHANDLE_NOT_SET.
    virtual HRESULT SetEventHandle(std::shared_ptr<AudioEvent> event) = 0;
    virtual HRESULT GetService(IAudioCaptureClient** capture) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
};

class IMMDevice : public IUnknown {
public:
    virtual HRESULT GetId(char16_t** id) = 0;  // task memory
    virtual HRESULT GetState(uint32_t* state) = 0;
    virtual HRESULT OpenPropertyStore(uint32_t access, IPropertyStore** store) = 0;
    virtual HRESULT Activate(uint32_t cls_context, IAudioClient** client) = 0;
};

class IMMDeviceCollection : public IUnknown {
public:
    virtual HRESULT GetCount(uint32_t* count) = 0;
    virtual HRESULT Item(uint32_t index, IMMDevice** device) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
public:
    // E_NOTFOUND when the direction has no default endpoint.
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
    virtual HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t state_mask, IMMDeviceCollection** devices) = 0;
    // E_NOTFOUND for an unknown id.
    virtual HRESULT GetDevice(const char16_t* id, IMMDevice** device) = 0;
};

// Where the endpoints come from. Fault() lets a provider refuse a layer-wide call by name
// ("CoInitializeEx", "CoTaskMemAlloc", "AvSetMmThreadCharacteristics"); S_OK lets it run.
class EndpointProvider {
public:
    virtual ~EndpointProvider() = default;
    virtual HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) = 0;
    virtual HRESULT Fault(std::string_view call) {
        (void)call;
        return S_OK;
    }
};

// The process-wide provider: the sound-server provider until set_endpoint_provider() is
// called. Passing nullptr goes back to the sound server. Any thread; objects already created
// keep the provider that made them alive.
std::shared_ptr<EndpointProvider> endpoint_provider();
void set_endpoint_provider(std::shared_ptr<EndpointProvider> provider);

// Creates the enumerator of the active provider. CO_E_NOTINITIALIZED outside an apartment.
HRESULT CoCreateDeviceEnumerator(uint32_t cls_context, IMMDeviceEnumerator** enumerator);

// Best-effort real-time scheduling of the calling thread for the task "Pro Audio" (a
// SCHED_FIFO priority when the system grants it). nullptr when refused; a handle obtained is
// given back by AvRevertMmThreadCharacteristics on the same thread.
void* AvSetMmThreadCharacteristicsW(const char16_t* task_name, uint32_t* task_index);
bool AvRevertMmThreadCharacteristics(void* handle);

}  // namespace rer::coreaudio
