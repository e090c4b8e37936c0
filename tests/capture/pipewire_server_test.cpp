// The sound-server lists, their live watch and the loopbacks, against a private PulseAudio
// server. What the code reads is compared with what pactl reports; what a loopback carries is
// recorded and analysed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "capture/pipewire_loopback.h"
#include "capture/pipewire_server.h"
#include "capture/pipewire_watch.h"
#include "capture/wasapi_capture.h"
#include "capture/wasapi_endpoints.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream fs(line);
        while (std::getline(fs, field, '\t')) fields.push_back(field);
        out.push_back(fields);
    }
    return out;
}

// The first two tab-separated fields of every line, one "a\tb\n" per line.
std::string first_two_fields(const std::string& text) {
    std::string out;
    for (const auto& r : rows(text)) {
        if (r.size() >= 2) out += r[0] + "\t" + r[1] + "\n";
    }
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Sink-input index of the stream whose application.name is `app`, from pactl; -1 if none.
long sink_input_of(const PulseServer& pulse, const std::string& app) {
    std::istringstream in(pulse.pactl("list sink-inputs"));
    std::string line;
    long current = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Sink Input #", 0) == 0) current = std::stol(line.substr(12));
        if (line.find("application.name = \"" + app + "\"") != std::string::npos) return current;
    }
    return -1;
}

// Name of the sink that sink input `index` plays to, from pactl.
std::string sink_of_input(const PulseServer& pulse, long index) {
    std::string sink_index;
    for (const auto& r : rows(pulse.pactl("list short sink-inputs"))) {
        if (r.size() >= 2 && r[0] == std::to_string(index)) sink_index = r[1];
    }
    for (const auto& r : rows(pulse.pactl("list short sinks"))) {
        if (r.size() >= 2 && r[0] == sink_index) return r[1];
    }
    return "";
}

// The "Monitor of Sink:" value pactl shows for the source `name`.
std::string monitor_of(const PulseServer& pulse, const std::string& name) {
    std::istringstream in(pulse.pactl("list sources"));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("Name: ") != std::string::npos) inside = line.substr(line.find("Name: ") + 6) == name;
        const auto at = line.find("Monitor of Sink: ");
        if (inside && at != std::string::npos) return line.substr(at + 17);
    }
    return "";
}

bool wait_for(const std::function<bool()>& done, double seconds = 5.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Three seconds of a source as the left channel, 48 kHz float.
std::vector<float> record_source(const PulseServer& pulse, const std::string& source, const TempDir& dir) {
    const std::string raw = dir.file(source + ".raw");
    run_command("timeout 3 parec --server=" + pulse.address() + " --device=" + source +
                " --format=float32le --rate=48000 --channels=2 --latency-msec=20 > " + raw + " 2>/dev/null");
    const std::string bytes = read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return channel(samples, 2, 0);
}

// The loopback source as the endpoint list shows it: a capture endpoint (not a render endpoint
// offered for loopback) whose id is the source's name.
bool listed_as_capture_endpoint(const std::string& source) {
    const std::vector<AudioDeviceInfo> endpoints = wasapi_device_list();
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const AudioDeviceInfo& d) { return d.id == source && !d.is_loopback; });
}

// A second and a half (at least) of an endpoint through the endpoint capture, as the left
// channel at 48 kHz; less only when it did not deliver that within 30 s.
std::vector<float> record_endpoint(const std::string& id, std::string* error) {
    std::mutex mutex;
    std::vector<float> left;
    RerWasapiCapture capture;
    RerAudioCaptureConfig config;
    config.sample_rate = 48000;
    config.channels = 2;
    config.request_float_format = true;
    uint32_t rate = 0;
    const bool started = capture.StartById(id, config, [&](const float* samples, uint32_t frames, uint32_t channels,
                                                           double) {
        std::lock_guard<std::mutex> lock(mutex);
        for (uint32_t f = 0; f < frames; ++f) left.push_back(samples[f * channels]);
    });
    if (!started) {
        *error = capture.LastError();
        return {};
    }
    // Until a second and a half has arrived: a fresh virtual source may take a while to deliver
    // its first block, a loaded machine longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto enough = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return left.size() >= 72000;
    };
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rate = capture.SampleRate();
    capture.Stop();
    *error = capture.LastError();
    if (rate != 48000) *error += " (rate " + std::to_string(rate) + ")";
    std::lock_guard<std::mutex> lock(mutex);
    return left;
}

// A pid that surely runs no process any more: a child that has exited and been reaped.
pid_t dead_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

class PipeWireServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        ASSERT_GE(pulse.load_null_sink("rer_sink_a", 48000, 2, "SinkA"), 0);
        ASSERT_GE(pulse.load_null_sink("rer_sink_b", 48000, 2, "SinkB"), 0);
        ASSERT_TRUE(pulse.set_default_sink("rer_sink_b"));
    }
    bool ours_loaded() const { return pulse.pactl("list short modules").find("rer.loopback_owner") != std::string::npos; }

    PulseServer pulse;
    TempDir dir;
};

