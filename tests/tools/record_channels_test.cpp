// Takes of many channels end to end, on a private PulseAudio server and on a private PipeWire
// stack: a float null sink of 8 channels at 96 kHz (7.1 positions, in the server's own order)
// and one of 16 channels at 192 kHz (aux positions, which no speaker mask describes) play a
// different tone on every channel; rer-record takes the sink's monitor through the endpoint
// backend with --rate/--channels, and every file is read back by libsndfile, ffprobe and sox,
// its channel mask read from the fmt chunk itself. The endpoint delivers speaker positions in
// mask order (FL FR FC LFE BL BR SL SR), which the channel lists index; aux channels keep the
// server's order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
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
const std::string kConvert = std::string(RER_BINARY_DIR) + "/tools/rer-convert";

struct Tone {
    const char* position;
    double hz;  // whole hertz: a one-second loop of the tones joins without a seam
    double dbfs;
};

// A take of the sink with `options`: its rate, the sink channel (index into Sink::tones) each
// take channel holds, the mask its fmt chunk must carry and ffprobe's layout line (if any).
struct TakeCase {
    const char* options;
    uint32_t rate;
    std::vector<int> tones;
    uint32_t mask;
    const char* layout;
};

struct Sink {
    const char* name;
    uint32_t rate;
    const char* server_map;  // the sink's channel map, named alike on the player
    std::vector<Tone> tones;  // in the server's order
    std::vector<int> all;     // the take of every channel, as the take numbers them
    const char* positions;    // the description's positions line of that take ("" when none)
    std::vector<TakeCase> takes;
};

const Sink kSurround = {
    "rer_71",
    96000,
    "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right",
    {{"FL", 500, -10}, {"FR", 700, -12}, {"BL", 900, -14}, {"BR", 1100, -16},
     {"FC", 1300, -18}, {"LFE", 1500, -20}, {"SL", 1700, -22}, {"SR", 1900, -24}},
    {0, 1, 4, 5, 2, 3, 6, 7},
    "FL,FR,FC,LFE,BL,BR,SL,SR",
    {
        {"--rate device --channels all", 96000, {0, 1, 4, 5, 2, 3, 6, 7}, 0x63F, "channel_layout=7.1"},
        // Picked and reordered: the mask cannot describe the order, so no positions.
        {"--rate device --channels 5,1", 96000, {2, 0}, 0, nullptr},
        // A resampled subset keeps its positions.
        {"--rate 48000 --channels 1,2,7-8", 48000, {0, 1, 6, 7}, 0x603, "channel_layout=quad(side)"},
    },
};

std::vector<Tone> aux_tones() {
    static const char* const names[16] = {"AUX0", "AUX1", "AUX2",  "AUX3",  "AUX4",  "AUX5",  "AUX6",  "AUX7",
                                          "AUX8", "AUX9", "AUX10", "AUX11", "AUX12", "AUX13", "AUX14", "AUX15"};
    std::vector<Tone> t;
    // Below 18 kHz, so that a server whose graph runs at 48 kHz passes every tone.
    for (int c = 0; c < 16; ++c) t.push_back({names[c], 600.0 + 1100.0 * c, -6.0 - 1.5 * c});
    return t;
}

const Sink kAux = {
    "rer_aux16",
    192000,
    "aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9,aux10,aux11,aux12,aux13,aux14,aux15",
    aux_tones(),
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    "",
    {
        {"--rate device --channels all", 192000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, nullptr},
        {"--rate device --channels 16,3,9-10", 192000, {15, 2, 8, 9}, 0, nullptr},
        {"--rate 48000 --channels 12,1-2", 48000, {11, 0, 1}, 0, nullptr},
    },
};

enum class Server { PulseAudio, PipeWire };

struct Param {
    Server server;
    const Sink* sink;
};

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

