#include "capture/sample_normalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/tone_analysis.h"

namespace rer {
namespace {

// Collects every delivered block.
struct Collector {
    std::vector<float> samples;
    std::vector<uint64_t> block_frames;
    uint32_t rate = 0;
    uint16_t channels = 0;

    CaptureCallback callback() {
        return [this](const uint8_t* data, uint64_t bytes, uint32_t r, uint16_t c) {
            const size_t n = bytes / sizeof(float);
            const size_t old = samples.size();
            samples.resize(old + n);
            std::memcpy(samples.data() + old, data, n * sizeof(float));
            block_frames.push_back(bytes / (sizeof(float) * c));
            rate = r;
            channels = c;
        };
    }
};

std::vector<uint8_t> float_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::vector<uint8_t> int16_bytes(const std::vector<int16_t>& v) {
    std::vector<uint8_t> b;
    for (int16_t s : v) {
        const uint16_t u = static_cast<uint16_t>(s);
        b.push_back(static_cast<uint8_t>(u & 0xFF));
        b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
}

std::vector<uint8_t> int32_bytes(const std::vector<int64_t>& v) {
    std::vector<uint8_t> b;
    for (int64_t s : v) {
        const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(s));
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>((u >> (8 * k)) & 0xFF));
    }
    return b;
}

NormalizerConfig equal_rates(SampleFormat format, uint16_t in_channels, uint16_t out_channels) {
    NormalizerConfig c;
    c.in_format = format;
    c.in_channels = in_channels;
    c.out_channels = out_channels;
    return c;
}

struct DecodeCase {
    const char* name;
    SampleFormat format;
    uint16_t in_channels;
    uint16_t out_channels;
    std::vector<uint8_t> frame;  // one input frame
    std::vector<float> expected; // the delivered frame
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The same frame twice at equal rates: the first leaves, the second waits for the next block.
TEST_P(DecodeTest, OneFrameDecodedClampedAndMapped) {
    const DecodeCase& c = GetParam();
    SampleNormalizer n;
    ASSERT_TRUE(n.configure(equal_rates(c.format, c.in_channels, c.out_channels)));
    Collector out;
    n.set_output(out.callback());
    std::vector<uint8_t> block = c.frame;
    block.insert(block.end(), c.frame.begin(), c.frame.end());
    n.push(block.data(), block.size());

    ASSERT_EQ(out.samples.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out.samples[i], c.expected[i]) << "sample " << i;
    EXPECT_EQ(out.channels, c.out_channels);
    EXPECT_EQ(out.rate, 48000u);
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
    EXPECT_EQ(n.norm_out_drop_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeTest,
    ::testing::Values(
        DecodeCase{"mono_float_to_stereo", kSampleFloat32, 1, 2, float_bytes({0.25f}), {0.25f, 0.25f}},
        DecodeCase{"mono_float_to_mono", kSampleFloat32, 1, 1, float_bytes({0.25f}), {0.25f}},
        DecodeCase{"stereo_opposites_to_mono", kSampleFloat32, 2, 1, float_bytes({1.0f, -1.0f}), {0.0f}},
        DecodeCase{"stereo_to_mono_mean", kSampleFloat32, 2, 1, float_bytes({0.5f, 0.25f}), {0.375f}},
        DecodeCase{"four_channels_keep_first_two", kSampleFloat32, 4, 2, float_bytes({0.1f, 0.2f, 0.3f, 0.4f}), {0.1f, 0.2f}},
        DecodeCase{"float_clamped", kSampleFloat32, 2, 2, float_bytes({1.5f, -2.0f}), {1.0f, -1.0f}},
        DecodeCase{"float_nan_is_silence", kSampleFloat32, 2, 2, float_bytes({std::nanf(""), 0.5f}), {0.0f, 0.5f}},
        DecodeCase{"int16_extremes", kSampleInt16, 2, 2, int16_bytes({-32768, 32767}), {-1.0f, 32767.0f / 32768.0f}},
        DecodeCase{"int16_mono_half", kSampleInt16, 1, 2, int16_bytes({16384}), {0.5f, 0.5f}},
        DecodeCase{"int24_min_and_half", kSampleInt24, 2, 2, {0x00, 0x00, 0x80, 0x00, 0x00, 0x40}, {-1.0f, 0.5f}},
        DecodeCase{"int24_small_negative", kSampleInt24, 1, 1, {0xFF, 0xFF, 0xFF}, {-1.0f / 8388608.0f}},
        DecodeCase{"int32_half_and_min", kSampleInt32, 2, 2, int32_bytes({1LL << 30, -(1LL << 31)}), {0.5f, -1.0f}},
        DecodeCase{"float_wide_output_pads_silence", kSampleFloat32, 2, 4, float_bytes({0.5f, -0.5f}), {0.5f, -0.5f, 0.0f, 0.0f}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(SampleNormalizerTest, IgnoresUnsupportedFormatNullAndShortBlocks) {
    SampleNormalizer n;
    Collector out;
    ASSERT_TRUE(n.configure(equal_rates(5, 2, 2)));
    n.set_output(out.callback());
    const auto block = float_bytes({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    n.push(block.data(), block.size());
    n.push(block.data(), block.size());
    EXPECT_TRUE(out.samples.empty());

    ASSERT_TRUE(n.configure(equal_rates(kSampleFloat32, 2, 2)));
    n.push(nullptr, 64);
    n.push(block.data(), 0);
    n.push(block.data(), 7);  // less than one 8-byte frame
    n.push(block.data(), 8);  // one frame: waits
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
}

TEST(SampleNormalizerTest, TrailingPartialFrameDroppedUncountedAndSingleFrameWaits) {
    SampleNormalizer n;
    Collector out;
    ASSERT_TRUE(n.configure(equal_rates(kSampleInt16, 2, 2)));
    n.set_output(out.callback());
    // 7 bytes of stereo int16: one frame (16384, -16384) and 3 bytes of garbage.
    std::vector<uint8_t> seven = int16_bytes({16384, -16384});
    seven.insert(seven.end(), {0x7F, 0x7F, 0x7F});
    n.push(seven.data(), seven.size());
    EXPECT_TRUE(out.samples.empty()) << "a single frame must wait for the next block";

    const auto next = int16_bytes({8192, -8192, 4096, -4096});
    n.push(next.data(), next.size());
    ASSERT_EQ(out.samples.size(), 4u);  // the waiting frame and the first new one
    EXPECT_FLOAT_EQ(out.samples[0], 0.5f);
    EXPECT_FLOAT_EQ(out.samples[1], -0.5f);
    EXPECT_FLOAT_EQ(out.samples[2], 0.25f);
    EXPECT_FLOAT_EQ(out.samples[3], -0.25f);
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
}

// Frame k of the input carries the value k, so order and duplicates show.
std::vector<float> ramp_block(uint32_t first, uint32_t frames) {
    std::vector<float> v(frames * 2);
    for (uint32_t k = 0; k < frames; ++k) {
        v[2 * k] = static_cast<float>(first + k) * 1e-6f;
        v[2 * k + 1] = -static_cast<float>(first + k) * 1e-6f;
    }
    return v;
}

TEST(SampleNormalizerTest, EqualRatesPassEveryFrameOnceHoldingTheNewest) {
    SampleNormalizer n;
    Collector out;
    ASSERT_TRUE(n.configure(NormalizerConfig{}));
    n.set_output(out.callback());
    EXPECT_DOUBLE_EQ(n.step(), 1.0);
    constexpr uint32_t kBlock = 512;
    constexpr uint32_t kBlocks = 6;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        const auto block = ramp_block(b * kBlock, kBlock);
        n.push(block.data(), block.size() * sizeof(float));
    }
    ASSERT_EQ(out.block_frames.size(), kBlocks);
    EXPECT_EQ(out.block_frames[0], kBlock - 1);
    for (uint32_t b = 1; b < kBlocks; ++b) EXPECT_EQ(out.block_frames[b], kBlock);
    const auto expected = ramp_block(0, kBlocks * kBlock - 1);
    ASSERT_EQ(out.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(out.samples[i], expected[i]) << "sample " << i;

    // reset discards the held newest frame: the next block starts afresh.
    n.reset();
    out = Collector{};
    n.set_output(out.callback());
    const auto fresh = ramp_block(100000, kBlock);
    n.push(fresh.data(), fresh.size() * sizeof(float));
    ASSERT_EQ(out.block_frames.size(), 1u);
    EXPECT_EQ(out.block_frames[0], kBlock - 1);
    EXPECT_EQ(out.samples[0], fresh[0]);
}

// At equal rates a stereo float block is copied, or clamped and its clips counted, straight into
// the stream behind the frame held back from the block before. Whatever the block holds, however
// many frames it has and wherever the backend's buffer lies (at any place in a page, or not even
// on a float boundary), the delivered stream is the clamped input one frame late, in blocks of
// the held frame plus all but the newest, and the clip counts are those of the raw samples.
TEST(SampleNormalizerTest, EqualRateStreamAndClipCountsFollowTheRulesForEveryKindOfBlock) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Block {
        const char* name;
        uint32_t frames;
        size_t offset;                                 // bytes into a page-aligned buffer
        std::vector<std::pair<uint32_t, float>> set;  // sample index, value
    };
    const std::vector<Block> blocks = {
        {"in range", 512, 0, {}},
        {"in range, 4 bytes into the page", 512, 4, {}},
        {"beyond full scale on both sides", 512, 8, {{0, 1.5f}, {101, -3.0f}, {1023, 1.0f}}},
        {"NaN and infinities", 300, 12, {{7, nan}, {8, inf}, {599, -inf}}},
        {"odd size in range", 31, 36, {}},
        {"odd size at full scale", 17, 60, {{33, -1.0f}}},
        {"one frame", 1, 20, {}},
        {"not on a float boundary", 64, 1, {{5, 2.0f}, {6, nan}}},
        {"across a page boundary", 513, 4096 - 16, {{1000, nan}, {1001, 1.25f}}},
    };

    SampleNormalizer n;
    ASSERT_TRUE(n.configure(NormalizerConfig{}));
    Collector out;
    n.set_output(out.callback());
    LevelMeter clips;
    n.set_clip_meter(&clips);

    std::vector<float> expected;
    std::vector<uint64_t> expected_blocks;
    uint64_t left_clips = 0, right_clips = 0, held = 0;
    std::vector<uint8_t> page(3 * 4096 + 64);
    uint8_t* base = page.data() + (4096 - reinterpret_cast<uintptr_t>(page.data()) % 4096);
    for (const Block& b : blocks) {
        std::vector<float> samples(2 * b.frames);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.75f * std::sin(0.01f * static_cast<float>(expected.size() + i));
        for (const auto& [index, value] : b.set) samples[index] = value;
        std::memcpy(base + b.offset, samples.data(), samples.size() * sizeof(float));
        n.push(base + b.offset, samples.size() * sizeof(float));

        for (size_t i = 0; i < samples.size(); ++i) {
            const float v = samples[i];
            expected.push_back(std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f));
            if (std::fabs(v) >= 1.0f) ++(i % 2 == 0 ? left_clips : right_clips);
        }
        if (held + b.frames - 1 != 0) expected_blocks.push_back(held + b.frames - 1);
        held = 1;
    }
    expected.resize(expected.size() - 2);  // the newest frame waits for a block to come

    EXPECT_EQ(out.block_frames, expected_blocks);
    ASSERT_EQ(out.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        uint32_t got_bits, want_bits;
        std::memcpy(&got_bits, &out.samples[i], 4);
        std::memcpy(&want_bits, &expected[i], 4);
        ASSERT_EQ(got_bits, want_bits) << "sample " << i << ": " << out.samples[i] << " instead of " << expected[i];
    }
    const LevelReading r = clips.totals();
    EXPECT_EQ(r.channel[0].clips, left_clips);
    EXPECT_EQ(r.channel[1].clips, right_clips);
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
    EXPECT_EQ(n.norm_out_drop_bytes(), 0u);
}

TEST(SampleNormalizerTest, ConfigureReplacesZeroFieldsAndResetsState) {
    SampleNormalizer n;
    NormalizerConfig zeros{0, 0, kSampleInt16, 0, 0, 0, 0, {}};
    ASSERT_TRUE(n.configure(zeros));
    NormalizerConfig c = n.config();
    EXPECT_EQ(c.in_sample_rate, 48000u);
    EXPECT_EQ(c.out_sample_rate, 48000u);
    EXPECT_EQ(c.in_channels, 2u);
    EXPECT_EQ(c.out_channels, 2u);
    EXPECT_EQ(c.in_format, kSampleInt16);
    EXPECT_EQ(c.input_ring_frames, 65536u);
    EXPECT_EQ(c.output_ring_frames, 65536u);

    NormalizerConfig follow_in{};
    follow_in.in_sample_rate = 44100;
    follow_in.out_sample_rate = 0;
    ASSERT_TRUE(n.configure(follow_in));
    EXPECT_EQ(n.config().out_sample_rate, 44100u);
    EXPECT_DOUBLE_EQ(n.step(), 1.0);

    follow_in.out_sample_rate = 48000;
    ASSERT_TRUE(n.configure(follow_in));
    EXPECT_DOUBLE_EQ(n.step(), 44100.0 / 48000.0);
    EXPECT_DOUBLE_EQ(n.phase(), 0.0);
    n.reset();
    EXPECT_DOUBLE_EQ(n.step(), 1.0);
    EXPECT_EQ(n.config().in_sample_rate, 44100u);
}

TEST(SampleNormalizerTest, DropCountersCountOverflowAndAreZeroedByConfigureAndReset) {
    SampleNormalizer n;
    NormalizerConfig c;
    c.input_ring_frames = 3;  // rounded up to 4
    ASSERT_TRUE(n.configure(c));
    Collector out;
    n.set_output(out.callback());
    const auto ten = ramp_block(0, 10);
    n.push(ten.data(), ten.size() * sizeof(float));
    EXPECT_EQ(n.norm_in_drop_bytes(), 6u * 8u);  // 4 of 10 stereo float frames fit
    EXPECT_EQ(out.block_frames.size(), 1u);
    EXPECT_EQ(out.block_frames[0], 3u);

    // No output callable: frames accumulate until the output ring is full, then every further
    // frame counts 8 bytes.
    ASSERT_TRUE(n.configure(NormalizerConfig{}));
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
    n.set_output(CaptureCallback{});
    constexpr uint32_t kBlock = 1024;
    constexpr uint32_t kBlocks = 70;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        const auto block = ramp_block(b * kBlock, kBlock);
        n.push(block.data(), block.size() * sizeof(float));
    }
    const uint64_t queued_without_limit = uint64_t{kBlocks} * kBlock - 1;
    EXPECT_EQ(n.norm_out_drop_bytes(), (queued_without_limit - 65536) * 8);
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);

    // With a callable again, the queued frames leave in one block.
    Collector late;
    n.set_output(late.callback());
    const auto one_more = ramp_block(0, kBlock);
    n.push(one_more.data(), one_more.size() * sizeof(float));
    ASSERT_EQ(late.block_frames.size(), 1u);
    EXPECT_EQ(late.block_frames[0], 65536u);

    n.reset();
    EXPECT_EQ(n.norm_out_drop_bytes(), 0u);
    ASSERT_TRUE(n.configure(NormalizerConfig{}));
    EXPECT_EQ(n.norm_out_drop_bytes(), 0u);
}

// The facade's stop relies on this: replacing the callable waits for a block being delivered,
// and the old callable is never called once set_output has returned.
TEST(SampleNormalizerTest, SetOutputWaitsForTheBlockInProgress) {
    SampleNormalizer n;
    ASSERT_TRUE(n.configure(NormalizerConfig{}));
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> old_calls{0};
    n.set_output([&](const uint8_t*, uint64_t, uint32_t, uint16_t) {
        old_calls.fetch_add(1);
        inside.store(true);
        while (!release.load()) std::this_thread::yield();
    });
    const auto block = ramp_block(0, 64);
    std::thread pusher([&] { n.push(block.data(), block.size() * sizeof(float)); });
    while (!inside.load()) std::this_thread::yield();

    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        n.set_output(CaptureCallback{});
        replaced.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(replaced.load()) << "set_output returned while a block was being delivered";
    release.store(true);
    pusher.join();
    replacer.join();
    EXPECT_TRUE(replaced.load());

    n.push(block.data(), block.size() * sizeof(float));
    EXPECT_EQ(old_calls.load(), 1);
}

// A stereo tone of amplitude 0.5 (-6 dBFS) at `rate`: sine on the left, cosine on the right,
// computed in double precision.
std::vector<float> stereo_tone(double hz, double rate, uint64_t frames) {
    std::vector<float> v(frames * 2);
    for (uint64_t k = 0; k < frames; ++k) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate;
        v[2 * k] = static_cast<float>(0.5 * std::sin(phase));
        v[2 * k + 1] = static_cast<float>(0.5 * std::cos(phase));
    }
    return v;
}

// Pushes `input` in blocks of `block` frames (the last may be shorter), then flushes.
std::vector<float> resample_all(uint32_t in_rate, const std::vector<float>& input, uint64_t block) {
    SampleNormalizer n;
    NormalizerConfig c;
    c.in_sample_rate = in_rate;
    EXPECT_TRUE(n.configure(c));
    Collector out;
    n.set_output(out.callback());
    const uint64_t frames = input.size() / 2;
    for (uint64_t at = 0; at < frames; at += block) {
        const uint64_t len = std::min(block, frames - at);
        n.push(input.data() + 2 * at, len * 2 * sizeof(float));
    }
    n.flush();
    EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
    EXPECT_EQ(n.norm_out_drop_bytes(), 0u);
    EXPECT_EQ(out.rate, 48000u);
    return out.samples;
}

struct RateCase {
    uint32_t in_rate;
    double hz;
};

class ResamplingTest : public ::testing::TestWithParam<RateCase> {};

// A tone resampled to 48 kHz keeps its frequency and level, gains no spur within 120 dB, stays
// time-aligned with the input (output frame k is the input at time k / 48000 s: the resampler's
// delay is compensated), and after flush() the output is as long as the input.
TEST_P(ResamplingTest, ToneKeepsFrequencyLevelTimingAndLength) {
    const RateCase& c = GetParam();
    constexpr double kOutRate = 48000.0;
    const uint64_t in_frames = 3 * c.in_rate;
    const std::vector<float> input = stereo_tone(c.hz, c.in_rate, in_frames);
    const std::vector<float> out = resample_all(c.in_rate, input, c.in_rate / 100);  // 10 ms blocks

    const double expected_frames = static_cast<double>(in_frames) * kOutRate / c.in_rate;
    EXPECT_NEAR(static_cast<double>(out.size() / 2), expected_frames, 1.0);

    const size_t from = 24000;  // 0.5 s in: away from the onset of the tone
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const std::vector<float> mono = test::channel(out, 2, ch);
        const test::ToneReport r = test::analyse_tone(mono, kOutRate, c.hz, from);
        ASSERT_TRUE(r.ok);
        EXPECT_NEAR(r.frequency_hz, c.hz, 0.01) << "channel " << ch;
        EXPECT_NEAR(r.level_dbfs, -6.0206, 0.02) << "channel " << ch;
        EXPECT_LE(r.worst_spur_db, -120.0) << "channel " << ch << ": spur at " << r.worst_spur_hz << " Hz";

        // Timing: the largest difference from the ideal 48 kHz tone over 0.1 s. A delay of d
        // output frames leaves a difference of about 0.5 * 2 pi hz / 48000 * d; the bound allows
        // d = 0.01 plus 1e-3 for the passband's ripple (0.01 dB of 0.5 is 6e-4).
        double worst = 0.0;
        for (size_t k = from; k < from + 4800; ++k) {
            const double phase = 2.0 * std::numbers::pi * c.hz * static_cast<double>(k) / kOutRate;
            const double ideal = ch == 0 ? 0.5 * std::sin(phase) : 0.5 * std::cos(phase);
            worst = std::max(worst, std::fabs(mono[k] - ideal));
        }
        const double per_frame = 0.5 * 2.0 * std::numbers::pi * c.hz / kOutRate;
        EXPECT_LT(worst, 0.01 * per_frame + 1e-3) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RatePairs, ResamplingTest,
    ::testing::Values(RateCase{44100, 100}, RateCase{44100, 1000}, RateCase{44100, 15000},
                      RateCase{88200, 100}, RateCase{88200, 1000}, RateCase{88200, 15000},
                      RateCase{96000, 100}, RateCase{96000, 1000}, RateCase{96000, 15000},
                      RateCase{32000, 100}, RateCase{32000, 1000}, RateCase{32000, 15000},
                      RateCase{22050, 100}, RateCase{22050, 1000},
                      RateCase{8000, 100}, RateCase{8000, 1000}),
    [](const ::testing::TestParamInfo<RateCase>& info) {
        return std::to_string(info.param.in_rate) + "_" + std::to_string(static_cast<int>(info.param.hz)) + "Hz";
    });

// The stream does not depend on how the device cuts it into blocks: single frames, odd sizes
// and blocks larger than the resampler's own chunk give the same output, bit for bit.
TEST(SampleNormalizerTest, ResampledStreamIsIndependentOfTheBlockSizes) {
    const std::vector<float> input = stereo_tone(997.0, 44100, 44100);
    const std::vector<float> reference = resample_all(44100, input, 441);
    ASSERT_FALSE(reference.empty());
    for (uint64_t block : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, uint64_t{44100}}) {
        const std::vector<float> out = resample_all(44100, input, block);
        ASSERT_EQ(out.size(), reference.size()) << "blocks of " << block;
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0) << "blocks of " << block;
    }
}

// Stop keeps the take's end: without flush() the resampler's last frames never leave; with it
// the stream is complete, and a full-scale input stays within [-1, 1].
TEST(SampleNormalizerTest, FlushDeliversTheTailAndOutputStaysClamped) {
    SampleNormalizer n;
    NormalizerConfig c;
    c.in_sample_rate = 44100;
    ASSERT_TRUE(n.configure(c));
    EXPECT_TRUE(n.resampler_active());
    Collector out;
    n.set_output(out.callback());
    // A full-scale square wave overshoots once band-limited: the output must be clamped.
    std::vector<float> square(2 * 4410);
    for (size_t k = 0; k < 4410; ++k) square[2 * k] = square[2 * k + 1] = (k / 50) % 2 ? 1.0f : -1.0f;
    n.push(square.data(), square.size() * sizeof(float));
    const size_t before = out.samples.size() / 2;
    EXPECT_GT(n.resampler_delay(), 0.0);
    EXPECT_LT(before, 4800u) << "some frames are still inside the resampler";
    n.flush();
    EXPECT_EQ(out.samples.size() / 2, 4800u);
    EXPECT_FALSE(n.resampler_active());
    for (float v : out.samples) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;

    // Equal rates: flush() hands over the newest frame, which otherwise waits for a successor.
    ASSERT_TRUE(n.configure(NormalizerConfig{}));
    EXPECT_FALSE(n.resampler_active());
    out = Collector{};
    n.set_output(out.callback());
    const auto block = ramp_block(0, 512);
    n.push(block.data(), block.size() * sizeof(float));
    EXPECT_EQ(out.samples.size() / 2, 511u);
    n.flush();
    ASSERT_EQ(out.samples.size(), block.size());
    EXPECT_EQ(std::memcmp(out.samples.data(), block.data(), block.size() * sizeof(float)), 0);
}

// Picked channels at equal rates: every block leaves at once (nothing held back), each frame
// holds exactly the picked input samples in the picked order, clamped, with clips counted.
TEST(SampleNormalizerTest, PickedChannelsPassBitExactInTheirOrder) {
    struct Case {
        SampleFormat format;
        std::vector<uint16_t> pick;
    };
    const Case cases[] = {{kSampleFloat32, {0, 1, 2, 3, 4, 5, 6, 7}}, {kSampleFloat32, {2, 0}},
                          {kSampleFloat32, {7}},                     {kSampleInt32, {6, 7, 0, 1}}};
    constexpr uint16_t kIn = 8;
    constexpr uint64_t kFrames = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.pick.size() << " picked");
        std::vector<float> expected_in(kFrames * kIn);
        std::vector<uint8_t> bytes;
        for (uint64_t f = 0; f < kFrames; ++f) {
            for (uint16_t ch = 0; ch < kIn; ++ch) {
                // Frame 10 of channel 7 is beyond full scale: clamped and counted.
                const double v = f == 10 && ch == 7 ? 1.5 : (ch + 1) * 0.1 - 0.45 + static_cast<double>(f) * 1e-4;
                if (c.format == kSampleFloat32) {
                    // Frame 150 of channel 2 is not a number: silence, and no clip.
                    const float x = f == 150 && ch == 2 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
                    const auto* p = reinterpret_cast<const uint8_t*>(&x);
                    bytes.insert(bytes.end(), p, p + 4);
                    expected_in[f * kIn + ch] = std::isnan(x) ? 0.0f : std::min(x, 1.0f);
                } else {
                    const int64_t i = std::llround(std::min(v, 0.999) * 2147483648.0);  // inside full scale
                    const std::vector<uint8_t> b = int32_bytes({i});
                    bytes.insert(bytes.end(), b.begin(), b.end());
                    expected_in[f * kIn + ch] =
                        static_cast<float>(static_cast<double>(static_cast<int32_t>(i)) * (1.0 / 2147483648.0));
                }
            }
        }
        NormalizerConfig config = equal_rates(c.format, kIn, 2);
        config.channel_select = c.pick;
        SampleNormalizer n;
        LevelMeter meter;
        n.set_clip_meter(&meter);
        ASSERT_TRUE(n.configure(config));
        EXPECT_EQ(n.config().out_channels, c.pick.size());
        Collector out;
        n.set_output(out.callback());
        n.push(bytes.data(), 100 * kIn * 4);
        EXPECT_EQ(out.samples.size(), 100 * c.pick.size());  // the whole block, at once
        // A block inside full scale, and one with the NaN.
        n.push(bytes.data() + 100 * kIn * 4, 40 * kIn * 4);
        EXPECT_EQ(out.samples.size(), 140 * c.pick.size());
        n.push(bytes.data() + 140 * kIn * 4, bytes.size() - 140 * kIn * 4);
        ASSERT_EQ(out.samples.size(), kFrames * c.pick.size());
        EXPECT_EQ(out.channels, c.pick.size());
        EXPECT_EQ(out.rate, 48000u);
        for (uint64_t f = 0; f < kFrames; ++f)
            for (size_t k = 0; k < c.pick.size(); ++k)
                ASSERT_EQ(out.samples[f * c.pick.size() + k], expected_in[f * kIn + c.pick[k]]) << f << " " << k;
        const bool picks_clipped = std::find(c.pick.begin(), c.pick.end(), 7) != c.pick.end();
        EXPECT_EQ(meter.totals().total_clips(), (c.format == kSampleFloat32 && picks_clipped) ? 1u : 0u);
    }
}

