/*
 * Plays back audio endpoints described in memory through the COM-style interfaces of a real
 * provider. An enumerator hands out devices, a device hands out property stores and audio clients,
 * and an initialised audio client hands out capture clients; these objects share the provider and
 * refer to endpoints by index. Packet cursor, recorded format and event live in the provider's
 * endpoint state, so two clients of one endpoint share them. Calls that a test can fail go through
 * check() first. Initialize() must come before GetService(), SetEventHandle() and Start().
 */
#include "platform/coreaudio/scripted_provider.h"

#include <algorithm>
#include <cstring>

namespace rer::coreaudio {

std::vector<uint8_t> format_bytes(const WaveFormatEx& header) {
    std::vector<uint8_t> b(sizeof header);
    std::memcpy(b.data(), &header, sizeof header);
    return b;
}

std::vector<uint8_t> format_bytes(const WaveFormatExtensible& f) {
    std::vector<uint8_t> b(sizeof f);
    std::memcpy(b.data(), &f, sizeof f);
    return b;
}

// Multiplies before dividing: 2 channels of 16 bits give 32 / 8 = 4 bytes a frame, and at 48000 Hz
// 192000 bytes a second. make_extensible() divides first, so the two can differ for widths that
// are not whole bytes.
WaveFormatEx plain_format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    WaveFormatEx f{};
    f.format_tag = tag;
    f.channels = channels;
    f.samples_per_sec = rate;
    f.block_align = static_cast<uint16_t>(channels * bits / 8);
    f.avg_bytes_per_sec = f.block_align * rate;
    f.bits_per_sample = bits;
    f.extra_size = 0;
    return f;
}

// The provider's objects reach its state through here, under its mutex.
struct ScriptedEndpointProvider::Access {
    using Provider = ScriptedEndpointProvider;
    // Recursive because objects are created while it is held: GetDevice() locks, then the
    // constructor of the new device locks again in born(). A plain mutex would deadlock there.
    static std::recursive_mutex& mutex(Provider& p) { return p.mutex_; }
    // The reference points into a vector that add_endpoint() may reallocate, so it is good only
    // while the mutex is held. The index is not checked; callers pass ones found below count().
    static EndpointState& endpoint(Provider& p, size_t i) { return p.endpoints_[i]; }
    static size_t count(Provider& p) { return p.endpoints_.size(); }
    static void born(Provider& p) {
        std::lock_guard<std::recursive_mutex> lock(p.mutex_);
        ++p.live_;
    }
    static void died(Provider& p) {
        std::lock_guard<std::recursive_mutex> lock(p.mutex_);
        --p.live_;
    }
};

namespace {

using Provider = ScriptedEndpointProvider;
using Access = ScriptedEndpointProvider::Access;
using Lock = std::lock_guard<std::recursive_mutex>;

// Counts itself among the provider's live objects.
template <typename Interface>
class ScriptedObject : public RefCounted<Interface> {
public:
    explicit ScriptedObject(std::shared_ptr<Provider> p) : provider_(std::move(p)) { Access::born(*provider_); }
    // The body runs before provider_ is destroyed, and died() has dropped its lock by then, so
    // even the last object can let go of the provider without destroying a held mutex.
    ~ScriptedObject() override { Access::died(*provider_); }

protected:
    Provider& provider() const { return *provider_; }
    std::shared_ptr<Provider> provider_;
};

// The block passes to the client that asked. Null means bytes shorter than a header or a failed
// allocation; callers turn both into E_OUTOFMEMORY, so an endpoint scripted without a mix format
// reports that code too.
WaveFormatEx* copy_bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < sizeof(WaveFormatEx)) return nullptr;
    void* p = CoTaskMemAlloc(bytes.size());
    if (p) std::memcpy(p, bytes.data(), bytes.size());
    return static_cast<WaveFormatEx*>(p);
}

// Walks the endpoint's packet list. The cursor is in the shared endpoint state but position_ is
// the client's own, so a second capture client continues with the next packet while its device
// position starts at 0.
class ScriptedCaptureClient : public ScriptedObject<IAudioCaptureClient> {
public:
    ScriptedCaptureClient(std::shared_ptr<Provider> p, size_t index) : ScriptedObject(std::move(p)), index_(index) {
        // Room for the largest packet up front, so that serving packets allocates nothing on
        // the capture thread (tests count that thread's allocations).
        Lock lock(Access::mutex(provider()));
        size_t largest = 0;
        for (const ScriptedPacket& packet : Access::endpoint(provider(), index_).script.packets) {
            largest = std::max(largest, packet.bytes.size());
        }
        buffer_.reserve(largest);
    }