int wasapi_index(const std::string& prefix, const std::string& id, std::string* channels_field) {
    std::string out;
    EXPECT_EQ(run_command(prefix + kRecord + " --list 2>/dev/null", &out), 0);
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

// The format tag and channel mask of a WAV's fmt chunk (RIFF or RF64), read from the bytes;
// the mask is 0 where the tag is not WAVE_FORMAT_EXTENSIBLE. Empty when no fmt chunk is found.
struct FmtChunk {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t mask = 0;
};
std::optional<FmtChunk> read_fmt_chunk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, 12) || (std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RF64", 4) != 0) ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::nullopt;
    auto u16 = [](const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); };
    auto u32 = [](const unsigned char* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
    unsigned char head[8];
    while (in.read(reinterpret_cast<char*>(head), 8)) {
        const uint32_t size = u32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16) return std::nullopt;
            std::vector<unsigned char> body(size);
            if (!in.read(reinterpret_cast<char*>(body.data()), size)) return std::nullopt;
            FmtChunk f;
            f.tag = u16(body.data());
            f.channels = u16(body.data() + 2);
            if (f.tag == 0xFFFE) {
                if (size < 40 || u16(body.data() + 16) < 22) return std::nullopt;
                f.mask = u32(body.data() + 20);
            }
            return f;
        }
        if (std::memcmp(head, "data", 4) == 0) return std::nullopt;
        in.seekg(size + (size & 1u), std::ios::cur);
    }
    return std::nullopt;
}

class RecordChannelsTest : public ::testing::TestWithParam<Param> {
protected:
    const Sink& sink() const { return *GetParam().sink; }
    uint32_t channels() const { return static_cast<uint32_t>(sink().tones.size()); }

    std::string pactl(const std::string& args, bool* ok = nullptr) const {
        return pipewire ? pipewire->pactl(args, ok) : pulse->pactl(args, ok);
    }

