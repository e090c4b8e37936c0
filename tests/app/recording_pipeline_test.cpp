// Sink, analysis worker and disk writer together, with a producer thread in the place of the
// capture thread delivering a minute of audio many times faster than real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "app/recording_core.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kBlockFrames = 512;
constexpr size_t kBlockBytes = kBlockFrames * 2 * sizeof(float);
constexpr size_t kBlocks = 60 * kRate / kBlockFrames + 1;  // just over a minute
constexpr double kSpeedUp = 20.0;                          // times real time
constexpr size_t kQuietLead = 3 * kRate / kBlockFrames;     // 3 s of silence first
constexpr size_t kMaxLagBlocks = 16;                        // analysis backlog the producer allows
// Blocks that a voice-activity episode (2 s of stream) outlasts the loud block that started it.
constexpr size_t kEpisodeBlocks = 2 * kRate / kBlockFrames + 1;
// How far the gate may open late or close late: the backlog, plus one chunk the worker is
// analysing, plus the block that is only analysed after the decision it is gated by.
constexpr size_t kGateSlackBlocks = 2 * kMaxLagBlocks + 2;

// Block b: after the quiet lead, bursts of 2.5 s of a 440 Hz tone at -13 dBFS alternate with
// 4 s of silence. The right channel's first sample of every block carries b * 2^-30, far below
// any threshold, so that every block found in the RAW file names itself.
bool is_loud(size_t b) {
    if (b < kQuietLead) return false;
    const double t = static_cast<double>((b - kQuietLead) * kBlockFrames) / kRate;
    return std::fmod(t, 6.5) < 2.5;
}

std::vector<float> make_stream() {
    std::vector<float> s(kBlocks * kBlockFrames * 2, 0.0f);
    for (size_t b = 0; b < kBlocks; ++b) {
        for (size_t i = 0; i < kBlockFrames; ++i) {
            const size_t frame = b * kBlockFrames + i;
            const float v = is_loud(b) ? static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * 440.0 * frame / kRate)) : 0.0f;
            s[2 * frame] = v;
            s[2 * frame + 1] = -v;
        }
        s[2 * b * kBlockFrames + 1] = std::ldexp(static_cast<float>(b), -30);
    }
    return s;
}

struct Outcome {
    std::string raw;
    uint64_t captured = 0;
    uint64_t written = 0;
    uint64_t disk_drop = 0;
};

Outcome record(const std::vector<float>& stream, bool gating, const test::TempDir& dir) {
    RecordingCore model;
    model.create_processor();
    model.disk_ring.reset(kDiskRingBytes);
    model.analysis_ring.reset(kAnalysisRingBytes);
    AnalysisConfig cfg;
    cfg.vad_enabled = gating;
    model.processor->configure(cfg);

    const std::string raw = dir.file(gating ? "gated.raw" : "plain.raw");
    EXPECT_TRUE(model.disk_writer.start(raw, dir.file("take.wav"), kRate, 2, &model.disk_ring));
    EXPECT_TRUE(model.worker.start(&model.analysis_ring));

    std::thread capture([&] {
        const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
        const auto block_time = std::chrono::duration<double>(kBlockFrames / (kRate * kSpeedUp));
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t b = 0; b < kBlocks; ++b) {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(block_time * b));
            // The gate follows the worker's decisions; a worker held up by a loaded machine would
            // let the gate lag by any amount. Keep it at most kMaxLagBlocks behind.
            while (model.analysis_ring.available() > kMaxLagBlocks * kBlockBytes)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            model.on_captured_audio(bytes + b * kBlockBytes, kBlockBytes, kRate, 2);
        }
    });
    capture.join();
    // The order of a stop: capture first, then the worker, then the writer.
    model.worker.stop();
    model.disk_writer.stop();

    Outcome out;
    out.raw = test::read_file(raw);
    out.captured = model.captured_bytes.load();
    out.written = model.disk_writer.bytes_written();
    out.disk_drop = model.disk_drop_bytes.load();
    return out;
}

TEST(RecordingPipeline, RawFileHoldsWhatTheCaptureThreadDelivered) {
    test::TempDir dir;
    const std::vector<float> stream = make_stream();
    const uint64_t total = stream.size() * sizeof(float);
    const auto* sent = reinterpret_cast<const char*>(stream.data());

    {
        SCOPED_TRACE("gating off");
        const Outcome o = record(stream, false, dir);
        EXPECT_EQ(o.captured, total);
        EXPECT_EQ(o.disk_drop, 0u);  // a minute fits into the disk ring even if the writer stalls
        EXPECT_EQ(o.written, total);
        ASSERT_EQ(o.raw.size(), total);
        EXPECT_TRUE(std::memcmp(o.raw.data(), sent, total) == 0);
    }
    {
        SCOPED_TRACE("gating on");
        const Outcome o = record(stream, true, dir);
        EXPECT_EQ(o.captured, total);
        EXPECT_EQ(o.disk_drop, 0u);
        EXPECT_EQ(o.written, o.raw.size());
        ASSERT_EQ(o.raw.size() % kBlockBytes, 0u);
        // Some blocks were held back, some let through.
        EXPECT_GT(o.raw.size(), 0u);
        EXPECT_LT(o.raw.size(), total);
        // The file is whole blocks, each byte for byte as sent, in the order sent, and none
        // from before the first loud block (nothing can have opened the gate earlier).
        size_t first_loud = 0;
        while (!is_loud(first_loud)) ++first_loud;
        long previous = -1;
        std::vector<bool> written(kBlocks, false);
        for (size_t off = 0; off < o.raw.size(); off += kBlockBytes) {
            float marker = 0.0f;
            std::memcpy(&marker, o.raw.data() + off + sizeof(float), sizeof marker);
            const long b = std::lround(std::ldexp(static_cast<double>(marker), 30));
            ASSERT_GT(b, previous) << "at byte " << off;
            ASSERT_LT(static_cast<size_t>(b), kBlocks);
            ASSERT_GE(static_cast<size_t>(b), first_loud);
            ASSERT_EQ(std::memcmp(o.raw.data() + off, sent + b * kBlockBytes, kBlockBytes), 0) << "block " << b;
            written[static_cast<size_t>(b)] = true;
            previous = b;
        }
        // Every loud burst is there (all but its first few blocks, before the gate can open),
        // and quiet longer than an episode is not: the gate closes again after each burst.
        size_t bursts = 0;
        size_t quiet_blocks_checked = 0;
        for (size_t b = first_loud; b < kBlocks;) {
            const size_t start = b;
            while (b < kBlocks && is_loud(b)) ++b;
            const size_t end = b;  // one past the burst's last loud block
            while (b < kBlocks && !is_loud(b)) ++b;
            const size_t next = b;  // the next burst's first block (or the end)
            ++bursts;
            for (size_t i = start + kGateSlackBlocks; i < end; ++i)
                ASSERT_TRUE(written[i]) << "loud block " << i << " of the burst at block " << start << " is missing";
            for (size_t i = end + kEpisodeBlocks + kGateSlackBlocks; i < next; ++i) {
                ASSERT_FALSE(written[i]) << "quiet block " << i << ", " << i - end
                                         << " blocks after a burst, was written";
                ++quiet_blocks_checked;
            }
        }
        EXPECT_GE(bursts, 9u);
        EXPECT_GT(quiet_blocks_checked, 1000u);  // the checks above covered real quiet stretches
    }
}

}  // namespace
}  // namespace rer
