#include "capture/sample_normalizer.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "core/vector_kernels.h"

namespace rer {
namespace {

constexpr uint64_t kDefaultRingFrames = 65536;
constexpr uint32_t kDefaultRate = 48000;
constexpr uint16_t kDefaultChannels = 2;

uint32_t bytes_per_sample(SampleFormat format) {
    switch (format) {
    case kSampleFloat32: return 4;
    case kSampleInt16: return 2;
    case kSampleInt24: return 3;
    case kSampleInt32: return 4;
    default: return 0;
    }
}

// One little-endian sample at `p` as float, before clamping.
float decode_sample(const uint8_t* p, SampleFormat format) {
    switch (format) {
    case kSampleFloat32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case kSampleInt16: {
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case kSampleInt24: {
        int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (v & 0x800000) v -= 0x1000000;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case kSampleInt32: {
        const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        return static_cast<float>(static_cast<double>(static_cast<int32_t>(u)) * (1.0 / 2147483648.0));
    }
    default: return 0.0f;
    }
}

// A NaN compares false with both limits and would pass unchanged into the recording and the
// analysis (a NaN level, a NaN spectrum); it is taken as silence. Selections rather than
// branches, so that the loops over a resampled block vectorise.
float clamp_unit(float v) {
    const float limited = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    return std::isnan(v) ? 0.0f : limited;
}

// Samples at or beyond full scale before the clamp, per input channel and per frame.
struct ClipCounts {
    uint64_t left = 0;
    uint64_t right = 0;
    uint64_t either = 0;
};

// Any format and channel count, one sample at a time.
ClipCounts decode_any(const uint8_t* data, uint64_t frames, SampleFormat format, uint32_t channels, StereoFrame* out) {
    const uint32_t sample_bytes = bytes_per_sample(format);
    const uint64_t frame_bytes = static_cast<uint64_t>(channels) * sample_bytes;
    ClipCounts counts;
    for (uint64_t f = 0; f < frames; ++f) {
        const uint8_t* frame = data + f * frame_bytes;
        const float raw_left = decode_sample(frame, format);
        const float raw_right = channels > 1 ? decode_sample(frame + sample_bytes, format) : raw_left;
        const bool clip_left = std::fabs(raw_left) >= 1.0f, clip_right = std::fabs(raw_right) >= 1.0f;
        counts.left += clip_left;
        counts.right += clip_right;
        counts.either += clip_left | clip_right;
        out[f] = StereoFrame{clamp_unit(raw_left), clamp_unit(raw_right)};
    }
    return counts;
}

// Float input in one or two channels, the format every backend delivers: a block inside full
// scale is copied as it is (one pass that tests while it copies); any other is clamped and
// counted in a second vector pass over the same samples.
ClipCounts decode_stereo_float(const uint8_t* data, uint64_t frames, StereoFrame* out) {
    static_assert(sizeof(StereoFrame) == 2 * sizeof(float));
    // Samples are read where they lie: the backends hand over float arrays.
    const auto* samples = reinterpret_cast<const float*>(data);
    if (reinterpret_cast<uintptr_t>(data) % alignof(float) != 0) return decode_any(data, frames, kSampleFloat32, 2, out);
    auto* floats = reinterpret_cast<float*>(out);
    if (copy_inside_unit(samples, 2 * frames, floats)) return {};
    const ClipTally t = clamp_pairs_counting(samples, frames, floats);
    return ClipCounts{t.even, t.odd, t.pairs};
}

ClipCounts decode_mono_float(const uint8_t* data, uint64_t frames, StereoFrame* out) {
    const auto* samples = reinterpret_cast<const float*>(data);
    if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        uint32_t inside = 1;
#pragma omp simd reduction(& : inside)
        for (uint64_t f = 0; f < frames; ++f) {
            out[f] = StereoFrame{samples[f], samples[f]};
            inside &= std::fabs(samples[f]) < 1.0f;
        }
        if (inside) return {};
    }
    return decode_any(data, frames, kSampleFloat32, 1, out);
}

ClipCounts decode_frames(const uint8_t* data, uint64_t frames, SampleFormat format, uint32_t channels, StereoFrame* out) {
    if (format == kSampleFloat32 && channels == 2) return decode_stereo_float(data, frames, out);
    if (format == kSampleFloat32 && channels == 1) return decode_mono_float(data, frames, out);
    return decode_any(data, frames, format, channels, out);
}

// Scratch arrays only grow, so that storage stays allocated between blocks.
template <typename T>
void grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

// Storage for at least n elements without changing the size: resizes inside push() then stay
// within the capacity and allocate nothing.
template <typename T>
void reserve_for(std::vector<T>& v, size_t n) {
    if (v.capacity() < n) v.reserve(n);
}

// The resampler is fed at most this many input frames per call. Its internal buffers grow to
// what one call needs during the first calls and then stay, so a bounded call size (and the
// warm-up in create_resampler) keeps the real-time path free of allocations.
constexpr uint64_t kResamplerChunkFrames = 1024;
constexpr uint64_t kWarmupFrames = 16 * kResamplerChunkFrames;
// Above this input period (input rate / gcd of both rates) the warm-up length is rounded to
// whole output frames instead of whole rate periods (irrelevant for the rates devices use).
constexpr uint64_t kMaxWarmupPeriod = uint64_t{1} << 20;

// Where push_equal_rates() puts the held frame in the decode scratch, so that the block decoded
// behind it lies at the input's address rounded down to 32 bytes, modulo 4 KiB: the copy's
// stores are then aligned, and never land just ahead of its loads within 4 KiB, where the
// processor takes a load for dependent on an older store with the same low address bits and
// waits for it (measured: up to twice the time of the copy, depending on where the backend's
// buffer lies). The scratch holds this many frames more than a block.
constexpr uint64_t kPlacementFrames = 4096 / sizeof(StereoFrame);

StereoFrame* placed_for(StereoFrame* scratch, const uint8_t* input) {
    const auto block = reinterpret_cast<uintptr_t>(scratch + 1);
    const uintptr_t target = reinterpret_cast<uintptr_t>(input) & ~uintptr_t{31};
    return scratch + ((target - block) % 4096) / sizeof(StereoFrame);
}

constexpr uint64_t ring_capacity(uint64_t requested) {
    uint64_t c = 2;
    while (c < requested && c < (uint64_t{1} << 62)) c <<= 1;
    return c;
}

}  // namespace

bool SampleNormalizer::configure(const NormalizerConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    if (config_.in_sample_rate == 0) config_.in_sample_rate = kDefaultRate;
    if (config_.out_sample_rate == 0) config_.out_sample_rate = config_.in_sample_rate;
    if (config_.in_channels == 0) config_.in_channels = kDefaultChannels;
    if (config_.out_channels == 0) config_.out_channels = kDefaultChannels;
    if (config_.input_ring_frames == 0) config_.input_ring_frames = kDefaultRingFrames;
    if (config_.output_ring_frames == 0) config_.output_ring_frames = kDefaultRingFrames;
    // At equal rates a block goes straight through and the rings hold one frame between
    // blocks: their pages are backed as that frame moves on (one every few hundred blocks), not
    // all up front. A resampling stream laps them, so their pages are touched here.
    const bool resampling = config_.in_sample_rate != config_.out_sample_rate;
    decoded_ring_.reset(config_.input_ring_frames, resampling);
    resampled_ring_.reset(config_.output_ring_frames, resampling);
    phase_ = 0.0;
    step_ = static_cast<double>(config_.in_sample_rate) / static_cast<double>(config_.out_sample_rate);
    norm_in_drop_bytes_.store(0, std::memory_order_relaxed);
    norm_out_drop_bytes_.store(0, std::memory_order_relaxed);

    // Every buffer for blocks up to the rings' capacities, so that push() need not allocate.
    const uint64_t in_frames = ring_capacity(config_.input_ring_frames);
    const uint64_t out_frames = ring_capacity(config_.output_ring_frames);
    reserve_for(decode_scratch_, in_frames + kPlacementFrames);
    reserve_for(resample_scratch_, std::max(out_frames, in_frames + 4));
    reserve_for(output_buffer_, out_frames * std::max<uint16_t>(config_.out_channels, 1));
    if (!config_.channel_select.empty()) {
        bool valid = config_.channel_select.size() <= 64;
        for (const uint16_t c : config_.channel_select) valid = valid && c < config_.in_channels;
        if (!valid) config_.channel_select.clear();
    }
    if (!config_.channel_select.empty()) {
        config_.out_channels = static_cast<uint16_t>(config_.channel_select.size());
        reserve_for(selected_in_, in_frames * config_.out_channels);
    }
    resampler_.reset();
    resampler_skip_ = 0;
    if (config_.in_sample_rate != config_.out_sample_rate) create_resampler();
    return true;
}

void SampleNormalizer::SoxrDeleter::operator()(soxr* r) const { soxr_delete(r); }

// A fresh libsoxr stream for the configured rates, warmed up with digital silence: its internal
// buffers grow during the first calls, which must not happen on the real-time thread. The
// warm-up lasts a whole number of periods of both rates (W input frames are exactly D output
// frames), so after discarding D output frames the stream stands exactly where a fresh one
// would: silent history, output frame 0 at input frame 0.
bool SampleNormalizer::create_resampler() {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
    quality.passband_end = 0.95;  // keeps a 15 kHz tone of a 32 kHz device flat
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    const bool selected = !config_.channel_select.empty();
    const unsigned channels = selected ? config_.out_channels : 2u;
    soxr* r = soxr_create(config_.in_sample_rate, config_.out_sample_rate, channels, &error, &io, &quality, &runtime);
    if (r == nullptr || error != nullptr) {
        if (r != nullptr) soxr_delete(r);
        return false;
    }
    resampler_.reset(r);

    const double ratio = static_cast<double>(config_.out_sample_rate) / static_cast<double>(config_.in_sample_rate);
    const size_t out_chunk = static_cast<size_t>(std::ceil(ratio * kResamplerChunkFrames)) + kResamplerChunkFrames;
    if (selected) {
        selected_out_.assign(out_chunk * channels, 0.0f);
    } else {
        resampler_out_.assign(out_chunk, StereoFrame{0.0f, 0.0f});
    }

    const uint64_t g = std::gcd(uint64_t{config_.in_sample_rate}, uint64_t{config_.out_sample_rate});
    const uint64_t in_period = config_.in_sample_rate / g;
    const uint64_t out_period = config_.out_sample_rate / g;
    uint64_t warmup = kWarmupFrames;
    uint64_t discard = static_cast<uint64_t>(std::llround(ratio * static_cast<double>(warmup)));
    if (in_period <= kMaxWarmupPeriod) {
        const uint64_t periods = (kWarmupFrames + in_period - 1) / in_period;
        warmup = periods * in_period;
        discard = periods * out_period;
    }
    std::vector<StereoFrame> silence(selected ? 0 : kResamplerChunkFrames, StereoFrame{0.0f, 0.0f});
    std::vector<float> silent_floats(selected ? kResamplerChunkFrames * channels : 0, 0.0f);
    resampler_skip_ = discard;
    for (uint64_t done = 0; done < warmup && resampler_;) {
        const uint64_t n = std::min(kResamplerChunkFrames, warmup - done);
        if (selected) {
            run_resampler_selected(silent_floats.data(), n);
        } else {
            run_resampler(silence.data(), n);
        }
        done += n;
    }
    return resampler_ != nullptr;
}

void SampleNormalizer::set_output(CaptureCallback output) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_ = std::move(output);
}

void SampleNormalizer::push(const void* data, uint64_t bytes) {
    if (data == nullptr || bytes == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_.channel_select.empty()) return push_selected(static_cast<const uint8_t*>(data), bytes);
    if (push_equal_rates(static_cast<const uint8_t*>(data), bytes)) return;
    decode(static_cast<const uint8_t*>(data), bytes);
    resample();
    deliver();
}

// Equal rates: the three stages reduce to decode, clamp and copy. The block is decoded behind
// the frame held back from the previous block, everything but its own newest frame is
// delivered straight from there (stereo) and the newest is held back: the same frames, counts
// and drops as through both rings, without the copies in and out of them. False, having done
// nothing, where the rings would not simply pass the block on (frames still queued for an
// absent callable, a block larger than a ring) or without equal rates.
bool SampleNormalizer::push_equal_rates(const uint8_t* data, uint64_t bytes) {
    if (config_.in_sample_rate != config_.out_sample_rate || resampler_ || phase_ != 0.0 || !output_) return false;
    const uint32_t sample_bytes = bytes_per_sample(config_.in_format);
    const uint32_t channels = config_.in_channels;
    if (sample_bytes == 0 || channels == 0) return false;
    const uint64_t frame_bytes = static_cast<uint64_t>(channels) * sample_bytes;
    const uint64_t frames = bytes / frame_bytes;
    const uint64_t held = decoded_ring_.available();
    if (frames == 0 || held > 1 || resampled_ring_.available() != 0) return false;
    if (held + frames > decoded_ring_.capacity() || held + frames - 1 > resampled_ring_.capacity()) return false;

    grow(decode_scratch_, frames + kPlacementFrames);
    StereoFrame* x = placed_for(decode_scratch_.data(), data);
    if (held == 1) decoded_ring_.read(x, 1);
    const ClipCounts clips = decode_frames(data, frames, config_.in_format, channels, x + 1);
    if (clip_meter_ != nullptr) clip_meter_->add_clips(clips.left, clips.right, clips.either);
    decoded_ring_.write(&x[frames], 1);  // the newest frame waits for the next block

    const StereoFrame* first = held == 1 ? x : x + 1;
    const uint64_t count = held + frames - 1;
    if (count == 0) return true;
    deliver_frames(first, count);
    return true;
}

void SampleNormalizer::set_clip_meter(LevelMeter* meter) {
    std::lock_guard<std::mutex> lock(mutex_);
    clip_meter_ = meter;
}

void SampleNormalizer::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    resampler_.reset();
    resampler_skip_ = 0;
    decoded_ring_.clear();
    resampled_ring_.clear();
    decode_scratch_.clear();
    resample_scratch_.clear();
    output_buffer_.clear();
    selected_in_.clear();
    selected_out_.clear();
    config_.channel_select.clear();
    phase_ = 0.0;
    step_ = 1.0;
    norm_in_drop_bytes_.store(0, std::memory_order_relaxed);
    norm_out_drop_bytes_.store(0, std::memory_order_relaxed);
}