    void SetUp() override {
        std::string error;
        if (GetParam().server == Server::PipeWire) {
            pipewire = std::make_unique<PipeWireStack>();
            ASSERT_TRUE(pipewire->start(&error)) << error;
            prefix = pipewire->env_prefix();
        } else {
            pulse = std::make_unique<PulseServer>();
            ASSERT_TRUE(pulse->start(&error)) << error;
        }
        const std::string rate = std::to_string(sink().rate);
        const std::string count = std::to_string(channels());
        bool ok = false;
        pactl(std::string("load-module module-null-sink sink_name=") + sink().name + " rate=" + rate + " channels=" +
                  count + " format=float32le channel_map=" + sink().server_map +
                  " sink_properties=device.description=Many",
              &ok);
        ASSERT_TRUE(ok);
        // One second of every channel's tone as raw float frames in the server's order, looped
        // into the player: each tone has a whole number of cycles in it.
        const uint32_t n = channels();
        std::vector<float> samples(static_cast<size_t>(sink().rate) * n);
        for (uint32_t c = 0; c < n; ++c) {
            const double a = std::pow(10.0, sink().tones[c].dbfs / 20.0);
            const double w = 2.0 * M_PI * sink().tones[c].hz / sink().rate;
            for (uint32_t f = 0; f < sink().rate; ++f) samples[size_t{f} * n + c] = static_cast<float>(a * std::sin(w * f));
        }
        const std::string raw = dir.file("tones.f32");
        FILE* out = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(samples.data(), sizeof(float), samples.size(), out), samples.size());
        std::fclose(out);
        // The channel map named on the player as on the sink, or the server would remix.
        const std::string inputs_before = pactl("list short sink-inputs");
        player = spawn({"sh", "-c",
                        "while cat " + shell_quote(raw) + "; do :; done | exec pacat --playback --device=" +
                            sink().name + " --format=float32le --rate=" + rate + " --channels=" + count +
                            " --channel-map=" + sink().server_map + " --latency-msec=100"},
                       {}, dir.file("pacat.log"));
        ASSERT_GT(player, 0);
        ASSERT_TRUE(eventually([&] { return pactl("list short sink-inputs") != inputs_before; }))
            << read_file(dir.file("pacat.log"));
        std::string channels_field;
        index = wasapi_index(prefix, sink().name, &channels_field);
        ASSERT_GE(index, 0);
        EXPECT_EQ(channels_field, count);  // the list says how many channels the entry has
    }
    void TearDown() override {
        if (player > 0) {
            ::kill(-player, SIGTERM);
            if (!wait_exit(player, 5000)) ::kill(-player, SIGKILL);
            wait_exit(player, 5000);
        }
    }

    // rer-record's command for a take of the monitor with `options`.
    // `exec`: the shell becomes rer-record, so the process waited for is the recorder itself.
    std::string record_command(const std::string& options, double seconds) const {
        return "cd '" + dir.path() + "' && exec env " + prefix + kRecord + " --backend wasapi --device " +
               std::to_string(index) + " --seconds " + std::to_string(seconds) + " " + options;
    }
    std::string record(const std::string& options, double seconds, int* status) const {
        std::string out;
        *status = run_command(record_command(options, seconds) + " 2>'" + dir.file("stderr.txt") + "'", &out);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("WAV: ", 0) == 0) return dir.file(line.substr(5));
        return {};
    }

    // Each channel of the file holds its tone at its level, the fmt chunk carries `mask`, and
    // sox and ffprobe read the file as libsndfile does.
    void expect_take(const std::string& wav, uint32_t rate, const std::vector<int>& tones, uint32_t mask,
                     const char* layout) const {
        const SoundFile f = read_sound_file(wav);
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.rate, rate);
        ASSERT_EQ(f.channels, tones.size());
        ASSERT_GT(f.frames, rate * 9 / 5);
        // The player (cat looped into pacat) can run dry for a moment on a loaded machine and
        // leave the sink silent then: the tones are read in the first of two stretches in which
        // every channel holds its own, and the failures shown are those of the first.
        std::vector<std::vector<float>> monos;
        for (uint32_t c = 0; c < f.channels; ++c) monos.push_back(channel(f.samples, f.channels, c));
        const auto channel_fault = [&](uint32_t c, double from) -> std::string {
            const Tone& t = sink().tones[tones[c]];
            const double hz = dominant_frequency(monos[c], rate, from, 0.7);
            const double dbfs = tone_level_dbfs(monos[c], rate, t.hz, from, 0.7);
            if (std::fabs(hz - t.hz) <= 0.5 && std::fabs(dbfs - t.dbfs) <= 0.2) return {};
            std::ostringstream out;
            out << "channel " << c + 1 << " " << t.position << ": " << hz << " Hz at " << dbfs << " dBFS from "
                << from << " s, wanted " << t.hz << " Hz at " << t.dbfs << " dBFS\n";
            return out.str();
        };
        std::string first_faults;
        bool held = false;
        for (const double from : {0.3, 1.1}) {
            std::string faults;
            for (uint32_t c = 0; c < f.channels; ++c) faults += channel_fault(c, from);
            if (faults.empty()) {
                held = true;
                break;
            }
            if (first_faults.empty()) first_faults = faults;
        }
        EXPECT_TRUE(held) << first_faults;
        const std::optional<FmtChunk> fmt = read_fmt_chunk(wav);
        ASSERT_TRUE(fmt.has_value()) << wav;
        EXPECT_EQ(fmt->channels, tones.size());
        if (tones.size() > 2) {
            EXPECT_EQ(fmt->tag, 0xFFFE);
        }
        EXPECT_EQ(fmt->mask, mask);

        std::string sox_out;
        EXPECT_EQ(run_command("sox --i -c '" + wav + "'", &sox_out), 0);
        EXPECT_EQ(std::atoi(sox_out.c_str()), static_cast<int>(tones.size())) << sox_out;
        EXPECT_EQ(run_command("sox -V1 '" + wav + "' -n stat 2>/dev/null"), 0);  // decodes every sample
        const std::string probe = ffprobe(wav);
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(rate)), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(tones.size())), std::string::npos) << probe;
        if (layout != nullptr) {
            EXPECT_NE(probe.find(layout), std::string::npos) << probe;
        }
    }

    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<PipeWireStack> pipewire;
    std::string prefix;  // the environment rer-record needs to reach the server
    TempDir dir;
    pid_t player = -1;
    int index = -1;
};