TEST_F(PipeWireServerTest, TextsMatchWhatTheServerReports) {
    const pid_t player = pulse.play_tone("rer_sink_a", 440.0, -20.0, 48000, 2, 20.0, "ToneApp");
    ASSERT_GT(player, 0);
    const PipeWireTexts t = read_pipewire_texts();
    const long input = sink_input_of(pulse, "ToneApp");
    ASSERT_GE(input, 0);

    EXPECT_EQ(t.sinks, first_two_fields(pulse.pactl("list short sinks")));
    EXPECT_EQ(t.sources, first_two_fields(pulse.pactl("list short sources")));
    EXPECT_EQ(t.apps, first_two_fields(pulse.pactl("list short sink-inputs")));
    EXPECT_EQ(t.default_sink, trimmed(pulse.pactl("get-default-sink")));
    EXPECT_EQ(t.default_sink, "rer_sink_b");
    const std::string block = "Sink Input #" + std::to_string(input) + "\n\t\tapplication.name = \"ToneApp\"\n";
    EXPECT_NE(t.sink_inputs.find(block), std::string::npos) << t.sink_inputs;
    EXPECT_NE(t.sink_inputs.find("\t\tmedia.name = \""), std::string::npos) << t.sink_inputs;
    PulseServer::stop_player(player);
}

TEST_F(PipeWireServerTest, WatchRaisesTheFlagOnChangesAndOnLosingTheServer) {
    std::atomic<bool> changed{false};
    PipeWireWatch watch(changed);
    watch.poll();
    ASSERT_TRUE(wait_for([&] { return watch.connected(); }));
    ASSERT_TRUE(wait_for([&] { return changed.load(); }));  // connecting asks for a first read

    const auto quiet_then = [&](const std::function<void()>& action) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        changed.store(false);
        action();
        return wait_for([&] { return changed.load(); });
    };
    EXPECT_TRUE(quiet_then([&] { pulse.load_null_sink("rer_sink_c"); })) << "sink added";
    EXPECT_TRUE(quiet_then([&] { pulse.pactl("load-module module-null-source source_name=rer_src_x"); }))
        << "source added";
    pid_t player = -1;
    EXPECT_TRUE(quiet_then([&] { player = pulse.play_tone("rer_sink_a", 440.0, -20.0, 48000, 2, 20.0); }))
        << "sink input added";
    PulseServer::stop_player(player);
    EXPECT_TRUE(quiet_then([&] { pulse.set_default_sink("rer_sink_a"); })) << "default sink changed";

    // What the watch read on its own loop is what a blocking read gives.
    PipeWireTexts taken;
    ASSERT_TRUE(wait_for([&] {
        PipeWireTexts t;
        if (watch.take_texts(&t)) taken = t;
        return taken.default_sink == "rer_sink_a";
    }));
    const PipeWireTexts read = read_pipewire_texts();
    EXPECT_EQ(taken.sinks, read.sinks);
    EXPECT_EQ(taken.sources, read.sources);
    EXPECT_NE(taken.sinks.find("\trer_sink_c\n"), std::string::npos);
    EXPECT_NE(taken.sources.find("\trer_src_x\n"), std::string::npos);

    EXPECT_TRUE(quiet_then([&] { pulse.kill_hard(); })) << "server lost";
    EXPECT_TRUE(wait_for([&] { return !watch.connected(); }));
    EXPECT_EQ(read_pipewire_texts().sinks, "");
    ASSERT_TRUE(wait_for([&] { return watch.take_texts(&taken); }));
    EXPECT_EQ(taken.sinks, "") << "losing the server empties the lists";
}

// The highest client index the server has given (each connection takes the next one).
long last_client_index(const PulseServer& pulse) {
    long last = -1;
    std::istringstream in(pulse.pactl("list short clients"));
    for (std::string line; std::getline(in, line);) last = std::max(last, std::strtol(line.c_str(), nullptr, 10));
    return last;
}

// While the server reports no change the watch asks nothing: no connection is made besides
// its two long-lived ones (the server numbers every connection, so one made and closed in
// between still shows).
TEST_F(PipeWireServerTest, WatchMakesNoConnectionWhileTheServerIsQuiet) {
    std::atomic<bool> changed{false};
    PipeWireWatch watch(changed);
    watch.poll();
    ASSERT_TRUE(wait_for([&] { return watch.connected(); }));
    ASSERT_TRUE(wait_for([&] {
        const std::string clients = pulse.pactl("list clients");
        size_t n = 0;
        for (size_t at = clients.find("\"rer-recorder watch"); at != std::string::npos;
             at = clients.find("\"rer-recorder watch", at + 1)) {
            ++n;
        }
        return n == 2;
    })) << pulse.pactl("list clients");
    const long before = last_client_index(pulse);
    // Longer than any period a timer-driven check would use: the absence of connections over
    // this time is what is tested.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    watch.poll();
    EXPECT_EQ(last_client_index(pulse), before + 1) << "only this pactl connected meanwhile";
}