void SampleNormalizer::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_.channel_select.empty()) {
        // Nothing is held back at equal rates; the resampler's tail is all there is.
        if (resampler_) run_resampler_selected(nullptr, 0);
        resampler_.reset();
        return;
    }
    if (resampler_) {
        resample_soxr();              // whatever is still queued at the input rate
        run_resampler(nullptr, 0);    // then the resampler's tail
        resampler_.reset();
    } else {
        // The newest frame waits in decoded_ring_ for a successor; there will be none.
        const uint64_t n = decoded_ring_.available();
        if (n != 0) {
            grow(decode_scratch_, n);
            const uint64_t got = decoded_ring_.read(decode_scratch_.data(), n);
            queue_resampled(decode_scratch_.data(), got);
        }
    }
    deliver();
}

double SampleNormalizer::resampler_delay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resampler_ ? soxr_delay(resampler_.get()) : 0.0;
}

bool SampleNormalizer::resampler_active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resampler_ != nullptr;
}

NormalizerConfig SampleNormalizer::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

double SampleNormalizer::phase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
}

double SampleNormalizer::step() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_;
}

// Input block -> clamped stereo frames in decoded_ring_. A trailing partial frame is discarded
// uncounted; frames the ring cannot take are counted in input bytes.
void SampleNormalizer::decode(const uint8_t* data, uint64_t bytes) {
    const uint32_t sample_bytes = bytes_per_sample(config_.in_format);
    const uint32_t channels = config_.in_channels;
    if (sample_bytes == 0 || channels == 0) return;
    const uint64_t frame_bytes = static_cast<uint64_t>(channels) * sample_bytes;
    if (bytes < frame_bytes) return;
    const uint64_t frames = bytes / frame_bytes;
    grow(decode_scratch_, frames);

    const ClipCounts clips = decode_frames(data, frames, config_.in_format, channels, decode_scratch_.data());
    if (clip_meter_ != nullptr) clip_meter_->add_clips(clips.left, clips.right, clips.either);
    const uint64_t taken = decoded_ring_.write(decode_scratch_.data(), frames);
    if (taken < frames) norm_in_drop_bytes_.fetch_add((frames - taken) * frame_bytes, std::memory_order_relaxed);
}

