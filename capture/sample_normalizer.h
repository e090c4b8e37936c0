// Turns every backend's blocks into the one delivered form: interleaved clamped 32-bit float
// at the output rate, in one or two channels, handed to a CaptureCallback.
//
// Threads: push() on the backend's real-time thread; configure/set_output/reset on the GUI
// thread under the facade mutex. All four take the normalizer's mutex; the output callable is
// called with it held. The two drop counters may be read at any time without the mutex.
// In steady state push() allocates nothing (scratch arrays only grow).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "capture/audio_types.h"
#include "core/level_meter.h"
#include "core/ring_buffer.h"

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

    NormalizerConfig config() const;
    double phase() const;
    double step() const;

    uint64_t norm_in_drop_bytes() const { return norm_in_drop_bytes_.load(std::memory_order_relaxed); }
    uint64_t norm_out_drop_bytes() const { return norm_out_drop_bytes_.load(std::memory_order_relaxed); }

private:
    void decode(const uint8_t* data, uint64_t bytes);
    void resample();
    void deliver();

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
    std::atomic<uint64_t> norm_in_drop_bytes_{0};
    std::atomic<uint64_t> norm_out_drop_bytes_{0};
};

}  // namespace rer
