// The 44.1 -> 48 kHz path measured end to end: a float tone played into a 44.1 kHz float null
// sink of a private PulseAudio server, its monitor recorded by rer-record through the endpoint
// backend (which captures in the sink's own format, so only our normalizer resamples), and the
// WAV file read back with libsndfile and measured with a double-precision FFT.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_analysis.h"

namespace rer::test {
namespace {

using namespace std::chrono_literals;

const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";
constexpr uint32_t kSinkRate = 44100;
constexpr double kToneSeconds = 3.0;
constexpr double kToneDbfs = -6.0;
constexpr uint64_t kBlockFrames = 512;  // the recorder's block size at 48 kHz

// Index of the endpoint-backend entry whose id is `id`, or -1.
int wasapi_index(const std::string& id) {
    std::string out;
    EXPECT_EQ(run_command(kRecord + " --list 2>/dev/null", &out), 0);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
        if (f.size() == 8 && f[0] == "WASAPI" && f[3] == id) return std::stoi(f[1]);
    }
    return -1;
}

struct Take {
    int status = -1;
    std::string err;
    std::string wav;
    std::map<std::string, uint64_t> counters;  // of the last counters line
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
        if (line.rfind("WAV: ", 0) == 0) t.wav = dir.file(line.substr(5));
    }
    std::istringstream in(t.err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Captured=") == std::string::npos) continue;
        t.counters.clear();
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 >= w.size()) continue;
            const std::string value = w.substr(eq + 1);
            if (value.find_first_not_of("0123456789") != std::string::npos) continue;
            t.counters[w.substr(0, eq)] = std::stoull(value);
        }
    }
    return t;
}

// The "Sample Specification:" lines of `pactl list <what>`.
std::vector<std::string> sample_specs(const PulseServer& pulse, const std::string& what) {
    std::vector<std::string> specs;
    std::istringstream in(pulse.pactl("list " + what));
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("Sample Specification: ");
        if (at != std::string::npos) specs.push_back(line.substr(at + 22));
    }
    return specs;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class ResamplerEndToEndTest : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        bool ok = false;
        pulse.pactl("load-module module-null-sink sink_name=rer_cd rate=44100 channels=2 format=float32le "
                    "sink_properties=device.description=CD",
                    &ok);
        ASSERT_TRUE(ok);
    }
    PulseServer pulse;
    TempDir dir;
};

// Worst spur at least 120 dB below the tone, level within 0.05 dB, frequency exact, and the
// tone as long as it was played, to within one block.
TEST_P(ResamplerEndToEndTest, ToneThroughA44100HzSinkKeepsFrequencyLevelPurityAndLength) {
    const double hz = GetParam();
    const int index = wasapi_index("rer_cd");
    ASSERT_GE(index, 0);

    // The tone as float, between stretches of silence: the server drops up to about 10 ms of
    // the start of a new stream on a null sink, which must fall on silence, not on the tone.
    const uint64_t pad = kSinkRate / 4;
    const uint64_t tone_frames = static_cast<uint64_t>(kToneSeconds * kSinkRate);
    std::vector<float> samples(2 * pad, 0.0f);
    const std::vector<float> tone = sine(hz, kToneDbfs, kSinkRate, tone_frames, 2);
    samples.insert(samples.end(), tone.begin(), tone.end());
    samples.insert(samples.end(), 2 * pad, 0.0f);
    const std::string tone_path = dir.file("tone.wav");
    ASSERT_TRUE(write_float_wav(tone_path, samples, kSinkRate, 2));

    Take t;
    std::thread recorder([&] { t = record(dir, index, 8.0); });
    // The take has begun once its capture stream is connected to the monitor; it must take the
    // sink's own format, so the server does not resample.
    const bool connected = eventually([&] { return !sample_specs(pulse, "source-outputs").empty(); });
    const std::vector<std::string> capture_specs = sample_specs(pulse, "source-outputs");
    std::vector<std::string> player_specs;
    int player_status = -1;
    std::string player_output;
    if (connected) {
        std::this_thread::sleep_for(500ms);
        std::thread player([&] {
            player_status = run_command("paplay --server=" + pulse.address() + " --device=rer_cd --latency-msec=100 '" +
                                            tone_path + "'",
                                        &player_output, true);
        });
        eventually([&] { return !sample_specs(pulse, "sink-inputs").empty(); }, 5s);
        player_specs = sample_specs(pulse, "sink-inputs");
        player.join();
    }
    recorder.join();
    ASSERT_TRUE(connected) << "the recorder never connected; status " << t.status << ": " << t.err;
    ASSERT_EQ(player_status, 0) << player_output;
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_EQ(capture_specs.size(), 1u);
    EXPECT_EQ(capture_specs[0], "float32le 2ch 44100Hz") << "the capture must record the sink's own format";
    ASSERT_EQ(player_specs.size(), 1u);
    EXPECT_EQ(player_specs[0], "float32le 2ch 44100Hz") << "the player must not be resampled by the server";

    ASSERT_FALSE(t.counters.empty()) << t.err;
    EXPECT_EQ(t.counters.at("NormInDrop"), 0u) << t.err;
    EXPECT_EQ(t.counters.at("NormOutDrop"), 0u) << t.err;
    EXPECT_EQ(t.counters.at("DiskDrop"), 0u) << t.err;

    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.rate, 48000u);
    ASSERT_EQ(f.channels, 2u);
    const double amplitude = std::pow(10.0, kToneDbfs / 20.0);
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const std::vector<float> mono = channel(f.samples, 2, c);
        size_t first = mono.size(), last = 0;
        for (size_t i = 0; i < mono.size(); ++i) {
            if (std::fabs(mono[i]) > 0.1 * amplitude) {
                first = std::min(first, i);
                last = i;
            }
        }
        ASSERT_LT(first, last) << "the tone was not recorded; " << t.err;
        const double played = kToneSeconds * 48000.0;
        EXPECT_NEAR(static_cast<double>(last + 1 - first), played, static_cast<double>(kBlockFrames)) << t.err;

        const ToneReport r = analyse_tone(mono, 48000.0, hz, first + 48000 / 2);
        ASSERT_TRUE(r.ok) << "the tone is shorter than the analysis; " << t.err;
        EXPECT_NEAR(r.frequency_hz, hz, 0.05);
        EXPECT_NEAR(r.level_dbfs, kToneDbfs, 0.05);
        EXPECT_LE(r.worst_spur_db, -120.0) << "spur at " << r.worst_spur_hz << " Hz";
        std::printf("%.0f Hz, channel %u: %.4f Hz, %.4f dBFS, worst spur %.1f dB at %.0f Hz, %zu frames\n", hz, c,
                    r.frequency_hz, r.level_dbfs, r.worst_spur_db, r.worst_spur_hz, last + 1 - first);
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, ResamplerEndToEndTest, ::testing::Values(15000.0, 1000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

}  // namespace
}  // namespace rer::test