void SampleNormalizer::resample() {
    if (resampler_) {
        resample_soxr();
    } else {
        resample_linear();
    }
}

// Everything queued in decoded_ring_ through the resampler, which keeps its own history, so
// nothing is held back in the ring.
void SampleNormalizer::resample_soxr() {
    const uint64_t n = decoded_ring_.available();
    if (n == 0) return;
    grow(decode_scratch_, n);
    const uint64_t got = decoded_ring_.read(decode_scratch_.data(), n);
    run_resampler(decode_scratch_.data(), got);
}

void SampleNormalizer::run_resampler(const StereoFrame* input, uint64_t frames) {
    uint64_t offset = 0;
    for (;;) {
        const uint64_t len = input != nullptr ? std::min(kResamplerChunkFrames, frames - offset) : 0;
        size_t used = 0;
        size_t made = 0;
        const soxr_error_t error =
            soxr_process(resampler_.get(), input != nullptr ? input + offset : nullptr, len, &used,
                         resampler_out_.data(), resampler_out_.size(), &made);
        if (error != nullptr) {
            // Not expected with a valid stream; drop the resampler rather than loop on it.
            resampler_.reset();
            return;
        }
        offset += used;
        queue_resampled(resampler_out_.data(), made);
        if (input == nullptr) {
            if (made == 0) return;  // drained
        } else if (offset >= frames || (used == 0 && made == 0)) {
            return;
        }
    }
}

