#include "platform/asio/jack_asio_driver.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace rer {
namespace {

struct JackClientCloser {
    void operator()(jack_client_t* c) const { jack_client_close(c); }
};
using JackClient = std::unique_ptr<jack_client_t, JackClientCloser>;

// The list jack_get_ports returns, freed with jack_free.
struct JackPortNames {
    const char** names = nullptr;
    ~JackPortNames() {
        if (names) jack_free(names);
    }
    int32_t count() const {
        int32_t n = 0;
        while (names && names[n]) ++n;
        return n;
    }
};

// At least this many inputs are offered, so that other JACK clients can be connected to them
// when the server has fewer physical capture ports.
constexpr int32_t kMinInputs = 2;

class JackAsioDriver final : public AsioDriver {
public:
    ~JackAsioDriver() override {
        stop();
        dispose_buffers();
    }

    ASIOError init(ASIODriverInfo* info) override {
        drop_client_if_server_gone();
        if (!client_) {
            jack_status_t status{};
            client_.reset(jack_client_open("rer_recorder", JackNoStartServer, &status));
            if (!client_) {
                if (info) std::snprintf(info->errorMessage, sizeof info->errorMessage, "no JACK server is running");
                return ASE_NotPresent;
            }
            jack_set_process_callback(client_.get(), &JackAsioDriver::on_process, this);
            jack_set_sample_rate_callback(client_.get(), &JackAsioDriver::on_rate, this);
            jack_set_buffer_size_callback(client_.get(), &JackAsioDriver::on_buffer_size, this);
            jack_on_shutdown(client_.get(), &JackAsioDriver::on_shutdown, this);
            rate_.store(jack_get_sample_rate(client_.get()), std::memory_order_release);
            seen_period_.store(0, std::memory_order_release);
            saved_connections_.clear();
            server_gone_.store(false, std::memory_order_release);
        }
        if (info) {
            info->driverVersion = 1;
            std::snprintf(info->name, sizeof info->name, "%s", kJackAsioDriverName);
            info->errorMessage[0] = '\0';
        }
        return ASE_OK;
    }

    ASIOError get_channels(int32_t* inputs, int32_t* outputs) override {
        // A server that went away and came back is found again here, since the host does not
        // initialise a loaded driver twice.
        if (server_gone_.load(std::memory_order_acquire) && init(nullptr) != ASE_OK) return ASE_NotPresent;
        if (!client_) return ASE_NotPresent;
        if (inputs) *inputs = input_count();
        if (outputs) *outputs = 0;
        return ASE_OK;
    }

    ASIOError get_buffer_size(int32_t* min_size, int32_t* max_size, int32_t* preferred, int32_t* granularity) override {
        if (!client_) return ASE_NotPresent;
        const int32_t period = current_period();
        if (min_size) *min_size = period;
        if (max_size) *max_size = period;
        if (preferred) *preferred = period;
        if (granularity) *granularity = 0;
        return ASE_OK;
    }

    ASIOError can_sample_rate(ASIOSampleRate rate) override {
        if (!client_) return ASE_NotPresent;
        return rate == static_cast<double>(jack_get_sample_rate(client_.get())) ? ASE_OK : ASE_NoClock;
    }

    ASIOError set_sample_rate(ASIOSampleRate rate) override { return can_sample_rate(rate); }

    ASIOError get_sample_rate(ASIOSampleRate* rate) override {
        if (!client_) return ASE_NotPresent;
        if (!rate) return ASE_InvalidParameter;
        *rate = static_cast<double>(jack_get_sample_rate(client_.get()));
        return ASE_OK;
    }

    ASIOError create_buffers(ASIOBufferInfo* infos, int32_t count, int32_t frames, const ASIOCallbacks* callbacks) override {
        if (!client_) return ASE_NotPresent;
        if (!channels_.empty() || active_) return ASE_InvalidMode;
        if (!infos || count <= 0 || !callbacks) return ASE_InvalidParameter;
        if (frames != current_period()) return ASE_InvalidMode;
        const int32_t inputs = input_count();
        for (int32_t i = 0; i < count; ++i) {
            if (!infos[i].isInput || infos[i].channelNum < 0 || infos[i].channelNum >= inputs) return ASE_InvalidParameter;
        }
        period_ = frames;
        announced_period_.store(frames, std::memory_order_release);
        channels_.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            Channel& ch = channels_[static_cast<size_t>(i)];
            ch.number = infos[i].channelNum;
            ch.halves.assign(2 * static_cast<size_t>(frames), 0.0f);
            const std::string port_name = "capture_" + std::to_string(ch.number + 1);
            ch.port = jack_port_register(client_.get(), port_name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            if (!ch.port) {
                dispose_buffers();
                return ASE_HWMalfunction;
            }
            infos[i].buffers[0] = ch.halves.data();
            infos[i].buffers[1] = ch.halves.data() + frames;
        }
        callbacks_.store(callbacks, std::memory_order_release);
        // The host answers once whether it wants the timed buffer switch.
        time_info_ = callbacks->asioMessage && callbacks->bufferSwitchTimeInfo &&
                     callbacks->asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
                     callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
        return ASE_OK;
    }

