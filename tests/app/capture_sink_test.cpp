// The capture sink: fan-out to both rings, the voice-activity gate, the byte counters, and
// that a block never touches the engine's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/recording_core.h"

namespace rer {
namespace {

constexpr uint64_t kDiskRing = 65536;

std::vector<uint8_t> block_of(uint64_t bytes, float value) {
    std::vector<float> samples(bytes / 4, value);
    std::vector<uint8_t> out(bytes);
    std::memcpy(out.data(), samples.data(), bytes);
    return out;
}

class Sink : public ::testing::Test {
protected:
    Sink() {
        model.create_processor();
        model.disk_ring.reset(kDiskRing);
        model.analysis_ring.reset(1024 * 1024);
    }
    void deliver(const std::vector<uint8_t>& block, uint32_t rate = 48000, uint16_t channels = 2) {
        model.on_captured_audio(block.data(), block.size(), rate, channels);
    }
    void set_gating(bool on) {
        AnalysisConfig cfg = model.processor->config();
        cfg.vad_enabled = on;
        model.processor->configure(cfg);
    }
    RecordingCore model;
};

TEST_F(Sink, GatingOffEveryBlockReachesBothRings) {
    uint64_t sum = 0;
    for (uint64_t size : {4096u, 8u, 1024u, 40u}) {
        deliver(block_of(size, 0.25f));
        sum += size;
    }
    EXPECT_EQ(model.captured_bytes.load(), sum);
    EXPECT_EQ(model.disk_ring.available(), sum);
    EXPECT_EQ(model.analysis_ring.available(), sum);
    EXPECT_EQ(model.disk_drop_bytes.load(), 0u);
    EXPECT_EQ(model.proc_drop_bytes.load(), 0u);
}

TEST_F(Sink, GatingOnWithoutAnEpisodeHoldsBlocksBack) {
    set_gating(true);
    for (int i = 0; i < 5; ++i) deliver(block_of(4096, 0.25f));
    EXPECT_EQ(model.captured_bytes.load(), 5u * 4096);
    EXPECT_EQ(model.analysis_ring.available(), 5u * 4096);
    EXPECT_EQ(model.disk_ring.available(), 0u);
    EXPECT_EQ(model.disk_drop_bytes.load(), 0u);
}

TEST_F(Sink, CountersAddUpWithANearlyFullDiskRing) {
    // captured = bytes into the disk ring + disk drops + bytes the gate held back.
    for (bool gating : {false, true}) {
        SCOPED_TRACE(gating ? "gating on" : "gating off");
        RecordingCore m;
        m.create_processor();
        m.disk_ring.reset(kDiskRing);
        m.analysis_ring.reset(1024 * 1024);
        AnalysisConfig cfg = m.processor->config();
        cfg.vad_enabled = gating;
        m.processor->configure(cfg);

        // Before any episode was published: held back when gating is on.
        const auto loud = block_of(4096, 0.25f);
        m.on_captured_audio(loud.data(), loud.size(), 48000, 2);
        const uint64_t held = gating ? loud.size() : 0;
        EXPECT_EQ(m.disk_ring.available(), loud.size() - held);

        // Let the worker analyse what arrived so far: a loud chunk opens an episode.
        ASSERT_TRUE(m.worker.start(&m.analysis_ring));
        m.worker.stop();
        ASSERT_TRUE(m.worker.vad_active());

        // Leave exactly 1000 bytes free, then a 4096-byte block: 1000 in, 3096 dropped.
        const uint64_t filler = kDiskRing - m.disk_ring.available() - 1000;
        const std::vector<uint8_t> pad(filler, 0);
        ASSERT_EQ(m.disk_ring.write(pad.data(), filler), filler);
        const uint64_t before = m.disk_ring.available();
        m.on_captured_audio(loud.data(), loud.size(), 48000, 2);
        EXPECT_EQ(m.disk_ring.available() - before, 1000u);
        EXPECT_EQ(m.disk_drop_bytes.load(), 3096u);
        EXPECT_EQ(m.proc_drop_bytes.load(), 0u);

        const uint64_t into_disk_ring = m.disk_ring.available() - filler;
        EXPECT_EQ(m.captured_bytes.load(), 2 * loud.size());
        EXPECT_EQ(m.captured_bytes.load(), into_disk_ring + m.disk_drop_bytes.load() + held);
    }
}

TEST_F(Sink, AnalysisRingOverflowCountsAsProcDrop) {
    model.analysis_ring.reset(4096);
    deliver(block_of(3000, 0.1f));
    deliver(block_of(3000, 0.1f));
    EXPECT_EQ(model.proc_drop_bytes.load(), 6000u - 4096u);
    EXPECT_EQ(model.disk_ring.available(), 6000u);  // the disk path does not suffer
}

TEST_F(Sink, BlocksNeverChangeTheEngineOrTheCurrentFormat) {
    // The start configures the engine for the delivered format; a block that claims another
    // format (or an empty one) changes neither the engine nor the current format, and a partly
    // collected FFT block shows that nothing was rebuilt.
    std::vector<float> part(2 * 300, 0.1f);
    AnalysisResult r;
    model.processor->process(part.data(), part.size() * 4, r);
    ASSERT_EQ(model.processor->fill(), 300u);
    const AnalysisConfig before = model.processor->config();

    deliver(block_of(2048, 0.1f), 44100, 1);
    model.on_captured_audio(nullptr, 0, 96000, 2);
    EXPECT_EQ(model.current_sample_rate.load(), 48000u);
    EXPECT_EQ(model.current_channels.load(), 2u);
    const AnalysisConfig after = model.processor->config();
    EXPECT_EQ(after.sample_rate, before.sample_rate);
    EXPECT_EQ(after.channels, before.channels);
    EXPECT_EQ(after.fft_size, before.fft_size);
    EXPECT_EQ(model.processor->fill(), 300u);
    EXPECT_EQ(model.captured_bytes.load(), 2048u);
    EXPECT_EQ(model.disk_ring.available(), 2048u);
}

// The sink measures the block for the level meter while it copies it into both rings in one
// pass; wherever the block lands in either ring (across a ring's end, the two ends at different
// points, off the float grid, partly or not at all into a full ring), the meter sees the whole
// block as delivered, and each ring holds the bytes it took.
TEST_F(Sink, TheMeterAndBothRingsSeeEveryBlockWholeWhereverItLands) {
    struct Place {
        uint64_t position;  // where the ring's write position stands (bytes ever read)
        uint64_t queued;    // bytes already in the ring, unread
    };
    struct Case {
        const char* name;
        uint16_t channels;
        Place analysis;
        Place disk;
    };
    const Case cases[] = {
        {"stereo, in one piece", 2, {0, 0}, {0, 0}},
        {"stereo, across the analysis ring's end", 2, {4096 - 1000, 0}, {0, 0}},
        {"stereo, across the disk ring's end", 2, {0, 0}, {4096 - 1000, 0}},
        {"stereo, across both ends at different points", 2, {4096 - 1000, 0}, {4096 - 3000, 0}},
        {"stereo, across the end after an odd float", 2, {4096 - 1004, 0}, {4096 - 2004, 0}},
        {"mono, across the end after an odd float", 1, {4096 - 1004, 0}, {0, 0}},
        {"stereo, across the end off the float grid", 2, {4096 - 1002, 0}, {0, 0}},
        {"stereo, across the disk ring's end off the float grid", 2, {0, 0}, {4096 - 1002, 0}},
        {"stereo, partly into a nearly full ring, up to an odd float", 2, {0, 4096 - 1004}, {0, 0}},
        {"stereo, partly into a nearly full disk ring", 2, {4096 - 1000, 0}, {0, 4096 - 1500}},
        {"stereo, into a full ring", 2, {0, 4096}, {0, 0}},
        {"stereo, into two full rings", 2, {0, 4096}, {0, 4096}},
    };
    constexpr uint64_t kRing = 4096;
    constexpr uint64_t kFrames = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore m;
        m.create_processor();
        m.disk_ring.reset(kRing);
        m.analysis_ring.reset(kRing);
        const std::vector<uint8_t> filler(kRing, 0);
        std::vector<uint8_t> drained(kRing);
        for (auto [ring, place] : {std::pair{&m.analysis_ring, c.analysis}, std::pair{&m.disk_ring, c.disk}}) {
            ASSERT_EQ(ring->write(filler.data(), place.position), place.position);
            ASSERT_EQ(ring->read(drained.data(), place.position), place.position);
            ASSERT_EQ(ring->write(filler.data(), place.queued), place.queued);
        }

        // Left louder than right, so that channels taken the wrong way round show.
        std::vector<float> samples(kFrames * c.channels);
        for (uint64_t i = 0; i < samples.size(); ++i) {
            const bool left = i % c.channels == 0;
            samples[i] = static_cast<float>((left ? 0.9 : 0.4) * std::sin(0.37 * static_cast<double>(i) + 0.1));
        }
        std::vector<uint8_t> block(samples.size() * 4);
        std::memcpy(block.data(), samples.data(), block.size());
        m.on_captured_audio(block.data(), block.size(), 48000, c.channels);

        float peak[2] = {0.0f, 0.0f};
        double sum[2] = {0.0, 0.0};
        for (uint64_t i = 0; i < samples.size(); ++i) {
            const int ch = static_cast<int>(i % c.channels);
            peak[ch] = std::max(peak[ch], std::fabs(samples[i]));
            sum[ch] += static_cast<double>(samples[i]) * samples[i];
        }
        const LevelReading r = m.level_meter.take_interval();
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.interval_frames, kFrames);
        for (int ch = 0; ch < c.channels; ++ch) {
            EXPECT_EQ(r.channel[ch].peak, peak[ch]) << "channel " << ch;
            EXPECT_NEAR(r.channel[ch].rms, std::sqrt(sum[ch] / kFrames), 1e-6) << "channel " << ch;
        }