// Clamps resampled frames (a band-limited signal near full scale overshoots between its input
// samples) and queues them, after the warm-up's frames have been discarded.
void SampleNormalizer::queue_resampled(StereoFrame* frames, uint64_t count) {
    const uint64_t skip = std::min(resampler_skip_, count);
    resampler_skip_ -= skip;
    frames += skip;
    count -= skip;
    if (count == 0) return;
#pragma omp simd
    for (uint64_t k = 0; k < count; ++k) {
        frames[k].left = clamp_unit(frames[k].left);
        frames[k].right = clamp_unit(frames[k].right);
    }
    const uint64_t taken = resampled_ring_.write(frames, count);
    if (taken < count) norm_out_drop_bytes_.fetch_add((count - taken) * sizeof(StereoFrame), std::memory_order_relaxed);
}

// Linear interpolation of everything queued in decoded_ring_ to the output rate: exact copies
// at equal rates, and the fallback should libsoxr refuse the rates. The newest input frame goes
// back into the ring as frame 0 of the next pass, and `phase_` carries the read position
// relative to it, so consecutive blocks join without a seam.
void SampleNormalizer::resample_linear() {
    const uint64_t n = decoded_ring_.available();
    if (n < 2) return;
    grow(decode_scratch_, n);
    const uint64_t got = decoded_ring_.read(decode_scratch_.data(), n);
    if (got < 2) return;
    const StereoFrame* x = decode_scratch_.data();
    decoded_ring_.write(&x[got - 1], 1);

    const double ratio = static_cast<double>(config_.out_sample_rate) / static_cast<double>(config_.in_sample_rate);
    const uint64_t limit = static_cast<uint64_t>(std::ceil(ratio * static_cast<double>(got))) + 4;
    grow(resample_scratch_, limit);

    uint64_t produced = 0;
    double p = phase_;
    const double last = static_cast<double>(got - 1);
    while (p + 1.0 < static_cast<double>(got) && produced < limit) {
        const uint64_t i = static_cast<uint64_t>(p);  // p >= 0: truncation is floor
        const float f = static_cast<float>(p - static_cast<double>(i));
        const uint64_t j = i + 1 < got - 1 ? i + 1 : got - 1;
        resample_scratch_[produced].left = x[i].left + (x[j].left - x[i].left) * f;
        resample_scratch_[produced].right = x[i].right + (x[j].right - x[i].right) * f;
        ++produced;
        p += step_;
    }
    phase_ = p - last > 0.0 ? p - last : 0.0;
    if (produced == 0) return;

    const uint64_t taken = resampled_ring_.write(resample_scratch_.data(), produced);
    if (taken < produced) norm_out_drop_bytes_.fetch_add((produced - taken) * sizeof(StereoFrame), std::memory_order_relaxed);
}

