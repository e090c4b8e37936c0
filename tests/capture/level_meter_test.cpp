// The meters' detection: per-channel peak and RMS of the interval since the last take, the
// take's highest peak and clip count, and the clip count the normalizer reports from before its
// clamp, for every input encoding.
#include "core/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/sample_normalizer.h"

namespace rer {
namespace {

std::vector<float> stereo_sines(double amp_left, double amp_right, uint64_t frames) {
    std::vector<float> v(frames * 2);
    for (uint64_t f = 0; f < frames; ++f) {
        const double s = std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(f) / 48000.0);
        v[2 * f] = static_cast<float>(amp_left * s);
        v[2 * f + 1] = static_cast<float>(amp_right * s);
    }
    return v;
}

TEST(LevelMeter, PeakAndRmsPerChannelOverTheInterval) {
    LevelMeter meter;
    // 48 whole periods, so the RMS is exactly amplitude / sqrt 2.
    const std::vector<float> block = stereo_sines(0.5, 0.25, 2304);
    meter.process(block.data(), 1152, 2);
    meter.process(block.data() + 2304, 1152, 2);
    const LevelReading r = meter.take_interval();
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.interval_frames, 2304u);
    EXPECT_NEAR(r.channel[0].peak, 0.5f, 1e-4f);
    EXPECT_NEAR(r.channel[1].peak, 0.25f, 1e-4f);
    EXPECT_NEAR(r.channel[0].rms, 0.5f / std::sqrt(2.0f), 1e-4f);
    EXPECT_NEAR(r.channel[1].rms, 0.25f / std::sqrt(2.0f), 1e-4f);
    EXPECT_NEAR(r.max_peak(), 0.5f, 1e-4f);

    // The next interval starts empty; the take's highest peak stays.
    const LevelReading empty = meter.take_interval();
    EXPECT_EQ(empty.interval_frames, 0u);
    EXPECT_EQ(empty.channel[0].peak, 0.0f);
    EXPECT_EQ(empty.channel[0].rms, 0.0f);
    EXPECT_NEAR(empty.channel[0].highest_peak, 0.5f, 1e-4f);

    const std::vector<float> quiet = stereo_sines(0.1, 0.1, 480);
    meter.process(quiet.data(), 480, 2);
    const LevelReading later = meter.take_interval();
    EXPECT_NEAR(later.channel[0].peak, 0.1f, 1e-3f);
    EXPECT_NEAR(later.channel[0].highest_peak, 0.5f, 1e-4f);
}

TEST(LevelMeter, NegativeSamplesCountByMagnitudeAndLongBlocksStayExact) {
    LevelMeter meter;
    // 100000 frames: many single-precision runs; a constant -0.5 left, 0.125 right.
    std::vector<float> block(200000);
    for (size_t i = 0; i < block.size(); i += 2) {
        block[i] = -0.5f;
        block[i + 1] = 0.125f;
    }
    block[2 * 77777] = -0.75f;
    meter.process(block.data(), 100000, 2);
    const LevelReading r = meter.take_interval();
    EXPECT_FLOAT_EQ(r.channel[0].peak, 0.75f);
    EXPECT_FLOAT_EQ(r.channel[1].peak, 0.125f);
    EXPECT_NEAR(r.channel[0].rms, 0.5f, 1e-5f);
    EXPECT_NEAR(r.channel[1].rms, 0.125f, 1e-6f);
}

TEST(LevelMeter, MonoStream) {
    LevelMeter mono;
    const std::vector<float> one = {0.5f, -0.25f, 0.0f, 0.25f};
    mono.process(one.data(), 4, 1);
    mono.add_clips(3, 5, 6);
    LevelReading r = mono.take_interval();
    EXPECT_EQ(r.channels, 1);
    EXPECT_FLOAT_EQ(r.channel[0].peak, 0.5f);
    EXPECT_NEAR(r.channel[0].rms, std::sqrt((0.25f + 0.0625f + 0.0625f) / 4.0f), 1e-6f);
    EXPECT_EQ(r.channel[1].peak, 0.0f);
    // A mono stream's clips are the frames where either input side reached full scale.
    EXPECT_EQ(r.channel[0].clips, 6u);
    EXPECT_EQ(r.total_clips(), 6u);
}

