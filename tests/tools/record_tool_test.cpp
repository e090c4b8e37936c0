// The command-line recorder against real sound servers it did not start itself: a private
// PulseAudio server whose null sink plays a generated tone (recorded from the sink's monitor
// through PortAudio and ALSA's pulse plugin), and a JACK server with the dummy driver
// (recorded through PortAudio's JACK host API). The WAV files are read back with libsndfile.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "app/recording_core.h"
#include "app/source_catalogue.h"
#include "tests/support/small_fs.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -6.0;

const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

struct Source {
    std::string backend;
    int index = -1;
    std::string label;
    std::string id;
    bool is_default = false;
};

std::vector<Source> list_sources() {
    std::string out;
    EXPECT_EQ(run_command(kRecord + " --list 2>/dev/null", &out), 0);
    std::vector<Source> sources;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "BACKEND\tINDEX\tLABEL\tID\tRATE\tCHANNELS\tDEFAULT\tLOOPBACK");
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
        EXPECT_EQ(f.size(), 8u) << line;
        if (f.size() != 8) continue;
        sources.push_back(Source{f[0], std::stoi(f[1]), f[2], f[3], f[6] == "default"});
    }
    return sources;
}

// The first PortAudio source whose label ends in one of `suffixes` (tried in order).
const Source* find_portaudio(const std::vector<Source>& sources, const std::vector<std::string>& suffixes) {
    for (const std::string& suffix : suffixes) {
        for (const Source& s : sources) {
            if (s.backend == "PortAudio" && s.label.size() >= suffix.size() &&
                s.label.compare(s.label.size() - suffix.size(), suffix.size(), suffix) == 0)
                return &s;
        }
    }
    return nullptr;
}

struct Take {
    int status = -1;
    std::string out;
    std::string err;
    std::string raw;
    std::string wav;
    std::vector<std::map<std::string, uint64_t>> counters;  // every counters line on stderr
};

Take record(const TempDir& dir, const std::string& args) {
    Take t;
    const std::string err_path = dir.file("stderr.txt");
    t.status = run_command("cd '" + dir.path() + "' && { " + kRecord + " " + args + "; } 2>'" + err_path + "'", &t.out);
    t.err = read_file(err_path);
    std::istringstream out(t.out);
    for (std::string line; std::getline(out, line);) {
        const auto where = [&](const std::string& p) { return p.rfind('/', 0) == 0 ? p : dir.file(p); };
        if (line.rfind("RAW: ", 0) == 0) t.raw = where(line.substr(5));
        if (line.rfind("WAV: ", 0) == 0) t.wav = where(line.substr(5));
    }
    std::istringstream in(t.err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Captured=") == std::string::npos) continue;
        // Fields "Name=digits", separated by blanks.
        std::map<std::string, uint64_t> c;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');
            if (eq == std::string::npos || eq + 1 == w.size()) continue;
            const std::string value = w.substr(eq + 1);
            if (value.find_first_not_of("0123456789") == std::string::npos) c[w.substr(0, eq)] = std::stoull(value);
        }
        t.counters.push_back(c);
    }
    return t;
}

// The counters after the stop (last line) and while capturing (the line before it).
void expect_lossless(const Take& t, uint64_t wav_frames) {
    ASSERT_GE(t.counters.size(), 2u) << t.err;
    const auto& final_line = t.counters.back();
    const auto& running = t.counters[t.counters.size() - 2];
    EXPECT_GT(final_line.at("Captured"), 0u);
    EXPECT_EQ(final_line.at("Captured"), final_line.at("Written"));
    EXPECT_EQ(final_line.at("DiskDrop"), 0u);
    EXPECT_EQ(final_line.at("ProcDrop"), 0u);
    EXPECT_EQ(running.at("NormInDrop"), 0u);
    EXPECT_EQ(running.at("NormOutDrop"), 0u);
    EXPECT_EQ(final_line.at("Written"), wav_frames * 8);
    EXPECT_EQ(final_line.at("SR"), 48000u);
    EXPECT_EQ(final_line.at("CH"), 2u);
}

class PulseRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        ASSERT_GE(pulse.load_null_sink("rer_rec_sink", 48000, 2), 0);
        ASSERT_TRUE(pulse.set_default_sink("rer_rec_sink"));
        ASSERT_TRUE(pulse.set_default_source("rer_rec_sink.monitor"));
        player = pulse.play_tone("rer_rec_sink", kToneHz, kToneDbfs, 48000, 2, 60.0);
        ASSERT_GT(player, 0);
    }
    void TearDown() override {
        if (player > 0) PulseServer::stop_player(player);
        pulse.stop();
    }

    PulseServer pulse;
    pid_t player = -1;
    TempDir dir;
};