TEST_P(RecordChannelsTest, RatesAndChannelListsGiveEachChannelItsTone) {
    for (const TakeCase& c : sink().takes) {
        SCOPED_TRACE(c.options);
        int status = -1;
        const std::string wav = record(c.options, 2.0, &status);
        ASSERT_EQ(status, 0) << read_file(dir.file("stderr.txt"));
        ASSERT_FALSE(wav.empty());
        expect_take(wav, c.rate, c.tones, c.mask, c.layout);
        if (c.tones.size() > 2) {
            // The progress line names the loudest channel.
            size_t loudest = 0;
            for (size_t k = 1; k < c.tones.size(); ++k)
                if (sink().tones[c.tones[k]].dbfs > sink().tones[c.tones[loudest]].dbfs) loudest = k;
            const std::string err = read_file(dir.file("stderr.txt"));
            EXPECT_NE(err.find("dBFS on channel " + std::to_string(loudest + 1) + "  0 clips"), std::string::npos) << err;
        }
        ::unlink(wav.c_str());
    }
}

TEST_P(RecordChannelsTest, KilledTakeIsRestoredByTheConverterAlone) {
    const pid_t recorder = spawn({"sh", "-c", record_command("--rate device --channels all", 60.0)}, {},
                                 dir.file("killed.log"));
    ASSERT_GT(recorder, 0);
    // Two seconds of the take on disk, then no chance to convert.
    const uint64_t two_seconds = 2ull * sink().rate * channels() * sizeof(float);
    std::string raw;
    ASSERT_TRUE(eventually([&] {
        std::string out;
        run_command("ls '" + dir.path() + "' | grep '^Divova.*\\.raw$' | head -1", &out);
        if (out.empty()) return false;
        raw = dir.file(out.substr(0, out.find('\n')));
        struct stat st {};
        return ::stat(raw.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > two_seconds;
    })) << read_file(dir.file("killed.log"));
    ::kill(-recorder, SIGKILL);
    ASSERT_TRUE(wait_exit(recorder, 5000));
    const std::string description = read_file(raw + ".take");
    EXPECT_NE(description.find("rate=" + std::to_string(sink().rate) + "\n"), std::string::npos) << description;
    EXPECT_NE(description.find("channels=" + std::to_string(channels()) + "\n"), std::string::npos) << description;
    if (*sink().positions != '\0') {
        EXPECT_NE(description.find(std::string("positions=") + sink().positions + "\n"), std::string::npos)
            << description;
    } else {
        EXPECT_EQ(description.find("positions=FL"), std::string::npos) << description;
    }

    std::string out;
    ASSERT_EQ(run_command(kConvert + " '" + raw + "'", &out), 0) << out;
    const std::string wav = raw.substr(0, raw.size() - 4) + ".wav";
    const TakeCase& all = sink().takes.front();
    expect_take(wav, sink().rate, sink().all, all.mask, all.layout);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordChannelsTest,
                         ::testing::Values(Param{Server::PulseAudio, &kSurround}, Param{Server::PulseAudio, &kAux},
                                           Param{Server::PipeWire, &kSurround}, Param{Server::PipeWire, &kAux}),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(info.param.server == Server::PipeWire ? "PipeWire" : "PulseAudio") +
                                    (info.param.sink == &kAux ? "Aux16At192k" : "Surround71At96k");
                         });

}  // namespace
}  // namespace rer::test
