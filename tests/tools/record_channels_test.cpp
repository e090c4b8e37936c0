// Takes of many channels end to end: an 8-channel 96 kHz float null sink (7.1 positions, in
// the server's own order) of a private PulseAudio server plays a different tone on every
// channel; rer-record takes its monitor through the endpoint backend with --rate/--channels,
// and every file is read back by libsndfile, ffprobe and sox. The endpoint delivers the
// positions in speaker-mask order (FL FR FC LFE BL BR SL SR), which the channel lists index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

using namespace std::chrono_literals;

const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";
const std::string kConvert = std::string(RER_BINARY_DIR) + "/tools/rer-convert";
constexpr uint32_t kSinkRate = 96000;
constexpr uint32_t kSinkChannels = 8;
// The sink's channels in the server's order, with the tone each plays (Hz) and its level.
const char* const kServerMap = "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right";
struct Tone {
    const char* position;
    double hz;
    double dbfs;
};
const Tone kServerTones[kSinkChannels] = {{"FL", 500, -10},  {"FR", 700, -12},  {"BL", 900, -14},
                                          {"BR", 1100, -16}, {"FC", 1300, -18}, {"LFE", 1500, -20},
                                          {"SL", 1700, -22}, {"SR", 1900, -24}};
// The same channels as the take numbers them (speaker-mask order): indices into kServerTones.
const int kTakeOrder[kSinkChannels] = {0, 1, 4, 5, 2, 3, 6, 7};

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

int wasapi_index(const std::string& id, std::string* channels_field) {
    std::string out;
    EXPECT_EQ(run_command(kRecord + " --list 2>/dev/null", &out), 0);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
        if (f.size() == 8 && f[0] == "WASAPI" && f[3] == id) {
            *channels_field = f[5];
            return std::stoi(f[1]);
        }
    }
    return -1;
}

std::string ffprobe(const std::string& path) {
    std::string out;
    run_command("ffprobe -v error -show_entries stream=channels,channel_layout,sample_rate -of default=nw=1 '" +
                    path + "'",
                &out);
    return out;
}

class RecordChannelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        bool ok = false;
        pulse.pactl(std::string("load-module module-null-sink sink_name=rer_71 rate=96000 channels=8 "
                                "format=float32le channel_map=") +
                        kServerMap + " sink_properties=device.description=Surround",
                    &ok);
        ASSERT_TRUE(ok);
        // 40 s of every channel's tone, as raw float frames in the server's order.
        const uint64_t frames = 40ull * kSinkRate;
        std::vector<float> samples(frames * kSinkChannels);
        for (uint32_t c = 0; c < kSinkChannels; ++c) {
            const double a = std::pow(10.0, kServerTones[c].dbfs / 20.0);
            const double w = 2.0 * M_PI * kServerTones[c].hz / kSinkRate;
            for (uint64_t f = 0; f < frames; ++f) samples[f * kSinkChannels + c] = static_cast<float>(a * std::sin(w * f));
        }
        const std::string raw = dir.file("tones.f32");
        FILE* out = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(samples.data(), sizeof(float), samples.size(), out), samples.size());
        std::fclose(out);
        // The channel map named on the player as on the sink, or the server would remix.
        player = spawn({"pacat", "--playback", "--device=rer_71", "--format=float32le", "--rate=96000",
                        "--channels=8", std::string("--channel-map=") + kServerMap, "--latency-msec=100", raw},
                       {}, dir.file("pacat.log"));
        ASSERT_GT(player, 0);
        ASSERT_TRUE(eventually([&] { return pulse.pactl("list short sink-inputs").find("rer_71") != std::string::npos ||
                                            !pulse.pactl("list short sink-inputs").empty(); }));
        std::string channels_field;
        index = wasapi_index("rer_71", &channels_field);
        ASSERT_GE(index, 0);
        EXPECT_EQ(channels_field, "8");  // the list says how many channels the entry has
    }
    void TearDown() override {
        if (player > 0) terminate(player, SIGTERM);
    }

    // rer-record's command for a take of the monitor with `options`.
    // `exec`: the shell becomes rer-record, so the process waited for is the recorder itself.
    std::string record_command(const std::string& options, double seconds) const {
        return "cd '" + dir.path() + "' && exec " + kRecord + " --backend wasapi --device " + std::to_string(index) +
               " --seconds " + std::to_string(seconds) + " " + options;
    }
    std::string record(const std::string& options, double seconds, int* status) const {
        std::string out;
        *status = run_command(record_command(options, seconds) + " 2>'" + dir.file("stderr.txt") + "'", &out);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("WAV: ", 0) == 0) return dir.file(line.substr(5));
        return {};
    }

    // Each channel of the file holds its tone at its level.
    void expect_tones(const std::string& wav, uint32_t rate, const std::vector<int>& tones) const {
        const SoundFile f = read_sound_file(wav);
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.rate, rate);
        ASSERT_EQ(f.channels, tones.size());
        ASSERT_GT(f.frames, rate);
        for (uint32_t c = 0; c < f.channels; ++c) {
            const Tone& t = kServerTones[tones[c]];
            const std::vector<float> mono = channel(f.samples, f.channels, c);
            EXPECT_NEAR(dominant_frequency(mono, rate, 0.3, 1.0), t.hz, 0.5) << "channel " << c + 1 << " " << t.position;
            EXPECT_NEAR(tone_level_dbfs(mono, rate, t.hz, 0.3, 1.0), t.dbfs, 0.2) << "channel " << c + 1;
        }
        std::string sox_out;
        EXPECT_EQ(run_command("sox --i -c '" + wav + "'", &sox_out), 0);
        EXPECT_EQ(std::stoi(sox_out), static_cast<int>(tones.size()));
    }

    PulseServer pulse;
    TempDir dir;
    pid_t player = -1;
    int index = -1;
};

