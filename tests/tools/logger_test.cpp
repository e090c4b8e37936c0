// rer-record as a logger against a private PulseAudio server whose float null sink plays
// noise: a take split on the clock is, sample for sample, what a second recorder of the same
// monitor captured in one piece; the folder is kept within --keep and --min-free (on a small
// tmpfs), a killed logger's segment is converted when it starts again, and the status file
// is JSON a reader no one here wrote accepts. Files are read back with libsndfile and ffprobe.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/small_fs.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";
constexpr uint32_t kRate = 48000;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

uint64_t time_reference(const std::string& file) {
    std::string out;
    run_command("ffprobe -v error -show_entries format_tags=time_reference -of default=nw=1:nk=1 " +
                    shell_quote(file),
                &out);
    return out.empty() ? UINT64_MAX : std::stoull(out);
}

// Waits up to `ms` for `done`; true when it came.
template <typename F>
bool wait_for(F done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A rer-record run in the background: stdout and stderr into files of `work`.
struct Logger {
    pid_t pid = -1;
    std::string out;
    std::string err;
    int status = -1;
};

Logger start_logger(const TempDir& work, const std::string& name, const std::string& args) {
    Logger l;
    l.out = work.file(name + ".out");
    l.err = work.file(name + ".err");
    const std::string command = "cd " + shell_quote(work.path()) + " && exec " + kRecord + " " + args + " >" +
                                shell_quote(l.out) + " 2>" + shell_quote(l.err);
    l.pid = spawn({"sh", "-c", command}, {}, work.file(name + ".spawn"));
    return l;
}

int wait_logger(Logger& l, int timeout_ms) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = ::waitpid(l.pid, &status, WNOHANG);
        if (r == l.pid) {
            l.pid = -1;
            l.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return l.status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    terminate(l.pid, SIGKILL);
    return -1;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        bool ok = false;
        pulse.pactl("load-module module-null-sink sink_name=rer_log_sink format=float32le rate=48000 channels=2 "
                    "channel_map=front-left,front-right",
                    &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(pulse.set_default_sink("rer_log_sink"));
        ASSERT_TRUE(pulse.set_default_source("rer_log_sink.monitor"));
        ASSERT_TRUE(pulse_entry(&index)) << "no PortAudio device of the pulse plugin listed";
    }
    void TearDown() override {
        if (player > 0) terminate(player, SIGTERM);
        pulse.stop();
    }
    // White noise at -12 dBFS for `seconds` into the sink: no two stretches alike, so the
    // recordings can be lined up exactly.
    void play_noise(double seconds) {
        const uint64_t frames = static_cast<uint64_t>(seconds * kRate);
        std::vector<float> samples(frames * 2);
        std::mt19937 random(12345);
        std::uniform_real_distribution<float> level(-0.25f, 0.25f);
        for (float& s : samples) s = level(random);
        const std::string path = work.file("noise.wav");
        ASSERT_TRUE(write_float_wav(path, samples, kRate, 2));
        player = spawn({"paplay", "--device=rer_log_sink", "--latency-msec=100", path}, {}, work.file("paplay.log"));
        ASSERT_GT(player, 0);
        ASSERT_TRUE(wait_for([&] { return !pulse.pactl("list short sink-inputs").empty(); }, 5000));
    }
    static bool pulse_entry(int* index) {
        std::string out;
        run_command(kRecord + " --list 2>/dev/null", &out);
        for (const std::string& line : lines_of(out)) {
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string v; std::getline(cells, v, '\t');) f.push_back(v);
            if (f.size() == 8 && f[0] == "PortAudio" && f[2].find("| pulse") != std::string::npos) {
                *index = std::stoi(f[1]);
                return true;
            }
        }
        return false;
    }
    std::string device() const { return "--backend portaudio --device " + std::to_string(index); }

    PulseServer pulse;
    pid_t player = -1;
    TempDir work;
    int index = -1;
};