    HRESULT GetNextPacketSize(uint32_t* frames) override {
        if (!frames) return E_POINTER;
        *frames = 0;
        const HRESULT hr = provider().check("GetNextPacketSize");
        if (Failed(hr)) return hr;
        Lock lock(Access::mutex(provider()));
        const ScriptedPacket* packet = current();
        *frames = packet ? packet->frames : 0;
        return S_OK;
    }

    // Hands out the current packet without consuming it: until ReleaseBuffer() moves the cursor,
    // another call returns the same one. An exhausted script returns AUDCLNT_S_BUFFER_EMPTY, a
    // success code, with null data and 0 frames.
    HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* device_position,
                      uint64_t* qpc_position) override {
        if (!data || !frames || !flags) return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        const HRESULT hr = provider().check("GetBuffer");
        if (Failed(hr)) return hr;
        Lock lock(Access::mutex(provider()));
        const ScriptedPacket* packet = current();
        if (!packet) return AUDCLNT_S_BUFFER_EMPTY;
        // A copy, so a caller writing through the pointer can't change a script that may be
        // repeated. The next GetBuffer() that finds a packet overwrites it.
        buffer_.assign(packet->bytes.begin(), packet->bytes.end());
        *data = packet->null_data ? nullptr : buffer_.data();
        *frames = packet->frames;
        *flags = packet->flags;
        // The skip is added here and again on release, which makes the gap permanent. With two
        // 480-frame packets, the second skipping 100, the reported positions are 0 and 480 + 100 =
        // 580, and position_ ends at 1060.
        if (device_position) *device_position = position_ + packet->position_skip;
        if (qpc_position) *qpc_position = 0;
        return S_OK;
    }

    // Consumes a whole packet or nothing. Releasing 0 frames leaves the cursor in place, so the
    // same packet is offered again; a count other than the packet's own is refused.
    HRESULT ReleaseBuffer(uint32_t frames) override {
        const HRESULT hr = provider().check("ReleaseBuffer");
        if (Failed(hr)) return hr;
        Lock lock(Access::mutex(provider()));
        if (frames == 0) return S_OK;
        auto& e = Access::endpoint(provider(), index_);
        const ScriptedPacket* packet = current();
        if (!packet) return AUDCLNT_E_OUT_OF_ORDER;
        if (frames != packet->frames) return AUDCLNT_E_INVALID_SIZE;
        // A repeating script rewinds next_packet but not released: after 7 releases of a 3-packet
        // loop they stand at 1 and 7.
        ++e.next_packet;
        ++e.released;
        position_ += frames + packet->position_skip;
        return S_OK;
    }

private:
    // Lock held.
    const ScriptedPacket* current() {
        auto& e = Access::endpoint(provider(), index_);
        const auto& packets = e.script.packets;
        // Wraps lazily, when a packet is next asked for. An empty list also resets to 0 and then
        // fails the bound check below, so repeating nothing yields null.
        if (e.next_packet >= packets.size() && e.script.repeat_packets) e.next_packet = 0;
        return e.next_packet < packets.size() ? &packets[e.next_packet] : nullptr;
    }

    size_t index_;
    std::vector<uint8_t> buffer_;
    uint64_t position_ = 0;
};

// Whether it is initialised and event-driven is tracked per client, while the format, flags and
// event go to the endpoint, where the next client to initialise overwrites them.
class ScriptedAudioClient : public ScriptedObject<IAudioClient> {
public:
    ScriptedAudioClient(std::shared_ptr<Provider> p, size_t index) : ScriptedObject(std::move(p)), index_(index) {}

    HRESULT GetMixFormat(WaveFormatEx** format) override {
        if (!format) return E_POINTER;
        *format = nullptr;
        const HRESULT hr = provider().check("GetMixFormat");
        if (Failed(hr)) return hr;
        std::vector<uint8_t> mix;
        {
            Lock lock(Access::mutex(provider()));
            mix = Access::endpoint(provider(), index_).script.mix_format;
        }
        *format = copy_bytes(mix);
        return *format ? S_OK : E_OUTOFMEMORY;
    }

