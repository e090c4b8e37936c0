// The private servers the end-to-end tests stand on: a tone played into a null sink comes back
// from its monitor with the same pitch and level, and a JACK server with the dummy driver
// shows its capture ports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

TEST(SoundServers, PulseToneComesBackFromTheMonitor) {
    PulseServer pulse;
    std::string error;
    ASSERT_TRUE(pulse.start(&error)) << error;
    ASSERT_GE(pulse.load_null_sink("rer_tone_sink", 48000, 2), 0);
    const pid_t player = pulse.play_tone("rer_tone_sink", 997.0, -6.0, 48000, 2, 10.0);
    ASSERT_GT(player, 0);

    TempDir dir;
    const std::string raw = dir.file("monitor.raw");
    const int status = run_command("timeout 3 parec --server=" + pulse.address() +
                                   " --device=rer_tone_sink.monitor --format=float32le --rate=48000 --channels=2 --latency-msec=20 > " +
                                   raw + " 2>/dev/null");
    PulseServer::stop_player(player);
    EXPECT_EQ(status, 124);  // ended by the timeout, not by an error

    const std::string bytes = read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    // parec itself takes a while before it delivers; half a second of tone is plenty here.
    ASSERT_GT(samples.size() / 2, 48000u);
    const std::vector<float> left = channel(samples, 2, 0);
    EXPECT_NEAR(dominant_frequency(left, 48000, 0.1), 997.0, 0.1);
    EXPECT_NEAR(tone_level_dbfs(left, 48000, 997.0, 0.1), -6.0, 0.2);
}

TEST(SoundServers, AnalysisOfAKnownSine) {
    const std::vector<float> s = sine(1234.5, -12.0, 44100, 44100 * 2);
    EXPECT_NEAR(dominant_frequency(s, 44100, 0.0), 1234.5, 0.01);
    EXPECT_NEAR(tone_level_dbfs(s, 44100, 1234.5, 0.0), -12.0, 0.05);
    EXPECT_NEAR(rms_dbfs(s), -12.0 - 3.0103, 0.01);
}

TEST(SoundServers, JackDummyServerListsCapturePorts) {
    JackServer jack;
    std::string error;
    ASSERT_TRUE(jack.start(44100, 256, &error)) << error;
    std::string out;
    ASSERT_EQ(run_command("jack_lsp -s " + jack.name(), &out), 0);
    EXPECT_NE(out.find("system:capture_1"), std::string::npos);
    EXPECT_NE(out.find("system:capture_2"), std::string::npos);
    jack.stop();
    EXPECT_FALSE(jack.running());
}

}  // namespace
}  // namespace rer::test