TEST_F(PulseRecordTest, RecordsTheMonitoredToneThroughPortAudio) {
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr) << "no PortAudio device of the pulse plugin listed";

    const Take t = record(dir, "--backend portaudio --device " + std::to_string(src->index) + " --seconds 3");
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_FALSE(t.wav.empty()) << t.out;
    EXPECT_TRUE(file_exists(t.raw));
    // Once a second: elapsed time against the length, level, counters.
    EXPECT_NE(t.err.find("1.0 s / 3.0 s"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("RMS "), std::string::npos);

    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.format, 0x010000 | 0x0006);  // SF_FORMAT_WAV | SF_FORMAT_FLOAT
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
    // The ALSA pulse plugin takes one to two seconds before its first block arrives; the length
    // counts from that block, so the take still holds its three seconds.
    EXPECT_GE(f.frames, 3u * 48000 - 4800) << t.err;
    EXPECT_LE(f.frames, 3u * 48000 + 4800) << t.err;
    expect_lossless(t, f.frames);

    for (uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> mono = channel(f.samples, 2, c);
        EXPECT_NEAR(dominant_frequency(mono, 48000, 0.5, 2.0), kToneHz, 1.0) << "channel " << c;
        // A sine of peak -6 dBFS has an RMS of -6 - 3.01 dBFS; skip start-up and the very end.
        const std::vector<float> steady = slice(mono, 48000 / 2, mono.size() - 4800);
        EXPECT_NEAR(rms_dbfs(steady), kToneDbfs - 10.0 * std::log10(2.0), 0.5) << "channel " << c;
    }
}

// The server runs at 48 kHz and the take asks for 48 kHz: the plugin's stream must run at that
// rate (its own default is 44,100 Hz), so that no one resamples. The stream's sample spec is
// read from the server while the take runs.
TEST_F(PulseRecordTest, PortAudioStreamRunsAtTheServersRate) {
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr) << "no PortAudio device of the pulse plugin listed";
    const std::string sinks = pulse.pactl("list short sinks");
    ASSERT_NE(sinks.find("rer_rec_sink"), std::string::npos) << sinks;
    ASSERT_NE(sinks.find(" 48000Hz"), std::string::npos) << sinks;

    // The recorder's stream among the source outputs, at most 20 s after launch.
    const std::string streams = dir.file("streams.txt");
    const Take t = record(dir, "--backend portaudio --device " + std::to_string(src->index) +
                                   " --seconds 3 & pid=$!; i=0; while [ $i -lt 400 ]; do pactl list short source-outputs >'" +
                                   streams + "' 2>/dev/null; grep -q Hz '" + streams +
                                   "' && break; sleep 0.05; i=$((i + 1)); done; wait $pid");
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string seen = read_file(streams);
    ASSERT_NE(seen.find("Hz"), std::string::npos) << "the recorder's stream never showed: " << seen;
    EXPECT_NE(seen.find(" 48000Hz"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" 44100Hz"), std::string::npos) << seen;
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    expect_lossless(t, f.frames);
}

TEST_F(PulseRecordTest, FullDiskStopsTheTakeAndKeepsEveryWrittenByte) {
    SmallTmpfs disk;
    std::string why;
    if (!disk.mount(1 << 20, &why)) GTEST_SKIP() << why;
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr) << "no PortAudio device of the pulse plugin listed";

    const Take t = record(dir, "--backend portaudio --device " + std::to_string(src->index) +
                                   " --seconds 6 --output-dir '" + disk.path() + "'");
    EXPECT_EQ(t.status, 1) << t.err;
    EXPECT_NE(t.err.find("Free space: about 0 min of recording in " + disk.path()), std::string::npos) << t.err;
    EXPECT_NE(t.err.find(": the disk is full (No space left on device) - the take was stopped"), std::string::npos)
        << t.err;
    ASSERT_FALSE(t.raw.empty()) << t.out;
    EXPECT_NE(t.err.find("rer-convert '" + t.raw + "'"), std::string::npos) << t.err;
    EXPECT_TRUE(t.wav.empty()) << t.out;
    // No WAV, no temporary: the RAW and its take description only.
    for (const auto& e : std::filesystem::directory_iterator(disk.path()))
        EXPECT_TRUE(e.path().extension() == ".raw" || e.path().string() == t.raw + ".take") << e.path();
    ASSERT_FALSE(t.counters.empty()) << t.err;
    const auto& last = t.counters.back();
    EXPECT_EQ(last.at("Written"), std::filesystem::file_size(t.raw));
    EXPECT_GT(last.at("DiskDrop"), 0u);
    EXPECT_EQ(last.at("Captured"), last.at("Written") + last.at("DiskDrop"));
}