        EXPECT_EQ(m.captured_bytes.load(), block.size());
        const std::tuple<const char*, ByteRing*, Place, uint64_t> rings[] = {
            {"analysis ring", &m.analysis_ring, c.analysis, m.proc_drop_bytes.load()},
            {"disk ring", &m.disk_ring, c.disk, m.disk_drop_bytes.load()},
        };
        for (const auto& [name, ring, place, dropped] : rings) {
            SCOPED_TRACE(name);
            const uint64_t stored = std::min<uint64_t>(block.size(), kRing - place.queued);
            EXPECT_EQ(dropped, block.size() - stored);
            std::vector<uint8_t> held(kRing);
            ASSERT_EQ(ring->read(held.data(), kRing), place.queued + stored);
            EXPECT_EQ(std::memcmp(held.data() + place.queued, block.data(), stored), 0);
        }
    }
}

// A take ends at a block boundary: its length inside a block cuts that block at the frame
// where it is reached, and a stop asked for takes effect at the next block; the analysis ring
// gets every block whole either way.
TEST_F(Sink, TheTakeEndsAtItsLengthsFrameOrAtTheNextBlock) {
    const struct {
        const char* name;
        uint64_t frames_left;  // before the first block
        bool stop_after_first;
        uint64_t disk_frames;  // in the disk ring after three blocks of 256 frames
    } cases[] = {{"no length", RecordingCore::kNoFrameLimit, false, 768},
                 {"length inside the second block", 300, false, 300},
                 {"length at a block's end", 256, false, 256},
                 {"stop after the first block", RecordingCore::kNoFrameLimit, true, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore m;
        m.create_processor();
        m.disk_ring.reset(kDiskRing);
        m.analysis_ring.reset(1024 * 1024);
        m.frames_left.store(c.frames_left);
        const std::vector<uint8_t> block = block_of(256 * 8, 0.5f);
        for (int i = 0; i < 3; ++i) {
            m.on_captured_audio(block.data(), block.size(), 48000, 2);
            if (i == 0 && c.stop_after_first) m.feed_stop_request.store(true);
        }
        EXPECT_EQ(m.disk_ring.available(), c.disk_frames * 8);
        EXPECT_EQ(m.captured_bytes.load(), c.disk_frames * 8);
        EXPECT_EQ(m.analysis_ring.available(), 3u * block.size());
        EXPECT_EQ(m.disk_drop_bytes.load(), 0u);
        EXPECT_EQ(m.length_reached.load(), c.frames_left != RecordingCore::kNoFrameLimit);
        EXPECT_EQ(m.feed_stopped.load(), c.disk_frames != 768);
        EXPECT_FALSE(m.disk_feed.load() && c.disk_frames != 768);
    }
}

}  // namespace
}  // namespace rer

