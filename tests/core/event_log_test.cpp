#include "core/event_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rer {
namespace {

std::vector<std::string> log_lines() {
    std::istringstream in(test::read_file(kEventLogFileName));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The log's clock in the rate-limit test: starts far from 0 (a last write of 0 means none).
std::atomic<uint64_t> g_test_clock_ms{1000000};
uint64_t test_clock() { return g_test_clock_ms.load(); }

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { EventLog::instance().reset_rate_limit_for_tests(); }
    void TearDown() override { EventLog::instance().set_clock_for_tests(nullptr); }
    test::TempDir dir_;
    test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(EventLogTest, FirstUnforcedMessageIsWrittenWithTimestampAndLevel) {
    log_message(kLogInfo, false, "hello %d", 42);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[_\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}\] INFO: hello 42)")))
        << lines[0];
}

TEST_F(EventLogTest, RateLimitDropsUnforcedLinesAndForcedLinesRestartTheWindow) {
    EventLog::instance().set_clock_for_tests(test_clock);
    log_message(kLogInfo, false, "first");
    g_test_clock_ms += 1500;
    log_message(kLogInfo, false, "dropped, too soon");
    log_message(kLogError, true, "forced");
    EXPECT_EQ(EventLog::instance().last_write_ms(), test_clock());
    // Past the first line's window, but inside the forced line's.
    g_test_clock_ms += 1000;
    log_message(kLogInfo, false, "dropped, the forced line restarted the window");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("INFO: first"), std::string::npos);
    EXPECT_NE(lines[1].find("ERROR: forced"), std::string::npos);

    // An unforced line goes through again 2000 ms after the forced one, not a millisecond earlier.
    g_test_clock_ms += kLogRateLimitMs - 1000 - 1;
    log_message(kLogInfo, false, "dropped, one millisecond short");
    EXPECT_EQ(log_lines().size(), 2u);
    g_test_clock_ms += 1;
    log_message(kLogInfo, false, "after the window");
    lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("INFO: after the window"), std::string::npos);
}

TEST_F(EventLogTest, LevelsEmptyTextAndLongText) {
    log_message(7, true, "odd level");
    log_message(kLogWarn, true, "%s", "");
    log_message(kLogDebug, true, "%s", std::string(3000, 'x').c_str());
    log_section("Application Startup");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("] UNKNOWN: odd level"), std::string::npos);
    // Cut to the first 2047 characters of the text.
    const std::string prefix = "] DEBUG: ";
    const size_t at = lines[1].find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(lines[1].size() - at - prefix.size(), 2047u);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[(_[0-9_]+)\] INFO: ========== Application Startup (_[0-9_]+) ==========)")))
        << lines[2];
}

TEST_F(EventLogTest, UnwritableDirectoryWritesNothingAndKeepsTheWindow) {
    if (geteuid() == 0) {
        // root ignores directory permissions; a path that is a directory cannot be opened either.
        ASSERT_EQ(mkdir(kEventLogFileName, 0755), 0);
    } else {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    }
    const uint64_t before = EventLog::instance().last_write_ms();
    log_message(kLogError, true, "lost");
    EXPECT_EQ(EventLog::instance().last_write_ms(), before);
    chmod(dir_.path().c_str(), 0755);
    rmdir(kEventLogFileName);
    // The window was not restarted, so an unforced line is written right away.
    log_message(kLogInfo, false, "written");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("written"), std::string::npos);
}

// Something else where the log file should be: written through by a plain fopen("a"), or
// waited on forever.
struct HostileLog {
    const char* name;
    bool fifo;         // else a symlink to a file of the test
    bool fifo_reader;  // a FIFO that someone reads: the open would succeed
};

class EventLogHostileFile : public EventLogTest, public ::testing::WithParamInterface<HostileLog> {};

TEST_P(EventLogHostileFile, IsNeitherFollowedNorWaitedOnAndSaidOnce) {
    const HostileLog& c = GetParam();
    int reader = -1;
    if (c.fifo) {
        ASSERT_EQ(mkfifo(kEventLogFileName, 0644), 0);
        if (c.fifo_reader) reader = ::open(kEventLogFileName, O_RDONLY | O_NONBLOCK);
    } else {
        { std::ofstream(dir_.file("target.txt")) << "keep"; }
        ASSERT_EQ(symlink("target.txt", kEventLogFileName), 0);
    }
    EventLog::instance().reset_warning_for_tests();
    ::testing::internal::CaptureStderr();
    log_message(kLogError, true, "one");
    log_message(kLogError, true, "two");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string said = "cannot be used";
    ASSERT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said, err.find(said) + 1), std::string::npos) << "said more than once: " << err;
    EXPECT_NE(err.find("running without it"), std::string::npos) << err;
    if (reader >= 0) {
        char buf[64];
        EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written into the FIFO
        ::close(reader);
    }
    if (!c.fifo) {
        EXPECT_EQ(test::read_file(dir_.file("target.txt")), "keep");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EventLogHostileFile,
                         ::testing::Values(HostileLog{"Symlink", false, false}, HostileLog{"Fifo", true, false},
                                           HostileLog{"FifoWithReader", true, true}),
                         [](const ::testing::TestParamInfo<HostileLog>& info) { return std::string(info.param.name); });

TEST(TimestampSuffix, LocalTimeFormat) {
    EXPECT_TRUE(std::regex_match(timestamp_suffix(), std::regex(R"(_\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2})")));
    const uint64_t a = now_ms();
    usleep(30000);
    const uint64_t b = now_ms();
    EXPECT_GE(b - a, 29u);
}

}  // namespace
}  // namespace rer