    // The share mode is ignored. A match is allocated for the caller and comes with S_FALSE;
    // without a place to put it, the answer becomes a refusal.
    HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WaveFormatEx* format, WaveFormatEx** closest) override {
        if (closest) *closest = nullptr;
        if (!format) return E_POINTER;
        const HRESULT hr = provider().check("IsFormatSupported");
        if (Failed(hr)) return hr;
        ScriptedEndpoint script;
        {
            Lock lock(Access::mutex(provider()));
            script = Access::endpoint(provider(), index_).script;
        }
        switch (script.format_answer) {
            case FormatAnswer::AcceptAll:
                return S_OK;
            case FormatAnswer::RefuseNoMatch:
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            case FormatAnswer::ClosestMatch:
                if (!closest) return AUDCLNT_E_UNSUPPORTED_FORMAT;
                *closest = copy_bytes(script.closest_match);
                return *closest ? S_FALSE : E_OUTOFMEMORY;
            case FormatAnswer::FloatAtMixFormat: {
                WaveFormatEx mix{};
                std::memcpy(&mix, script.mix_format.data(), std::min(sizeof mix, script.mix_format.size()));
                // The mix format's own sample type plays no part: with a 16-bit stereo mix at
                // 48000 Hz, stereo Float32 at 48000 is accepted, and 16-bit PCM gets S_FALSE with
                // the mix format.
                if (sample_type_of(*format) == SampleType::Float32 && format->channels == mix.channels &&
                    format->samples_per_sec == mix.samples_per_sec) {
                    return S_OK;
                }
                if (!closest) return AUDCLNT_E_UNSUPPORTED_FORMAT;
                *closest = copy_bytes(script.mix_format);
                return *closest ? S_FALSE : E_OUTOFMEMORY;
            }
        }
        return E_FAIL;
    }

    // Accepts any format and records it for initialized_format(). A scripted failure returns
    // before anything is stored, so the same client can try again; after a success a second call
    // is refused.
    HRESULT Initialize(AUDCLNT_SHAREMODE, uint32_t stream_flags, int64_t, int64_t, const WaveFormatEx* format,
                       const Guid*) override {
        if (!format) return E_POINTER;
        const HRESULT hr = provider().check("Initialize");
        if (Failed(hr)) return hr;
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        Lock lock(Access::mutex(provider()));
        auto& e = Access::endpoint(provider(), index_);
        const auto* bytes = reinterpret_cast<const uint8_t*>(format);
        // Copies as much as wave_format_size() reports, so the caller's format must be one
        // contiguous block of that size.
        e.initialized_format.assign(bytes, bytes + wave_format_size(*format));
        e.initialized_flags = stream_flags;
        // An event left by an earlier client of this endpoint would otherwise let an event-driven
        // Start() pass without SetEventHandle().
        e.event.reset();
        event_driven_ = (stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        initialized_ = true;
        return S_OK;
    }

    HRESULT GetService(IAudioCaptureClient** capture) override {
        if (!capture) return E_POINTER;
        *capture = nullptr;
        const HRESULT hr = provider().check("GetService");
        if (Failed(hr)) return hr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        *capture = new ScriptedCaptureClient(provider_, index_);
        return S_OK;
    }

    // Scripted packets are ready at once, so the event is simply set whenever it might be
    // waited on: when the stream starts (a capture drains every ready packet before it waits).
    HRESULT SetEventHandle(std::shared_ptr<AudioEvent> event) override {
        const HRESULT hr = provider().check("SetEventHandle");
        if (Failed(hr)) return hr;
        if (!event) return E_INVALIDARG;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!event_driven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        Lock lock(Access::mutex(provider()));
        Access::endpoint(provider(), index_).event = std::move(event);
        return S_OK;
    }

    // Keeps no running state: a repeated Start() succeeds and sets the event again, and packets
    // continue from wherever the cursor stands.
    HRESULT Start() override {
        const HRESULT hr = provider().check("Start");
        if (Failed(hr)) return hr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        Lock lock(Access::mutex(provider()));
        const auto& event = Access::endpoint(provider(), index_).event;
        if (event_driven_ && !event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (event) event->Set();
        return S_OK;
    }

    HRESULT Stop() override {
        const HRESULT hr = provider().check("Stop");
        if (Failed(hr)) return hr;
        return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }

private:
    size_t index_;
    bool initialized_ = false;
    bool event_driven_ = false;
};

class ScriptedPropertyStore : public ScriptedObject<IPropertyStore> {
public:
    ScriptedPropertyStore(std::shared_ptr<Provider> p, size_t index) : ScriptedObject(std::move(p)), index_(index) {}

    // Other keys, and an endpoint without a friendly name, give S_OK with a default-constructed
    // value, so callers have to look at vt as well as the result.
    HRESULT GetValue(PropertyKey key, PropVariant* value) override {
        if (!value) return E_POINTER;
        *value = PropVariant{};
        const HRESULT hr = provider().check("GetValue");
        if (Failed(hr)) return hr;
        if (key != PKEY_Device_FriendlyName) return S_OK;
        ScriptedEndpoint script;
        {
            Lock lock(Access::mutex(provider()));
            script = Access::endpoint(provider(), index_).script;
        }
        if (!script.friendly_name) return S_OK;
        if (script.name_as_number) {
            value->vt = VT_UI4;
            value->ulVal = 7;
            return S_OK;
        }
        // The type is set only once the allocation has succeeded, so a failed call doesn't leave a
        // null pointer marked as a string.
        value->pwszVal = co_task_mem_u16(utf8_to_utf16(*script.friendly_name));
        if (!value->pwszVal) return E_OUTOFMEMORY;
        value->vt = VT_LPWSTR;
        return S_OK;
    }

private:
    size_t index_;
};

class ScriptedDevice : public ScriptedObject<IMMDevice> {
public:
    ScriptedDevice(std::shared_ptr<Provider> p, size_t index) : ScriptedObject(std::move(p)), index_(index) {}

    HRESULT GetId(char16_t** id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        const HRESULT hr = provider().check("GetId");
        if (Failed(hr)) return hr;
        std::string text;
        {
            Lock lock(Access::mutex(provider()));
            text = Access::endpoint(provider(), index_).script.id;
        }
        *id = co_task_mem_u16(utf8_to_utf16(text));
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    // Does not go through check(): the call is neither logged nor open to a scripted failure.
    HRESULT GetState(uint32_t* state) override {
        if (!state) return E_POINTER;
        Lock lock(Access::mutex(provider()));
        *state = Access::endpoint(provider(), index_).script.state;
        return S_OK;
    }
    HRESULT OpenPropertyStore(uint32_t, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = nullptr;
        const HRESULT hr = provider().check("OpenPropertyStore");
        if (Failed(hr)) return hr;
        *store = new ScriptedPropertyStore(provider_, index_);
        return S_OK;
    }
    HRESULT Activate(uint32_t, IAudioClient** client) override {
        if (!client) return E_POINTER;
        *client = nullptr;
        const HRESULT hr = provider().check("Activate");
        if (Failed(hr)) return hr;
        *client = new ScriptedAudioClient(provider_, index_);
        return S_OK;
    }

private:
    size_t index_;
};

// A snapshot of endpoint indices taken at enumeration time; endpoints added afterwards don't
// appear.
class ScriptedCollection : public ScriptedObject<IMMDeviceCollection> {
public:
    ScriptedCollection(std::shared_ptr<Provider> p, std::vector<size_t> indices)
        : ScriptedObject(std::move(p)), indices_(std::move(indices)) {}

    HRESULT GetCount(uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        const HRESULT hr = provider().check("GetCount");
        if (Failed(hr)) return hr;
        *count = static_cast<uint32_t>(indices_.size());
        return S_OK;
    }
    // Translates a position in the snapshot into an endpoint index: with a render endpoint at 0
    // and capture endpoints at 1 and 2, a capture collection holds {1, 2} and Item(0) opens
    // endpoint 1.
    HRESULT Item(uint32_t index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        const HRESULT hr = provider().check("Item");
        if (Failed(hr)) return hr;
        if (index >= indices_.size()) return E_INVALIDARG;
        *device = new ScriptedDevice(provider_, indices_[index]);
        return S_OK;
    }

private:
    std::vector<size_t> indices_;
};

class ScriptedEnumerator : public ScriptedObject<IMMDeviceEnumerator> {
public:
    using ScriptedObject::ScriptedObject;

    // The role is ignored. The first match in the order of add_endpoint() wins, and a default
    // endpoint that is not active is passed over.
    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        const HRESULT hr = provider().check("GetDefaultAudioEndpoint");
        if (Failed(hr)) return hr;
        Lock lock(Access::mutex(provider()));
        for (size_t i = 0; i < Access::count(provider()); ++i) {
            const ScriptedEndpoint& s = Access::endpoint(provider(), i).script;
            if (s.flow == flow && s.is_default && s.state == DEVICE_STATE_ACTIVE) {
                *device = new ScriptedDevice(provider_, i);
                return S_OK;
            }
        }
        return E_NOTFOUND;
    }

    // No match is still a success, with an empty collection. An endpoint needs a state bit in
    // common with state_mask, so a mask of 0 matches nothing.
    HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t state_mask, IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        const HRESULT hr = provider().check("EnumAudioEndpoints");
        if (Failed(hr)) return hr;
        std::vector<size_t> indices;
        Lock lock(Access::mutex(provider()));
        for (size_t i = 0; i < Access::count(provider()); ++i) {
            const ScriptedEndpoint& s = Access::endpoint(provider(), i).script;
            if ((flow == eAll || s.flow == flow) && (s.state & state_mask)) indices.push_back(i);
        }
        *devices = new ScriptedCollection(provider_, std::move(indices));
        return S_OK;
    }

    // Ids are compared as UTF-8. State and flow aren't looked at, so an inactive endpoint can
    // still be opened; with duplicate ids the first added wins.
    HRESULT GetDevice(const char16_t* id, IMMDevice** device) override {
        if (!id || !device) return E_POINTER;
        *device = nullptr;
        const HRESULT hr = provider().check("GetDevice");
        if (Failed(hr)) return hr;
        const std::string wanted = utf16_to_utf8(id);
        Lock lock(Access::mutex(provider()));
        for (size_t i = 0; i < Access::count(provider()); ++i) {
            if (Access::endpoint(provider(), i).script.id == wanted) {
                *device = new ScriptedDevice(provider_, i);
                return S_OK;
            }
        }
        return E_NOTFOUND;
    }
};

}  // namespace