// Every channel of a wide stream has its own figures: an 8-channel block with a tone of its
// own level in each channel, and a 64-channel block where only the last one is loud.
TEST(LevelMeter, EachChannelOfAWideStream) {
    struct Case {
        uint16_t channels;
        std::vector<float> amplitude;  // per channel
        uint16_t loudest;              // 1-based
    };
    std::vector<float> last_loud(64, 0.01f);
    last_loud[63] = 0.9f;
    const std::vector<Case> cases = {
        {8, {0.8f, 0.05f, 0.4f, 0.1f, 0.2f, 0.0f, 0.6f, 0.3f}, 1},
        {3, {0.1f, 0.2f, 0.7f}, 3},
        {64, last_loud, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        const uint64_t frames = 4800;  // whole periods of every tone below, each starting at its crest
        std::vector<float> block(frames * c.channels);
        for (uint64_t f = 0; f < frames; ++f)
            for (uint16_t ch = 0; ch < c.channels; ++ch)
                block[f * c.channels + ch] = static_cast<float>(
                    c.amplitude[ch] * std::sin(2.0 * M_PI * 250.0 * (ch % 8 + 1) * static_cast<double>(f) / 48000.0 + M_PI / 2));
        LevelMeter meter;
        meter.process(block.data(), frames / 2, c.channels);
        meter.process(block.data() + frames / 2 * c.channels, frames / 2, c.channels);
        const LevelReading r = meter.take_interval();
        ASSERT_EQ(r.channels, c.channels);
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            EXPECT_NEAR(r.channel[ch].peak, c.amplitude[ch], 1e-6f);
            EXPECT_NEAR(r.channel[ch].rms, c.amplitude[ch] / std::sqrt(2.0f), 1e-4f);
            EXPECT_NEAR(r.channel[ch].highest_peak, c.amplitude[ch], 1e-6f);
        }
        EXPECT_EQ(r.loudest_channel, c.loudest);
        EXPECT_FLOAT_EQ(r.loudest_peak, r.channel[c.loudest - 1].peak);
        EXPECT_FLOAT_EQ(r.max_peak(), r.channel[c.loudest - 1].peak);
    }
}

// Picked channels: each delivered channel counts its own clips, and the take's total is all of
// them (what the progress line shows).
TEST(NormalizerClips, PickedChannelsCountTheirOwn) {
    constexpr uint16_t kIn = 8;
    std::vector<float> input(4 * kIn, 0.25f);
    input[0 * kIn + 6] = 1.0f;   // channel 7: delivered first
    input[1 * kIn + 6] = -2.0f;
    input[2 * kIn + 2] = 1.5f;   // channel 3: delivered third
    input[3 * kIn + 5] = 1.0f;   // channel 6: not picked
    SampleNormalizer normalizer;
    NormalizerConfig config;
    config.in_channels = kIn;
    config.channel_select = {6, 0, 2, 4};
    config.out_channels = 4;
    ASSERT_TRUE(normalizer.configure(config));
    normalizer.set_output([](const uint8_t*, uint64_t, uint32_t, uint16_t) {});
    LevelMeter meter;
    normalizer.set_clip_meter(&meter);
    normalizer.push(input.data(), input.size() * sizeof(float));
    const std::vector<float> delivered = {1.0f, 0.25f, 0.25f, 0.25f};
    meter.process(delivered.data(), 1, 4);
    const LevelReading r = meter.totals();
    ASSERT_EQ(r.channels, 4);
    EXPECT_EQ(r.channel[0].clips, 2u);
    EXPECT_EQ(r.channel[1].clips, 0u);
    EXPECT_EQ(r.channel[2].clips, 1u);
    EXPECT_EQ(r.channel[3].clips, 0u);
    EXPECT_EQ(r.total_clips(), 3u);
}

