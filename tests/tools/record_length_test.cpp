// How long rer-record's takes are, on real servers it starts itself: a timed take holds exactly
// seconds x rate frames on every backend and at a source's own rate (the last block is cut at
// that frame), and a take without --seconds runs until SIGINT and is converted whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pipewire_stack.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

using namespace std::chrono_literals;

const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

struct Entry {
    std::string backend;
    int index = -1;
    std::string label;
    std::string id;
};

// rer-record --list under `env` (a PipeWire stack's prefix, or "" for the servers whose
// addresses this process's environment holds).
std::vector<Entry> list_entries(const std::string& env) {
    std::string out;
    EXPECT_EQ(run_command(env + kRecord + " --list 2>/dev/null", &out), 0);
    std::vector<Entry> entries;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
        if (f.size() != 8 || f[0] == "BACKEND") continue;
        entries.push_back({f[0], std::stoi(f[1]), f[2], f[3]});
    }
    return entries;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The entry of `backend` whose id is `id`, or (id empty) whose label ends in `label_tail`.
int find_entry(const std::vector<Entry>& entries, const std::string& backend, const std::string& id,
               const std::string& label_tail = "") {
    for (const Entry& e : entries)
        if (e.backend == backend && (id.empty() ? ends_with(e.label, label_tail) : e.id == id)) return e.index;
    return -1;
}

struct Take {
    int status = -1;
    std::string err;
    std::string wav;
    std::string raw;
};

// Runs rer-record in `dir`; `after` is shell text run after it was started in the background
// as $pid (empty: run in the foreground).
Take record(const std::string& env, const TempDir& dir, const std::string& args, const std::string& after = "") {
    Take t;
    const std::string err_path = dir.file("stderr.txt");
    std::string out;
    const std::string run = env + kRecord + " " + args + " 2>" + shell_quote(err_path);
    t.status = run_command("cd " + shell_quote(dir.path()) + " && " +
                               (after.empty() ? run : "{ " + run + " & pid=$!; " + after + "; }"),
                           &out);
    t.err = read_file(err_path);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WAV: ", 0) == 0) t.wav = dir.file(line.substr(5));
        if (line.rfind("RAW: ", 0) == 0) t.raw = dir.file(line.substr(5));
    }
    return t;
}

struct LengthCase {
    std::string name;
    std::string args;  // backend, device and format
    uint32_t rate;
};

// Each case records 2 s and must hold exactly 2 x rate frames.
void expect_exact_lengths(const std::string& env, const std::vector<LengthCase>& cases) {
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Take t = record(env, dir, c.args + " --seconds 2");
        ASSERT_EQ(t.status, 0) << t.err;
        const SoundFile f = read_sound_file(t.wav);
        ASSERT_TRUE(f.ok) << f.error << "\n" << t.err;
        EXPECT_EQ(f.rate, c.rate);
        EXPECT_EQ(f.frames, 2u * c.rate) << t.err;
    }
}

class PulseLength : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        for (const uint32_t rate : {48000u, 96000u}) {
            const std::string sink = "rer_len_" + std::to_string(rate);
            ASSERT_GE(pulse.load_null_sink(sink, rate, 2), 0);
            players.push_back(pulse.play_tone(sink, 997.0, -6.0, rate, 2, 120.0));
            ASSERT_GT(players.back(), 0);
        }
        ASSERT_TRUE(pulse.set_default_sink("rer_len_48000"));
        ASSERT_TRUE(pulse.set_default_source("rer_len_48000.monitor"));
    }
    void TearDown() override {
        for (const pid_t p : players) PulseServer::stop_player(p);
        pulse.stop();
    }
    std::string portaudio_args() {
        const std::vector<Entry> entries = list_entries("");
        int index = find_entry(entries, "PortAudio", "", "| pulse");
        if (index < 0) index = find_entry(entries, "PortAudio", "", "| default");
        EXPECT_GE(index, 0) << "no PortAudio entry of the pulse plugin";
        return "--backend portaudio --device " + std::to_string(index);
    }
    PulseServer pulse;
    std::vector<pid_t> players;
};

TEST_F(PulseLength, TimedTakesHoldExactlyTheirFrames) {
    const std::vector<Entry> entries = list_entries("");
    const int loop48 = find_entry(entries, "WASAPI", "rer_len_48000");
    const int loop96 = find_entry(entries, "WASAPI", "rer_len_96000");
    ASSERT_GE(loop48, 0);
    ASSERT_GE(loop96, 0);
    expect_exact_lengths("", {
        {"PortAudio through the pulse plugin", portaudio_args(), 48000},
        {"endpoint loopback at 48 kHz", "--backend wasapi --device " + std::to_string(loop48), 48000},
        {"endpoint loopback of a 96 kHz sink, resampled", "--backend wasapi --device " + std::to_string(loop96), 48000},
        {"endpoint loopback at the sink's own 96 kHz",
         "--backend wasapi --device " + std::to_string(loop96) + " --rate device", 96000},
    });
}

