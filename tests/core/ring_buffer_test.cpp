#include "core/ring_buffer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace rer {
namespace {

TEST(RingBuffer, ResetRoundsUpToAPowerOfTwo) {
    struct Case {
        uint64_t requested;
        uint64_t capacity;
    };
    const Case cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 8}, {4096, 4096}, {4097, 8192}, {67108864, 67108864}};
    for (const Case& c : cases) {
        ByteRing ring;
        ring.reset(c.requested);
        EXPECT_EQ(ring.capacity(), c.capacity) << "requested " << c.requested;
        EXPECT_EQ(ring.available(), 0u);
    }
}

// One table of operation sequences on a ring of 16 bytes: each step writes or reads a count
// and states what the call must return and what is then available.
TEST(RingBuffer, WriteAndReadSequences) {
    struct Step {
        char op;  // 'w' write, 'r' read
        uint64_t n;
        uint64_t returned;
        uint64_t available_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"fill exactly", {{'w', 16, 16, 16}, {'w', 1, 0, 16}, {'r', 16, 16, 0}}},
        {"ten free of sixteen wanted", {{'w', 6, 6, 6}, {'w', 16, 10, 16}, {'w', 4, 0, 16}, {'r', 3, 3, 13}, {'w', 5, 3, 16}}},
        {"read more than available", {{'w', 5, 5, 5}, {'r', 9, 5, 0}, {'r', 1, 0, 0}}},
        {"empty ring reads nothing", {{'r', 4, 0, 0}}},
        {"wrap around the end", {{'w', 12, 12, 12}, {'r', 12, 12, 0}, {'w', 10, 10, 10}, {'r', 10, 10, 0}}},
        {"zero counts do nothing", {{'w', 0, 0, 0}, {'w', 3, 3, 3}, {'r', 0, 0, 3}}},
    };
    for (const Case& c : cases) {
        ByteRing ring;
        ring.reset(16);
        uint8_t next_in = 0, next_out = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            std::vector<uint8_t> buf(s.n);
            uint64_t got;
            if (s.op == 'w') {
                for (auto& b : buf) b = next_in++;
                got = ring.write(buf.data(), s.n);
                next_in = static_cast<uint8_t>(next_in - (s.n - got));  // unstored bytes are not in the ring
            } else {
                got = ring.read(buf.data(), s.n);
                for (uint64_t k = 0; k < got; ++k) EXPECT_EQ(buf[k], next_out++) << c.name << " step " << i;
            }
            EXPECT_EQ(got, s.returned) << c.name << " step " << i;
            EXPECT_EQ(ring.available(), s.available_after) << c.name << " step " << i;
        }
    }
}

// A producer that fills the ring itself: the space reserved is the free space at the write
// position, split where it wraps; nothing of it is readable before publish(), and what is
// published reads back in order.
TEST(RingBuffer, ReservedSpaceIsReadableOnlyOncePublished) {
    ByteRing ring;
    ring.reset(16);
    uint8_t scratch[16];
    ASSERT_EQ(ring.write(scratch, 12), 12u);
    ASSERT_EQ(ring.read(scratch, 10), 10u);  // 2 queued at 10..11, write position 12

    const ByteRing::Space space = ring.reserve(20);
    ASSERT_EQ(space.count(), 14u);
    EXPECT_EQ(space.first_count, 4u);  // 12..15, then 0..9 from the start of the storage
    EXPECT_EQ(space.second_count, 10u);
    EXPECT_EQ(space.second + 12, space.first);
    for (uint64_t i = 0; i < space.count(); ++i) {
        (i < space.first_count ? space.first[i] : space.second[i - space.first_count]) = static_cast<uint8_t>(100 + i);
    }
    EXPECT_EQ(ring.available(), 2u);
    EXPECT_EQ(ring.reserve(20).first, space.first) << "a second reserve gives the same space";

    ring.publish(6);
    EXPECT_EQ(ring.available(), 8u);
    uint8_t out[8];
    ASSERT_EQ(ring.read(out, 8), 8u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[2 + i], 100 + i) << "byte " << i;
    EXPECT_EQ(ring.reserve(20).count(), 16u);

    ByteRing never_reset;
    EXPECT_EQ(never_reset.reserve(4).count(), 0u);
    EXPECT_EQ(ring.reserve(0).count(), 0u);
}

TEST(RingBuffer, NeverResetRingAndNullPointersStoreNothing) {
    ByteRing bytes;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(bytes.write(data, 4), 0u);
    FrameRing frames;
    const StereoFrame f[2] = {{0.5f, -0.5f}, {1.0f, -1.0f}};
    EXPECT_EQ(frames.write(f, 2), 0u);
    frames.reset(4);
    EXPECT_EQ(frames.write(nullptr, 2), 0u);
    EXPECT_EQ(frames.read(nullptr, 2), 0u);
}

TEST(RingBuffer, ResetAndClearDiscardContents) {
    FrameRing ring;
    ring.reset(8);
    const StereoFrame f[3] = {{1, 2}, {3, 4}, {5, 6}};
    ASSERT_EQ(ring.write(f, 3), 3u);
    ring.clear();
    EXPECT_EQ(ring.available(), 0u);
    ASSERT_EQ(ring.write(f + 2, 1), 1u);
    StereoFrame out{};
    ASSERT_EQ(ring.read(&out, 1), 1u);
    EXPECT_EQ(out.left, 5.0f);
    EXPECT_EQ(out.right, 6.0f);
    ring.write(f, 3);
    ring.reset(8);
    EXPECT_EQ(ring.available(), 0u);
}

uint64_t minor_faults_of_this_thread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<uint64_t>(u.ru_minflt);
}