struct Case {
    const char* options;
    uint32_t rate;
    std::vector<int> tones;  // kServerTones index of each take channel
    const char* layout;      // ffprobe's channel_layout line
};

TEST_F(RecordChannelsTest, RatesAndChannelListsGiveEachChannelItsTone) {
    const Case cases[] = {
        {"--rate device --channels all", 96000, {0, 1, 4, 5, 2, 3, 6, 7}, "channel_layout=7.1"},
        // Picked and reordered: the mask cannot describe the order, so no positions.
        {"--rate device --channels 5,1", 96000, {2, 0}, nullptr},
        // A resampled subset keeps its positions.
        {"--rate 48000 --channels 1,2,7-8", 48000, {0, 1, 6, 7}, "channel_layout=quad(side)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        int status = -1;
        const std::string wav = record(c.options, 2.0, &status);
        ASSERT_EQ(status, 0) << read_file(dir.file("stderr.txt"));
        ASSERT_FALSE(wav.empty());
        expect_tones(wav, c.rate, c.tones);
        if (c.tones.size() > 2) {
            // The progress line names the loudest channel: FL, the first, at -10 dBFS.
            const std::string err = read_file(dir.file("stderr.txt"));
            EXPECT_NE(err.find("dBFS on channel 1  0 clips"), std::string::npos) << err;
        }
        const std::string probe = ffprobe(wav);
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(c.tones.size())), std::string::npos) << probe;
        if (c.layout != nullptr) {
            EXPECT_NE(probe.find(c.layout), std::string::npos) << probe;
        }
        ::unlink(wav.c_str());
    }
}

TEST_F(RecordChannelsTest, KilledTakeIsRestoredByTheConverterAlone) {
    const pid_t recorder = spawn({"sh", "-c", record_command("--rate device --channels all", 60.0)}, {},
                                 dir.file("killed.log"));
    ASSERT_GT(recorder, 0);
    // A second of the take on disk (8 channels x 4 bytes at 96 kHz), then no chance to convert.
    std::string raw;
    ASSERT_TRUE(eventually([&] {
        std::string out;
        run_command("ls '" + dir.path() + "' | grep '^Divova.*\\.raw$' | head -1", &out);
        if (out.empty()) return false;
        raw = dir.file(out.substr(0, out.find('\n')));
        struct stat st {};
        return ::stat(raw.c_str(), &st) == 0 && st.st_size > 2 * 96000 * 32;
    }));
    ::kill(-recorder, SIGKILL);
    ASSERT_TRUE(wait_exit(recorder, 5000));
    const std::string description = read_file(raw + ".take");
    EXPECT_NE(description.find("rate=96000\n"), std::string::npos) << description;
    EXPECT_NE(description.find("channels=8\n"), std::string::npos) << description;
    EXPECT_NE(description.find("positions=FL,FR,FC,LFE,BL,BR,SL,SR\n"), std::string::npos) << description;

    std::string out;
    ASSERT_EQ(run_command(kConvert + " '" + raw + "'", &out), 0) << out;
    const std::string wav = raw.substr(0, raw.size() - 4) + ".wav";
    expect_tones(wav, 96000, {0, 1, 4, 5, 2, 3, 6, 7});
    EXPECT_NE(ffprobe(wav).find("channel_layout=7.1"), std::string::npos);
}

}  // namespace
}  // namespace rer::test
