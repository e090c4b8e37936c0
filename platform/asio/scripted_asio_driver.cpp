/*
 * Simulates an audio driver whose answers, failures and buffer switches follow a script, so host
 * code can run without a sound device. The driver list owns a thin wrapper that forwards each call
 * to a shared ScriptedAsio, which can also be held outside and outlive the wrapper. Nearly all of
 * these calls are first counted and may fail as scripted before doing their real work. Buffers are
 * created first, then start may launch a thread that fills a half and calls the host, while the
 * fire functions make the same callbacks on the caller's thread. mutex_ guards the buffer
 * bookkeeping and the call counts; the callback pointers and the stop flag are atomics.
 */
#include "platform/asio/scripted_asio_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace rer {
namespace {

// The driver instance the list owns: forwards to the shared ScriptedAsio.
class ScriptedAsioDriver final : public AsioDriver {
public:
    explicit ScriptedAsioDriver(std::shared_ptr<ScriptedAsio> s) : s_(std::move(s)) {}
    // Goes straight to shut_down, not through stop, so a scripted Stop failure cannot throw out of
    // a destructor and the call is not counted.
    ~ScriptedAsioDriver() override { s_->shut_down(); }
    ASIOError init(ASIODriverInfo* info) override { return s_->init(info); }
    ASIOError get_channels(int32_t* i, int32_t* o) override { return s_->get_channels(i, o); }
    ASIOError get_buffer_size(int32_t* a, int32_t* b, int32_t* c, int32_t* d) override { return s_->get_buffer_size(a, b, c, d); }
    ASIOError can_sample_rate(ASIOSampleRate r) override { return s_->can_sample_rate(r); }
    ASIOError set_sample_rate(ASIOSampleRate r) override { return s_->set_sample_rate(r); }
    ASIOError get_sample_rate(ASIOSampleRate* r) override { return s_->get_sample_rate(r); }
    ASIOError create_buffers(ASIOBufferInfo* infos, int32_t n, int32_t frames, const ASIOCallbacks* cb) override {
        return s_->create_buffers(infos, n, frames, cb);
    }
    ASIOError get_channel_info(ASIOChannelInfo* info) override { return s_->get_channel_info(info); }
    ASIOError start() override { return s_->start(); }
    ASIOError stop() override { return s_->stop(); }
    ASIOError dispose_buffers() override { return s_->dispose_buffers(); }

private:
    std::shared_ptr<ScriptedAsio> s_;
};

// Room for the widest sample type.
constexpr size_t kMaxSampleBytes = 8;

}  // namespace

// Only waits; the stop flag must already be set, as stop and shut_down do, or the join would not
// return.
ScriptedAsio::~ScriptedAsio() { join_thread(); }

// Counts the call, then decides its fate: nullopt means carry on, a value is the code to return at
// once, and the two throw modes leave by exception. A failing call is counted too. Callers use it
// before taking mutex_, since it locks the same mutex.
std::optional<ASIOError> ScriptedAsio::scripted(AsioCall call) {
    {
        std::lock_guard lock(mutex_);
        ++calls_[call];
    }
    if (script.fail_at != call) return std::nullopt;
    switch (script.failure) {
        case AsioFailure::ThrowStd:
            throw std::runtime_error("scripted failure");
        case AsioFailure::ThrowOther:
            throw 42;
        case AsioFailure::ReturnCode:
            break;
    }
    return script.fail_code;
}

int32_t ScriptedAsio::calls(AsioCall call) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

int32_t ScriptedAsio::created_frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<int32_t> ScriptedAsio::created_channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

double ScriptedAsio::rate_now() const { return script.rate; }

ASIOSampleType ScriptedAsio::type_of(int32_t channel) const {
    auto it = script.sample_types.find(channel);
    return it == script.sample_types.end() ? ASIOSTFloat32LSB : it->second;
}

