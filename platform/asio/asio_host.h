// Driver host layer: a process-wide list of drivers, loading one by name, and the ASIO... calls
// that forward to the loaded driver.
//
// Contract of the calls: they run on the control thread (never on a driver's thread), return
// ASE_OK on success and an error code otherwise, ASE_NotPresent when no driver is loaded. They do
// not catch exceptions a driver throws; the caller does. Buffer sizes are in frames.
//
// Callbacks a driver makes (ASIOCallbacks) run on the driver's own thread (for the JACK driver:
// JACK's process thread) and carry no user pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rer {

using ASIOError = int32_t;
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;  // answer of a future() call that is supported
inline constexpr ASIOError ASE_NotPresent = -1000;    // no driver loaded, or no such device
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_SPNotAdvancing = -996;
inline constexpr ASIOError ASE_NoClock = -995;        // the rate cannot be used
inline constexpr ASIOError ASE_NoMemory = -994;

using ASIOBool = int32_t;
inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

using ASIOSampleRate = double;  // frames per second

// How one channel's samples are laid out in its buffer halves.
using ASIOSampleType = int32_t;
inline constexpr ASIOSampleType ASIOSTInt16MSB = 0;
inline constexpr ASIOSampleType ASIOSTInt24MSB = 1;
inline constexpr ASIOSampleType ASIOSTInt32MSB = 2;
inline constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
inline constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
inline constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
inline constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
inline constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
inline constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
inline constexpr ASIOSampleType ASIOSTInt16LSB = 16;
inline constexpr ASIOSampleType ASIOSTInt24LSB = 17;
inline constexpr ASIOSampleType ASIOSTInt32LSB = 18;
inline constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
inline constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
inline constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
inline constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
inline constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
inline constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;
inline constexpr ASIOSampleType ASIOSTDSDInt8LSB1 = 32;
inline constexpr ASIOSampleType ASIOSTDSDInt8MSB1 = 33;
inline constexpr ASIOSampleType ASIOSTDSDInt8NER8 = 40;

// Bytes one sample of `type` takes in a buffer half; 0 for a type this layer does not know.
int32_t asio_sample_bytes(ASIOSampleType type);

// Selectors of asioMessage.
inline constexpr int32_t kAsioSelectorSupported = 1;  // value: the selector asked about
inline constexpr int32_t kAsioEngineVersion = 2;
inline constexpr int32_t kAsioResetRequest = 3;
inline constexpr int32_t kAsioBufferSizeChange = 4;   // value: the new size in frames
inline constexpr int32_t kAsioResyncRequest = 5;
inline constexpr int32_t kAsioLatenciesChanged = 6;
inline constexpr int32_t kAsioSupportsTimeInfo = 7;
inline constexpr int32_t kAsioSupportsTimeCode = 8;

// Passed to ASIOInit. The host fills asioVersion and sysRef; the driver fills the rest.
struct ASIODriverInfo {
    int32_t asioVersion = 0;
    int32_t driverVersion = 0;
    char name[32] = {};
    char errorMessage[124] = {};
    void* sysRef = nullptr;
};

// One channel to create buffers for. The driver fills buffers[0] and buffers[1], each holding
// one buffer half of the size passed to ASIOCreateBuffers.
struct ASIOBufferInfo {
    ASIOBool isInput = ASIOFalse;
    int32_t channelNum = 0;
    void* buffers[2] = {nullptr, nullptr};
};

// Asked for with `channel` and `isInput` set; the driver fills the rest.
struct ASIOChannelInfo {
    int32_t channel = 0;
    ASIOBool isInput = ASIOFalse;
    ASIOBool isActive = ASIOFalse;
    int32_t channelGroup = 0;
    ASIOSampleType type = ASIOSTFloat32LSB;
    char name[32] = {};
};

// Timing of one buffer half, handed to bufferSwitchTimeInfo.
inline constexpr uint32_t kSystemTimeValid = 1;
inline constexpr uint32_t kSamplePositionValid = 2;
inline constexpr uint32_t kSampleRateValid = 4;

