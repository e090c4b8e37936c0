// The disk writer: drains its ring into the RAW file while a producer runs, survives failing
// writes, and reports a file it cannot create.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/disk_writer.h"
#include "core/event_log.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

// Byte i of the test stream; not periodic in any power of two, so a misplaced piece shows.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

std::string pattern_bytes(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(pattern(i));
    return s;
}

void fill_ring(ByteRing& ring, uint64_t n) {
    const std::string bytes = pattern_bytes(n);
    ASSERT_EQ(ring.write(reinterpret_cast<const uint8_t*>(bytes.data()), n), n);
}

TEST(DiskWriter, FileHoldsEverythingTheProducerWroteBeforeStop) {
    test::TempDir dir;
    const std::string raw = dir.file("take.raw");
    ByteRing ring;
    ring.reset(4 * 1024 * 1024);  // smaller than the stream, so the ring wraps many times
    DiskWriter writer;
    ASSERT_TRUE(writer.start(raw, dir.file("take.wav"), 48000, 2, &ring));
    EXPECT_TRUE(writer.running());
    EXPECT_FALSE(writer.start(dir.file("other.raw"), dir.file("other.wav"), 44100, 1, &ring));
    EXPECT_FALSE(test::file_exists(dir.file("other.raw")));

    // The producer plays a capture thread: blocks of 512 stereo frames, retrying the rest of a
    // block that did not fit, so that nothing is dropped and the file is a prefix of the
    // stream. It is still running when stop is called; it ends on its own after `limit` bytes,
    // because a drain that keeps finding new data would only end once the producer does.
    const uint64_t limit = 32u * 1024 * 1024 + 3 * 4096;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> quit{false};
    std::thread producer([&] {
        std::vector<uint8_t> block(4096);
        while (!quit.load() && sent.load() < limit) {
            const uint64_t at = sent.load();
            for (uint64_t i = 0; i < block.size(); ++i) block[i] = pattern(at + i);
            uint64_t done = 0;
            while (done < block.size() && !quit.load()) {
                const uint64_t k = ring.write(block.data() + done, block.size() - done);
                if (k == 0) std::this_thread::yield();
                done += k;
            }
            sent.store(at + done);
        }
    });
    while (sent.load() < limit / 2) std::this_thread::yield();
    const uint64_t sent_before_stop = sent.load();
    writer.stop();
    quit.store(true);
    producer.join();
    EXPECT_FALSE(writer.running());

    const std::string contents = test::read_file(raw);
    EXPECT_EQ(writer.bytes_written(), contents.size());
    EXPECT_GE(contents.size(), sent_before_stop);
    EXPECT_LE(contents.size(), sent.load());
    EXPECT_TRUE(contents == pattern_bytes(contents.size()));
    const uint64_t total = contents.size();

    const RecordingParams p = writer.params();
    EXPECT_EQ(p.raw_path, raw);
    EXPECT_EQ(p.wav_path, dir.file("take.wav"));
    EXPECT_EQ(p.sample_rate, 48000u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(p.bytes_per_frame, 8u);

    writer.stop();  // not running: nothing happens
    EXPECT_EQ(test::read_file(raw).size(), total);
}

TEST(DiskWriter, RefusedWriteEndsTheThreadQuietly) {
    // /dev/full opens for writing and refuses every write with ENOSPC.
    ByteRing ring;
    ring.reset(4 * 1024 * 1024);
    fill_ring(ring, 3 * DiskWriter::kWriteBytes);
    DiskWriter writer;
    ASSERT_TRUE(writer.start("/dev/full", "/dev/null", 48000, 2, &ring));
    writer.stop();
    // Had the thread gone on after the failed write, stop would have drained the ring.
    EXPECT_EQ(ring.available(), 2 * DiskWriter::kWriteBytes);
    EXPECT_LT(writer.bytes_written(), DiskWriter::kWriteBytes);
    EXPECT_FALSE(writer.running());
}

TEST(DiskWriter, ShortWriteKeepsWhatWasStored) {
    // A file-size limit makes the write that crosses it store only the bytes below the limit.
    test::TempDir dir;
    const std::string raw = dir.file("limited.raw");
    const uint64_t limit = 2 * DiskWriter::kWriteBytes + 1000;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit) GTEST_SKIP() << "hard file-size limit too low";
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old;
    lowered.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);

    ByteRing ring;
    ring.reset(8 * 1024 * 1024);
    fill_ring(ring, 4 * DiskWriter::kWriteBytes);
    DiskWriter writer;
    const bool started = writer.start(raw, dir.file("limited.wav"), 48000, 2, &ring);
    writer.stop();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(started);
    EXPECT_EQ(ring.available(), DiskWriter::kWriteBytes);  // the fourth MiB was never read
    const std::string contents = test::read_file(raw);
    EXPECT_EQ(contents.size(), limit);
    EXPECT_TRUE(contents == pattern_bytes(limit));
    // The count is what the stream accepted: it may include the few bytes of the stream's
    // buffer that could not be flushed, never the refused rest of the third write.
    EXPECT_GE(writer.bytes_written(), limit);
    EXPECT_LT(writer.bytes_written(), 3 * DiskWriter::kWriteBytes);
}

TEST(DiskWriter, MissingDirectoryLogsOneErrorAndFails) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    ByteRing ring;
    ring.reset(1024);
    DiskWriter writer;
    const std::string raw = dir.file("missing/take.raw");
    EXPECT_FALSE(writer.start(raw, dir.file("missing/take.wav"), 48000, 2, &ring));
    EXPECT_FALSE(writer.running());
    writer.stop();

    const std::string log = test::read_file(dir.file(kEventLogFileName));
    const std::string tail = "] ERROR: Failed to open RAW file: " + raw + "\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.front(), '[');
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // exactly one line
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

}  // namespace
}  // namespace rer