TEST_F(PipeWireServerTest, SinkLoopbackIsACaptureEndpointCarryingWhatTheSinkPlays) {
    const pid_t player = pulse.play_tone("rer_sink_a", 1000.0, -12.0, 48000, 2, 30.0, "ToneA");
    ASSERT_GT(player, 0);
    PipeWireLoopbacks loopbacks;
    const LoopbackOutcome made = loopbacks.create_sink_loopback("rer_sink_a");
    ASSERT_EQ(made.status, LoopbackOutcome::Status::kCreated) << made.message;
    EXPECT_NE(made.source_name.find("loopback"), std::string::npos);

    // Listed as an ordinary source of its own, not as a monitor.
    const PipeWireTexts t = read_pipewire_texts();
    EXPECT_NE(t.sources.find("\t" + made.source_name + "\n"), std::string::npos) << t.sources;
    EXPECT_EQ(monitor_of(pulse, made.source_name), "n/a");

    ASSERT_TRUE(listed_as_capture_endpoint(made.source_name));
    std::string error;
    const std::vector<float> left = record_endpoint(made.source_name, &error);
    EXPECT_EQ(error, "");
    // PulseAudio starts delivering a fresh virtual source's first reader only after about
    // 1.5 s; a second of tone is plenty.
    ASSERT_GT(left.size(), 48000u);
    // A loaded machine makes the 20 ms player skip now and then; a skip smears the peak a
    // little and lowers the level, so the checks say which tone is there, not how pure it is.
    EXPECT_NEAR(dominant_frequency(left, 48000, 0.5), 1000.0, 2.0);
    EXPECT_GT(tone_level_dbfs(left, 48000, 1000.0, 0.5), -18.0);
    PulseServer::stop_player(player);

    EXPECT_TRUE(ours_loaded());
    loopbacks.unload_all();
    EXPECT_FALSE(ours_loaded()) << pulse.pactl("list short modules");
    EXPECT_EQ(read_pipewire_texts().sources.find(made.source_name), std::string::npos);
}

TEST_F(PipeWireServerTest, AppLoopbackRecordsOnlyThatAppWhichStillReachesItsSink) {
    const pid_t low = pulse.play_tone("rer_sink_a", 440.0, -12.0, 48000, 2, 30.0, "ToneLow");
    const pid_t high = pulse.play_tone("rer_sink_a", 1500.0, -12.0, 48000, 2, 30.0, "ToneHigh");
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    const long input = sink_input_of(pulse, "ToneHigh");
    ASSERT_GE(input, 0);
    {
        PipeWireLoopbacks loopbacks;
        const LoopbackOutcome made = loopbacks.create_app_loopback(static_cast<uint32_t>(input));
        ASSERT_EQ(made.status, LoopbackOutcome::Status::kCreated) << made.message;
        EXPECT_NE(made.source_name.find("loopback"), std::string::npos);
        EXPECT_NE(sink_of_input(pulse, input), "rer_sink_a");

        // Tolerances allow for the moved stream's first glitch, the playback loopback's adaptive
        // resampling and skips of the players on a loaded machine; the point is which tone is
        // there, and which is not.
        ASSERT_TRUE(listed_as_capture_endpoint(made.source_name));
        std::string error;
        const std::vector<float> only = record_endpoint(made.source_name, &error);
        EXPECT_EQ(error, "");
        ASSERT_GT(only.size(), 48000u);
        EXPECT_NEAR(dominant_frequency(only, 48000, 0.5), 1500.0, 2.0);
        EXPECT_LT(tone_level_dbfs(only, 48000, 440.0, 0.5), tone_level_dbfs(only, 48000, 1500.0, 0.5) - 40.0);

        // The user still hears it: the original sink carries both tones.
        const std::vector<float> heard = record_source(pulse, "rer_sink_a.monitor", dir);
        ASSERT_GT(heard.size(), 48000u);
        EXPECT_GT(tone_level_dbfs(heard, 48000, 1500.0, 0.5), -18.0);
        EXPECT_GT(tone_level_dbfs(heard, 48000, 440.0, 0.5), -18.0);
    }
    // Destroying the registry unloads every module and moves the player back.
    EXPECT_FALSE(ours_loaded()) << pulse.pactl("list short modules");
    EXPECT_EQ(sink_of_input(pulse, input), "rer_sink_a");
    PulseServer::stop_player(low);
    PulseServer::stop_player(high);
}