// Everything queued in resampled_ring_ -> one call of the output callable, in one channel
// (the mean of left and right) or as left/right pairs. For more than two output channels the
// pair fills channels 0 and 1 of each frame and the remaining channels are silent.
void SampleNormalizer::deliver() {
    const uint64_t m = resampled_ring_.available();
    if (m == 0 || !output_) return;
    grow(resample_scratch_, m);
    const uint64_t got = resampled_ring_.read(resample_scratch_.data(), m);
    if (got == 0) return;
    deliver_frames(resample_scratch_.data(), got);
}

// `got` frames -> one call of the output callable; stereo frames are handed over as they lie.
void SampleNormalizer::deliver_frames(const StereoFrame* frames, uint64_t got) {
    const uint16_t channels = config_.out_channels;
    if (channels == 2) {
        static_assert(sizeof(StereoFrame) == 2 * sizeof(float));
        output_(reinterpret_cast<const uint8_t*>(frames), got * sizeof(StereoFrame), config_.out_sample_rate, channels);
        return;
    }
    grow(output_buffer_, got * channels);
    float* out = output_buffer_.data();
    if (channels == 1) {
        for (uint64_t k = 0; k < got; ++k) out[k] = (frames[k].left + frames[k].right) * 0.5f;
    } else {
        for (uint64_t k = 0; k < got; ++k) {
            float* frame = out + k * channels;
            frame[0] = frames[k].left;
            frame[1] = frames[k].right;
            for (uint16_t c = 2; c < channels; ++c) frame[c] = 0.0f;
        }
    }
    output_(reinterpret_cast<const uint8_t*>(out), got * channels * sizeof(float), config_.out_sample_rate, channels);
}

