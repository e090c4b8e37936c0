// Turns every backend's blocks into the one delivered form: interleaved clamped 32-bit float
// at the output rate, in one or two channels or in any chosen subset of the input's channels,
// handed to a CaptureCallback.
//
// Rate conversion: equal rates pass every frame through bit-exact (the newest frame waits for
// the next block). Different rates go through libsoxr's streaming resampler at very high
// quality (28-bit precision, linear phase, passband to 95% of the lower Nyquist frequency).
// Its output is time-aligned with the input: output frame k is the input signal at time
// k / out_sample_rate, because libsoxr removes its filter's group delay at the start. The
// frames it still holds (its delay, about 13 ms at 44.1 -> 48 kHz, see resampler_delay())
// leave only when flush() marks the end of the input, which the facade does at Stop.
//
// Threads: push() on the backend's real-time thread; configure/set_output/reset/flush on the
// GUI thread under the facade mutex. All take the normalizer's mutex; the output callable is
// called with it held. The two drop counters may be read at any time without the mutex.
// configure() creates the resampler and sizes every buffer for blocks up to the input ring's
// capacity, so push() allocates nothing for such blocks (scratch arrays only ever grow).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/audio_types.h"
#include "core/level_meter.h"
#include "core/ring_buffer.h"

struct soxr;  // libsoxr's resampler handle

namespace rer {

// Input sample encodings.
using SampleFormat = uint32_t;
inline constexpr SampleFormat kSampleFloat32 = 1;
inline constexpr SampleFormat kSampleInt16 = 2;
inline constexpr SampleFormat kSampleInt24 = 3;
inline constexpr SampleFormat kSampleInt32 = 4;

struct NormalizerConfig {
    uint32_t in_sample_rate = 48000;
    uint16_t in_channels = 2;
    SampleFormat in_format = kSampleFloat32;
    uint32_t out_sample_rate = 48000;
    uint16_t out_channels = 2;
    uint64_t input_ring_frames = 65536;
    uint64_t output_ring_frames = 65536;
    // When not empty: the input channels (0-based, each below in_channels) the output holds,
    // in this order, and out_channels is their count. Such a take of any channel count goes
    // through a plain path of its own: decode, pick and clamp into one interleaved buffer,
    // then at equal rates straight to the output (bit-exact, nothing held back), else through
    // libsoxr with as many channels. Empty: the one- or two-channel path above.
    std::vector<uint16_t> channel_select;
};

class SampleNormalizer {
public:
    SampleNormalizer() = default;
    SampleNormalizer(const SampleNormalizer&) = delete;
    SampleNormalizer& operator=(const SampleNormalizer&) = delete;

    bool configure(const NormalizerConfig& config);
    void set_output(CaptureCallback output);
    void push(const void* data, uint64_t bytes);
    void reset();
    // Where decode reports samples at or beyond full scale before its clamp (the meters' clip
    // count); null for none. Kept across configure and reset; the meter must outlive its use.
    void set_clip_meter(LevelMeter* meter);

    // End of input: delivers what the normalizer still holds (the resampler's tail, or at
    // equal rates the newest frame) to the output callable, so a take keeps its last
    // milliseconds. The resampler is then finished: until the next configure() further
    // pushes fall back to linear interpolation. GUI thread, before set_output(empty) and
    // reset().
    void flush();

    NormalizerConfig config() const;
    double phase() const;
    double step() const;

    // Output frames the resampler currently holds back (0 at equal rates or without one).
    double resampler_delay() const;
    // True when different rates go through libsoxr (false at equal rates, after reset or
    // flush, and should libsoxr refuse the rates, when linear interpolation takes over).
    bool resampler_active() const;

    uint64_t norm_in_drop_bytes() const { return norm_in_drop_bytes_.load(std::memory_order_relaxed); }
    uint64_t norm_out_drop_bytes() const { return norm_out_drop_bytes_.load(std::memory_order_relaxed); }

private:
    struct SoxrDeleter {
        void operator()(soxr* r) const;
    };

    bool push_equal_rates(const uint8_t* data, uint64_t bytes);
    void decode(const uint8_t* data, uint64_t bytes);
    void resample();
    void resample_linear();
    void resample_soxr();
    void deliver();
    void deliver_frames(const StereoFrame* frames, uint64_t count);
    bool create_resampler();
    // Runs `frames` input frames through the resampler (nullptr: end of input, drain it) and
    // queues the output in resampled_ring_.
    void run_resampler(const StereoFrame* input, uint64_t frames);
    void queue_resampled(StereoFrame* frames, uint64_t count);
    // The picked-channels path (config_.channel_select not empty).
    void push_selected(const uint8_t* data, uint64_t bytes);
    // `frames` interleaved frames of the picked channels through the resampler (nullptr: end
    // of input, drain it); its output goes to the output callable once the warm-up's frames
    // are discarded.
    void run_resampler_selected(const float* input, uint64_t frames);
    void deliver_selected(float* samples, uint64_t frames);

    NormalizerConfig config_;
    mutable std::mutex mutex_;
    CaptureCallback output_;
    LevelMeter* clip_meter_ = nullptr;
    FrameRing decoded_ring_;
    FrameRing resampled_ring_;
    std::vector<StereoFrame> decode_scratch_;
    std::vector<StereoFrame> resample_scratch_;
    std::vector<float> output_buffer_;
    double phase_ = 0.0;
    double step_ = 1.0;
    std::unique_ptr<soxr, SoxrDeleter> resampler_;
    std::vector<StereoFrame> resampler_out_;  // one resampler call's output, sized by configure
    uint64_t resampler_skip_ = 0;             // output frames of the warm-up still to discard
    std::vector<float> selected_in_;          // picked-channels path: one block, decoded
    std::vector<float> selected_out_;         // picked-channels path: one resampler call's output
    std::atomic<uint64_t> norm_in_drop_bytes_{0};
    std::atomic<uint64_t> norm_out_drop_bytes_{0};
};

}  // namespace rer