TEST_F(PipeWireServerTest, RefusalsSayWhatWentWrong) {
    PipeWireLoopbacks loopbacks;
    struct Case {
        const char* what;
        std::function<LoopbackOutcome()> make;
        const char* says;
    };
    const Case cases[] = {
        {"unknown sink", [&] { return loopbacks.create_sink_loopback("no_such_sink"); }, "no_such_sink"},
        {"no sink chosen", [&] { return loopbacks.create_sink_loopback(""); }, "No target sink"},
        {"unknown stream", [&] { return loopbacks.create_app_loopback(4242); }, "#4242"},
        {"no app chosen", [&] { return loopbacks.create_app_loopback(kNoServerIndex); }, "No application"},
    };
    for (const auto& c : cases) {
        const LoopbackOutcome o = c.make();
        EXPECT_EQ(o.status, LoopbackOutcome::Status::kFailed) << c.what;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
    }
    EXPECT_TRUE(loopbacks.source_names().empty());
    EXPECT_FALSE(ours_loaded());
}

TEST_F(PipeWireServerTest, HealthCheckForgetsALoopbackOnlyAfterItWasListed) {
    PipeWireLoopbacks loopbacks;
    const LoopbackOutcome made = loopbacks.create_sink_loopback("rer_sink_a");
    ASSERT_EQ(made.status, LoopbackOutcome::Status::kCreated) << made.message;
    const auto listed_now = [&](const std::string& name) {
        return read_pipewire_texts().sources.find("\t" + name + "\n") != std::string::npos;
    };
    // Not yet in the window's lists: not gone.
    EXPECT_FALSE(loopbacks.check_listed([](const std::string&) { return false; }));
    EXPECT_FALSE(loopbacks.check_listed(listed_now));
    // Someone unloads it behind our back.
    for (const auto& r : rows(pulse.pactl("list short modules"))) {
        if (r.size() >= 3 && r[2].find(made.source_name) != std::string::npos) pulse.pactl("unload-module " + r[0]);
    }
    EXPECT_TRUE(loopbacks.check_listed(listed_now));
    EXPECT_TRUE(loopbacks.source_names().empty());
    EXPECT_FALSE(loopbacks.check_listed(listed_now));
}

TEST_F(PipeWireServerTest, ModulesLeftByAKilledRunAreUnloadedLater) {
    const auto load_owned_by = [&](pid_t owner, const std::string& name) {
        bool ok = false;
        pulse.pactl("load-module module-null-sink sink_name=" + name +
                        " sink_properties=rer.loopback_owner=" + std::to_string(owner),
                    &ok);
        return ok;
    };
    ASSERT_TRUE(load_owned_by(dead_pid(), "rer_loopback_left"));
    ASSERT_TRUE(load_owned_by(getppid(), "rer_loopback_alive"));
    EXPECT_EQ(PipeWireLoopbacks::unload_stale_modules(), 1);
    const std::string modules = pulse.pactl("list short modules");
    EXPECT_EQ(modules.find("rer_loopback_left"), std::string::npos);
    EXPECT_NE(modules.find("rer_loopback_alive"), std::string::npos);

    // The watch does the same on its own each time it connects.
    ASSERT_TRUE(load_owned_by(dead_pid(), "rer_loopback_left_again"));
    std::atomic<bool> changed{false};
    PipeWireWatch watch(changed);
    watch.poll();
    EXPECT_TRUE(wait_for([&] {
        return pulse.pactl("list short modules").find("rer_loopback_left_again") == std::string::npos;
    }));
    EXPECT_NE(pulse.pactl("list short modules").find("rer_loopback_alive"), std::string::npos);
}

TEST(PipeWireNoServer, EverythingIsEmptyAndLoopbacksSaySo) {
    TempDir dir;
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    setenv("PULSE_SERVER", ("unix:" + dir.file("no-server")).c_str(), 1);

    const PipeWireTexts t = read_pipewire_texts();
    for (const std::string* text : {&t.sinks, &t.sources, &t.sink_inputs, &t.apps, &t.default_sink}) {
        EXPECT_EQ(*text, "");
    }
    PipeWireLoopbacks loopbacks;
    for (const LoopbackOutcome& o : {loopbacks.create_sink_loopback("x"), loopbacks.create_app_loopback(1)}) {
        EXPECT_EQ(o.status, LoopbackOutcome::Status::kNoServer);
        EXPECT_EQ(o.message, "No sound server is running.");
    }
    std::atomic<bool> changed{false};
    PipeWireWatch watch(changed);
    watch.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(watch.connected());
    EXPECT_FALSE(changed.load());

    if (saved) {
        setenv("PULSE_SERVER", keep.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

}  // namespace
}  // namespace rer::test
