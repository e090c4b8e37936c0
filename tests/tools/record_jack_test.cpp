// rer-record with the driver backend against a real JACK server (dummy driver) started by the
// test: a take while the test's JACK client plays a 997 Hz tone into the first input and a
// sample counter (or the tone again) into the second, at the server's 48 kHz and at 44.1 kHz
// (resampled to 48 kHz), and the refusal without a server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/jack_tone_client.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

using test::counter_breaks;
using test::CounterBreaks;
using test::kToneDbfs;
using test::kToneHz;
using test::ToneClient;

constexpr long kPeriod = 1024;  // frames per JACK cycle
const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

// Each test runs its own server.
class RecordJack : public ::testing::Test {
protected:
    test::JackServer server;
};

struct Take {
    int status = -1;
    std::string output;
    test::SoundFile wav;
    int xruns = 0;  // late cycles the server reported during the take
};

// A take of `seconds` from the JACK driver while the test connects its tone.
Take record_take(bool counter_on_second, double seconds) {
    Take take;
    test::TempDir dir;
    ToneClient tone;
    if (!tone.open()) return take;
    std::thread recorder([&] {
        take.status = test::run_command("cd " + dir.path() + " && " + kRecord + " --backend asio --seconds " +
                                            std::to_string(seconds) + " 2>&1",
                                        &take.output);
    });
    bool connected = false;
    for (int i = 0; i < 1000 && !connected; ++i) {
        connected = tone.connect_to_recorder(counter_on_second);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    recorder.join();
    take.xruns = tone.xruns();
    const size_t at = take.output.find("WAV: ");
    if (connected && at != std::string::npos) {
        const std::string name = take.output.substr(at + 5, take.output.find('\n', at) - at - 5);
        take.wav = test::read_sound_file(dir.file(name));
    }
    return take;
}

void expect_no_drops(const std::string& output) {
    const size_t last = output.rfind("Backend=");
    ASSERT_NE(last, std::string::npos) << output;
    const std::string counters = output.substr(last);
    for (const char* zero : {"DiskDrop=0 ", "ProcDrop=0 ", "NormInDrop=0 ", "NormOutDrop=0 "})
        EXPECT_NE(counters.find(zero), std::string::npos) << zero << " in " << counters;
}

TEST_F(RecordJack, WithoutAServerFailsAtInit) {
    const std::string none = "rer-test-absent-" + std::to_string(getpid());
    test::TempDir dir;
    std::string output;
    const int status = test::run_command("cd " + dir.path() + " && JACK_DEFAULT_SERVER=" + none + " " + kRecord +
                                             " --backend asio --seconds 2 2>&1",
                                         &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("ASIOInit failed: no JACK server is running"), std::string::npos) << output;
}

TEST_F(RecordJack, TakeHasTheToneAndEveryFrame) {
    std::string error;
    ASSERT_TRUE(server.start(48000, kPeriod, &error)) << error;
    const Take take = record_take(true, 3.0);
    ASSERT_EQ(take.status, 0) << take.output;
    expect_no_drops(take.output);
    ASSERT_TRUE(take.wav.ok) << take.wav.error << take.output;
    EXPECT_EQ(take.wav.rate, 48000u);
    ASSERT_EQ(take.wav.channels, 2u);
    const uint64_t from = 48000 / 2;  // past the connection
    ASSERT_GE(take.wav.frames, from + 2 * 48000);
    const std::vector<float> part = test::slice(take.wav.samples, 2 * from, 2 * take.wav.frames);
    const std::vector<float> left = test::channel(part, 2, 0);
    EXPECT_NEAR(test::dominant_frequency(left, 48000, 0.0, 2.5), kToneHz, 1.0);
    EXPECT_NEAR(test::tone_level_dbfs(left, 48000, kToneHz, 0.0, 2.5), kToneDbfs, 0.5);
    // Through the rings, the RAW file and the conversion: nothing lost but late server cycles.
    const CounterBreaks breaks = counter_breaks(test::channel(part, 2, 1), kPeriod, from);
    EXPECT_EQ(breaks.other, 0);
    EXPECT_LE(breaks.whole_cycles, take.xruns);
}

TEST_F(RecordJack, TakeFromA44100ServerIs48000WithThePitchKept) {
    std::string error;
    ASSERT_TRUE(server.start(44100, kPeriod, &error)) << error;
    const Take take = record_take(false, 3.0);
    ASSERT_EQ(take.status, 0) << take.output;
    expect_no_drops(take.output);
    ASSERT_TRUE(take.wav.ok) << take.wav.error << take.output;
    EXPECT_EQ(take.wav.rate, 48000u);
    ASSERT_EQ(take.wav.channels, 2u);
    ASSERT_GE(take.wav.frames, 48000u * 5 / 2);
    for (uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> mono = test::channel(take.wav.samples, 2, c);
        EXPECT_NEAR(test::dominant_frequency(mono, 48000, 0.5, 2.4), kToneHz, 1.0) << "channel " << c;
        EXPECT_NEAR(test::tone_level_dbfs(mono, 48000, kToneHz, 0.5, 2.4), kToneDbfs, 0.5) << "channel " << c;
    }
}

// A client with one output port per recorder input, each a sine of its own frequency.
class MultiToneClient {
public:
    static double hz_of(size_t port) { return 500.0 + 200.0 * static_cast<double>(port); }

    // The client first: its process callback reads the ports until it is closed.
    ~MultiToneClient() { client_.reset(); }

    bool open(size_t ports) {
        client_.reset(jack_client_open("rer_test_tones", JackNoStartServer, nullptr));
        if (!client_) return false;
        for (size_t k = 0; k < ports; ++k)
            ports_.push_back(jack_port_register(client_.get(), ("out_" + std::to_string(k + 1)).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        rate_ = jack_get_sample_rate(client_.get());
        jack_set_process_callback(client_.get(), &MultiToneClient::process, this);
        jack_set_xrun_callback(client_.get(), &MultiToneClient::on_xrun, this);
        return jack_activate(client_.get()) == 0;
    }
    // Connects port k to the recorder's input k + 1; false while it has not all of them.
    bool connect_to_recorder() {
        const char** inputs = jack_get_ports(client_.get(), "^rer_recorder[^:]*:capture_", JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsInput);
        size_t n = 0;
        while (inputs != nullptr && inputs[n] != nullptr) ++n;
        bool ok = n >= ports_.size();
        for (size_t k = 0; ok && k < ports_.size(); ++k)
            ok = jack_connect(client_.get(), jack_port_name(ports_[k]), inputs[k]) == 0;
        if (inputs != nullptr) jack_free(inputs);
        return ok;
    }

    // Late cycles the server reported: each leaves a break in every port's tone.
    int xruns() const { return xruns_.load(); }

private:
    static int on_xrun(void* arg) {
        static_cast<MultiToneClient*>(arg)->xruns_.fetch_add(1);
        return 0;
    }
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<MultiToneClient*>(arg);
        const double amplitude = std::pow(10.0, kToneDbfs / 20.0);
        for (size_t k = 0; k < self->ports_.size(); ++k) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->ports_[k], frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
                out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz_of(k) *
                                                                 static_cast<double>(self->frame_ + i) / self->rate_));
        }
        self->frame_ += frames;
        return 0;
    }

    std::unique_ptr<jack_client_t, test::JackClientCloser> client_;
    std::vector<jack_port_t*> ports_;
    double rate_ = 48000.0;
    uint64_t frame_ = 0;  // JACK's thread only
    std::atomic<int> xruns_{0};
};

