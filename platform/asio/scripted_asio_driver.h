// A scripted driver for tests: any input count, buffer-size limits, rates and rate answers, every
// sample type, buffers left null, any buffer index, a failure (error code or exception) at any
// call, and buffer switches made either by the test (fire) or by the driver's own thread at a
// chosen pace. Tests register it in the driver list under a name of their choice.
//
// ScriptedAsio is shared between the test and the driver instance the list creates. The script
// is read on the control thread; change it only while the driver is not started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio_host.h"

namespace rer {

enum class AsioCall {
    None,
    Init,
    GetChannels,
    GetBufferSize,
    CanSampleRate,
    SetSampleRate,
    GetSampleRate,
    CreateBuffers,
    GetChannelInfo,
    Start,
    Stop,
    DisposeBuffers,
};

enum class AsioFailure {
    ReturnCode,     // the call returns `fail_code`
    ThrowStd,       // the call throws std::runtime_error("scripted failure")
    ThrowOther,     // the call throws an int
};

struct ScriptedAsioScript {
    int32_t inputs = 2;
    int32_t outputs = 2;
    int32_t min_size = 64;  // frames
    int32_t max_size = 2048;
    int32_t preferred_size = 256;
    int32_t granularity = -1;
    double rate = 48000.0;                           // the rate it runs at
    std::vector<double> rates = {44100.0, 48000.0};  // rates ASIOCanSampleRate accepts and ASIOSetSampleRate sets
    std::optional<double> rate_reads;                // ASIOGetSampleRate reads this instead of `rate`
    std::map<int32_t, ASIOSampleType> sample_types;  // by input channel number; others Float32LSB
    std::vector<int32_t> null_buffer_channels;       // these input channels get null buffer halves
    AsioCall fail_at = AsioCall::None;
    AsioFailure failure = AsioFailure::ReturnCode;
    ASIOError fail_code = ASE_HWMalfunction;
    std::string init_error_message;  // written into the driver info when ASIOInit fails

    // The driver's own thread, started by ASIOStart: one buffer switch every `period`
    // (0: as fast as it can), halves 0, 1, 0, ... or always `fixed_index` when it is set.
    bool run_thread = false;
    std::chrono::microseconds period{0};
    std::optional<int32_t> fixed_index;
    bool use_time_info = false;  // call bufferSwitchTimeInfo instead of bufferSwitch
    bool join_on_stop = true;    // false: ASIOStop returns while a buffer switch may still run
};

class ScriptedAsio {
public:
    explicit ScriptedAsio(ScriptedAsioScript s = {}) : script(std::move(s)) {}
    ~ScriptedAsio();
    ScriptedAsio(const ScriptedAsio&) = delete;
    ScriptedAsio& operator=(const ScriptedAsio&) = delete;

    ScriptedAsioScript script;

    // Called on the driver's thread before each of its buffer switches, to fill `half`.
    std::function<void(ScriptedAsio&, int32_t half)> fill;

    // What the host asked for (control thread).
    int32_t calls(AsioCall call) const;
    int32_t created_frames() const;                   // buffer size of the last ASIOCreateBuffers
    std::vector<int32_t> created_channels() const;    // its channel numbers, in order
    double rate_now() const;

    // Raw bytes of buffer half `half` of created slot `slot` (null when scripted null or none).
    void* buffer(int32_t slot, int32_t half) const;
    // Writes `frames` samples given as raw bytes of the slot's type into a buffer half.
    void write_samples(int32_t slot, int32_t half, const void* bytes, size_t byte_count);

    // Calls the host's callbacks now, on the calling thread. They use the callbacks record last
    // handed to ASIOCreateBuffers even after ASIODisposeBuffers, as a driver that misbehaves
    // would (the record must still exist).
    void fire(int32_t index);
    // A timed buffer switch whose block starts at sample `position` (a valid position).
    void fire_at(int32_t index, int64_t position);
    void report_rate_change(double rate);
    int32_t send_message(int32_t selector, int32_t value);

    uint64_t thread_switches() const { return thread_switches_.load(std::memory_order_acquire); }

    // The driver interface, used through the instance the driver list owns.
    ASIOError init(ASIODriverInfo* info);
    ASIOError get_channels(int32_t* inputs, int32_t* outputs);
    ASIOError get_buffer_size(int32_t* min_size, int32_t* max_size, int32_t* preferred, int32_t* granularity);
    ASIOError can_sample_rate(ASIOSampleRate rate);
    ASIOError set_sample_rate(ASIOSampleRate rate);
    ASIOError get_sample_rate(ASIOSampleRate* rate);
    ASIOError create_buffers(ASIOBufferInfo* infos, int32_t count, int32_t frames, const ASIOCallbacks* callbacks);
    ASIOError get_channel_info(ASIOChannelInfo* info);
    ASIOError start();
    ASIOError stop();
    ASIOError dispose_buffers();
    void shut_down();  // joins the thread; the driver instance's destructor calls it

private:
    std::optional<ASIOError> scripted(AsioCall call);
    ASIOSampleType type_of(int32_t channel) const;
    void thread_main();
    void join_thread();

    mutable std::mutex mutex_;  // guards the records below against the test's reads
    std::map<AsioCall, int32_t> calls_;
    int32_t frames_ = 0;
    std::vector<int32_t> channels_;
    std::vector<std::vector<uint8_t>> storage_;  // two halves per slot
    std::vector<std::vector<uint8_t>> retired_storage_;  // kept while an unjoined thread may write
    std::vector<bool> null_slot_;
    std::atomic<const ASIOCallbacks*> callbacks_{nullptr};
    std::atomic<const ASIOCallbacks*> last_callbacks_{nullptr};

    std::thread thread_;
    std::atomic<bool> thread_stop_{false};
    std::atomic<uint64_t> thread_switches_{0};
};

// Registers (or re-registers) `scripted` under `name` in the process-wide driver list.
void register_scripted_asio_driver(const std::string& name, std::shared_ptr<ScriptedAsio> scripted);

}  // namespace rer