// Only appends, so the indices held by live devices and clients keep their meaning. Inserting or
// removing would silently point them at another endpoint.
void ScriptedEndpointProvider::add_endpoint(ScriptedEndpoint endpoint) {
    Lock lock(mutex_);
    EndpointState s;
    s.script = std::move(endpoint);
    endpoints_.push_back(std::move(s));
}

// Replaces an earlier rule for the same call, counters included.
void ScriptedEndpointProvider::fail(const std::string& call, HRESULT hr, int skip, int times) {
    Lock lock(mutex_);
    failures_[call] = Failure{hr, skip, times};
}

void ScriptedEndpointProvider::clear_failures() {
    Lock lock(mutex_);
    failures_.clear();
}

// A rule uses up skip first, then times. With skip 2 and times 1, calls 1 and 2 lower skip to 0,
// call 3 lowers times to 0 and fails, and later calls pass. A negative times is not lowered, so
// the rule never runs out.
HRESULT ScriptedEndpointProvider::check(std::string_view call) {
    Lock lock(mutex_);
    // Logged before the rule is applied, so failed calls are counted too.
    if (log_calls_) calls_.emplace_back(call);
    // The map's std::less<> lets a string_view be looked up without building a std::string, so
    // with the log off this function allocates nothing.
    auto it = failures_.find(call);
    if (it == failures_.end()) return S_OK;
    Failure& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return S_OK;
    }
    if (f.times == 0) return S_OK;
    if (f.times > 0) --f.times;
    return f.hr;
}

