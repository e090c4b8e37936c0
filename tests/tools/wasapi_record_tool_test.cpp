// rer-record with the endpoint backend against a private PulseAudio server: loopback of a null
// sink, a capture endpoint fed with a tone, a 44.1 kHz sink (resampled to 48 kHz), and the
// server killed in the middle of a take. The WAV files are read back with libsndfile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

constexpr double kToneHz = 997.0;
constexpr double kServerSineDbfs = -6.0206;  // module-sine plays at half scale
const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

// Index of the endpoint-backend entry whose id is `id`, or -1.
int wasapi_index(const std::string& id, std::string* label = nullptr) {
    std::string out;
    EXPECT_EQ(run_command(kRecord + " --list 2>/dev/null", &out), 0);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
        if (f.size() == 8 && f[0] == "WASAPI" && f[3] == id) {
            if (label) *label = f[2];
            return std::stoi(f[1]);
        }
    }
    return -1;
}

struct Take {
    int status = -1;
    std::string err;
    std::string raw;
    std::string wav;
    std::map<std::string, uint64_t> last_counters;
};

Take record(const TempDir& dir, int index, double seconds) {
    Take t;
    std::string out;
    const std::string err_path = dir.file("stderr.txt");
    t.status = run_command("cd '" + dir.path() + "' && " + kRecord + " --backend wasapi --device " +
                               std::to_string(index) + " --seconds " + std::to_string(seconds) + " 2>'" + err_path + "'",
                           &out);
    t.err = read_file(err_path);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("RAW: ", 0) == 0) t.raw = dir.file(line.substr(5));
        if (line.rfind("WAV: ", 0) == 0) t.wav = dir.file(line.substr(5));
    }
    // The last counters line: words NAME=NUMBER.
    std::istringstream in(t.err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Captured=") == std::string::npos) continue;
        t.last_counters.clear();
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 >= w.size()) continue;
            const std::string value = w.substr(eq + 1);
            if (value.find_first_not_of("0123456789") != std::string::npos) continue;
            t.last_counters[w.substr(0, eq)] = std::stoull(value);
        }
    }
    return t;
}

void expect_no_drops(const Take& t, uint64_t wav_frames) {
    ASSERT_FALSE(t.last_counters.empty()) << t.err;
    const auto& c = t.last_counters;
    EXPECT_EQ(c.at("DiskDrop"), 0u) << t.err;
    EXPECT_EQ(c.at("ProcDrop"), 0u) << t.err;
    EXPECT_EQ(c.at("NormInDrop"), 0u) << t.err;
    EXPECT_EQ(c.at("NormOutDrop"), 0u) << t.err;
    EXPECT_EQ(c.at("Captured"), c.at("Written"));
    EXPECT_EQ(c.at("Written"), wav_frames * 8);
}

void expect_tone(const SoundFile& f, double skip_seconds) {
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    ASSERT_EQ(f.channels, 2u);
    for (uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> mono = channel(f.samples, 2, c);
        EXPECT_NEAR(dominant_frequency(mono, 48000, skip_seconds, 1.5), kToneHz, 1.0) << "channel " << c;
        EXPECT_NEAR(tone_level_dbfs(mono, 48000, kToneHz, skip_seconds, 1.5), kServerSineDbfs, 0.5) << "channel " << c;
    }
}

class WasapiRecordToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
    }
    bool server_sine(const std::string& sink) {
        bool ok = false;
        pulse.pactl("load-module module-sine sink=" + sink + " frequency=997", &ok);
        return ok;
    }
    PulseServer pulse;
    TempDir dir;
};

TEST_F(WasapiRecordToolTest, LoopbackOfANullSinkPlayingATone) {
    ASSERT_GE(pulse.load_null_sink("rer_out", 48000, 2, "Output"), 0);
    ASSERT_TRUE(server_sine("rer_out"));
    std::string label;
    const int index = wasapi_index("rer_out", &label);
    ASSERT_GE(index, 0);
    EXPECT_EQ(label, "[Loopback] Output");
    const Take t = record(dir, index, 4.0);
    ASSERT_EQ(t.status, 0) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    expect_tone(f, 0.25);
    EXPECT_GE(f.frames, 48000u);  // the null sink hands over its first block after up to 2 s
    expect_no_drops(t, f.frames);
}