// Without --seconds the take runs until a stop signal, shows its time as open-ended, and is
// converted whole: the WAV holds every frame of the RAW file.
TEST_F(PulseLength, TakeWithoutALengthRunsUntilSigint) {
    TempDir dir;
    const Take t = record("", dir, portaudio_args(),
                          "i=0; while [ $i -lt 300 ] && [ -z \"$(find . -name '*.raw' -size +200k)\" ]; do "
                          "sleep 0.1; i=$((i + 1)); done; kill -INT $pid; wait $pid");
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("until stopped (Ctrl-C)"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("Stopping (Interrupt)"), std::string::npos) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error << "\n" << t.err;
    EXPECT_GE(f.frames * 8, 200u * 1024);
    EXPECT_EQ(f.frames * 8, read_file(t.raw).size());
}

// --wait-for-start --pre-record 1: the tone plays for a while before the start (a line
// "start" on standard input, or SIGUSR2) and stops at it; the take begins with the second kept
// before the start, then holds its own second (silence once the sink has played out).
TEST_F(PulseLength, WaitForStartBeginsWithThePreRecordedSecond) {
    const int loop48 = find_entry(list_entries(""), "WASAPI", "rer_len_48000");
    ASSERT_GE(loop48, 0);
    const std::string args = "--backend wasapi --device " + std::to_string(loop48) +
                             " --wait-for-start --pre-record 1 --seconds 1";
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGUSR2" : "a line on standard input");
        if (players[0] <= 0) players[0] = pulse.play_tone("rer_len_48000", 997.0, -6.0, 48000, 2, 120.0);
        ASSERT_GT(players[0], 0);
        // Once two seconds of audio have been captured (more than is kept), the tone stops and
        // the take is started.
        const std::string then_start = "i=0; while [ $i -lt 600 ] && ! grep -q '^ *[2-9][.][0-9] s monitored' stderr.txt 2>/dev/null; do "
                                       "sleep 0.05; i=$((i + 1)); done; kill " + std::to_string(players[0]) + "; ";
        const std::string command =
            by_signal ? kRecord + " " + args + " 2>stderr.txt </dev/null & pid=$!; " + then_start + "kill -USR2 $pid; wait $pid"
                      : "{ " + then_start + "echo start; } | " + kRecord + " " + args + " 2>stderr.txt";
        TempDir dir;
        std::string out;
        const int status = run_command("cd " + shell_quote(dir.path()) + " && { " + command + "; }", &out);
        PulseServer::stop_player(players[0]);  // killed by the script: reaped here
        players[0] = -1;
        const std::string err = read_file(dir.file("stderr.txt"));
        ASSERT_EQ(status, 0) << err;
        const size_t at = out.find("WAV: ");
        ASSERT_NE(at, std::string::npos) << out << err;
        const SoundFile f = read_sound_file(dir.file(out.substr(at + 5, out.find('\n', at) - at - 5)));
        ASSERT_TRUE(f.ok) << f.error << "\n" << err;
        EXPECT_EQ(f.frames, 2u * 48000u) << err;
        const std::vector<float> left = channel(f.samples, 2, 0);
        EXPECT_NEAR(tone_level_dbfs(left, 48000, 997.0, 0.0, 0.9), -6.0, 0.5) << err;  // before the start
        float tail = 0.0f;
        for (size_t i = left.size() - 24000; i < left.size(); ++i) tail = std::max(tail, std::fabs(left[i]));
        EXPECT_LT(tail, 1e-3f) << err;  // after it
    }
}

TEST(JackLength, DriverTakeHoldsExactlyItsFrames) {
    JackServer jack;
    std::string error;
    ASSERT_TRUE(jack.start(48000, 256, &error)) << error;
    const std::vector<Entry> entries = list_entries("");
    int asio = -1;
    for (const Entry& e : entries)
        if (e.backend == "ASIO") asio = e.index;
    ASSERT_GE(asio, 0) << "no driver entry for the JACK server";
    expect_exact_lengths("", {{"driver backend on JACK", "--backend asio --device " + std::to_string(asio), 48000}});
    jack.stop();
}

TEST(PipeWireLength, EndpointTakeHoldsExactlyItsFrames) {
    PipeWireStack stack;
    std::string error;
    ASSERT_TRUE(stack.start(&error)) << error;
    ASSERT_GE(stack.load_null_sink("rer_len_pw", 48000, 2), 0) << stack.logs();
    const pid_t player = stack.play_tone("rer_len_pw", 997.0, -6.0, 48000, 2, 60.0);
    ASSERT_GT(player, 0);
    const int index = find_entry(list_entries(stack.env_prefix()), "WASAPI", "rer_len_pw");
    ASSERT_GE(index, 0);
    expect_exact_lengths(stack.env_prefix(),
                         {{"endpoint loopback on PipeWire", "--backend wasapi --device " + std::to_string(index), 48000}});
    PulseServer::stop_player(player);
}

}  // namespace
}  // namespace rer::test
