// Markers, the gate's pre-roll and losses end to end: a private PulseAudio server's float null
// sink at 192 kHz plays a file whose left channel is a tone and whose right channel a slow ramp
// (its value tells the second of the file it came from, so a jump in it is a jump in the
// stream); rer-record takes the sink's monitor through the endpoint backend. Markers come from
// lines on its standard input and SIGUSR1; the files are read back by libsndfile, the label
// file as text. At 192 kHz float stereo the server's record queue (4 MiB by default) holds
// about 2.7 s, so a recorder stopped for 6 s loses about 3 s of the stream for certain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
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
constexpr uint32_t kSinkRate = 192000;
constexpr uint32_t kTakeRate = 48000;
constexpr double kRampSeconds = 100.0;  // the ramp rises from -0.5 to 0.5 over this long

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// rer-record running in the test's folder, its standard input a pipe the test writes.
class Recorder {
public:
    Recorder(const TempDir& dir, const std::string& args) : err_path_(dir.file("stderr.txt")) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            const int err = ::open(err_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            const int out = ::open(dir.file("stdout.txt").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            ::dup2(err, 2);
            ::dup2(out, 1);
            if (::chdir(dir.path().c_str()) != 0) _exit(127);
            ::execl("/bin/sh", "sh", "-c", ("exec " + kRecord + " " + args).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~Recorder() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string err() const { return read_file(err_path_); }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return eventually([&] { return err().find(text) != std::string::npos; }, limit);
    }
    // The exit status once it ended (within `limit`), else -1.
    int finish(std::chrono::milliseconds limit = 60s) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::string err_path_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

struct Label {
    double start = 0;
    double end = 0;
    std::string text;
};

std::vector<Label> read_labels(const std::string& path) {
    std::vector<Label> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        Label l;
        std::istringstream fields(line);
        std::string start, end;
        std::getline(fields, start, '\t');
        std::getline(fields, end, '\t');
        std::getline(fields, l.text);
        l.start = std::stod(start);
        l.end = std::stod(end);
        out.push_back(l);
    }
    return out;
}

std::vector<uint32_t> cue_offsets(const std::string& wav) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(wav.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << wav;
    if (sf == nullptr) return {};
    std::vector<uint32_t> out;
    uint32_t count = 0;
    if (sf_command(sf, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE && count > 0) {
        SF_CUES cues{};
        if (sf_command(sf, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE)
            for (uint32_t i = 0; i < count && i < 100; ++i) out.push_back(cues.cue_points[i].sample_offset);
    }
    sf_close(sf);
    return out;
}

std::string line_after(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
}

class RecordMarkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        bool ok = false;
        pulse.pactl("load-module module-null-sink sink_name=rer_mk rate=192000 channels=2 format=float32le "
                    "channel_map=front-left,front-right sink_properties=device.description=Markers",
                    &ok);
        ASSERT_TRUE(ok);
        std::string out;
        ASSERT_EQ(run_command(kRecord + " --list 2>/dev/null", &out), 0);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
            if (f.size() == 8 && f[0] == "WASAPI" && f[3] == "rer_mk") index = std::stoi(f[1]);
            if (f.size() == 8 && f[0] == "PortAudio" && f[2].size() > 7 &&
                f[2].compare(f[2].size() - 7, 7, "| pulse") == 0)
                pa_index = std::stoi(f[1]);
        }
        ASSERT_GE(index, 0) << out;
    }
    void TearDown() override {
        if (player > 0) terminate(player, SIGTERM);
    }

    // Plays `silence` seconds of silence, then `seconds` of the tone (left) and the ramp (right).
    void play(double silence, double seconds) {
        const auto quiet = static_cast<uint64_t>(silence * kSinkRate);
        const auto frames = quiet + static_cast<uint64_t>(seconds * kSinkRate);
        std::vector<float> samples(frames * 2, 0.0f);
        for (uint64_t f = quiet; f < frames; ++f) {
            const double t = static_cast<double>(f) / kSinkRate;
            samples[2 * f] = static_cast<float>(0.25 * std::sin(2 * M_PI * 997.0 * t));
            samples[2 * f + 1] = static_cast<float>(-0.5 + t / kRampSeconds);
        }
        const std::string raw = dir.file("play.f32");
        std::FILE* file = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(samples.data(), sizeof(float), samples.size(), file), samples.size());
        std::fclose(file);
        player = spawn({"pacat", "--playback", "--device=rer_mk", "--format=float32le", "--rate=192000", "--channels=2",
                        "--channel-map=front-left,front-right", "--latency-msec=100", raw},
                       {}, dir.file("pacat.log"));
        ASSERT_GT(player, 0);
        ASSERT_TRUE(eventually([&] { return !pulse.pactl("list short sink-inputs").empty(); }));
    }
    std::string args(const std::string& options, double seconds) const {
        return "--backend wasapi --device " + std::to_string(index) + " --seconds " + std::to_string(seconds) + " " +
               options;
    }
    std::string wav_of() const {
        const std::string name = line_after(read_file(dir.file("stdout.txt")), "WAV: ");
        return name.empty() ? std::string() : dir.file(name);
    }