// The amplitude of the component at `hz` in one channel of interleaved samples.
double amplitude_at(const std::vector<float>& v, uint16_t channels, uint16_t channel, double hz, double rate,
                    uint64_t skip) {
    double re = 0.0, im = 0.0;
    const uint64_t frames = v.size() / channels;
    for (uint64_t f = skip; f < frames; ++f) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate;
        re += v[f * channels + channel] * std::cos(w);
        im += v[f * channels + channel] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(frames - skip);
}

// Picked channels resampled 96 -> 48 kHz: each keeps its own tone and level, none leaks into
// another, and after flush() the take is as long as the input.
TEST(SampleNormalizerTest, PickedChannelsResampledKeepEachTone) {
    constexpr uint16_t kIn = 8;
    constexpr uint64_t kFrames = 96000;
    std::vector<float> input(kFrames * kIn);
    for (uint64_t f = 0; f < kFrames; ++f)
        for (uint16_t c = 0; c < kIn; ++c)
            input[f * kIn + c] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * (c + 1) * f / 96000.0));
    NormalizerConfig config = equal_rates(kSampleFloat32, kIn, 2);
    config.in_sample_rate = 96000;
    config.channel_select = {5, 0, 7};
    SampleNormalizer n;
    ASSERT_TRUE(n.configure(config));
    ASSERT_TRUE(n.resampler_active());
    Collector out;
    n.set_output(out.callback());
    for (uint64_t at = 0; at < kFrames; at += 480) n.push(input.data() + at * kIn, 480 * kIn * sizeof(float));
    n.flush();
    ASSERT_EQ(out.channels, 3u);
    EXPECT_NEAR(static_cast<double>(out.samples.size() / 3), 48000.0, 2.0);
    for (uint16_t k = 0; k < 3; ++k) {
        const double own = 1000.0 * (config.channel_select[k] + 1);
        EXPECT_NEAR(amplitude_at(out.samples, 3, k, own, 48000.0, 4800), 0.5, 0.005) << k;
        for (uint16_t other = 0; other < 3; ++other) {
            if (other == k) continue;
            EXPECT_LT(amplitude_at(out.samples, 3, k, 1000.0 * (config.channel_select[other] + 1), 48000.0, 4800), 1e-4);
        }
    }
}

}  // namespace
}  // namespace rer