HRESULT ScriptedEndpointProvider::Fault(std::string_view call) { return check(call); }

// shared_from_this() needs the provider to be owned by a shared_ptr already. The enumerator then
// shares that ownership, so objects may outlive the test's own pointer.
HRESULT ScriptedEndpointProvider::CreateEnumerator(IMMDeviceEnumerator** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    const HRESULT hr = check("CoCreateInstance");
    if (Failed(hr)) return hr;
    *enumerator = new ScriptedEnumerator(shared_from_this());
    return S_OK;
}

std::vector<uint8_t> ScriptedEndpointProvider::initialized_format(const std::string& id) const {
    Lock lock(mutex_);
    for (const EndpointState& e : endpoints_) {
        if (e.script.id == id) return e.initialized_format;
    }
    return {};
}

// 0 can mean an unknown id, no Initialize() yet or an Initialize() without flags; a non-empty
// initialized_format() singles out the last.
uint32_t ScriptedEndpointProvider::initialized_flags(const std::string& id) const {
    Lock lock(mutex_);
    for (const EndpointState& e : endpoints_) {
        if (e.script.id == id) return e.initialized_flags;
    }
    return 0;
}

std::vector<std::string> ScriptedEndpointProvider::calls() const {
    Lock lock(mutex_);
    return calls_;
}

// Entries logged earlier stay; calls made while it is off are missing from calls() and
// call_count().
void ScriptedEndpointProvider::set_call_log(bool on) {
    Lock lock(mutex_);
    log_calls_ = on;
}

int ScriptedEndpointProvider::call_count(const std::string& call) const {
    Lock lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

uint64_t ScriptedEndpointProvider::packets_released(const std::string& id) const {
    Lock lock(mutex_);
    for (const EndpointState& e : endpoints_) {
        if (e.script.id == id) return e.released;
    }
    return 0;
}

int ScriptedEndpointProvider::live_objects() const {
    Lock lock(mutex_);
    return live_;
}

}  // namespace rer::coreaudio