namespace rer {
namespace {

// The gap detector over arrival timelines: blocks of 10 ms at 48 kHz that arrive on time, with
// jitter, late and made good by a burst, or after a stall the server did not make good.
TEST(StreamGap, OnlyFramesTheStreamNeverDeliveredAreALoss) {
    constexpr uint32_t kRate = 48000;
    constexpr uint64_t kBlock = 480;
    constexpr int64_t kBlockNs = 10000000;
    struct Case {
        const char* name;
        // The arrival time of block i (the stream's own content is always contiguous).
        int64_t (*arrival)(int i);
        int blocks;
        uint64_t lost;         // frames the detector must report (0: none)
        uint64_t at;           // the take frame it must put the loss at
    };
    const Case cases[] = {
        {"on time", [](int i) { return i * kBlockNs; }, 3000, 0, 0},
        {"jitter of up to 40 ms", [](int i) { return i * kBlockNs + (i * 7919 % 5) * 8000000; }, 3000, 0, 0},
        {"two blocks at each wake", [](int i) { return (i / 2) * 2 * kBlockNs; }, 3000, 0, 0},
        {"a device clock 200 ppm slow for an hour",
         [](int i) { return static_cast<int64_t>(i * kBlockNs * 1.0002); }, 360000, 0, 0},
        // 3 s late at block 500, then the backlog in a burst of 1 ms per block: nothing lost.
        {"a delay made good",
         [](int i) { return i < 500 ? i * kBlockNs : std::max<int64_t>(i * kBlockNs, 8000000000 + (i - 500) * 1000000); },
         2000, 0, 0},
        // Stopped for 8 s after block 500; the server kept 2 s (blocks 500 ... 699) and dropped
        // what came after until the stream resumed at 13 s: its backlog and the live audio
        // since then come 1 ms a block until the stream has caught up. 6 s lost at block 700.
        {"a stall past the server's buffer",
         [](int i) {
             if (i < 500) return i * kBlockNs;
             return std::max<int64_t>(13000000000 + (i - 500) * 1000000, 13000000000 + (i - 700) * kBlockNs);
         },
         1500, 6 * kRate, 700 * kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamGapDetector d;
        std::vector<TakeLoss> found;
        for (int i = 0; i < c.blocks; ++i) {
            const TakeLoss l = d.on_block(c.arrival(i), kBlock, kRate, static_cast<uint64_t>(i) * kBlock);
            if (l.frames != 0) found.push_back(l);
        }
        if (c.lost == 0) {
            EXPECT_TRUE(found.empty()) << found.size() << " losses, the first of " << found[0].frames << " frames";
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].kind, TakeLoss::StreamGap);
        // Within two blocks of the truth, in the count and in the place.
        EXPECT_NEAR(static_cast<double>(found[0].frames), static_cast<double>(c.lost), 2.0 * kBlock);
        EXPECT_NEAR(static_cast<double>(found[0].at), static_cast<double>(c.at), 2.0 * kBlock);
    }
}

// The gate's pre-roll through the sink and a running worker: the disk ring receives the audio
// from pre-roll before the block that opened the episode, then what follows, sample for sample.
TEST(GatePreRoll, TheDiskRingBeginsPreRollBeforeTheOnset) {
    constexpr uint64_t kBlockBytes = 480 * 8;  // 10 ms of 48 kHz stereo
    for (const uint32_t pre_roll_ms : {0u, 100u, 250u, 900u}) {
        SCOPED_TRACE(pre_roll_ms);
        RecordingCore m;
        m.create_processor();
        m.disk_ring.reset(1 << 20);
        m.analysis_ring.reset(1 << 20);
        AnalysisConfig cfg = m.processor->config();
        cfg.vad_enabled = true;
        cfg.vad_threshold_db = -40.0f;
        cfg.vad_episode_ms = 1000;
        cfg.vad_pre_roll_ms = pre_roll_ms;
        m.processor->configure(cfg);
        m.gate_hold.assign(48 * (pre_roll_ms + RecordingCore::kGateHoldSlackMs) * 8, 0);
        ASSERT_TRUE(m.worker.start(&m.analysis_ring));
        // Each quiet block carries its number in its (inaudible) samples.
        const auto quiet = [](int i) { return block_of(kBlockBytes, 1e-7f * static_cast<float>(i + 1)); };
        const auto analysed = [&](uint64_t generation) {
            for (int spin = 0; spin < 20000; ++spin) {
                if (m.worker.generation() > generation && m.analysis_ring.available() == 0) return true;
                std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
            return false;
        };
        for (int i = 0; i < 150; ++i) {
            const uint64_t g = m.worker.generation();
            const auto b = quiet(i);
            m.on_captured_audio(b.data(), b.size(), 48000, 2);
            ASSERT_TRUE(analysed(g));
        }
        ASSERT_EQ(m.disk_ring.available(), 0u);
        const auto onset_block = block_of(kBlockBytes, 0.5f);
        m.on_captured_audio(onset_block.data(), onset_block.size(), 48000, 2);
        for (int spin = 0; spin < 20000 && !m.worker.vad_active(); ++spin)
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        ASSERT_TRUE(m.worker.vad_active());
        const auto after = quiet(1000);
        m.on_captured_audio(after.data(), after.size(), 48000, 2);
        m.worker.stop();

        const uint64_t pre_blocks = std::min<uint64_t>(pre_roll_ms / 10, 150);
        ASSERT_EQ(m.disk_ring.available(), (pre_blocks + 2) * kBlockBytes);
        std::vector<float> disk(m.disk_ring.available() / 4);
        m.disk_ring.read(reinterpret_cast<uint8_t*>(disk.data()), disk.size() * 4);
        for (uint64_t b = 0; b < pre_blocks; ++b)
            ASSERT_FLOAT_EQ(disk[b * 960], 1e-7f * static_cast<float>(150 - pre_blocks + b + 1)) << "block " << b;
        EXPECT_FLOAT_EQ(disk[pre_blocks * 960], 0.5f);
        EXPECT_FLOAT_EQ(disk[(pre_blocks + 1) * 960], 1e-7f * 1001.0f);
        EXPECT_EQ(m.take_bytes.load(), (pre_blocks + 2) * kBlockBytes);
        EXPECT_EQ(m.disk_drop_bytes.load(), 0u);
    }
}

}  // namespace
}  // namespace rer