// Picked channels: the chosen channels of every frame taken in their order (float input read
// where it lies, other formats decoded sample by sample), then clamped and counted only when
// the block reaches full scale. Clips go to the meter's two channels as the first picked
// channel's and all the others' together, so that its total counts every picked sample at or
// beyond full scale; `either` counts frames with any. A trailing partial frame is discarded
// uncounted.
void SampleNormalizer::push_selected(const uint8_t* data, uint64_t bytes) {
    const uint32_t sample_bytes = bytes_per_sample(config_.in_format);
    const uint64_t frame_bytes = static_cast<uint64_t>(config_.in_channels) * sample_bytes;
    if (sample_bytes == 0 || frame_bytes == 0 || bytes < frame_bytes) return;
    const uint64_t frames = bytes / frame_bytes;
    const uint16_t out_channels = config_.out_channels;
    const uint16_t* pick = config_.channel_select.data();
    grow(selected_in_, frames * out_channels);
    float* out = selected_in_.data();
    uint32_t inside = 1;
    // Every channel in its own order: the frames are the block as it came, copied in one pass
    // (a gather through `pick` costs several times as much at 8 channels and more).
    bool every_in_order = out_channels == config_.in_channels;
    for (uint16_t k = 0; every_in_order && k < out_channels; ++k) every_in_order = pick[k] == k;
    if (every_in_order && config_.in_format == kSampleFloat32 && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        const auto* in = reinterpret_cast<const float*>(data);
        const uint64_t n = frames * out_channels;
        if (!resampler_) {
            // Nothing to change unless a sample is beyond full scale: the block itself goes on.
            // Eight fixed lanes, which the compiler vectorises; NaN compares false as well.
            uint32_t lanes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
            uint64_t k = 0;
            for (; k + 8 <= n; k += 8)
                for (int j = 0; j < 8; ++j) lanes[j] &= static_cast<uint32_t>(std::fabs(in[k + j]) < 1.0f);
            for (; k < n; ++k) inside &= static_cast<uint32_t>(std::fabs(in[k]) < 1.0f);
            for (const uint32_t lane : lanes) inside &= lane;
            if (inside) {
                if (output_)
                    output_(data, n * sizeof(float), config_.out_sample_rate, out_channels);
                return;
            }
            inside = 1;
        }
        // NaN compares false, so it leaves `inside` and reaches the clamp as one beyond full scale would.
#pragma omp simd reduction(& : inside)
        for (uint64_t k = 0; k < n; ++k) {
            out[k] = in[k];
            inside &= static_cast<uint32_t>(std::fabs(in[k]) < 1.0f);
        }
    } else if (config_.in_format == kSampleFloat32 && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        const auto* in = reinterpret_cast<const float*>(data);
        const uint32_t in_channels = config_.in_channels;
        for (uint64_t f = 0; f < frames; ++f) {
            const float* frame = in + f * in_channels;
            float* o = out + f * out_channels;
            for (uint16_t k = 0; k < out_channels; ++k) {
                const float v = frame[pick[k]];
                o[k] = v;
                inside &= std::fabs(v) < 1.0f;
            }
        }
    } else {
        for (uint64_t f = 0; f < frames; ++f) {
            const uint8_t* frame = data + f * frame_bytes;
            float* o = out + f * out_channels;
            for (uint16_t k = 0; k < out_channels; ++k) {
                const float v = decode_sample(frame + static_cast<uint64_t>(pick[k]) * sample_bytes, config_.in_format);
                o[k] = v;
                inside &= std::fabs(v) < 1.0f;
            }
        }
    }
    if (!inside) {
        // Counted per delivered channel: the meters light each channel's own clip indicator.
        uint64_t clip_count[kMeterChannels] = {};
        uint64_t clip_any = 0;
        const uint16_t counted = out_channels < kMeterChannels ? out_channels : kMeterChannels;
        for (uint64_t f = 0; f < frames; ++f) {
            float* o = out + f * out_channels;
            bool any = false;
            for (uint16_t k = 0; k < out_channels; ++k) {
                const bool clip = std::fabs(o[k]) >= 1.0f;
                any |= clip;
                if (k < counted) clip_count[k] += clip;
                o[k] = clamp_unit(o[k]);
            }
            clip_any += any;
        }
        if (clip_meter_ != nullptr && clip_any != 0) clip_meter_->add_channel_clips(clip_count, counted, clip_any);
    }
    if (resampler_) {
        run_resampler_selected(out, frames);
    } else {
        deliver_selected(out, frames);
    }
}