    PulseServer pulse;
    TempDir dir;
    pid_t player = -1;
    int index = -1;
    int pa_index = -1;  // PortAudio's device of the sound server's plugin
};

// Two lines on standard input a second apart, then SIGUSR1 a second later: three markers a
// second apart in the label file and as cue points, each at the sample its line gives.
TEST_F(RecordMarkersTest, MarkersFromLinesAndSignalsLieWhereTheyWereGiven) {
    play(0.0, 30.0);
    Recorder r(dir, args("", 5.0));
    ASSERT_TRUE(r.running());
    ASSERT_TRUE(r.wait_for("   1.0 s / ")) << r.err();
    const auto t0 = std::chrono::steady_clock::now();
    r.send("mark  first take  ");
    std::this_thread::sleep_until(t0 + 1s);
    r.send("mark");
    std::this_thread::sleep_until(t0 + 2s);
    r.signal(SIGUSR1);
    ASSERT_TRUE(r.wait_for("Marker 3 at")) << r.err();
    r.send("frobnicate");
    r.close_input();  // the end of standard input ends nothing
    ASSERT_EQ(r.finish(), 0) << r.err();
    const std::string err = r.err();
    EXPECT_NE(err.find("Marker 1 at"), std::string::npos) << err;
    EXPECT_NE(err.find("Unknown command on standard input: frobnicate"), std::string::npos) << err;

    const std::string wav = wav_of();
    ASSERT_FALSE(wav.empty()) << err;
    const std::vector<Label> labels = read_labels(wav.substr(0, wav.size() - 4) + ".labels.txt");
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].text, "first take");
    EXPECT_EQ(labels[1].text, "Marker 2");
    EXPECT_EQ(labels[2].text, "Marker 3");
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].start, labels[i].end);
        if (i > 0) {
            EXPECT_NEAR(labels[i].start - labels[i - 1].start, 1.0, 0.1) << "marker " << i + 1;
        }
    }
    const std::vector<uint32_t> cues = cue_offsets(wav);
    ASSERT_EQ(cues.size(), 3u);
    for (size_t i = 0; i < cues.size(); ++i) EXPECT_NEAR(cues[i], labels[i].start * kTakeRate, 1.0);
}

// Standard input closed, /dev/null or a terminal: the take runs and ends as asked (a terminal:
// `script` gives it one, and holds it open for the whole take).
TEST_F(RecordMarkersTest, AnyStandardInputLetsTheTakeRun) {
    play(0.0, 30.0);
    const std::string take = "cd '" + dir.path() + "' && " + kRecord + " " + args("", 1.0);
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"closed", take + " <&-"},
        {"/dev/null", take + " </dev/null"},
        {"a terminal", "sleep 5 | script -qec " + shell_quote(take) + " /dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(run_command(c.command + " 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("WAV: "), std::string::npos) << out;
        EXPECT_EQ(out.find("Unknown command"), std::string::npos) << out;
    }
}