struct AsioTimeInfo {
    double speed = 1.0;
    int64_t systemTime = 0;       // nanoseconds on the monotonic clock
    int64_t samplePosition = 0;   // frames since the start
    ASIOSampleRate sampleRate = 0.0;
    uint32_t flags = 0;
};

struct ASIOTime {
    int32_t reserved[4] = {};
    AsioTimeInfo timeInfo;
};

// The host's callbacks, all called on the driver's thread.
struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess) = nullptr;
    void (*sampleRateDidChange)(ASIOSampleRate sRate) = nullptr;
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt) = nullptr;
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess) = nullptr;
};

// One driver. Every method but the destructor is called on the control thread, through the
// ASIO... calls below, and has the contract of the call it serves. The destructor stops the
// driver's thread first: after it, no callback runs.
class AsioDriver {
public:
    virtual ~AsioDriver() = default;
    virtual ASIOError init(ASIODriverInfo* info) = 0;
    virtual ASIOError get_channels(int32_t* inputs, int32_t* outputs) = 0;
    virtual ASIOError get_buffer_size(int32_t* min_size, int32_t* max_size, int32_t* preferred, int32_t* granularity) = 0;
    virtual ASIOError can_sample_rate(ASIOSampleRate rate) = 0;
    virtual ASIOError set_sample_rate(ASIOSampleRate rate) = 0;
    virtual ASIOError get_sample_rate(ASIOSampleRate* rate) = 0;
    // `infos` and `callbacks` stay owned by the caller and must outlive the buffers.
    virtual ASIOError create_buffers(ASIOBufferInfo* infos, int32_t count, int32_t frames, const ASIOCallbacks* callbacks) = 0;
    virtual ASIOError get_channel_info(ASIOChannelInfo* info) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError dispose_buffers() = 0;
};

using AsioDriverFactory = std::function<std::unique_ptr<AsioDriver>()>;

// The process-wide list of drivers: created on first use and never destroyed. The JACK driver
// is always listed first. Thread-safe; meant for the control thread.
class AsioDriverList {
public:
    static constexpr int32_t kMaxDrivers = 64;
    static constexpr int32_t kNameSlotBytes = 32;  // a name has at most 31 bytes

    // Writes at most `max_names` names, each as a terminated text into its own 32-byte slot
    // (`names[i]`), in list order; returns how many were written.
    int32_t get_driver_names(char** names, int32_t max_names) const;

    // Makes the driver called `name` the loaded one; the same name keeps the loaded instance,
    // another name destroys it and creates the new driver. False when no driver has that name.
    bool load_driver(const std::string& name);

    // Adds a driver under `name` (at most 31 bytes), or replaces the factory of that name.
    // Test programs register scripted drivers this way.
    void register_driver(const std::string& name, AsioDriverFactory factory);

    // Destroys the loaded driver. Test-only: the program loads one driver for its whole life.
    void remove_current_driver();

    // The loaded driver, or null. Stays valid until another driver is loaded or removed.
    AsioDriver* current_driver() const;
    std::string current_driver_name() const;

private:
    friend AsioDriverList& asio_driver_list();
    AsioDriverList();

    struct Entry {
        std::string name;
        AsioDriverFactory factory;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::unique_ptr<AsioDriver> driver_;
    std::string driver_name_;
};

// The one driver list of the process.
AsioDriverList& asio_driver_list();

// The calls, forwarding to the loaded driver (ASE_NotPresent when there is none).
ASIOError ASIOInit(ASIODriverInfo* info);
ASIOError ASIOGetChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
ASIOError ASIOGetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity);
ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate);
ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate);
ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate);
ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize, const ASIOCallbacks* callbacks);
ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info);
ASIOError ASIOStart();
ASIOError ASIOStop();
ASIOError ASIODisposeBuffers();

}  // namespace rer