// `slot` is the position in the array passed to create_buffers, not the channel number: for
// channels 3 and 1, slot 0 is channel 3. Null for a slot or half out of range and for a channel
// scripted to have null buffers.
void* ScriptedAsio::buffer(int32_t slot, int32_t half) const {
    std::lock_guard lock(mutex_);
    if (slot < 0 || static_cast<size_t>(slot) >= channels_.size() || half < 0 || half > 1) return nullptr;
    if (null_slot_[static_cast<size_t>(slot)]) return nullptr;
    auto& bytes = const_cast<std::vector<uint8_t>&>(storage_[static_cast<size_t>(slot)]);
    // Halves are spaced for the widest sample whatever the channel's type, matching
    // create_buffers: with 256 frames, half 1 starts at byte 2048.
    return bytes.data() + static_cast<size_t>(half) * static_cast<size_t>(frames_) * kMaxSampleBytes;
}

void ScriptedAsio::write_samples(int32_t slot, int32_t half, const void* bytes, size_t byte_count) {
    void* dst = buffer(slot, half);
    if (!dst) return;
    // Clamped to one half so that a long input cannot run into the other half or past the end:
    // with 256 frames, 3000 bytes are cut to 2048.
    std::memcpy(dst, bytes, std::min(byte_count, static_cast<size_t>(frames_) * kMaxSampleBytes));
}

void ScriptedAsio::fire(int32_t index) {
    // last_callbacks_ is not cleared by dispose_buffers, so a switch can still be fired at the
    // host after its buffers are gone.
    const ASIOCallbacks* cb = last_callbacks_.load(std::memory_order_acquire);
    if (!cb) return;
    if (script.use_time_info) {
        // Default timing with flags 0, so no field is marked valid.
        ASIOTime t;
        cb->bufferSwitchTimeInfo(&t, index, ASIOTrue);
    } else {
        cb->bufferSwitch(index, ASIOTrue);
    }
}

void ScriptedAsio::fire_at(int32_t index, int64_t position) {
    const ASIOCallbacks* cb = last_callbacks_.load(std::memory_order_acquire);
    if (!cb || !cb->bufferSwitchTimeInfo) return;
    ASIOTime t;
    t.timeInfo.samplePosition = position;
    t.timeInfo.flags = kSamplePositionValid;
    cb->bufferSwitchTimeInfo(&t, index, ASIOTrue);
}

// Changes the rate without consulting script.rates, so a rate that set_sample_rate would refuse
// can be reported.
void ScriptedAsio::report_rate_change(double rate) {
    script.rate = rate;
    const ASIOCallbacks* cb = last_callbacks_.load(std::memory_order_acquire);
    if (cb && cb->sampleRateDidChange) cb->sampleRateDidChange(rate);
}

int32_t ScriptedAsio::send_message(int32_t selector, int32_t value) {
    const ASIOCallbacks* cb = last_callbacks_.load(std::memory_order_acquire);
    return cb && cb->asioMessage ? cb->asioMessage(selector, value, nullptr, nullptr) : 0;
}

ASIOError ScriptedAsio::init(ASIODriverInfo* info) {
    // The error text is filled in only for a returned code; when the script throws, info stays
    // untouched.
    if (auto r = scripted(AsioCall::Init)) {
        if (info) std::snprintf(info->errorMessage, sizeof info->errorMessage, "%s", script.init_error_message.c_str());
        return *r;
    }
    if (info) {
        info->driverVersion = 1;
        std::snprintf(info->name, sizeof info->name, "Scripted");
    }
    return ASE_OK;
}

ASIOError ScriptedAsio::get_channels(int32_t* inputs, int32_t* outputs) {
    if (auto r = scripted(AsioCall::GetChannels)) return *r;
    if (inputs) *inputs = script.inputs;
    if (outputs) *outputs = script.outputs;
    return ASE_OK;
}