TEST_F(WasapiRecordToolTest, CaptureEndpointFedWithATone) {
    ASSERT_GE(pulse.load_null_sink("rer_feed", 48000, 2, "Feed"), 0);
    bool ok = false;
    pulse.pactl("load-module module-remap-source master=rer_feed.monitor source_name=rer_line "
                "source_properties=device.description=Line", &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(server_sine("rer_feed"));
    std::string label;
    const int index = wasapi_index("rer_line", &label);
    ASSERT_GE(index, 0);
    EXPECT_EQ(label, "Line");
    const Take t = record(dir, index, 4.0);
    ASSERT_EQ(t.status, 0) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    expect_tone(f, 0.25);
    expect_no_drops(t, f.frames);
}

// Size of the take's RAW file in `dir` (0 while there is none).
uint64_t raw_bytes(const TempDir& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec)) {
        if (entry.path().extension() == ".raw") return entry.file_size(ec);
    }
    return 0;
}

TEST_F(WasapiRecordToolTest, SinkAt44100KeepsPitchAndLength) {
    ASSERT_GE(pulse.load_null_sink("rer_cd", 44100, 2, "CD"), 0);
    const int index = wasapi_index("rer_cd");
    ASSERT_GE(index, 0);
    Take t;
    std::thread recorder([&] { t = record(dir, index, 7.0); });
    // A 2-second tone, played once into the sink once the take is capturing (its RAW has data),
    // so that all of it falls inside the 7 s counted from the first frame, however long the
    // start takes on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (raw_bytes(dir) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t player = pulse.play_tone("rer_cd", kToneHz, -6.0, 44100, 2, 2.0);
    recorder.join();
    PulseServer::stop_player(player);
    ASSERT_GT(player, 0);
    ASSERT_EQ(t.status, 0) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.rate, 48000u);
    const std::vector<float> mono = channel(f.samples, 2, 0);
    size_t first = mono.size(), last = 0;
    for (size_t i = 0; i < mono.size(); ++i) {
        if (std::abs(mono[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << "the tone was not recorded";
    EXPECT_NEAR(static_cast<double>(last - first) / 48000.0, 2.0, 2.0 * 0.02);
    EXPECT_NEAR(dominant_frequency(slice(mono, first, last), 48000, 0.1, 1.5), kToneHz, 1.0);
    expect_no_drops(t, f.frames);
}

TEST_F(WasapiRecordToolTest, ServerKilledDuringATakeKeepsWhatWasCaptured) {
    ASSERT_GE(pulse.load_null_sink("rer_doomed", 48000, 2, "Doomed"), 0);
    ASSERT_TRUE(server_sine("rer_doomed"));
    const int index = wasapi_index("rer_doomed");
    ASSERT_GE(index, 0);
    Take t;
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        t = record(dir, index, 12.0);
        done.store(true);
    });
    // Half a second of audio on disk before the server dies: then there is a take to keep.
    constexpr uint64_t kBefore = 48000 / 2 * 8;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (raw_bytes(dir) < kBefore && !done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const uint64_t before_kill = raw_bytes(dir);
    pulse.kill_hard();
    recorder.join();  // the program notices the loss (or runs to its end), stops and converts
    ASSERT_GE(before_kill, kBefore) << "no audio reached the file before the deadline; " << t.err;
    // The loss ends the take: status 1, the reason on stderr, and what was captured kept.
    ASSERT_EQ(t.status, 1) << t.err;
    EXPECT_NE(t.err.find("Capture lost: GetNextPacketSize failed: "), std::string::npos) << t.err;
    ASSERT_TRUE(file_exists(t.raw)) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error << "\n" << t.err;
    EXPECT_GE(f.frames * 8, before_kill) << t.err;
    EXPECT_EQ(read_file(t.raw).size(), f.frames * 8);
    expect_tone(f, 0.1);
    const std::string log = read_file(dir.file("DivOVA_SrcSel.log"));
    EXPECT_NE(log.find("ERROR: Capture lost: GetNextPacketSize failed: "), std::string::npos) << log << "\n" << t.err;
}

}  // namespace
}  // namespace rer::test