// The loudest channel of a wide stream, wherever it lies (among whole groups of eight
// channels or in the rest) and whatever the sign of its peak; the first two keep their meters.
TEST(LevelMeter, LoudestChannelOfEveryWidth) {
    struct Case {
        uint16_t channels;
        uint16_t loudest;  // 0-based
        uint64_t frame;    // where its peak is
    };
    const Case cases[] = {{3, 2, 0}, {8, 7, 5}, {13, 11, 6}, {13, 4, 2}, {64, 63, 6}, {64, 9, 3}, {17, 16, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, loudest " << c.loudest + 1);
        constexpr uint64_t kFrames = 7;
        std::vector<float> v(kFrames * c.channels);
        for (uint64_t f = 0; f < kFrames; ++f)
            for (uint16_t ch = 0; ch < c.channels; ++ch) v[f * c.channels + ch] = 0.001f * (ch + 1) * (f % 2 ? -1.0f : 1.0f);
        v[c.frame * c.channels + c.loudest] = -0.75f;
        LevelMeter m;
        m.process(v.data(), kFrames, c.channels);
        const LevelReading r = m.take_interval();
        EXPECT_EQ(r.loudest_channel, c.loudest + 1);
        EXPECT_FLOAT_EQ(r.loudest_peak, 0.75f);
        EXPECT_FLOAT_EQ(r.channel[0].peak, c.loudest == 0 ? 0.75f : 0.001f);
        EXPECT_FLOAT_EQ(r.channel[1].peak, c.loudest == 1 ? 0.75f : 0.002f);
    }
}

TEST(LevelMeter, ResetStartsANewTake) {
    LevelMeter meter;
    const std::vector<float> block = stereo_sines(0.9, 0.9, 480);
    meter.process(block.data(), 480, 2);
    meter.add_clips(2, 1, 2);
    const uint64_t before = meter.generation();
    EXPECT_EQ(meter.totals().total_clips(), 3u);
    meter.reset();
    EXPECT_EQ(meter.generation(), before + 1);
    const LevelReading r = meter.take_interval();
    EXPECT_EQ(r.generation, before + 1);
    EXPECT_EQ(r.channels, 0);
    EXPECT_EQ(r.total_clips(), 0u);
    EXPECT_EQ(r.max_highest_peak(), 0.0f);
    EXPECT_EQ(r.interval_frames, 0u);
}

TEST(LevelMeter, DecibelsHaveAFloor) {
    EXPECT_FLOAT_EQ(level_to_dbfs(1.0f), 0.0f);
    EXPECT_NEAR(level_to_dbfs(0.5f), -6.0206f, 1e-3f);
    EXPECT_FLOAT_EQ(level_to_dbfs(0.0f), -120.0f);
    EXPECT_FLOAT_EQ(level_to_dbfs(std::numeric_limits<float>::quiet_NaN()), -120.0f);
}

// The normalizer reports samples at or beyond full scale as it decodes them, before its clamp
// makes them exactly full scale (and after which a resampled or mono-mixed sample would no
// longer show it).
struct ClipCase {
    const char* name;
    SampleFormat format;
    uint16_t channels;
    std::vector<uint8_t> bytes;
    uint64_t left, right, either;
};

std::vector<uint8_t> floats(std::initializer_list<float> values) {
    std::vector<uint8_t> out(values.size() * 4);
    size_t i = 0;
    for (float v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
    return out;
}

TEST(NormalizerClips, CountedBeforeTheClampForEveryEncoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<ClipCase> cases = {
        {"float below full scale", kSampleFloat32, 2, floats({0.999f, -0.999f, 0.5f, 0.0f}), 0, 0, 0},
        {"float at and beyond full scale", kSampleFloat32, 2, floats({1.0f, -0.2f, 1.5f, -1.0f, -3.0f, 0.1f}), 3, 1, 3},
        {"float NaN is silence, infinity a clip", kSampleFloat32, 2, floats({nan, inf, -inf, nan}), 1, 1, 2},
        {"mono counts on both sides once per frame", kSampleFloat32, 1, floats({1.0f, 0.3f, -1.25f}), 2, 2, 2},
        // -32768 is exactly full scale; 32767 is not.
        {"int16", kSampleInt16, 2, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80}, 1, 1, 2},
        {"int24", kSampleInt24, 2, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, 1, 0, 1},
        {"int32", kSampleInt32, 2, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, 1, 0, 1},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        SampleNormalizer normalizer;
        NormalizerConfig config;
        config.in_channels = c.channels;
        config.in_format = c.format;
        config.out_channels = 2;
        normalizer.configure(config);
        std::vector<float> delivered;
        normalizer.set_output([&](const uint8_t* data, uint64_t bytes, uint32_t, uint16_t) {
            const float* f = reinterpret_cast<const float*>(data);
            delivered.insert(delivered.end(), f, f + bytes / 4);
        });
        LevelMeter meter;
        normalizer.set_clip_meter(&meter);
        normalizer.push(c.bytes.data(), c.bytes.size());
        const LevelReading r = meter.totals();
        EXPECT_EQ(r.channel[0].clips, c.left);
        EXPECT_EQ(r.channel[1].clips, c.right);
        LevelMeter mono_view;
        mono_view.add_clips(c.left, c.right, c.either);
        const float one = 0.0f;
        mono_view.process(&one, 1, 1);
        EXPECT_EQ(mono_view.totals().channel[0].clips, c.either);
        // The clamp still holds for what is delivered.
        for (float v : delivered) EXPECT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    }
}

TEST(NormalizerClips, TheMeterStaysConnectedAcrossConfigureAndReset) {
    SampleNormalizer normalizer;
    LevelMeter meter;
    normalizer.set_clip_meter(&meter);
    NormalizerConfig config;
    normalizer.configure(config);
    normalizer.reset();
    normalizer.configure(config);
    const std::vector<uint8_t> block = floats({1.0f, 1.0f});
    normalizer.push(block.data(), block.size());
    EXPECT_EQ(meter.totals().channel[0].clips, 1u);
    normalizer.set_clip_meter(nullptr);
    normalizer.push(block.data(), block.size());
    EXPECT_EQ(meter.totals().channel[0].clips, 1u);
}

}  // namespace
}  // namespace rer