ASIOError ScriptedAsio::get_buffer_size(int32_t* min_size, int32_t* max_size, int32_t* preferred, int32_t* granularity) {
    if (auto r = scripted(AsioCall::GetBufferSize)) return *r;
    if (min_size) *min_size = script.min_size;
    if (max_size) *max_size = script.max_size;
    if (preferred) *preferred = script.preferred_size;
    if (granularity) *granularity = script.granularity;
    return ASE_OK;
}

ASIOError ScriptedAsio::can_sample_rate(ASIOSampleRate rate) {
    if (auto r = scripted(AsioCall::CanSampleRate)) return *r;
    // Exact comparison of doubles, so a rate must be listed precisely as the host asks for it.
    return std::find(script.rates.begin(), script.rates.end(), rate) != script.rates.end() ? ASE_OK : ASE_NoClock;
}

ASIOError ScriptedAsio::set_sample_rate(ASIOSampleRate rate) {
    if (auto r = scripted(AsioCall::SetSampleRate)) return *r;
    if (std::find(script.rates.begin(), script.rates.end(), rate) == script.rates.end()) return ASE_NoClock;
    script.rate = rate;
    return ASE_OK;
}

// rate_reads, when set, is answered instead of the current rate, so the driver can accept one rate
// and report another.
ASIOError ScriptedAsio::get_sample_rate(ASIOSampleRate* rate) {
    if (auto r = scripted(AsioCall::GetSampleRate)) return *r;
    if (!rate) return ASE_InvalidParameter;
    *rate = script.rate_reads ? *script.rate_reads : script.rate;
    return ASE_OK;
}

ASIOError ScriptedAsio::create_buffers(ASIOBufferInfo* infos, int32_t count, int32_t frames, const ASIOCallbacks* callbacks) {
    if (auto r = scripted(AsioCall::CreateBuffers)) return *r;
    if (!infos || count <= 0 || frames <= 0 || !callbacks) return ASE_InvalidParameter;
    // A max_size of 0 or less means no upper limit; min_size still applies.
    if (frames < script.min_size || (script.max_size > 0 && frames > script.max_size)) return ASE_InvalidMode;
    std::lock_guard lock(mutex_);
    // One set of buffers at a time. A scripted DisposeBuffers failure leaves the old set in place,
    // so the next create ends here.
    if (!storage_.empty()) return ASE_InvalidMode;
    frames_ = frames;
    channels_.clear();
    null_slot_.clear();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t ch = infos[i].channelNum;
        if (!infos[i].isInput || ch < 0 || ch >= script.inputs) {
            channels_.clear();
            null_slot_.clear();
            storage_.clear();
            return ASE_InvalidParameter;
        }
        channels_.push_back(ch);
        const bool null_buffers =
            std::find(script.null_buffer_channels.begin(), script.null_buffer_channels.end(), ch) != script.null_buffer_channels.end();
        null_slot_.push_back(null_buffers);
        // Both halves in one zeroed block, 4096 bytes for 256 frames. The block is allocated even
        // for a null-buffer channel, which keeps storage_, channels_ and null_slot_ in step by
        // slot.
        storage_.emplace_back(2 * static_cast<size_t>(frames) * kMaxSampleBytes, uint8_t{0});
        uint8_t* base = storage_.back().data();
        infos[i].buffers[0] = null_buffers ? nullptr : base;
        infos[i].buffers[1] = null_buffers ? nullptr : base + static_cast<size_t>(frames) * kMaxSampleBytes;
    }
    // Published only after every channel was accepted, because start takes a non-null callbacks_
    // as proof that buffers exist.
    callbacks_.store(callbacks, std::memory_order_release);
    last_callbacks_.store(callbacks, std::memory_order_release);
    return ASE_OK;
}

ASIOError ScriptedAsio::get_channel_info(ASIOChannelInfo* info) {
    if (auto r = scripted(AsioCall::GetChannelInfo)) return *r;
    if (!info || !info->isInput || info->channel < 0 || info->channel >= script.inputs) return ASE_InvalidParameter;
    std::lock_guard lock(mutex_);
    info->isActive = std::find(channels_.begin(), channels_.end(), info->channel) != channels_.end() ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    info->type = type_of(info->channel);
    std::snprintf(info->name, sizeof info->name, "In %d", info->channel + 1);
    return ASE_OK;
}