// 50 s split every 20 s: boundaries on multiples of 20 s since midnight, 3 or 4 files, each
// whole, dated by its own first frame, and together exactly the samples of one continuous
// capture made at the same time.
TEST_F(LoggerTest, SplitTakeIsTheContinuousCaptureSampleForSample) {
    play_noise(75.0);
    TempDir split_dir;
    TempDir whole_dir;
    // The continuous capture first, and the split take once that one has audio on disk: then the
    // split take's first frame lies inside it, however slowly either starts on a loaded machine.
    Logger whole = start_logger(work, "whole", device() + " --seconds 56 --output-dir " + shell_quote(whole_dir.path()));
    const auto has_audio = [&] {
        for (const std::string& n : names_in(whole_dir.path()))
            if (std::error_code ec; ends_with(n, ".raw") && std::filesystem::file_size(whole_dir.file(n), ec) > 0 && !ec)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!has_audio() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has_audio()) << read_file(whole.err);
    Logger split = start_logger(work, "split", device() + " --split-every 20s --seconds 50 --output-dir " +
                                                   shell_quote(split_dir.path()));
    ASSERT_EQ(wait_logger(split, 120000), 0) << read_file(split.err);
    ASSERT_EQ(wait_logger(whole, 120000), 0) << read_file(whole.err);

    const std::vector<std::string> segments = lines_of(read_file(split.out));
    ASSERT_GE(segments.size(), 3u) << read_file(split.out);
    ASSERT_LE(segments.size(), 4u) << read_file(split.out);
    // Only the finished files are left: every RAW and description went once its file was whole.
    std::vector<std::string> expected;
    for (const std::string& s : segments) expected.push_back(s.substr(s.rfind('/') + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(split_dir.path()), expected);

    std::vector<float> joined;
    uint64_t next_reference = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const SoundFile f = read_sound_file(segments[i]);
        ASSERT_TRUE(f.ok) << segments[i] << ": " << f.error;
        EXPECT_EQ(f.rate, kRate);
        EXPECT_EQ(f.channels, 2u);
        const uint64_t reference = time_reference(segments[i]);
        ASSERT_NE(reference, UINT64_MAX) << segments[i];
        if (i > 0) {
            // Each segment is dated by its own first frame: where the previous one ended, on a
            // multiple of 20 s since midnight (to the frame).
            EXPECT_NEAR(static_cast<double>(reference), static_cast<double>(next_reference), 1.0) << segments[i];
            const uint64_t into = reference % (20 * kRate);
            EXPECT_TRUE(into <= 1 || into >= 20 * kRate - 1) << segments[i] << " starts " << into << " frames late";
        }
        if (i > 0 && i + 1 < segments.size()) {
            EXPECT_EQ(f.frames, 20u * kRate) << segments[i];
        }
        next_reference = reference + f.frames;
        joined.insert(joined.end(), f.samples.begin(), f.samples.end());
    }

    const std::vector<std::string> whole_files = names_in(whole_dir.path());
    std::string whole_wav;
    for (const std::string& n : whole_files)
        if (ends_with(n, ".wav")) whole_wav = whole_dir.file(n);
    const SoundFile w = read_sound_file(whole_wav);
    ASSERT_TRUE(w.ok) << whole_wav << ": " << w.error;
    // The split take starts within the continuous one (that one started first and runs longer):
    // find where by the first 256 samples, then every sample must match.
    ASSERT_GT(joined.size(), 512u);
    const auto at = std::search(w.samples.begin(), w.samples.end(), joined.begin(), joined.begin() + 256);
    ASSERT_NE(at, w.samples.end()) << "the split take's start is not in the continuous capture";
    const size_t offset = static_cast<size_t>(at - w.samples.begin());
    ASSERT_EQ(offset % 2, 0u);
    const size_t overlap = std::min(joined.size(), w.samples.size() - offset);
    EXPECT_GE(overlap, size_t{45} * kRate * 2) << "the two captures overlap too little to compare";
    size_t first_difference = overlap;
    for (size_t i = 0; i < overlap; ++i) {
        if (joined[i] != w.samples[offset + i]) {
            first_difference = i;
            break;
        }
    }
    EXPECT_EQ(first_difference, overlap) << "differs at frame " << first_difference / 2;
    // The event log names every finished segment.
    const std::string log = read_file(work.file("DivOVA_SrcSel.log"));
    for (const std::string& s : segments) EXPECT_NE(log.find("Segment finished: " + s), std::string::npos) << s;
    size_t rotations = 0;
    for (size_t at = log.find("New segment: "); at != std::string::npos; at = log.find("New segment: ", at + 1))
        ++rotations;
    EXPECT_EQ(rotations, segments.size() - 1) << log;
}