// A recorder killed mid-take keeps its markers: rer-convert alone makes the cue points and the
// label file from what was kept beside the RAW.
TEST_F(RecordMarkersTest, MarkersSurviveAKillAndTheConverterAlone) {
    play(0.0, 30.0);
    Recorder r(dir, args("", 30.0));
    ASSERT_TRUE(r.wait_for("   1.0 s / ")) << r.err();
    r.send("mark one");
    r.send("mark two");
    ASSERT_TRUE(r.wait_for("Marker 2 at")) << r.err();
    ASSERT_TRUE(r.wait_for("   2.0 s / ")) << r.err();
    r.signal(SIGKILL);
    r.finish();
    std::string raw;
    std::string listing;
    run_command("ls '" + dir.path() + "'", &listing);
    std::istringstream names(listing);
    for (std::string n; std::getline(names, n);)
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".raw") == 0) raw = dir.file(n);
    ASSERT_FALSE(raw.empty()) << listing;
    std::string out;
    ASSERT_EQ(run_command(kConvert + " '" + raw + "' 2>&1", &out), 0) << out;
    const std::string wav = raw.substr(0, raw.size() - 4) + ".wav";
    const std::vector<Label> labels = read_labels(raw.substr(0, raw.size() - 4) + ".labels.txt");
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].text, "one");
    EXPECT_EQ(labels[1].text, "two");
    EXPECT_EQ(cue_offsets(wav).size(), 2u);
}

// Stopped past the server's buffer: the loss is said on stderr within a second, counted on the
// last lines, and marked by a cue point "dropout" where the ramp jumps in the file.
TEST_F(RecordMarkersTest, AStallPastTheServersBufferIsFoundSaidAndMarked) {
    play(0.0, 40.0);
    Recorder r(dir, args("", 14.0));
    ASSERT_TRUE(r.wait_for("   2.0 s / ")) << r.err();
    r.signal(SIGSTOP);
    // The stall itself: what the server cannot hold is lost.
    std::this_thread::sleep_for(6s);
    r.signal(SIGCONT);
    ASSERT_TRUE(r.wait_for("Dropout at")) << r.err();
    ASSERT_EQ(r.finish(), 0) << r.err();
    const std::string err = r.err();
    const std::string held_line = line_after(err, "Held: ");
    ASSERT_FALSE(held_line.empty()) << err;
    unsigned long long held = 0, lost = 0;
    ASSERT_EQ(std::sscanf(held_line.c_str(), "%llu frames (%*f s)  Lost: %llu frames", &held, &lost), 2) << held_line;
    EXPECT_GT(lost, 1u * kTakeRate) << err;
    EXPECT_LT(lost, 6u * kTakeRate) << err;

    const std::string wav = wav_of();
    ASSERT_FALSE(wav.empty()) << err;
    const SoundFile f = read_sound_file(wav);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.frames, held);  // the take's length is what it holds
    // The jump: the largest step of the ramp (away from the take's first and last half second,
    // where the resampler starts and ends). A player that ran dry on a loaded machine leaves
    // the sink silent for a while, and the ramp's fall into that silence is a step too (a
    // large one): steps within 50 ms of a silent frame do not count.
    std::vector<uint64_t> silent;  // the frames whose ramp sample is exactly 0
    for (uint64_t i = 0; i < f.frames; ++i)
        if (f.samples[2 * i + 1] == 0.0f) silent.push_back(i);
    const auto near_silence = [&](uint64_t i) {
        const auto next = std::lower_bound(silent.begin(), silent.end(), i > kTakeRate / 20 ? i - kTakeRate / 20 : 0);
        return next != silent.end() && *next <= i + kTakeRate / 20;
    };
    uint64_t jump_at = 0;
    double jump = 0;
    for (uint64_t i = kTakeRate / 2; i + kTakeRate / 2 < f.frames; ++i) {
        if (near_silence(i)) continue;
        const double step = f.samples[2 * i + 1] - f.samples[2 * (i - 1) + 1];
        if (step > jump) {
            jump = step;
            jump_at = i;
        }
    }
    // The clock cannot tell audio lost from audio the stall left queued for the rest of the
    // take (here about 0.5 s between the server and the capture): the count may exceed the
    // jump by that much, never fall short of it.
    const double lost_seconds = static_cast<double>(lost) / kTakeRate;
    EXPECT_GT(jump * kRampSeconds, 1.0);
    EXPECT_GE(lost_seconds, jump * kRampSeconds - 0.1);
    EXPECT_LE(lost_seconds, jump * kRampSeconds + 1.0);
    const std::vector<Label> labels = read_labels(wav.substr(0, wav.size() - 4) + ".labels.txt");
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].text, "dropout");
    const std::vector<uint32_t> cues = cue_offsets(wav);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_NEAR(static_cast<double>(cues[0]), static_cast<double>(jump_at), 0.1 * kTakeRate);
}

