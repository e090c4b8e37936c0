// An endpoint provider for tests: presents the endpoints, formats and packets it is given and
// fails any call, by name, with a chosen code.
//
// Call names: "CoInitializeEx", "CoTaskMemAlloc", "AvSetMmThreadCharacteristics",
// "CoCreateInstance", "GetDefaultAudioEndpoint", "EnumAudioEndpoints", "GetCount", "Item",
// "GetDevice", "GetId", "OpenPropertyStore", "GetValue", "Activate", "GetMixFormat",
// "IsFormatSupported", "Initialize", "SetEventHandle", "GetService", "Start", "Stop", "GetNextPacketSize",
// "GetBuffer", "ReleaseBuffer".
//
// Thread safety: every member may be called from any thread (one internal mutex). Packets
// are served in order to whichever capture client of the endpoint asks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/endpoint_api.h"

namespace rer::coreaudio {

struct ScriptedPacket {
    uint32_t frames = 0;
    uint32_t flags = 0;           // AUDCLNT_BUFFERFLAGS_*
    std::vector<uint8_t> bytes;   // frames x block align of the initialised format
    bool null_data = false;       // hand out a null data pointer
    uint64_t position_skip = 0;   // frames the device position skips before this packet (lost audio)
};

// How IsFormatSupported answers.
enum class FormatAnswer {
    FloatAtMixFormat,  // S_OK for 32-bit float at the mix rate and channels, else S_FALSE + mix format
    AcceptAll,         // S_OK
    ClosestMatch,      // S_FALSE with `closest_match`
    RefuseNoMatch,     // AUDCLNT_E_UNSUPPORTED_FORMAT without a match
};

struct ScriptedEndpoint {
    std::string id;
    EDataFlow flow = eCapture;
    uint32_t state = DEVICE_STATE_ACTIVE;
    bool is_default = false;
    // Friendly name: a wide text when set; with `name_as_number` the value is a VT_UI4.
    std::optional<std::string> friendly_name;
    bool name_as_number = false;
    std::vector<uint8_t> mix_format;  // a format's bytes (header + extra)
    FormatAnswer format_answer = FormatAnswer::FloatAtMixFormat;
    std::vector<uint8_t> closest_match;
    std::vector<ScriptedPacket> packets;
    bool repeat_packets = false;  // start over after the last packet
};

// A format's bytes, for ScriptedEndpoint::mix_format and closest_match.
std::vector<uint8_t> format_bytes(const WaveFormatEx& header);
std::vector<uint8_t> format_bytes(const WaveFormatExtensible& f);
WaveFormatEx plain_format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);

class ScriptedEndpointProvider : public EndpointProvider, public std::enable_shared_from_this<ScriptedEndpointProvider> {
public:
    void add_endpoint(ScriptedEndpoint endpoint);

    // From the (skip + 1)-th call of `call` on, fail with `hr`, `times` times (-1: for ever).
    void fail(const std::string& call, HRESULT hr, int skip = 0, int times = -1);
    void clear_failures();

    // What the endpoint's audio client was initialised with (empty before).
    std::vector<uint8_t> initialized_format(const std::string& id) const;
    uint32_t initialized_flags(const std::string& id) const;
    // Calls made so far, by name, in order (layer-wide calls included).
    std::vector<std::string> calls() const;
    // Whether calls are logged (on by default). A long capture turns the log off: it grows by
    // every packet, and its growth would be counted against the capture thread.
    void set_call_log(bool on);
    int call_count(const std::string& call) const;
    // Packets released so far on the endpoint.
    uint64_t packets_released(const std::string& id) const;
    // Objects of this provider still alive (0 when everything was released).
    int live_objects() const;

    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override;
    HRESULT Fault(std::string_view call) override;

    // Used by the objects of the provider.
    HRESULT check(std::string_view call);
    struct Access;

private:
    friend struct Access;
    struct Failure {
        HRESULT hr;
        int skip;
        int times;
    };
    struct EndpointState {
        ScriptedEndpoint script;
        std::vector<uint8_t> initialized_format;
        uint32_t initialized_flags = 0;
        size_t next_packet = 0;
        uint64_t released = 0;
        std::shared_ptr<AudioEvent> event;  // of an event-driven stream, once given
    };
    mutable std::recursive_mutex mutex_;
    std::vector<EndpointState> endpoints_;
    std::map<std::string, Failure, std::less<>> failures_;
    std::vector<std::string> calls_;
    bool log_calls_ = true;
    int live_ = 0;
};

}  // namespace rer::coreaudio