void SampleNormalizer::run_resampler_selected(const float* input, uint64_t frames) {
    const uint16_t channels = config_.out_channels;
    const size_t out_capacity = selected_out_.size() / channels;
    uint64_t offset = 0;
    for (;;) {
        const uint64_t len = input != nullptr ? std::min(kResamplerChunkFrames, frames - offset) : 0;
        size_t used = 0;
        size_t made = 0;
        const soxr_error_t error =
            soxr_process(resampler_.get(), input != nullptr ? input + offset * channels : nullptr, len, &used,
                         selected_out_.data(), out_capacity, &made);
        if (error != nullptr) {
            resampler_.reset();
            return;
        }
        offset += used;
        const uint64_t skip = std::min<uint64_t>(resampler_skip_, made);
        resampler_skip_ -= skip;
        if (made > skip) {
            float* first = selected_out_.data() + skip * channels;
            const uint64_t n = (made - skip) * channels;
#pragma omp simd
            for (uint64_t k = 0; k < n; ++k) first[k] = clamp_unit(first[k]);
            deliver_selected(first, made - skip);
        }
        if (input == nullptr) {
            if (made == 0) return;
        } else if (offset >= frames || (used == 0 && made == 0)) {
            return;
        }
    }
}

void SampleNormalizer::deliver_selected(float* samples, uint64_t frames) {
    if (frames == 0 || !output_) return;
    output_(reinterpret_cast<const uint8_t*>(samples), frames * config_.out_channels * sizeof(float),
            config_.out_sample_rate, config_.out_channels);
}

}  // namespace rer
