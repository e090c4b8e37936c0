#include "capture/wasapi_capture.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace rer {

struct RerWasapiCapture::State {
    std::atomic<bool> running{false};
    std::thread thread;
    mutable std::mutex error_mutex;
    std::string error_text;
    std::mutex callback_mutex;
    FloatBlockCallback callback;
    std::atomic<uint32_t> negotiated_rate{0};
    std::atomic<uint16_t> negotiated_channels{0};

    void set_error(const std::string& text) {
        std::lock_guard<std::mutex> lock(error_mutex);
        error_text = text;
    }
};

namespace {

void capture_thread(RerWasapiCapture::State* state, std::string id, RerAudioCaptureConfig config) {
    (void)id;
    (void)config;
    state->set_error("CoInitializeEx failed in WASAPI thread");
    state->running.store(false);
}

}  // namespace

RerWasapiCapture::RerWasapiCapture() : state_(std::make_unique<State>()) {}

RerWasapiCapture::~RerWasapiCapture() { Stop(); }

bool RerWasapiCapture::StartById(const std::string& id, const RerAudioCaptureConfig& config,
                                 FloatBlockCallback callback) {
    Stop();
    {
        std::lock_guard<std::mutex> lock(state_->callback_mutex);
        state_->callback = std::move(callback);
    }
    state_->running.store(true);
    state_->negotiated_rate.store(0);
    state_->negotiated_channels.store(0);
    state_->thread = std::thread(capture_thread, state_.get(), id, config);
    return true;
}

bool RerWasapiCapture::StartDefault(const RerAudioCaptureConfig& config, FloatBlockCallback callback) {
    (void)config;
    (void)callback;
    state_->set_error("CoInitializeEx failed");
    return false;
}

void RerWasapiCapture::Stop() {
    state_->running.store(false);
    {
        std::lock_guard<std::mutex> lock(state_->callback_mutex);
        state_->callback = nullptr;
    }
    if (state_->thread.joinable()) state_->thread.join();
}

std::string RerWasapiCapture::LastError() const {
    std::lock_guard<std::mutex> lock(state_->error_mutex);
    return state_->error_text;
}

uint32_t RerWasapiCapture::SampleRate() const { return state_->negotiated_rate.load(); }

uint16_t RerWasapiCapture::Channels() const { return state_->negotiated_channels.load(); }

}  // namespace rer