// The shell lines that wait until the take has audio on disk (bounded at 30 s) in the folder
// `where`, after rer-record was started in the background as $pid.
std::string wait_for_audio(const std::string& where = ".") {
    return " & pid=$!; i=0; while [ $i -lt 300 ] && [ -z \"$(find " + where +
           " -name '*.raw' -size +100k 2>/dev/null)\" ]; do sleep 0.1; i=$((i + 1)); done; ";
}

// Every way a terminal ends a program ends the take as Ctrl-C does: stopped, converted, exit
// 0. A closed pipe on stdout and stderr (`| head -3`) ends nothing: the take runs its length.
TEST_F(PulseRecordTest, SignalsAndClosedPipesStopAndConvertTheTake) {
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr) << "no PortAudio device of the pulse plugin listed";
    const std::string device = "--backend portaudio --device " + std::to_string(src->index);
    for (const char* signal_name : {"HUP", "QUIT", "INT", "TERM"}) {
        SCOPED_TRACE(signal_name);
        TempDir take_dir;
        const Take t = record(take_dir, device + " --seconds 600" + wait_for_audio() + "kill -" + signal_name +
                                            " $pid; wait $pid");
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.err.find("Stopping"), std::string::npos) << t.err;
        const SoundFile f = read_sound_file(t.wav);
        ASSERT_TRUE(f.ok) << f.error << "\n" << t.out << t.err;
        EXPECT_GT(f.frames, 0u);
    }

    // Both streams into a pipe that closes after three lines.
    TempDir piped;
    std::string head;
    const int status = run_command("cd '" + piped.path() + "' && { " + kRecord + " " + device +
                                       " --seconds 4 2>&1; echo $? >status; } | head -3",
                                   &head);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(piped.file("status")), "0\n") << head;
    std::string wav;
    for (const auto& e : std::filesystem::directory_iterator(piped.path()))
        if (e.path().extension() == ".wav") wav = e.path().string();
    ASSERT_FALSE(wav.empty()) << head;
    const SoundFile f = read_sound_file(wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_GE(f.frames, 4u * 48000 - 4800);
}

// A take being recorded is locked: rer-convert leaves it alone and says why, and the recorder's
// own conversion then succeeds.
TEST_F(PulseRecordTest, TakeBeingRecordedIsLeftAloneByRerConvert) {
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr) << "no PortAudio device of the pulse plugin listed";
    const std::string convert = std::string(RER_BINARY_DIR) + "/tools/rer-convert";
    const Take t = record(dir, "--backend portaudio --device " + std::to_string(src->index) + " --seconds 600" +
                                   wait_for_audio() + "for f in Divova*.raw; do " + convert +
                                   " \"$f\" 2>convert.txt; echo $? >convert_status; done; kill -INT $pid; wait $pid");
    EXPECT_EQ(read_file(dir.file("convert_status")), "1\n");
    EXPECT_NE(read_file(dir.file("convert.txt")).find("is still being recorded"), std::string::npos)
        << read_file(dir.file("convert.txt"));
    ASSERT_EQ(t.status, 0) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames, std::filesystem::file_size(t.raw) / 8);  // every frame of the RAW
}

// The output folder deleted during the take: the recorder stops by itself and says the file is
// gone; it names no RAW file as kept.
TEST_F(PulseRecordTest, DeletedOutputFolderStopsTheTakeAndClaimsNoFile) {
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr) << "no PortAudio device of the pulse plugin listed";
    const std::string folder = dir.file("takes");
    std::filesystem::create_directory(folder);
    const Take t = record(dir, "--backend portaudio --device " + std::to_string(src->index) +
                                   " --seconds 600 --output-dir takes" + wait_for_audio("takes") +
                                   "rm -rf takes; wait $pid");
    EXPECT_EQ(t.status, 1) << t.err;
    EXPECT_NE(t.err.find("deleted during the take - the take was stopped"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("is kept"), std::string::npos) << t.err;
    EXPECT_TRUE(t.raw.empty()) << t.out;
    EXPECT_TRUE(t.wav.empty()) << t.out;
}

