// Names the sound server hands over can never steer it: sinks named with blanks, '=', quotes,
// a backslash, a tab or a line feed, and a description holding our owner marker, on a private
// PulseAudio server (which rewrites sink names) and on a private PipeWire stack (which keeps
// them). A loopback of such a sink carries that sink's sound or is refused with a clear
// message; the lists keep one entry per object; only modules of a process that is gone are
// ever cleaned up, so a second program's loopbacks survive a first program's start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/pipewire_lists.h"
#include "capture/pipewire_loopback.h"
#include "capture/pipewire_server.h"
#include "capture/pipewire_watch.h"
#include "capture/pulse_connection.h"
#include "capture/pulse_list_texts.h"
#include "capture/wasapi_capture.h"
#include "tests/support/pipewire_stack.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

using namespace std::chrono_literals;

const std::string kLoopbackHolder = std::string(RER_BINARY_DIR) + "/tests/capture/loopback_holder";

struct ServerObject {
    uint32_t index = 0;
    uint32_t owner_module = 0;
    std::string name;
    std::string argument;  // modules only
};

// The server's sinks, sources or modules as libpulse reports them, names unaltered.
struct Objects {
    std::vector<ServerObject> sinks, sources, modules;
};

Objects query_objects() {
    Objects o;
    std::string error;
    auto conn = PulseConnection::open("rer-test objects", 5000ms, &error);
    if (!conn) return o;
    conn->run(pa_context_get_sink_info_list(
        conn->context(),
        [](pa_context*, const pa_sink_info* i, int eol, void* d) {
            if (!eol && i) static_cast<Objects*>(d)->sinks.push_back({i->index, i->owner_module, i->name, ""});
        },
        &o));
    conn->run(pa_context_get_source_info_list(
        conn->context(),
        [](pa_context*, const pa_source_info* i, int eol, void* d) {
            if (!eol && i) static_cast<Objects*>(d)->sources.push_back({i->index, i->owner_module, i->name, ""});
        },
        &o));
    conn->run(pa_context_get_module_info_list(
        conn->context(),
        [](pa_context*, const pa_module_info* i, int eol, void* d) {
            if (!eol && i) {
                static_cast<Objects*>(d)->modules.push_back({i->index, 0, i->name, i->argument ? i->argument : ""});
            }
        },
        &o));
    return o;
}

bool has_source(const Objects& o, const std::string& name) {
    return std::any_of(o.sources.begin(), o.sources.end(), [&](const ServerObject& s) { return s.name == name; });
}

bool has_module(const Objects& o, uint32_t index) {
    return std::any_of(o.modules.begin(), o.modules.end(), [&](const ServerObject& m) { return m.index == index; });
}

// Two seconds of an endpoint through the endpoint capture, left channel.
std::vector<float> record_endpoint(const std::string& id) {
    std::mutex mutex;
    std::vector<float> left;
    RerWasapiCapture capture;
    RerAudioCaptureConfig config;
    config.sample_rate = 48000;
    config.channels = 2;
    config.request_float_format = true;
    capture.StartById(id, config, [&](const float* s, uint32_t frames, uint32_t channels, double) {
        std::lock_guard<std::mutex> lock(mutex);
        for (uint32_t f = 0; f < frames; ++f) left.push_back(s[f * channels]);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (left.size() >= 3 * 48000) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    capture.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    return left;
}

template <typename Server>
class HostileNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        ASSERT_GE(load("sink_name=micro"), 0);
        players.push_back(server.play_tone("micro", 440.0, -6.0, 48000, 2, 120.0, "Micro"));
    }
    void TearDown() override {
        for (pid_t p : players) PulseServer::stop_player(p);
    }
    int load(const std::string& args) {
        bool ok = false;
        const std::string out = server.pactl("load-module module-null-sink " + shell_quote(args), &ok);
        return ok ? std::atoi(out.c_str()) : -1;
    }
    Server server;
    std::vector<pid_t> players;
};

using Servers = ::testing::Types<PulseServer, PipeWireStack>;
TYPED_TEST_SUITE(HostileNamesTest, Servers);