// Storage of 2 MiB and more is allocated apart (huge-page aligned) from smaller storage. It
// must be touched in reset(), so that the producer's first lap takes no page fault, and a ring
// reset again must get storage as whole: every element, across the end, in order.
TEST(RingBuffer, LargeStorageTakesNoPageFaultOnItsFirstLapAndKeepsOrderAcrossTheEnd) {
    constexpr uint64_t kCapacity = uint64_t{1} << 19;  // 4 MiB of frames
    constexpr uint64_t kBlock = 3000;                  // not a divisor: a block straddles the end
    std::vector<StereoFrame> block(kBlock), out(kBlock);
    FrameRing ring;
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE("take " + std::to_string(take));
        ring.reset(kCapacity);
        ASSERT_EQ(ring.capacity(), kCapacity);
        uint64_t errors = 0, written = 0, faults = 0;
        float next_in = 0.0f, next_out = 0.0f;
        while (written < kCapacity + kCapacity / 2) {
            for (StereoFrame& f : block) {
                f = {next_in, -next_in};
                next_in += 1.0f;
            }
            const uint64_t before = minor_faults_of_this_thread();
            const uint64_t stored = ring.write(block.data(), kBlock);
            if (written < kCapacity) faults += minor_faults_of_this_thread() - before;
            ASSERT_EQ(stored, kBlock);
            ASSERT_EQ(ring.read(out.data(), kBlock), kBlock);
            for (const StereoFrame& f : out) {
                errors += f.left != next_out || f.right != -next_out;
                next_out += 1.0f;
            }
            written += kBlock;
        }
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer maps its own shadow of the storage at the first writes
        EXPECT_EQ(faults, 0u);
#endif
        EXPECT_EQ(errors, 0u);
    }
}

// A producer writes a counting sequence in odd-sized blocks while a consumer takes odd-sized
// pieces, by read() or in place by peek() and consume(); every value must arrive once, in
// order. In place, the piece is checked a second time after a yield: a producer that wrote
// over elements not yet consumed shows there. Run under ThreadSanitizer as well.
TEST(RingBuffer, TwoThreadsKeepOrderAndCompleteness) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "peek and consume" : "read");
        LockFreeRingBuffer<uint32_t> ring;
        ring.reset(1000);  // 1024 slots: small, so both sides wrap and meet full and empty often
        constexpr uint32_t kTotal = 3'000'000;

        std::thread producer([&] {
            const uint64_t sizes[] = {1, 7, 13, 251, 509, 3};
            std::vector<uint32_t> block(509);
            uint32_t next = 0;
            size_t s = 0;
            while (next < kTotal) {
                const uint64_t n = std::min<uint64_t>(sizes[s++ % 6], kTotal - next);
                for (uint64_t i = 0; i < n; ++i) block[i] = next + static_cast<uint32_t>(i);
                uint64_t done = 0;
                while (done < n) {
                    const uint64_t w = ring.write(block.data() + done, n - done);
                    if (w == 0) std::this_thread::yield();
                    done += w;
                }
                next += static_cast<uint32_t>(n);
            }
        });

        const uint64_t pieces[] = {5, 11, 333, 1, 97};
        std::vector<uint32_t> piece(333);
        uint32_t expected = 0;
        uint64_t errors = 0;
        uint64_t overwritten = 0;
        size_t p = 0;
        while (expected < kTotal) {
            const uint64_t want = pieces[p++ % 5];
            uint64_t got = 0;
            if (in_place) {
                const LockFreeRingBuffer<uint32_t>::Readable r = ring.peek(want);
                got = r.count;
                const uint32_t first = expected;
                for (uint64_t i = 0; i < got; ++i) errors += r.data[i] != expected++;
                if (got != 0) {
                    std::this_thread::yield();
                    for (uint64_t i = 0; i < got; ++i) overwritten += r.data[i] != first + i;
                    ring.consume(got);
                }
            } else {
                got = ring.read(piece.data(), want);
                for (uint64_t i = 0; i < got; ++i) errors += piece[i] != expected++;
            }
            if (got == 0) std::this_thread::yield();
        }
        producer.join();
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(overwritten, 0u);
        EXPECT_EQ(expected, kTotal);
        EXPECT_EQ(ring.available(), 0u);
    }
}

// peek() gives one piece, up to the storage's end, and nothing is given back before consume().
TEST(RingBuffer, PeekStopsAtTheStorageEndAndHoldsItsElementsUntilConsumed) {
    ByteRing ring;
    ring.reset(16);
    uint8_t bytes[16];
    std::iota(bytes, bytes + 16, uint8_t{0});
    ASSERT_EQ(ring.write(bytes, 12), 12u);
    uint8_t out[16];
    ASSERT_EQ(ring.read(out, 10), 10u);     // read position 10: six bytes before the end
    ASSERT_EQ(ring.write(bytes, 12), 12u);  // 14 readable: 10, 11, then 0 ... 11 across the wrap
    ByteRing::Readable r = ring.peek(100);
    ASSERT_EQ(r.count, 6u);
    const uint8_t before_end[] = {10, 11, 0, 1, 2, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.data[i], before_end[i]);
    EXPECT_EQ(ring.write(bytes, 16), 2u);  // only the 2 free bytes: the peeked ones are held
    EXPECT_EQ(ring.available(), 16u);
    ring.consume(6);
    r = ring.peek(5);
    ASSERT_EQ(r.count, 5u);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(r.data[i], i + 4);
    EXPECT_EQ(ring.available(), 10u);
    ring.consume(5);
    EXPECT_EQ(ring.peek(0).count, 0u);
    EXPECT_EQ(ring.available(), 5u);
}

}  // namespace
}  // namespace rer
