// rer-record on a private PipeWire stack (pipewire, wireplumber, pipewire-pulse): endpoint
// loopback of sinks at 48 and 44.1 kHz, a capture endpoint, PortAudio through ALSA's pulse
// plugin, the driver backend under pw-jack while the graph's buffer size changes, and the
// server killed in the middle of a take. WAV files are read back with libsndfile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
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

// Plays a 997 Hz tone at -6 dBFS into null sinks, runs rer-record as a child process and judges it
// by its exit status, output, event log and files. A test loads its sink and starts a player
// before it looks up the device index, since the index is parsed from a fresh --list run, and the
// take then gets that index as --device. Tests that act in the middle of a take run it on a thread
// and follow its progress by the size of the .raw file in the fixture's directory. The Take
// belongs to that thread until it is joined.
constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -6.0;
const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

// One device row of rer-record --list, filled from tab-separated columns 0 to 3 and 7.
struct Row {
    std::string backend;
    int index = -1;
    std::string label;
    std::string id;
    bool loopback = false;
};

// What one finished run left behind. The raw and wav paths stay empty when the program printed no
// such line, and status stays -1 until a run has returned.
struct Take {
    int status = -1;
    std::string out;
    std::string err;
    std::string raw;
    std::string wav;
    std::string log;  // the event log of the take's directory
    std::string describe() const { return "status " + std::to_string(status) + "\nstderr:\n" + err + "\nlog:\n" + log; }
};

// Takes the first .raw file the directory yields, so it suits tests with a single take. It gives 0
// while no such file exists, which lets callers poll from before the take has started.
uint64_t raw_bytes(const TempDir& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec)) {
        if (entry.path().extension() == ".raw") return entry.file_size(ec);
    }
    return 0;
}

// Seconds (in 100 ms windows) in which the tone is present at about its level.
double seconds_of_tone(const SoundFile& f, double dbfs, double tolerance_db = 1.5) {
    const std::vector<float> mono = channel(f.samples, f.channels, 0);
    // A tenth of the rate in frames: 4800 at 48 kHz, about 100 cycles of the tone.
    const uint64_t window = f.rate / 10;
    int windows = 0;
    // A last partial window is dropped: 10000 samples at 48 kHz count as two windows, at most 0.2
    // s.
    for (uint64_t at = 0; at + window <= mono.size(); at += window) {
        const std::vector<float> part = slice(mono, at, at + window);
        // With -6 dBFS and 1.5 dB, a window counts when its level lies between -7.5 and -4.5 dBFS.
        // Silent windows are skipped without ending the count, so the result is a total, not the
        // longest unbroken stretch.
        if (std::abs(tone_level_dbfs(part, f.rate, kToneHz, 0.0, 0.1) - dbfs) < tolerance_db) ++windows;
    }
    return windows / 10.0;
}

class PipeWireRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here makes googletest skip the test body; TearDown still runs.
        ASSERT_TRUE(stack.start(&error)) << error;
    }

    std::vector<Row> list(bool under_pw_jack = false) {
        std::string out;
        const int status = run_command(stack.env_prefix() + (under_pw_jack ? "pw-jack " : "") + kRecord + " --list 2>/dev/null", &out);
        // EXPECT, because googletest's ASSERT macros return without a value and do not compile in
        // a function that returns one.
        EXPECT_EQ(status, 0) << out;
        std::vector<Row> rows;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
            // Dropping the heading and other text here keeps it away from std::stoi below, which
            // throws on a field that is not a number.
            if (f.size() != 8 || f[0] == "BACKEND") continue;
            rows.push_back({f[0], std::stoi(f[1]), f[2], f[3], f[7] == "loopback"});
        }
        return rows;
    }
    // Matches backend and id exactly and lists anew on each call, so sinks loaded since the last
    // call are seen. Pass the same under_pw_jack as for the take, so that the index comes from a
    // listing made in the same environment.
    int index_of(const std::string& backend, const std::string& id, bool under_pw_jack = false) {
        for (const Row& r : list(under_pw_jack)) {
            if (r.backend == backend && r.id == id) return r.index;
        }
        return -1;
    }

    // The PortAudio entry of ALSA's pulse plugin (or its default device), or -1.
    int pulse_plugin_index() {
        // The whole listing is searched for the first suffix before the second is tried, so a
        // pulse entry wins even when a default entry stands above it.
        for (const char* suffix : {"| pulse", "| default"}) {
            for (const Row& r : list()) {
                const std::string s(suffix);
                // The size test comes first because the subtraction below would wrap around for a
                // label shorter than the suffix. For a label "ALSA | pulse" of 12 characters and a
                // suffix of 7, the comparison starts at 5.
                if (r.backend == "PortAudio" && r.label.size() >= s.size() &&
                    r.label.compare(r.label.size() - s.size(), s.size(), s) == 0) {
                    return r.index;
                }
            }
        }
        return -1;
    }

    // Blocks until the program exits. It runs with the temporary directory as its working
    // directory, which is why the file names it prints are resolved against that directory. A
    // second take in the same test overwrites stderr.txt.
    Take record(const std::string& args, bool under_pw_jack = false) {
        Take t;
        const std::string err_path = dir.file("stderr.txt");
        t.status = run_command("cd " + shell_quote(dir.path()) + " && " + stack.env_prefix() +
                                   (under_pw_jack ? "pw-jack " : "") + kRecord + " " + args + " 2>" + shell_quote(err_path),
                               &t.out);
        t.err = read_file(err_path);
        t.log = read_file(dir.file("DivOVA_SrcSel.log"));
        std::istringstream lines(t.out);
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 is a prefix test, and 5 is the length of "RAW: " and of "WAV:
            // ".
            if (line.rfind("RAW: ", 0) == 0) t.raw = dir.file(line.substr(5));
            if (line.rfind("WAV: ", 0) == 0) t.wav = dir.file(line.substr(5));
        }
        return t;
    }

    // Runs the take on a thread; returns once `bytes` of audio are in its RAW file (or the
    // take ended, or 60 s passed).
    void record_until(const std::string& args, bool under_pw_jack, uint64_t bytes, Take& t, std::thread& th,
                      std::atomic<bool>& done) {
        // args and under_pw_jack are copied because the thread outlives this call and args may
        // refer to a temporary. t and done stay references to the caller's objects, so the caller
        // must join th before it reads t or lets either go out of scope.
        th = std::thread([&, args, under_pw_jack] {
            t = record(args, under_pw_jack);
            done.store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (raw_bytes(dir) < bytes && !done.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    }

    // Measures 1.5 s after the skipped start, so the default needs 2 s of audio. An ASSERT in here
    // leaves this helper, not the calling test.
    void expect_tone(const Take& t, double skip_seconds = 0.5) {
        const SoundFile f = read_sound_file(t.wav);
        ASSERT_TRUE(f.ok) << f.error << "\n" << t.describe();
        // Holds for the 44.1 kHz sink too: its take is expected at 48 kHz.
        EXPECT_EQ(f.rate, 48000u);
        ASSERT_EQ(f.channels, 2u);
        for (uint32_t c = 0; c < 2; ++c) {
            const std::vector<float> mono = channel(f.samples, 2, c);
            // The 1 Hz tolerance catches a wrong rate: 44.1 kHz samples labelled as 48 kHz would
            // put the tone near 1085 Hz.
            EXPECT_NEAR(dominant_frequency(mono, 48000, skip_seconds, 1.5), kToneHz, 1.0) << "channel " << c << "\n" << t.describe();
            EXPECT_NEAR(tone_level_dbfs(mono, 48000, kToneHz, skip_seconds, 1.5), kToneDbfs, 1.0) << "channel " << c;
        }
    }

    // Connects the monitor of `sink` to the driver backend's two inputs once they exist.
    bool link_to_recorder(const std::string& sink) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string ports;
            run_command(stack.env_prefix() + "pw-link -i 2>/dev/null", &ports);
            // The ports appear some time after the recorder is launched, so the list is polled
            // until the second input shows up. A failed first link skips the second one and gives
            // false.
            if (ports.find("rer_recorder:capture_2") != std::string::npos) {
                return run_command(stack.env_prefix() + "pw-link " + shell_quote(sink + ":monitor_FL") + " rer_recorder:capture_1") == 0 &&
                       run_command(stack.env_prefix() + "pw-link " + shell_quote(sink + ":monitor_FR") + " rer_recorder:capture_2") == 0;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    PipeWireStack stack;
    TempDir dir;
    // Processes that TearDown must stop. A test that stops them itself has to clear the list, or
    // the same pids would be stopped twice.
    std::vector<pid_t> players;
    void TearDown() override {
        for (pid_t p : players) PulseServer::stop_player(p);
    }
};

TEST_F(PipeWireRecordTest, EndpointLoopbackOfSinksAt48000And44100) {
    for (const uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const std::string sink = "rer_out_" + std::to_string(rate);
        ASSERT_GE(stack.load_null_sink(sink, rate, 2, "Out " + std::to_string(rate)), 0) << stack.logs();
        players.push_back(stack.play_tone(sink, kToneHz, kToneDbfs, rate, 2, 60.0));
        ASSERT_GT(players.back(), 0);
        // Looked up again in each round, because the second sink joins a listing that still holds
        // the first.
        const int index = index_of("WASAPI", sink);
        ASSERT_GE(index, 0) << "the sink is not listed for loopback";
        const Take t = record("--backend wasapi --device " + std::to_string(index) + " --seconds 3");
        ASSERT_EQ(t.status, 0) << t.describe();
        expect_tone(t);
    }
}

TEST_F(PipeWireRecordTest, CaptureEndpointFedWithATone) {
    ASSERT_GE(stack.load_null_sink("rer_feed"), 0);
    // The remapped source presents the sink's monitor as a source of its own, so the take goes
    // through a capture entry and not through loopback of rer_feed.
    ASSERT_GE(stack.load_module("module-remap-source",
                                "master=rer_feed.monitor source_name=rer_line source_properties=device.description=Line"),
              0);
    players.push_back(stack.play_tone("rer_feed", kToneHz, kToneDbfs));
    const int index = index_of("WASAPI", "rer_line");
    ASSERT_GE(index, 0) << "the remapped source is not listed";
    const Take t = record("--backend wasapi --device " + std::to_string(index) + " --seconds 3");
    ASSERT_EQ(t.status, 0) << t.describe();
    expect_tone(t);
}

TEST_F(PipeWireRecordTest, PortAudioThroughThePulsePlugin) {
    ASSERT_GE(stack.load_null_sink("rer_pa_sink"), 0);
    bool ok = false;
    // The plugin's entry names no particular source, so the tone is routed to it by making the
    // monitor the default source before the take.
    stack.pactl("set-default-source rer_pa_sink.monitor", &ok);
    ASSERT_TRUE(ok);
    players.push_back(stack.play_tone("rer_pa_sink", kToneHz, kToneDbfs));
    const int index = pulse_plugin_index();
    ASSERT_GE(index, 0) << "PortAudio lists no device of the pulse plugin";
    const Take t = record("--backend portaudio --device " + std::to_string(index) + " --seconds 4");
    ASSERT_EQ(t.status, 0) << t.describe();
    expect_tone(t, 1.5);  // the plugin takes a second or two before its first block
}

TEST_F(PipeWireRecordTest, DriverUnderPwJackSurvivesBufferSizeChanges) {
    ASSERT_GE(stack.load_null_sink("rer_jack_tone"), 0);
    players.push_back(stack.play_tone("rer_jack_tone", kToneHz, kToneDbfs, 48000, 2, 60.0));
    const int index = index_of("ASIO", "JACK Audio Connection Kit", true);
    ASSERT_GE(index, 0);
    Take t;
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        t = record("--backend asio --device " + std::to_string(index) + " --seconds 8", true);
        done.store(true);
    });
    // The result is kept and asserted after the join: leaving the test with the thread still
    // joinable would end the process through std::terminate.
    const bool linked = link_to_recorder("rer_jack_tone");
    // The graph's buffer size changes as players start and stop: 1024 -> 2048 -> 256, once the
    // take holds two and then four seconds of audio, however long its start took.
    const struct {
        uint32_t quantum;
        // A frame is two 4-byte samples, so 2 * 48000 * 8 = 768000 bytes are two seconds.
        uint64_t after_bytes;
    } changes[] = {{2048u, 2 * 48000 * 8}, {256u, 4 * 48000 * 8}};
    for (const auto& change : changes) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (raw_bytes(dir) < change.after_bytes && !done.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        // EXPECT, so that a take which ended early still reaches the join below.
        EXPECT_FALSE(done.load()) << "the take ended before the change to " << change.quantum;
        EXPECT_TRUE(stack.force_quantum(change.quantum));
    }
    recorder.join();
    stack.force_quantum(0);
    ASSERT_TRUE(linked) << t.describe();
    ASSERT_EQ(t.status, 0) << t.describe();
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error << "\n" << t.describe();
    // Seventy of the roughly eighty windows must hold the tone, which leaves a second for the
    // silence before the links are made and for gaps at the two changes.
    EXPECT_GE(seconds_of_tone(f, kToneDbfs), 7.0) << t.describe();
    EXPECT_NE(t.log.find("buffers rebuilt at 2048 frames"), std::string::npos) << t.describe();
    EXPECT_NE(t.log.find("buffers rebuilt at 256 frames"), std::string::npos) << t.describe();
}

// The server dies in the middle of a take, whatever the backend: the program keeps and converts
// what it captured, exits without a crash, and the event log says why capture stopped.
struct KilledCase {
    const char* name;
    const char* backend;
    bool pw_jack;
    const char* log_text;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PipeWireKilledTest : public PipeWireRecordTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(PipeWireKilledTest, KeepsWhatWasCapturedAndLogsTheLoss) {
    const KilledCase& c = GetParam();
    ASSERT_GE(stack.load_null_sink("rer_doomed"), 0);
    players.push_back(stack.play_tone("rer_doomed", kToneHz, kToneDbfs, 48000, 2, 60.0));
    int index = -1;
    if (std::string(c.backend) == "asio") {
        index = index_of("ASIO", "JACK Audio Connection Kit", true);
    } else if (std::string(c.backend) == "portaudio") {
        bool ok = false;
        stack.pactl("set-default-source rer_doomed.monitor", &ok);
        ASSERT_TRUE(ok);
        index = pulse_plugin_index();
    } else {
        index = index_of("WASAPI", "rer_doomed");
    }
    ASSERT_GE(index, 0);
    Take t;
    std::thread recorder;
    std::atomic<bool> done{false};
    // Twelve seconds against a wait for one second of audio, so that the kill falls inside the
    // take.
    const std::string args = std::string("--backend ") + c.backend + " --device " + std::to_string(index) + " --seconds 12";
    // The driver's inputs must be linked between the start of the take and the wait for audio, a
    // step for which record_until has no place.
    if (c.pw_jack) {
        recorder = std::thread([&] {
            t = record(args, true);
            done.store(true);
        });
        EXPECT_TRUE(link_to_recorder("rer_doomed"));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (raw_bytes(dir) < 48000 * 8 && !done.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    } else {
        record_until(args, false, 48000 * 8, t, recorder, done);
    }
    // Read before the kill, this is a lower bound on what must survive; the file may still grow
    // until the server is gone.
    const uint64_t before_kill = raw_bytes(dir);
    for (pid_t p : players) PulseServer::stop_player(p);
    players.clear();
    stack.kill_hard();
    // From here on t may be read; the assertions that can leave the test come after this join.
    recorder.join();
    ASSERT_GE(before_kill, 48000u * 8) << "no audio reached the file before the kill\n" << t.describe();
    // The loss ends the take: status 1, the reason on stderr, and what was captured kept.
    ASSERT_EQ(t.status, 1) << t.describe();
    EXPECT_NE(t.err.find("Capture lost: "), std::string::npos) << t.describe();
    ASSERT_FALSE(t.wav.empty()) << "no WAV line on standard output\n" << t.out << t.describe();
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error << "\n" << t.describe();
    // A before_kill of 400000 bytes asks for at least 50000 frames in the WAV.
    EXPECT_GE(f.frames * 8, before_kill) << t.describe();
    // The RAW file is still there after the conversion, and the WAV holds exactly its frames, none
    // dropped or added.
    EXPECT_EQ(read_file(t.raw).size(), f.frames * 8);
    EXPECT_GE(seconds_of_tone(f, kToneDbfs), 0.5) << t.describe();
    EXPECT_NE(t.log.find(c.log_text), std::string::npos) << t.describe();
}

// The last argument names the cases by their name field, as in
// Backends/PipeWireKilledTest.KeepsWhatWasCapturedAndLogsTheLoss/endpoint.
INSTANTIATE_TEST_SUITE_P(
    Backends, PipeWireKilledTest,
    ::testing::Values(KilledCase{"endpoint", "wasapi", false, "ERROR: Capture lost: GetNextPacketSize failed: "},
                      KilledCase{"driver_under_pw_jack", "asio", true, "ERROR: Capture lost: ASIO capture lost: "},
                      KilledCase{"portaudio", "portaudio", false, "ERROR: Capture lost: PortAudio input stream ended"}),
    [](const ::testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rer::test