// --keep 2 with 1 s segments: the two newest finished segments stay; an older file of the
// logger's pattern goes first; a file of another name and a symlink of the pattern stay (and
// what the symlink points at). The status file is JSON naming the segment being written.
// --keep-days deletes by age alone.
TEST_F(LoggerTest, KeepLeavesTheNewestAndOnlyTheLoggersOwnFiles) {
    play_noise(30.0);
    TempDir dir;
    TempDir elsewhere;
    ASSERT_EQ(run_command("echo old > " + shell_quote(dir.file("Divova_2020_01_01_00_00_00.wav")) +
                          " && touch -d 2020-01-01 " + shell_quote(dir.file("Divova_2020_01_01_00_00_00.wav")) +
                          " && echo notes > " + shell_quote(dir.file("Divova_notes.wav")) + " && echo target > " +
                          shell_quote(elsewhere.file("Divova_2020_01_01_00_00_01.wav")) + " && ln -s " +
                          shell_quote(elsewhere.file("Divova_2020_01_01_00_00_01.wav")) + " " +
                          shell_quote(dir.file("Divova_2020_01_01_00_00_01.wav")) + " && touch -h -d 2020-01-01 " +
                          shell_quote(dir.file("Divova_2020_01_01_00_00_01.wav"))),
              0);
    const std::string status = work.file("status.json");
    Logger l = start_logger(work, "keep", device() + " --split-every 1s --keep 2 --seconds 7 --output-dir " +
                                              shell_quote(dir.path()) + " --status-file " + shell_quote(status));
    std::string seen;
    ASSERT_TRUE(wait_for(
        [&] {
            std::string out;
            run_command("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"state\"], "
                        "d[\"segment\"], d[\"frames_lost\"], d[\"free_bytes\"] > 0)' " +
                            shell_quote(status) + " 2>/dev/null",
                        &out);
            seen = out;
            return out.rfind("recording " + dir.path() + "/Divova_", 0) == 0;
        },
        20000))
        << seen;
    EXPECT_TRUE(ends_with(seen, ".raw 0 True\n")) << seen;
    ASSERT_EQ(wait_logger(l, 60000), 0) << read_file(l.err);

    const std::vector<std::string> printed = lines_of(read_file(l.out));
    ASSERT_GE(printed.size(), 5u);
    std::vector<std::string> expected = {"Divova_2020_01_01_00_00_01.wav", "Divova_notes.wav"};
    for (size_t i = printed.size() - 2; i < printed.size(); ++i)
        expected.push_back(printed[i].substr(printed[i].rfind('/') + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(read_file(elsewhere.file("Divova_2020_01_01_00_00_01.wav")), "target\n");
    const std::string log = read_file(work.file("DivOVA_SrcSel.log"));
    EXPECT_NE(log.find("Deleted old segment " + dir.file("Divova_2020_01_01_00_00_00.wav") +
                       " (keeping the newest 2)"),
              std::string::npos)
        << log;
    EXPECT_NE(read_file(status).find("\"state\": \"stopped\""), std::string::npos) << read_file(status);

    // --keep-days 1: a segment last written two days ago goes, one of today stays.
    TempDir aged;
    ASSERT_EQ(run_command("cd " + shell_quote(aged.path()) +
                          " && echo a > Divova_2020_01_01_00_00_02.wav && touch -d '2 days ago' "
                          "Divova_2020_01_01_00_00_02.wav && echo b > Divova_2020_01_01_00_00_03.wav"),
              0);
    Logger days = start_logger(work, "days", device() + " --split-every 1s --keep-days 1 --seconds 2 --output-dir " +
                                                 shell_quote(aged.path()));
    ASSERT_EQ(wait_logger(days, 60000), 0) << read_file(days.err);
    const std::vector<std::string> kept = names_in(aged.path());
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "Divova_2020_01_01_00_00_02.wav"), 0);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "Divova_2020_01_01_00_00_03.wav"), 1);
    EXPECT_EQ(kept.size(), 1 + lines_of(read_file(days.out)).size());
}

// --min-free on a small tmpfs: the oldest segments go to keep the space free and the take goes
// on; a minimum the volume cannot give stops the take as a full disk does.
TEST_F(LoggerTest, MinFreeDeletesTheOldestAndStopsWhenNothingIsLeft) {
    SmallTmpfs fs;
    std::string why;
    if (!fs.mount(12u << 20, &why)) GTEST_SKIP() << why;
    play_noise(30.0);
    // 1 s segments: 384 kB of RAW and as much WAV each; 12 MiB hold about 15 s of them.
    Logger l = start_logger(work, "free", device() + " --split-every 1s --min-free 7M --seconds 20 --output-dir " +
                                              shell_quote(fs.path()));
    ASSERT_EQ(wait_logger(l, 60000), 0) << read_file(l.err);
    const std::vector<std::string> printed = lines_of(read_file(l.out));
    ASSERT_GE(printed.size(), 18u);
    const std::vector<std::string> left = names_in(fs.path());
    EXPECT_LT(left.size(), printed.size() - 5) << "old segments were not deleted";
    EXPECT_EQ(std::find(left.begin(), left.end(), printed.front().substr(printed.front().rfind('/') + 1)), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), printed.back().substr(printed.back().rfind('/') + 1)), left.end());
    EXPECT_NE(read_file(work.file("DivOVA_SrcSel.log")).find("bytes free)"), std::string::npos);

    Logger full = start_logger(work, "full", device() + " --split-every 1s --min-free 64M --seconds 20 --output-dir " +
                                                 shell_quote(fs.path()));
    EXPECT_EQ(wait_logger(full, 60000), 1);
    EXPECT_NE(read_file(full.err).find("the disk is full"), std::string::npos) << read_file(full.err);
}