// Through PortAudio and the sound server's ALSA plugin, stopped past the plugin's buffer (which
// keeps about ten seconds): the plugin reports no overflow to PortAudio, so the clock finds the
// loss; it is said, counted and marked all the same.
TEST_F(RecordMarkersTest, AStallOfPortAudiosCaptureIsFoundSaidAndMarked) {
    ASSERT_GE(pa_index, 0) << "no PortAudio device of the sound server's plugin";
    bool ok = false;
    pulse.pactl("set-default-source rer_mk.monitor", &ok);
    ASSERT_TRUE(ok);
    play(0.0, 40.0);
    Recorder r(dir, "--backend portaudio --device " + std::to_string(pa_index) + " --seconds 26");
    ASSERT_TRUE(r.wait_for("   2.0 s / ")) << r.err();
    r.signal(SIGSTOP);
    std::this_thread::sleep_for(16s);  // the stall itself
    r.signal(SIGCONT);
    ASSERT_TRUE(r.wait_for("Dropout at")) << r.err();
    ASSERT_EQ(r.finish(), 0) << r.err();
    const std::string err = r.err();
    unsigned long long lost = 0;
    ASSERT_EQ(std::sscanf(line_after(err, "Held: ").c_str(), "%*u frames (%*f s)  Lost: %llu frames", &lost), 1) << err;
    EXPECT_GT(lost, 2u * kTakeRate) << err;
    EXPECT_LT(lost, 16u * kTakeRate) << err;
    const std::string wav = wav_of();
    ASSERT_FALSE(wav.empty()) << err;
    const std::vector<Label> labels = read_labels(wav.substr(0, wav.size() - 4) + ".labels.txt");
    ASSERT_FALSE(labels.empty()) << err;
    EXPECT_EQ(labels[0].text, "dropout");
    EXPECT_EQ(cue_offsets(wav).size(), labels.size());
}

// The gate with a pre-roll: silence, then a tone; the file begins the pre-roll before the
// tone's onset, within one block of the analysis.
TEST_F(RecordMarkersTest, TheGatesPreRollKeepsAudioBeforeTheOnset) {
    Recorder r(dir, args("--vad-threshold -30 --vad-episode 1 --vad-pre-roll 300", 5.0));
    ASSERT_TRUE(r.wait_for("   1.0 s / ")) << r.err();
    play(1.0, 5.0);
    ASSERT_EQ(r.finish(), 0) << r.err();
    const std::string wav = wav_of();
    ASSERT_FALSE(wav.empty()) << r.err();
    const SoundFile f = read_sound_file(wav);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_GT(f.frames, kTakeRate);
    uint64_t onset = 0;
    while (onset < f.frames && std::fabs(f.samples[2 * onset]) < 0.01f) ++onset;
    // 300 ms of silence before the tone, and at most a block (here 10 ms) more.
    EXPECT_GE(onset, 300u * kTakeRate / 1000 - 48) << "the file starts " << onset << " frames before the tone";
    EXPECT_LE(onset, 300u * kTakeRate / 1000 + kTakeRate / 20);
}

}  // namespace
}  // namespace rer::test
