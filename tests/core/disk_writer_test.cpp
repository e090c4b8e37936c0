// The disk writer: drains its ring into the RAW file while a producer runs, reports a failing
// write at once while it keeps the ring moving, and reports a file it cannot create.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/disk_writer.h"
#include "core/event_log.h"
#include "core/file_safety.h"
#include "tests/support/small_fs.h"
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

// A target that stops taking bytes part-way: where the RAW file lives, how much of the
// stream the file may hold, and the system's reason the writer must report.
struct FailingTarget {
    const char* name;
    const char* reason;  // in failure_text()
    bool regular_file;   // the file's size can be compared with bytes_written
};

class DiskWriterFailures : public ::testing::TestWithParam<FailingTarget> {};

TEST_P(DiskWriterFailures, FailureIsReportedAndEveryByteIsCountedAsWrittenOrLost) {
    const FailingTarget& c = GetParam();
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    test::SmallTmpfs tmpfs;
    std::string raw = dir.file("limited.raw");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const uint64_t size_limit = 2 * DiskWriter::kWriteBytes + 1000;
    const std::string name = c.name;
    if (name == "DevFull") {
        raw = "/dev/full";  // opens for writing and refuses every write with ENOSPC
    } else if (name == "FullTmpfs") {
        std::string why;
        if (!tmpfs.mount(DiskWriter::kWriteBytes + 4096, &why)) GTEST_SKIP() << why;
        raw = tmpfs.file("take.raw");
    } else if (old.rlim_max != RLIM_INFINITY && old.rlim_max < size_limit) {
        GTEST_SKIP() << "hard file-size limit too low";
    }

    ByteRing ring;
    ring.reset(8 * 1024 * 1024);
    const uint64_t produced = 4 * DiskWriter::kWriteBytes;
    fill_ring(ring, produced);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (name == "FileSizeLimit") {
        rlimit lowered = old;
        lowered.rlim_cur = size_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    DiskWriter writer;
    const bool started = writer.start(raw, dir.file("limited.wav"), 48000, 2, &ring);
    for (int i = 0; i < 2000 && !writer.failed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool failed_while_running = writer.failed();
    writer.stop();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(started);
    EXPECT_TRUE(failed_while_running) << "the failure was not seen before stop";
    EXPECT_EQ(ring.available(), 0u) << "the ring must keep moving after a failure";
    EXPECT_EQ(writer.bytes_written() + writer.lost_bytes(), produced);
    EXPECT_GT(writer.lost_bytes(), 0u);
    EXPECT_EQ(writer.failure_text(), "Cannot write " + raw + ": " + c.reason);
    if (c.regular_file) {
        const std::string contents = test::read_file(raw);
        EXPECT_EQ(contents.size(), writer.bytes_written());
        EXPECT_TRUE(contents == pattern_bytes(contents.size()));
    }
    if (name == "FileSizeLimit") {
        EXPECT_EQ(writer.bytes_written(), size_limit);
    }
    const std::string log = test::read_file(dir.file(kEventLogFileName));
    EXPECT_NE(log.find("] ERROR: Cannot write " + raw + ": " + c.reason), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiskWriterFailures,
    ::testing::Values(FailingTarget{"DevFull", "the disk is full (No space left on device)", false},
                      FailingTarget{"FullTmpfs", "the disk is full (No space left on device)", true},
                      FailingTarget{"FileSizeLimit", "File too large", true}),
    [](const ::testing::TestParamInfo<FailingTarget>& info) { return std::string(info.param.name); });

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

// A RAW file whose name is removed during the take (the file, or its folder with it) takes no
// more of the take silently: the writer fails with ENOENT while the producer still writes.
TEST(DiskWriter, DeletedFileOrFolderFailsTheTake) {
    for (const bool whole_folder : {false, true}) {
        SCOPED_TRACE(whole_folder ? "folder removed" : "file removed");
        test::TempDir dir;
        const std::string folder = dir.file("takes");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string raw = folder + "/take.raw";
        ByteRing ring;
        ring.reset(1024 * 1024);
        DiskWriter writer;
        ASSERT_TRUE(writer.start(raw, folder + "/take.wav", 48000, 2, &ring));
        fill_ring(ring, 4096);
        ASSERT_EQ(::unlink(raw.c_str()), 0);
        if (whole_folder) {
            ASSERT_EQ(::rmdir(folder.c_str()), 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!writer.failed() && std::chrono::steady_clock::now() < deadline) {
            fill_ring(ring, 4096);
            writer.notify_data(ring.available());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(writer.failure_errno(), ENOENT);
        EXPECT_NE(writer.failure_text().find("deleted"), std::string::npos) << writer.failure_text();
        writer.stop();
    }
}

// While the writer runs its RAW file is locked, so recovery and rer-convert can tell a take
// being recorded from a left-over one; the lock ends with the take.
TEST(DiskWriter, RawFileIsLockedWhileRecorded) {
    test::TempDir dir;
    const std::string raw = dir.file("take.raw");
    ByteRing ring;
    ring.reset(1024 * 1024);
    DiskWriter writer;
    ASSERT_TRUE(writer.start(raw, dir.file("take.wav"), 48000, 2, &ring));
    EXPECT_TRUE(take_file_in_use(raw));
    writer.stop();
    EXPECT_FALSE(take_file_in_use(raw));
    EXPECT_FALSE(take_file_in_use(dir.file("missing.raw")));
}

}  // namespace
}  // namespace rer