// A logger killed mid-segment leaves that segment's RAW and description; started again it
// converts them before it records, and the segment holds what was captured up to the kill but
// at most the writer's commit interval.
TEST_F(LoggerTest, KilledLoggersSegmentIsConvertedWhenItStartsAgain) {
    play_noise(40.0);
    TempDir dir;
    Logger l = start_logger(work, "killed", device() + " --split-every 1h --output-dir " + shell_quote(dir.path()));
    std::string raw;
    ASSERT_TRUE(wait_for(
        [&] {
            for (const std::string& n : names_in(dir.path())) {
                if (!ends_with(n, ".raw")) continue;
                struct stat st {};
                raw = dir.file(n);
                if (::stat(raw.c_str(), &st) == 0 && st.st_size > 3 * kRate * 8) return true;
            }
            return false;
        },
        20000));
    terminate(l.pid, SIGKILL);
    struct stat st {};
    ASSERT_EQ(::stat(raw.c_str(), &st), 0);
    const uint64_t raw_bytes = static_cast<uint64_t>(st.st_size);

    Logger again = start_logger(work, "again", device() + " --split-every 1h --seconds 2 --output-dir " +
                                                   shell_quote(dir.path()));
    ASSERT_EQ(wait_logger(again, 60000), 0) << read_file(again.err);
    const std::vector<std::string> printed = lines_of(read_file(again.out));
    ASSERT_EQ(printed.size(), 2u) << read_file(again.out);
    const std::string recovered = raw.substr(0, raw.size() - 4) + ".wav";
    EXPECT_EQ(printed[0], recovered);
    const SoundFile f = read_sound_file(recovered);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames, raw_bytes / 8);
    EXPECT_FALSE(file_exists(raw));
    EXPECT_FALSE(file_exists(raw + ".take"));
    EXPECT_NE(read_file(again.err).find("Converting 1 segment left over"), std::string::npos) << read_file(again.err);
}

// --start-at the next whole minute: the logger says it waits (on stderr and in the status
// file), records nothing before that minute, then records; its file's first frame is in it.
TEST_F(LoggerTest, ScheduledLoggerWaitsForItsStartTime) {
    play_noise(90.0);
    TempDir dir;
    const time_t now = ::time(nullptr);
    const time_t start = (now / 60 + 1) * 60;
    tm local{};
    localtime_r(&start, &local);
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local.tm_hour, local.tm_min);
    const std::string status = work.file("status.json");
    Logger l = start_logger(work, "scheduled", device() + " --split-every 1h --seconds 2 --start-at " + hhmm +
                                                   " --output-dir " + shell_quote(dir.path()) + " --status-file " +
                                                   shell_quote(status));
    ASSERT_TRUE(wait_for([&] { return read_file(status).find("\"waiting until " + std::string(hhmm) + "\"") !=
                                      std::string::npos; },
                         10000))
        << read_file(status) << read_file(l.err);
    if (::time(nullptr) < start - 1) {
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
    ASSERT_EQ(wait_logger(l, 120000), 0) << read_file(l.err);
    EXPECT_NE(read_file(l.err).find("Waiting until " + std::string(hhmm) + "\n"), std::string::npos);
    const std::vector<std::string> printed = lines_of(read_file(l.out));
    ASSERT_EQ(printed.size(), 1u) << read_file(l.out);
    const uint64_t reference = time_reference(printed[0]);
    const uint64_t start_of_day = static_cast<uint64_t>(local.tm_hour * 3600 + local.tm_min * 60) * kRate;
    // The first frame is dated by its block's arrival less the block: what the server had
    // buffered when the capture began (milliseconds) may lie just before the minute.
    EXPECT_GE(reference + kRate / 2, start_of_day) << "recorded before its start time";
    EXPECT_LT(reference, start_of_day + 30 * kRate);
}

}  // namespace
}  // namespace rer::test