    ASIOError get_channel_info(ASIOChannelInfo* info) override {
        if (!client_) return ASE_NotPresent;
        if (!info || !info->isInput || info->channel < 0 || info->channel >= input_count()) return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        for (const Channel& ch : channels_) {
            if (ch.number == info->channel) info->isActive = ASIOTrue;
        }
        info->channelGroup = 0;
        info->type = ASIOSTFloat32LSB;
        std::snprintf(info->name, sizeof info->name, "capture_%d", info->channel + 1);
        return ASE_OK;
    }

    ASIOError start() override {
        if (!client_) return ASE_NotPresent;
        if (channels_.empty()) return ASE_InvalidMode;
        if (active_) return ASE_OK;
        half_ = 0;
        have_frame_time_ = false;
        if (stopped_at_us_ != 0) {
            // The time the client was inactive (a rebuild) counts as frames not delivered.
            const double seconds = static_cast<double>(jack_get_time() - stopped_at_us_) / 1e6;
            sample_position_ += static_cast<int64_t>(seconds * rate_.load(std::memory_order_acquire));
        }
        running_.store(true, std::memory_order_release);
        if (jack_activate(client_.get()) != 0) {
            running_.store(false, std::memory_order_release);
            return ASE_HWMalfunction;
        }
        active_ = true;
        JackPortNames physical{jack_get_ports(client_.get(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput)};
        const int32_t physical_count = physical.count();
        for (const Channel& ch : channels_) {
            // A failed connection leaves the port open for other clients to connect to.
            if (ch.number < physical_count) jack_connect(client_.get(), physical.names[ch.number], jack_port_name(ch.port));
            // Connections other clients had made to this input before the last stop (a rebuild
            // after a buffer-size change must not cut the signal off).
            for (const std::string& source : saved_connections_[ch.number]) {
                jack_connect(client_.get(), source.c_str(), jack_port_name(ch.port));
            }
        }
        return ASE_OK;
    }

    ASIOError stop() override {
        if (!client_ || !active_) return ASE_OK;
        running_.store(false, std::memory_order_release);
        if (server_gone_.load(std::memory_order_acquire)) {
            // The client is only good for closing now; deactivating it could wait for a server
            // that will never answer.
            active_ = false;
            return ASE_OK;
        }
        save_connections();
        const int rc = jack_deactivate(client_.get());
        stopped_at_us_ = jack_get_time();
        active_ = false;
        // Deactivation waits for the process cycle; this wait makes that visible to this thread too.
        while (in_process_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        return rc == 0 ? ASE_OK : ASE_HWMalfunction;
    }

    ASIOError dispose_buffers() override {
        if (!client_) return ASE_NotPresent;
        if (active_) stop();
        const bool gone = server_gone_.load(std::memory_order_acquire);
        for (Channel& ch : channels_) {
            if (ch.port && !gone) jack_port_unregister(client_.get(), ch.port);
        }
        channels_.clear();
        callbacks_.store(nullptr, std::memory_order_release);
        return ASE_OK;
    }

private:
    // After the server shut down, the client is only good for closing; with no buffers left
    // it is closed so that the next init opens a new one.
    void drop_client_if_server_gone() {
        if (!client_ || !server_gone_.load(std::memory_order_acquire) || active_ || !channels_.empty()) return;
        client_.reset();
    }

    struct Channel {
        jack_port_t* port = nullptr;
        int32_t number = 0;
        std::vector<float> halves;  // two halves of period_ frames
    };

    // The period the server runs at now: what the last cycle or buffer-size notice said, else
    // what the client reports (some servers report the size of their first cycle only).
    int32_t current_period() const {
        const int32_t seen = seen_period_.load(std::memory_order_acquire);
        return seen > 0 ? seen : static_cast<int32_t>(jack_get_buffer_size(client_.get()));
    }

    // Remembers, per input, the ports connected to it (control thread, client active).
    void save_connections() {
        saved_connections_.clear();
        for (const Channel& ch : channels_) {
            const char** sources = jack_port_get_connections(ch.port);
            if (!sources) continue;
            for (int i = 0; sources[i]; ++i) saved_connections_[ch.number].emplace_back(sources[i]);
            jack_free(sources);
        }
    }

    // Tells the host once per new size that the buffers no longer fit: the buffer-size
    // message when it takes it, a reset request otherwise. Any thread; atomics only.
    void announce_period(int32_t frames) {
        const ASIOCallbacks* cb = callbacks_.load(std::memory_order_acquire);
        if (!cb || !cb->asioMessage) return;
        if (announced_period_.exchange(frames, std::memory_order_acq_rel) == frames) return;
        if (cb->asioMessage(kAsioSelectorSupported, kAsioBufferSizeChange, nullptr, nullptr) == 1 &&
            cb->asioMessage(kAsioBufferSizeChange, frames, nullptr, nullptr) == 1) {
            return;
        }
        cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }

    int32_t input_count() const {
        JackPortNames physical{jack_get_ports(client_.get(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput)};
        return std::max(physical.count(), kMinInputs);
    }

    // JACK's process thread. Allocates nothing, takes no lock.
    static int on_process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackAsioDriver*>(arg);
        self->in_process_.fetch_add(1, std::memory_order_acq_rel);
        const ASIOCallbacks* cb = self->callbacks_.load(std::memory_order_acquire);
        const bool running = self->running_.load(std::memory_order_acquire);
        if (running) {
            // Cycles this client missed (an xrun: it was still busy when the server went on)
            // show as the server's frame time moving on by more than the last cycle's frames.
            const jack_nframes_t frame_time = jack_last_frame_time(self->client_.get());
            if (self->have_frame_time_) {
                const jack_nframes_t step = frame_time - self->last_frame_time_;
                if (step > self->last_frames_ && step < (jack_nframes_t{1} << 30))
                    self->sample_position_ += step - self->last_frames_;
            }
            self->last_frame_time_ = frame_time;
            self->last_frames_ = frames;
            self->have_frame_time_ = true;
        }
        if (running && cb && static_cast<int32_t>(frames) != self->period_) {
            // A cycle of another size than the buffers (the period changed): not handed over.
            // The host hears of the new size and rebuilds; the skipped frames show as a gap in
            // the sample positions.
            self->seen_period_.store(static_cast<int32_t>(frames), std::memory_order_release);
            self->announce_period(static_cast<int32_t>(frames));
        } else if (running && cb) {
            const int32_t half = self->half_;
            for (Channel& ch : self->channels_) {
                const auto* src = static_cast<const float*>(jack_port_get_buffer(ch.port, frames));
                float* dst = ch.halves.data() + static_cast<size_t>(half) * frames;
                if (src) std::memcpy(dst, src, frames * sizeof(float));
                else std::fill(dst, dst + frames, 0.0f);
            }
            if (self->time_info_) {
                ASIOTime& t = self->time_;
                t.timeInfo.speed = 1.0;
                t.timeInfo.systemTime = static_cast<int64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
                t.timeInfo.samplePosition = self->sample_position_;
                t.timeInfo.sampleRate = self->rate_.load(std::memory_order_acquire);
                t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
                cb->bufferSwitchTimeInfo(&t, half, ASIOFalse);
            } else {
                cb->bufferSwitch(half, ASIOFalse);
            }
            self->half_ = half ^ 1;
        }
        // Every cycle counts, taken or not, so the host sees skipped ones as a gap.
        if (running) self->sample_position_ += frames;
        self->in_process_.fetch_sub(1, std::memory_order_release);
        return 0;
    }

    // JACK's notification thread: the server's rate changed.
    static int on_rate(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<JackAsioDriver*>(arg);
        const uint32_t old = self->rate_.exchange(rate, std::memory_order_acq_rel);
        const ASIOCallbacks* cb = self->callbacks_.load(std::memory_order_acquire);
        if (old != rate && cb && cb->sampleRateDidChange) cb->sampleRateDidChange(static_cast<double>(rate));
        return 0;
    }

    static int on_buffer_size(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackAsioDriver*>(arg);
        self->seen_period_.store(static_cast<int32_t>(frames), std::memory_order_release);
        if (self->running_.load(std::memory_order_acquire)) self->announce_period(static_cast<int32_t>(frames));
        return 0;
    }

    // The server went away: ask the host for a reset; nothing more reaches the buffers.
    static void on_shutdown(void* arg) {
        auto* self = static_cast<JackAsioDriver*>(arg);
        self->running_.store(false, std::memory_order_release);
        self->server_gone_.store(true, std::memory_order_release);
        const ASIOCallbacks* cb = self->callbacks_.load(std::memory_order_acquire);
        if (cb && cb->asioMessage) cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }

    JackClient client_;
    std::vector<Channel> channels_;  // changed only while the client is inactive
    std::atomic<const ASIOCallbacks*> callbacks_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<bool> server_gone_{false};
    std::atomic<int32_t> in_process_{0};
    std::atomic<uint32_t> rate_{0};
    std::atomic<int32_t> seen_period_{0};       // the last period a cycle or notice showed
    std::atomic<int32_t> announced_period_{0};  // the size the host last heard of
    std::map<int32_t, std::vector<std::string>> saved_connections_;  // by input number
    bool active_ = false;
    bool time_info_ = false;
    int32_t period_ = 0;
    int32_t half_ = 0;              // process thread only while active
    int64_t sample_position_ = 0;   // frames of every cycle since the client was made; process thread while active
    jack_time_t stopped_at_us_ = 0;  // when the client was last deactivated
    // The server's frame time at the last cycle handed over (process thread while active).
    jack_nframes_t last_frame_time_ = 0;
    jack_nframes_t last_frames_ = 0;
    bool have_frame_time_ = false;
    ASIOTime time_;
};

}  // namespace

std::unique_ptr<AsioDriver> make_jack_asio_driver() { return std::make_unique<JackAsioDriver>(); }

}  // namespace rer