ASIOError ScriptedAsio::start() {
    if (auto r = scripted(AsioCall::Start)) return *r;
    if (!callbacks_.load(std::memory_order_acquire)) return ASE_InvalidMode;
    if (script.run_thread) {
        join_thread();  // one left running by a stop that did not join
        // Cleared only after the join: an old thread that saw the flag go back to false would keep
        // running.
        thread_stop_.store(false, std::memory_order_release);
        thread_ = std::thread([this] { thread_main(); });
    }
    return ASE_OK;
}

ASIOError ScriptedAsio::stop() {
    // The thread is told to stop before the scripted result is looked up, so a Stop that fails or
    // throws still ends it. Without join_on_stop, a last switch may run after this returns.
    thread_stop_.store(true, std::memory_order_release);
    if (script.join_on_stop) join_thread();
    if (auto r = scripted(AsioCall::Stop)) return *r;
    return ASE_OK;
}

ASIOError ScriptedAsio::dispose_buffers() {
    if (auto r = scripted(AsioCall::DisposeBuffers)) return *r;
    callbacks_.store(nullptr, std::memory_order_release);
    std::lock_guard lock(mutex_);
    // A thread that was not joined may still be inside a buffer switch of these buffers.
    if (thread_.joinable()) {
        // Moving a vector keeps its heap block, so pointers the late thread or the host still
        // holds stay valid until join_thread frees them.
        for (auto& s : storage_) retired_storage_.push_back(std::move(s));
    }
    storage_.clear();
    channels_.clear();
    null_slot_.clear();
    frames_ = 0;
    return ASE_OK;
}

void ScriptedAsio::shut_down() {
    thread_stop_.store(true, std::memory_order_release);
    join_thread();
}

void ScriptedAsio::join_thread() {
    // Joined before mutex_ is taken, because the thread's fill may call buffer(), which needs that
    // lock. Only after the join can nothing on the thread touch the retired blocks.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    retired_storage_.clear();
}

void ScriptedAsio::thread_main() {
    // Read once, so a thread that outlives dispose_buffers keeps its pointer when callbacks_
    // becomes null. The host's callbacks must therefore live until the join.
    const ASIOCallbacks* cb = callbacks_.load(std::memory_order_acquire);
    int32_t half = 0;
    auto next = std::chrono::steady_clock::now();
    while (!thread_stop_.load(std::memory_order_acquire)) {
        const int32_t index = script.fixed_index ? *script.fixed_index : half;
        // An index other than 0 or 1 has no half to fill, but is still passed to the host: a
        // fixed_index of 5 skips fill and switches with 5.
        if (fill && (index == 0 || index == 1)) fill(*this, index);
        if (script.use_time_info) {
            ASIOTime t;
            cb->bufferSwitchTimeInfo(&t, index, ASIOFalse);
        } else {
            cb->bufferSwitch(index, ASIOFalse);
        }
        // Counted after the callback returns, so a count of n means n finished switches.
        thread_switches_.fetch_add(1, std::memory_order_acq_rel);
        half ^= 1;
        if (script.period.count() > 0) {
            // Deadlines add up from the thread's start instead of from each wake-up, so callback
            // time causes no drift: with a 10 ms period and a 3 ms callback, the sleep is about 7
            // ms.
            next += script.period;
            std::this_thread::sleep_until(next);
        } else {
            std::this_thread::yield();
        }
    }
}

void register_scripted_asio_driver(const std::string& name, std::shared_ptr<ScriptedAsio> scripted) {
    // The factory shares ownership of `scripted`, so loading the driver again wraps the same
    // object, with its script and call counts kept.
    asio_driver_list().register_driver(name, [scripted] { return std::make_unique<ScriptedAsioDriver>(scripted); });
}

}  // namespace rer