// Eight JACK inputs at the server's own rate: the driver backend registers one input per
// capture port, and each channel of the take holds its own port's tone.
TEST_F(RecordJack, EveryInputOfAnEightPortServerAtItsOwnRate) {
    std::string error;
    ASSERT_TRUE(server.start(96000, kPeriod, &error, 8)) << error;
    test::TempDir dir;
    MultiToneClient tones;
    ASSERT_TRUE(tones.open(8));
    Take take;
    std::thread recorder([&] {
        take.status = test::run_command("cd " + dir.path() + " && " + kRecord +
                                            " --backend asio --rate device --channels all --seconds 3 2>&1",
                                        &take.output);
    });
    bool connected = false;
    for (int i = 0; i < 1000 && !connected; ++i) {
        connected = tones.connect_to_recorder();
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    recorder.join();
    ASSERT_TRUE(connected) << take.output;
    ASSERT_EQ(take.status, 0) << take.output;
    expect_no_drops(take.output);
    const size_t at = take.output.find("WAV: ");
    ASSERT_NE(at, std::string::npos) << take.output;
    const test::SoundFile wav =
        test::read_sound_file(dir.file(take.output.substr(at + 5, take.output.find('\n', at) - at - 5)));
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.rate, 96000u);
    ASSERT_EQ(wav.channels, 8u);
    for (uint32_t c = 0; c < 8; ++c) {
        const std::vector<float> mono = test::channel(wav.samples, 8, c);
        EXPECT_NEAR(test::dominant_frequency(mono, 96000, 1.0, 1.5), MultiToneClient::hz_of(c), 1.0) << "channel " << c;
        // A late cycle of the server (a loaded machine, a sanitizer build) breaks every port's
        // tone alike and lowers its measured level; the channel's own tone is still there.
        if (tones.xruns() == 0) {
            EXPECT_NEAR(test::tone_level_dbfs(mono, 96000, MultiToneClient::hz_of(c), 1.0, 1.5), kToneDbfs, 0.5)
                << "channel " << c;
        } else {
            EXPECT_GT(test::tone_level_dbfs(mono, 96000, MultiToneClient::hz_of(c), 1.0, 1.5), kToneDbfs - 12.0)
                << "channel " << c << " (" << tones.xruns() << " late cycles)";
        }
    }
}

}  // namespace
}  // namespace rer