TEST_F(PulseRecordTest, AutoWithoutEndpointsRecordsTheChosenPortAudioEntry) {
    TempDir cwd_dir;
    ScopedCwd cwd(cwd_dir.path());
    SourceCatalogue catalogue;
    RecordingCore model;
    model.create_processor();
    catalogue.attach_core(&model);
    ASSERT_TRUE(catalogue.refresh_devices().ok);
    const std::vector<Source> sources = list_sources();
    const Source* src = find_portaudio(sources, {"| pulse", "| default"});
    ASSERT_NE(src, nullptr);
    // Entry 0 names no device; entry 1 is the real one.
    AudioDeviceInfo real;
    for (const AudioDeviceInfo& d : catalogue.devices(kBackendPortAudio))
        if (d.id == src->id) real = d;
    ASSERT_FALSE(real.id.empty());
    catalogue.set_devices(kBackendPortAudio, {AudioDeviceInfo{"999999", "nothing", kBackendPortAudio}, real});
    catalogue.set_devices(kBackendWasapi, {});
    StartArgs args;
    args.device_index = 1;
    ASSERT_TRUE(model.start_recording(args, catalogue))
        << model.audio_backend.last_error();
    EXPECT_EQ(model.audio_backend.backend_name(), "PortAudio");
    // The first audio may take seconds to arrive on a loaded machine: wait for it, generously.
    // The level of the last block is read once well past the stream's start (its first half
    // second can hold less than the steady tone).
    // The tone, not the silence of the entry that names no device: the loudest chunk the worker
    // analysed (a chunk may hold a gap of the plugin's stream on a loaded machine).
    float loudest = -200.0f;
    for (int i = 0; i < 3000 && (model.disk_writer.bytes_written() < 48000 * 8 * 3 / 2 || loudest <= -15.0f); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loudest = std::max(loudest, model.worker.snapshot().rms_dbfs);
    }
    model.stop_recording();
    EXPECT_GE(model.captured_bytes.load(), 48000u * 8 * 3 / 2);
    EXPECT_GT(loudest, -15.0f);
    catalogue.attach_core(nullptr);
}

TEST(JackRecordTest, RecordsTheDummyCaptureAt48kHz) {
    JackServer jack;
    std::string error;
    ASSERT_TRUE(jack.start(44100, 256, &error)) << error;
    const std::vector<Source> sources = list_sources();
    const Source* src = nullptr;
    for (const Source& s : sources)
        if (s.backend == "PortAudio" && s.label.rfind("JACK Audio Connection Kit | ", 0) == 0) src = &s;
    ASSERT_NE(src, nullptr) << "PortAudio lists no JACK capture device";

    TempDir dir;
    const Take t = record(dir, "--backend portaudio --device " + std::to_string(src->index) + " --seconds 3");
    ASSERT_EQ(t.status, 0) << t.err;
    const SoundFile f = read_sound_file(t.wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
    // 3 s at 48 kHz, less what start-up latency costs.
    EXPECT_LE(f.frames, 3u * 48000 + 4800);
    EXPECT_GE(f.frames, 3u * 48000 - 24000);
    expect_lossless(t, f.frames);

    // SIGTERM ends a long take early; it is still stopped and converted. The signal comes once
    // audio is on disk (a loaded machine may take seconds to start the stream), at most after 30 s.
    TempDir dir2;
    const Take cut = record(dir2, "--backend portaudio --device " + std::to_string(src->index) +
                                      " --seconds 600 & pid=$!; i=0; while [ $i -lt 300 ] && "
                                      "[ -z \"$(find . -name '*.raw' -size +0c)\" ]; do sleep 0.1; i=$((i + 1)); done; "
                                      "sleep 0.5; kill -TERM $pid; wait $pid");
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("Stopping"), std::string::npos) << cut.err;
    const SoundFile g = read_sound_file(cut.wav);
    ASSERT_TRUE(g.ok) << g.error << "\n" << cut.out;
    EXPECT_GT(g.frames, 0u);
    EXPECT_LT(g.frames, 10u * 48000);
    expect_lossless(cut, g.frames);
    jack.stop();
}

}  // namespace
}  // namespace rer::test
