// The capture facade without any sound server: start paths that must fail, stop, shutdown,
// names and the device-list dispatch.
#include "capture/audio_backend.h"
#include "capture/portaudio_device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rer {
namespace {

using Request = RerAudioBackend::StartRequest;

// Only the backend and the device id vary. The format stays at 48 kHz, stereo and 512 frames, so a
// refused start can be put down to those two arguments.
Request request_for(AudioBackend backend, const std::string& device_id) {
    Request r;
    r.backend = backend;
    r.device_id = device_id;
    r.sample_rate = 48000;
    r.channels = 2;
    r.frames_per_buffer = 512;
    return r;
}

// An idle facade still reports a format, 48 kHz stereo, rather than zeros. last_error() is left to
// the callers, because a failed start keeps its text while a stop leaves it empty.
void expect_idle(const RerAudioBackend& b) {
    EXPECT_EQ(b.backend_name(), "None");
    EXPECT_EQ(b.sample_rate(), 48000u);
    EXPECT_EQ(b.channels(), 2u);
    EXPECT_FALSE(b.accepting());
    EXPECT_EQ(b.norm_in_drop(), 0u);
    EXPECT_EQ(b.norm_out_drop(), 0u);
}

TEST(BackendNameTest, NamesEveryValueAndNoneForOthers) {
    // The values are plain integers, so the table also pins the numbering. 5 and -1 lie just past
    // either end and must fall back to the same name as 0.
    const std::vector<std::pair<AudioBackend, std::string>> cases = {
        {0, "None"}, {1, "PortAudio"}, {2, "PipeWire"}, {3, "WASAPI"}, {4, "ASIO"}, {5, "None"}, {-1, "None"}};
    for (const auto& [value, name] : cases) EXPECT_EQ(backend_name_of(value), name) << "value " << value;
}

// `name` becomes the suffix of the generated test's name, so it must be unique and hold no blanks
// or punctuation other than underscores.
struct FailingStart {
    const char* name;
    AudioBackend backend;
    const char* device_id;
    const char* error;
};

class FailingStartTest : public ::testing::TestWithParam<FailingStart> {};

TEST_P(FailingStartTest, FailsWithItsTextAndStaysIdle) {
    const FailingStart& c = GetParam();
    // A fresh facade for each row: a text left by one failure cannot satisfy the check of the
    // next.
    RerAudioBackend backend;
    bool called = false;
    EXPECT_FALSE(backend.start(request_for(c.backend, c.device_id),
                               [&](const uint8_t*, uint64_t, uint32_t, uint16_t) { called = true; }));
    EXPECT_EQ(backend.last_error(), c.error);
    expect_idle(backend);
    EXPECT_FALSE(called);
}

// The four bad PortAudio ids share one text but fail for different reasons: "abc" is no number,
// 99999999999 exceeds the 32-bit int maximum of 2147483647, -1 is below the first index, and 4096
// is a valid number with no device behind it. An empty id is told apart by its own text.
INSTANTIATE_TEST_SUITE_P(
    Backends, FailingStartTest,
    ::testing::Values(FailingStart{"none", kBackendNone, "0", "Unsupported backend"},
                      FailingStart{"pipewire", kBackendPipeWire, "0", "Unsupported backend"},
                      FailingStart{"out_of_table", 7, "0", "Unsupported backend"},
                      FailingStart{"portaudio_empty_id", kBackendPortAudio, "", "PortAudio device id is empty"},
                      FailingStart{"portaudio_not_a_number", kBackendPortAudio, "abc", "Invalid PortAudio device"},
                      FailingStart{"portaudio_beyond_int", kBackendPortAudio, "99999999999", "Invalid PortAudio device"},
                      FailingStart{"portaudio_negative", kBackendPortAudio, "-1", "Invalid PortAudio device"},
                      FailingStart{"portaudio_beyond_count", kBackendPortAudio, "4096", "Invalid PortAudio device"},
                      FailingStart{"asio_empty_name", kBackendAsio, "", "ASIO driver name is empty"}),
    [](const ::testing::TestParamInfo<FailingStart>& info) { return std::string(info.param.name); });

// An endpoint capture whose thread cannot open the endpoint must not be reported as running.
TEST(AudioBackendTest, EndpointStartFailsWhenTheCaptureThreadFailsBeforeNegotiating) {
    RerAudioBackend backend;
    EXPECT_FALSE(backend.start(request_for(kBackendWasapi, "no-such-endpoint-for-this-test"),
                               [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
    // Only the presence of a text is checked here; its "GetDevice failed: " prefix is pinned by
    // the test that runs against a PulseAudio server.
    EXPECT_FALSE(backend.last_error().empty());
    expect_idle(backend);
}

TEST(AudioBackendTest, StopIsIdempotentAndZeroesTheNormalizerCounters) {
    RerAudioBackend backend;
    // Make both counters count: a tiny input ring and no output callable.
    NormalizerConfig small;
    // 64 frames are pushed below into room for 4 on the way in and 2 on the way out, so frames
    // must be dropped on both sides.
    small.input_ring_frames = 4;
    small.output_ring_frames = 2;
    ASSERT_TRUE(backend.normalizer().configure(small));
    std::vector<float> block(2 * 64, 0.25f);
    // push() takes bytes, not samples: 64 stereo frames are 128 floats, or 512 bytes.
    backend.normalizer().push(block.data(), block.size() * sizeof(float));
    // Without counts above zero here, the zeros that expect_idle() looks for after stop() would
    // prove nothing.
    ASSERT_GT(backend.norm_in_drop(), 0u);
    ASSERT_GT(backend.norm_out_drop(), 0u);

    backend.stop();
    EXPECT_TRUE(backend.last_error().empty());
    expect_idle(backend);
    backend.stop();
    EXPECT_TRUE(backend.last_error().empty());
    expect_idle(backend);

    // With PortAudio initialised, the first shutdown() has something to release and the second
    // finds it already gone; both must leave the error text empty.
    EXPECT_TRUE(backend.ensure_portaudio());
    backend.shutdown();
    backend.shutdown();
    EXPECT_TRUE(backend.last_error().empty());
    expect_idle(backend);
}

TEST(AudioBackendTest, EnumerationOfUnstartableBackendsIsEmpty) {
    EXPECT_TRUE(RerAudioBackend::enumerate_devices(kBackendNone).empty());
    EXPECT_TRUE(RerAudioBackend::enumerate_devices(kBackendPipeWire).empty());
    EXPECT_TRUE(RerAudioBackend::enumerate_devices(9).empty());
}

// PortAudio's initialisation is shared by the whole process, so this holds only if the tests that
// ran earlier have released it, as the stop test does through shutdown().
TEST(AudioBackendTest, PortAudioListIsEmptyBeforeInitialisation) {
    EXPECT_TRUE(portaudio_device_list().empty());
}

// An overflow's frames from the ADC times: a gap of more than half a block is counted, to the
// nearest frame; jitter, times that run backwards and times the host API did not give are not.
TEST(AudioBackendTest, OverflowFramesComeFromTheAdcTimeGap) {
    struct Case {
        const char* name;
        double due;
        double adc;
        uint64_t expected;
    };
    // With blocks of 1024 frames the threshold is 512: a gap of 341 frames is ignored and one of
    // 513 is counted in full. The first row is 0.1 s * 48000 = 4800 frames, and 1000.4 rounds to
    // 1000. A due time of -1 stands for no previous block and an ADC time of 0 for one not given.
    const Case cases[] = {
        {"a tenth of a second missing", 10.0, 10.1, 4800},
        {"rounded to the frame", 10.0, 10.0 + 1000.4 / 48000, 1000},
        {"jitter of a third of a block", 10.0, 10.0 + 341.0 / 48000, 0},
        {"just over half a block", 10.0, 10.0 + 513.0 / 48000, 513},
        {"early", 10.0, 9.99, 0},
        {"no previous block", -1.0, 10.1, 0},
        {"no ADC time", 10.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overflow_gap_frames(c.due, c.adc, 1024, 48000.0), c.expected);
    }
    // At a rate of 0 a gap has no length in frames, so the times that give 4800 above give 0 here.
    EXPECT_EQ(overflow_gap_frames(10.0, 10.1, 1024, 0.0), 0u);
}

// Losses reported before a take's block are handed to the sink once, summed, at the delivered
// rate; a start forgets what an earlier capture left.
TEST(AudioBackendTest, ReportedLossesAreTakenOnceAndSummed) {
    RerAudioBackend backend;
    EXPECT_EQ(backend.take_source_loss().events, 0u);
    backend.report_source_loss(RerAudioBackend::SourceLoss::DriverSkip, 256);
    // A loss of unknown length is reported with 0 frames and still counts as an event, hence 2
    // events but 256 frames below.
    backend.report_source_loss(RerAudioBackend::SourceLoss::DriverSkip, 0);
    const RerAudioBackend::SourceLoss loss = backend.take_source_loss();
    EXPECT_EQ(loss.events, 2u);
    EXPECT_EQ(loss.frames, 256u);
    EXPECT_EQ(loss.kind, RerAudioBackend::SourceLoss::DriverSkip);
    EXPECT_EQ(backend.take_source_loss().events, 0u);
    backend.report_source_loss(RerAudioBackend::SourceLoss::Overflow, 10);
    RerAudioBackend::StartRequest request;
    request.backend = kBackendNone;
    // The start is refused for its backend, yet the pending overflow is gone afterwards:
    // forgetting old losses does not depend on the start succeeding.
    EXPECT_FALSE(backend.start(request, [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
    EXPECT_EQ(backend.take_source_loss().events, 0u);
}

}  // namespace
}  // namespace rer