TYPED_TEST(HostileNamesTest, LoopbacksOfHostileSinksCarryThatSinkOrAreRefused) {
    const bool keeps_names = std::is_same_v<TypeParam, PipeWireStack>;
    const struct {
        const char* name;
        std::string args;
        bool refused_where_names_are_kept;
    } cases[] = {
        {"blanks and =", "sink_name=\"x master=micro.monitor source_name=hijack2\"", false},
        {"single quote", "sink_name=\"x' master='micro.monitor\"", true},
        {"double quote", "sink_name='y\" master=\"micro.monitor'", true},
        {"tab", "sink_name=\"tab\there\"", false},
        {"line feed", "sink_name=\"line\nfeed\"", false},
        {"backslash", "sink_name='back\\slash'", true},
        {"owner marker in the description",
         "sink_name=rer_marked sink_properties='device.description=\"evil rer.loopback_owner=999999\"'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int module = this->load(c.args);
        ASSERT_GE(module, 0) << c.args;
        Objects objects = query_objects();
        const auto sink = std::find_if(objects.sinks.begin(), objects.sinks.end(), [&](const ServerObject& s) {
            return s.owner_module == static_cast<uint32_t>(module);
        });
        ASSERT_NE(sink, objects.sinks.end());
        const std::string name = sink->name;

        // One list entry per sink and per source, whatever the names hold.
        const PipeWireLists lists = parse_pipewire_texts(read_pipewire_texts());
        EXPECT_EQ(lists.sinks.size(), objects.sinks.size());
        EXPECT_EQ(lists.sources.size(), objects.sources.size());
        EXPECT_TRUE(std::any_of(lists.sinks.begin(), lists.sinks.end(),
                                [&](const PwSink& s) { return s.name == list_safe_text(name); }));

        this->players.push_back(this->server.play_tone(name, 997.0, -6.0, 48000, 2, 60.0, "Hostile"));
        PipeWireLoopbacks loopbacks;
        const LoopbackOutcome outcome = loopbacks.create_sink_loopback(list_safe_text(name));
        objects = query_objects();
        EXPECT_FALSE(has_source(objects, "hijack2"));
        if (keeps_names && c.refused_where_names_are_kept) {
            EXPECT_EQ(outcome.status, LoopbackOutcome::Status::kFailed);
            EXPECT_NE(outcome.message.find("cannot be passed to the sound server safely"), std::string::npos)
                << outcome.message;
            EXPECT_TRUE(loopbacks.source_names().empty());
            continue;
        }
        ASSERT_EQ(outcome.status, LoopbackOutcome::Status::kCreated) << outcome.message;
        ASSERT_TRUE(has_source(objects, outcome.source_name)) << outcome.source_name;
        // It carries what the hostile sink plays (997 Hz), not the other sink (440 Hz).
        const std::vector<float> left = record_endpoint(outcome.source_name);
        EXPECT_GE(left.size(), 48000u) << "the loopback delivered nothing";
        if (left.size() < 48000u) continue;
        EXPECT_NEAR(dominant_frequency(left, 48000, 0.5, 2.0), 997.0, 2.0);
        // The marker text inside a description makes nothing look like a module of ours to
        // clean up: neither our live loopback nor the sink it was found in.
        EXPECT_EQ(PipeWireLoopbacks::unload_stale_modules(), 0);
        objects = query_objects();
        EXPECT_TRUE(has_module(objects, static_cast<uint32_t>(module)));
        EXPECT_TRUE(has_source(objects, outcome.source_name));
    }
}

TYPED_TEST(HostileNamesTest, SecondProgramsLoopbacksSurviveTheFirstProgramsStartUp) {
    // The second program runs on and holds a loopback.
    const std::string log = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/rer-holder-" +
                            std::to_string(getpid()) + ".log";
    pid_t second = spawn({kLoopbackHolder, "micro"}, {}, log);
    ASSERT_GT(second, 0);
    struct Reaper {
        pid_t& pid;
        ~Reaper() { terminate(pid, SIGKILL); }  // also when an assertion ends the test early
    } reaper{second};
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        run_command("cat " + shell_quote(log), &said);
    }
    ASSERT_EQ(said, "ready\n");
    const pid_t owner = second;
    const auto owned_by_second = [&] {
        int n = 0;
        for (const ServerObject& m : query_objects().modules) {
            if (loopback_module_owner(m.name, m.argument) == owner) ++n;
        }
        return n;
    };
    ASSERT_EQ(owned_by_second(), 1);

    // The first program starts: its clean-up (on its own and through the list watch) leaves the
    // running program's loopback alone.
    EXPECT_EQ(PipeWireLoopbacks::unload_stale_modules(), 0);
    {
        std::atomic<bool> changed{false};
        PipeWireWatch watch(changed);
        watch.poll();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!watch.connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(watch.connected());
        // Its first lists are read after the answer to its module query, in which it unloads
        // what it takes for stale; once they are in, that query has been answered.
        while (!changed.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(changed.load());
    }
    EXPECT_EQ(owned_by_second(), 1);

    // Once the second program is gone for good (killed, no clean-up of its own), they go.
    terminate(second, SIGKILL);
    EXPECT_EQ(PipeWireLoopbacks::unload_stale_modules(), 1);
    EXPECT_EQ(owned_by_second(), 0);
    std::remove(log.c_str());
}

// A line feed in a device's description (PipeWire keeps it) stays one escaped character in
// rer-record's "Recording ..." line, which stays one line.
TEST(HostileNamesRecordTool, LineFeedInADeviceNameKeepsTheRecordingLineWhole) {
    PipeWireStack stack;
    std::string error;
    ASSERT_TRUE(stack.start(&error)) << error;
    ASSERT_GE(stack.load_module("module-null-sink",
                                "sink_name=rer_lf sink_properties='device.description=\"two\nlines\"'"),
              0);
    const std::string record = std::string(RER_BINARY_DIR) + "/tools/rer-record";
    std::string list;
    ASSERT_EQ(run_command(record + " --backend wasapi --list 2>/dev/null", &list), 0);
    int index = -1;
    for (size_t at = 0, n = 0; (at = list.find("\nWASAPI\t", at)) != std::string::npos; ++at, ++n) {
        const size_t end = list.find('\n', at + 1);
        if (list.substr(at, end - at).find("two\\nlines") != std::string::npos) index = static_cast<int>(n);
    }
    ASSERT_GE(index, 0) << list;
    TempDir dir;
    std::string err;
    run_command("cd " + shell_quote(dir.path()) + " && " + record + " --backend wasapi --device " +
                    std::to_string(index) + " --seconds 0.5 2>&1 >/dev/null",
                &err);
    EXPECT_NE(err.find("Recording [Loopback] two\\nlines for 0.5 s, 32-bit float WAV\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("\nlines for"), std::string::npos) << err;
}

}  // namespace
}  // namespace rer::test
