// RerAsioCapture over the scripted driver. Each test gets a fresh driver instance (the list's
// test-only remove_current_driver) and its own capture object, whose loaded-driver record
// starts empty.
#include "capture/asio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/asio_device_list.h"
#include "platform/asio/scripted_asio_driver.h"

namespace rer {
namespace {

// Drives a capture object through its whole life against a driver whose limits, rates, sample
// types and failures are set in a script. A test usually edits the script, starts the capture,
// makes the driver switch buffers, and then checks what reached the callback, which driver calls
// were made and what error text was kept. Script changes that shape the stream come before the
// start, while those meant to break a running stream come after it. Most tests switch buffers by
// hand, so results can be read at once; the later ones let a driver thread run and have to wait on
// atomics or counters.
constexpr char kDriver[] = "Scripted Test Driver";
constexpr char kOtherDriver[] = "Scripted Other Driver";

// What the callback saw, copied out of each block.
struct Received {
    // Guards the fields against a callback running on another thread. Tests that read frames,
    // channels or samples directly do so after a hand-made fire(), which has delivered its block
    // by the time it returns; the tests with a driver thread use callbacks of their own.
    std::mutex mutex;
    int blocks = 0;
    uint32_t frames = 0;
    uint32_t channels = 0;
    double last_seconds = 0.0;
    std::vector<float> samples;  // last block

    FloatBlockCallback callback() {
        return [this](const float* s, uint32_t f, uint32_t c, double t) {
            std::lock_guard lock(mutex);
            ++blocks;
            frames = f;
            channels = c;
            last_seconds = t;
            // Copies the block, so a test can look at it after the callback has returned. The
            // count is frames times channels because samples are interleaved, and the cast makes
            // the product a size_t rather than a 32-bit one.
            samples.assign(s, s + static_cast<size_t>(f) * c);
        };
    }
    int block_count() {
        std::lock_guard lock(mutex);
        return blocks;
    }
};

class AsioCaptureTest : public ::testing::Test {
protected:
    // Clears a driver left loaded by an earlier test before registering the two names. The fixture
    // keeps its own shared pointers, so a test can change the script and read call counts while
    // the capture uses the driver.
    void SetUp() override {
        asio_driver_list().remove_current_driver();
        register_scripted_asio_driver(kDriver, driver);
        register_scripted_asio_driver(kOtherDriver, other);
    }
    void TearDown() override {
        // The capture goes first, because destroying a running one still calls the driver to stop
        // it and dispose of its buffers.
        capture.reset();
        asio_driver_list().remove_current_driver();
    }

    bool start(RerAsioCaptureConfig config = {}, const char* name = kDriver) {
        return capture->Start(name, config, received.callback());
    }
    void stop() {
        // Stop() is called with the control mutex held by the caller, while Start() is called
        // without it. Tests should go through this helper rather than call Stop() directly.
        std::lock_guard lock(capture->control_mutex());
        capture->Stop();
    }

    std::shared_ptr<ScriptedAsio> driver = std::make_shared<ScriptedAsio>();
    std::shared_ptr<ScriptedAsio> other = std::make_shared<ScriptedAsio>();
    // The callback holds a pointer to this object, so it must outlive the capture. Members are
    // destroyed in reverse order, which means that declaring it above the capture is what
    // guarantees this.
    Received received;
    std::unique_ptr<RerAsioCapture> capture = std::make_unique<RerAsioCapture>();
};

struct BufferSizeCase {
    int32_t requested, min_size, max_size, preferred, expected;
};

class AsioBufferSizeTest : public AsioCaptureTest, public ::testing::WithParamInterface<BufferSizeCase> {};

// The rows cover a request that fits (512 in 64..2048), one raised to the minimum (512 to 1024),
// one cut to the maximum (512 to 256), a maximum of 0 that sets no upper limit (512 stays 512),
// and a request of 0, which takes the preferred 128. Both the size given to the driver and the
// frame count of a delivered block must agree.
TEST_P(AsioBufferSizeTest, SizeIsClampedToTheDriverLimits) {
    const BufferSizeCase c = GetParam();
    driver->script.min_size = c.min_size;
    driver->script.max_size = c.max_size;
    driver->script.preferred_size = c.preferred;
    ASSERT_TRUE(start({48000, 2, c.requested, 0})) << capture->LastError();
    EXPECT_EQ(driver->created_frames(), c.expected);
    driver->fire(0);
    EXPECT_EQ(received.frames, static_cast<uint32_t>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, AsioBufferSizeTest,
                         ::testing::Values(BufferSizeCase{512, 64, 2048, 256, 512}, BufferSizeCase{512, 1024, 2048, 256, 1024},
                                           BufferSizeCase{512, 64, 256, 128, 256}, BufferSizeCase{512, 64, 0, 256, 512},
                                           BufferSizeCase{0, 64, 2048, 128, 128}));

// Asking for more channels than the driver has is no error. The callback sees the real count of
// one, so the single input is not doubled at this level.
TEST_F(AsioCaptureTest, OneInputOpensOneChannelForTwoRequested) {
    driver->script.inputs = 1;
    ASSERT_TRUE(start({48000, 2, 512, 0}));
    EXPECT_EQ(capture->Channels(), 1);
    EXPECT_EQ(driver->created_channels(), std::vector<int32_t>{0});
    driver->fire(1);
    EXPECT_EQ(received.channels, 1u);
}

// The last config value is the first channel to open. With four inputs, two channels from 2 open
// {2, 3}; the second start asks for channel 3, the last one there is.
TEST_F(AsioCaptureTest, ChannelsStartAtTheFirstChannel) {
    driver->script.inputs = 4;
    ASSERT_TRUE(start({48000, 2, 512, 2}));
    EXPECT_EQ(driver->created_channels(), (std::vector<int32_t>{2, 3}));
    stop();
    ASSERT_TRUE(start({48000, 0, 512, 3}));  // 0 channels means one
    EXPECT_EQ(driver->created_channels(), std::vector<int32_t>{3});
}

TEST_F(AsioCaptureTest, StartFailuresBeforeTheBuffersLeaveNoBuffers) {
    struct Case {
        const char* what;
        int32_t inputs;
        int32_t first_channel;
        AsioCall fail_at;
        const char* name;
        const char* error;
    };
    // The unknown name has to come first. The later rows load kDriver, and from then on the same
    // capture refuses another name with the driver switch error instead of a load error.
    const Case cases[] = {
        {"unknown driver", 2, 0, AsioCall::None, "No Such Driver", "ASIO loadDriver failed"},
        {"first channel = inputs", 2, 2, AsioCall::None, kDriver, "ASIO first input channel is out of range"},
        {"negative first channel", 2, -1, AsioCall::None, kDriver, "ASIO first input channel is out of range"},
        {"no inputs", 0, 0, AsioCall::None, kDriver, "ASIO driver has no input channels"},
        {"channels call fails", 2, 0, AsioCall::GetChannels, kDriver, "ASIOGetChannels failed"},
        {"buffer size call fails", 2, 0, AsioCall::GetBufferSize, kDriver, "ASIOGetBufferSize failed"},
        {"create buffers fails", 2, 0, AsioCall::CreateBuffers, kDriver, "ASIOCreateBuffers failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver->script.inputs = c.inputs;
        driver->script.fail_at = c.fail_at;
        // One driver serves all rows, so the disposal count is compared with its value before the
        // attempt rather than with zero.
        const int disposals = driver->calls(AsioCall::DisposeBuffers);
        EXPECT_FALSE(capture->Start(c.name, {48000, 2, 512, c.first_channel}, received.callback()));
        EXPECT_EQ(capture->LastError(), c.error);
        EXPECT_EQ(driver->calls(AsioCall::DisposeBuffers), disposals);
        EXPECT_EQ(driver->calls(AsioCall::Start), 0);
    }
    // With the script mended, the same capture object must start, which shows that the failed
    // attempts left nothing behind that blocks it.
    driver->script.fail_at = AsioCall::None;
    driver->script.inputs = 2;
    EXPECT_TRUE(start()) << capture->LastError();
}

// Here the buffers already exist when the call fails, so each failed start must dispose of them
// exactly once and leave rate and channel count at 0.
TEST_F(AsioCaptureTest, StartFailuresAfterTheBuffersDisposeThem) {
    for (AsioCall call : {AsioCall::GetChannelInfo, AsioCall::Start}) {
        driver->script.fail_at = call;
        const int disposals = driver->calls(AsioCall::DisposeBuffers);
        EXPECT_FALSE(start());
        EXPECT_EQ(capture->LastError(), call == AsioCall::Start ? "ASIOStart failed" : "ASIOGetChannelInfo failed");
        EXPECT_EQ(driver->calls(AsioCall::DisposeBuffers), disposals + 1);
        EXPECT_EQ(capture->SampleRate(), 0);
        EXPECT_EQ(capture->Channels(), 0);
    }
}

// The count of 2 includes the failed attempt. Had the capture recorded the driver as loaded after
// the failure, the second start would have skipped initialisation and the count would be 1.
TEST_F(AsioCaptureTest, InitFailureLeavesNoDriverSoTheNextStartInitialisesAgain) {
    driver->script.fail_at = AsioCall::Init;
    EXPECT_FALSE(start());
    EXPECT_EQ(capture->LastError(), "ASIOInit failed");
    driver->script.fail_at = AsioCall::None;
    EXPECT_TRUE(start());
    EXPECT_EQ(driver->calls(AsioCall::Init), 2);
}

// None of these failures stops the start. If the rate check or the rate change fails, the driver
// stays at 44100 and that is what is read back and reported. Only a failed read leaves nothing to
// report, and then the wanted 48000 is used.
TEST_F(AsioCaptureTest, RateQueriesThatFailFallBackToTheWantedRate) {
    for (AsioCall call : {AsioCall::CanSampleRate, AsioCall::SetSampleRate, AsioCall::GetSampleRate}) {
        driver->script.fail_at = call;
        driver->script.rate = 44100.0;
        ASSERT_TRUE(start({48000, 2, 512, 0})) << capture->LastError();
        EXPECT_EQ(capture->SampleRate(), call == AsioCall::GetSampleRate ? 48000 : 44100);
        stop();
    }
}

// A refused rate is not an error: the capture skips the set call and adopts the driver's 44100.
// The time passed to the callback includes the block being delivered, so the first block of 441
// frames already reads 0.01 and not 0.
TEST_F(AsioCaptureTest, DriverThatCannotRunAtTheWantedRateKeepsItsOwn) {
    driver->script.rates = {44100.0};
    driver->script.rate = 44100.0;
    ASSERT_TRUE(start({48000, 2, 441, 0}));
    EXPECT_EQ(capture->SampleRate(), 44100);
    EXPECT_EQ(driver->calls(AsioCall::SetSampleRate), 0);
    driver->fire(0);
    EXPECT_DOUBLE_EQ(received.last_seconds, 0.01);  // 441 frames at 44100 Hz
}

TEST_F(AsioCaptureTest, DriverThatCanRunAtTheWantedRateIsSetToIt) {
    driver->script.rate = 44100.0;
    ASSERT_TRUE(start({48000, 2, 512, 0}));
    EXPECT_EQ(driver->rate_now(), 48000.0);
    EXPECT_EQ(capture->SampleRate(), 48000);
}

// A driver may answer the rate query with success and still give 0. Asking for 44100 rather than
// the usual 48000 shows that the fallback is the requested rate and not a fixed one.
TEST_F(AsioCaptureTest, RateReadOfZeroMeansTheWantedRate) {
    driver->script.rate_reads = 0.0;
    ASSERT_TRUE(start({44100, 2, 512, 0}));
    EXPECT_EQ(capture->SampleRate(), 44100);
}

// 44099.5 must become 44100; cutting off the fraction would give 44099.
TEST_F(AsioCaptureTest, FractionalRateIsRoundedToNearest) {
    driver->script.rate_reads = 44099.5;
    ASSERT_TRUE(start({48000, 2, 512, 0}));
    EXPECT_EQ(capture->SampleRate(), 44100);
}

// The loaded driver stays loaded across a stop, so two starts need one initialisation. A refused
// switch must not touch the other driver or unload the current one, which is why the first driver
// has to start and deliver again afterwards.
TEST_F(AsioCaptureTest, SameDriverIsReusedAndAnotherNameIsRefused) {
    ASSERT_TRUE(start());
    stop();
    ASSERT_TRUE(start());
    EXPECT_EQ(driver->calls(AsioCall::Init), 1);

    EXPECT_FALSE(start({}, kOtherDriver));
    EXPECT_EQ(capture->LastError(), "ASIO driver switch requires application restart for this build");
    EXPECT_EQ(other->calls(AsioCall::Init), 0);
    EXPECT_EQ(asio_driver_list().current_driver_name(), kDriver);

    ASSERT_TRUE(start());
    driver->fire(0);
    EXPECT_EQ(received.block_count(), 1);
}

// Raw bytes of little-endian values.
template <typename T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    size_t i = 0;
    // Copies each value in the host's byte order, so the result is little-endian only on a
    // little-endian host. The index advances inside the offset, placing value i at i * sizeof(T).
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}

struct ConversionCase {
    const char* name;
    ASIOSampleType type;
    std::vector<uint8_t> bytes;  // four samples
    std::vector<float> expected;
};

TEST_F(AsioCaptureTest, BufferSwitchConvertsEverySampleType) {
    // Integers are divided by their full scale: the 24-bit bytes 00 00 40 are 0x400000, and
    // 4194304 / 8388608 = 0.5. The Int32LSB16, 18, 20 and 24 rows are all scaled as 32-bit values,
    // so 2^14 in the first gives 2^14 / 2^31 = 1 / 2^17. Floats are clamped to -1..1, so 1.5
    // becomes 1. The last four types are not converted: the start succeeds and the channel is
    // silent. Their input is nonzero, so that silence cannot come from the data.
    const ConversionCase cases[] = {
        {"Int16LSB", ASIOSTInt16LSB, bytes_of<int16_t>({16384, -32768, 32767, -1}), {0.5f, -1.0f, 32767.0f / 32768, -1.0f / 32768}},
        {"Int24LSB", ASIOSTInt24LSB, {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff},
         {0.5f, -1.0f, 8388607.0f / 8388608, -1.0f / 8388608}},
        {"Int32LSB", ASIOSTInt32LSB, bytes_of<int32_t>({1 << 30, INT32_MIN, -(1 << 29), 0}), {0.5f, -1.0f, -0.25f, 0.0f}},
        {"Float32LSB", ASIOSTFloat32LSB, bytes_of<float>({1.5f, -3.0f, 0.25f, -1.0f}), {1.0f, -1.0f, 0.25f, -1.0f}},
        {"Int32LSB16", ASIOSTInt32LSB16, bytes_of<int32_t>({1 << 14, 0, 0, 0}), {1.0f / (1 << 17), 0, 0, 0}},
        {"Int32LSB18", ASIOSTInt32LSB18, bytes_of<int32_t>({1 << 16, 0, 0, 0}), {1.0f / (1 << 15), 0, 0, 0}},
        {"Int32LSB20", ASIOSTInt32LSB20, bytes_of<int32_t>({1 << 30, 0, 0, 0}), {0.5f, 0, 0, 0}},
        // Full 32-bit scaling: the 24-bit half-scale value reads as 2^22 / 2^31.
        {"Int32LSB24", ASIOSTInt32LSB24, bytes_of<int32_t>({1 << 22, -(1 << 23), 0, 0}), {1.0f / 512, -1.0f / 256, 0, 0}},
        {"Float64LSB", ASIOSTFloat64LSB, bytes_of<double>({0.5, 0.5, 0.5, 0.5}), {0, 0, 0, 0}},
        {"Int16MSB", ASIOSTInt16MSB, bytes_of<int16_t>({0x0040, 0x0040, 0x0040, 0x0040}), {0, 0, 0, 0}},
        {"Float32MSB", ASIOSTFloat32MSB, bytes_of<float>({0.5f, 0.5f, 0.5f, 0.5f}), {0, 0, 0, 0}},
        {"DSD", ASIOSTDSDInt8LSB1, {1, 1, 1, 1}, {0, 0, 0, 0}},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        asio_driver_list().remove_current_driver();
        capture = std::make_unique<RerAsioCapture>();
        // Lowers the driver's minimum so that the request for 4 frames is not raised; each row has
        // exactly four samples.
        driver->script.min_size = 4;
        // Channel 1 keeps Float32 so that the interleaving is checked too.
        driver->script.sample_types = {{0, c.type}, {1, ASIOSTFloat32LSB}};
        ASSERT_TRUE(start({48000, 2, 4, 0})) << capture->LastError();
        // The arguments are channel, buffer half, data and byte count. Both channels are written
        // to half 1 because fire(1) below hands over that half.
        driver->write_samples(0, 1, c.bytes.data(), c.bytes.size());
        const auto marks = bytes_of<float>({0.125f, 0.25f, 0.375f, 0.5f});
        driver->write_samples(1, 1, marks.data(), marks.size());
        driver->fire(1);
        ASSERT_EQ(received.samples.size(), 8u);
        for (size_t f = 0; f < 4; ++f) {
            EXPECT_FLOAT_EQ(received.samples[2 * f], c.expected[f]) << "frame " << f;
            EXPECT_FLOAT_EQ(received.samples[2 * f + 1], 0.125f * static_cast<float>(f + 1));
        }
        stop();
    }
}

// Three blocks of 480 are 1440 frames, and 1440 / 48000 = 0.03. A rate change reported by the
// driver shows in SampleRate() at once but does not alter the time base: the fourth block gives
// 1920 / 48000 = 0.04, where 44100 would give about 0.0435.
TEST_F(AsioCaptureTest, StreamTimeCountsFramesAtTheStartRate) {
    ASSERT_TRUE(start({48000, 2, 480, 0}));
    driver->fire(0);
    driver->fire(1);
    driver->fire(0);
    EXPECT_EQ(received.block_count(), 3);
    EXPECT_DOUBLE_EQ(received.last_seconds, 0.03);
    driver->report_rate_change(44100.0);
    EXPECT_EQ(capture->SampleRate(), 44100);
    driver->fire(1);
    EXPECT_DOUBLE_EQ(received.last_seconds, 0.04);  // still counted at 48000
    EXPECT_EQ(received.frames, 480u);
    stop();
    EXPECT_EQ(capture->SampleRate(), 0);
    ASSERT_TRUE(start({48000, 2, 480, 0}));
    driver->fire(0);
    EXPECT_DOUBLE_EQ(received.last_seconds, 0.01);  // a new start counts from zero
}

TEST_F(AsioCaptureTest, BlocksThatCannotBeConvertedDeliverNothing) {
    ASSERT_TRUE(start());
    // A double buffer has only the halves 0 and 1. Other indexes, negative ones included, must be
    // dropped before they are used to pick a buffer.
    for (int32_t index : {2, -1, 3}) driver->fire(index);
    EXPECT_EQ(received.block_count(), 0);
    driver->fire(0);
    EXPECT_EQ(received.block_count(), 1);
    stop();

    // One channel without a buffer drops the whole block instead of delivering the other channel
    // alone. The block count carries over from the first run, so it stays at 1.
    driver->script.null_buffer_channels = {1};
    ASSERT_TRUE(start());
    driver->fire(0);
    driver->fire(1);
    EXPECT_EQ(received.block_count(), 1);
    stop();
    driver->fire(0);  // a driver calling after Stop reaches no capture
    EXPECT_EQ(received.block_count(), 1);
}

TEST_F(AsioCaptureTest, TimedBufferSwitchDeliversTheSame) {
    driver->script.use_time_info = true;
    ASSERT_TRUE(start());
    driver->fire(1);
    EXPECT_EQ(received.block_count(), 1);
    EXPECT_EQ(received.channels, 2u);
}

TEST_F(AsioCaptureTest, MessagesTheCaptureServesAreAnsweredYes) {
    ASSERT_TRUE(start());
    // A selector query is answered 1 for requests the capture handles. The direct calls show that
    // 0 is also a normal answer: for a size change to 0 frames, for the resync and latency
    // messages, and for the unknown selector 99. A size change with a real size is answered 1 in
    // the rebuild test below.
    const struct {
        int32_t selector, value, answer;
    } cases[] = {
        {kAsioSelectorSupported, kAsioResetRequest, 1}, {kAsioSelectorSupported, kAsioSupportsTimeInfo, 1},
        {kAsioEngineVersion, 0, 2},                     {kAsioSupportsTimeInfo, 0, 1},
        {kAsioBufferSizeChange, 0, 0},                  {kAsioResyncRequest, 0, 0},
        {kAsioLatenciesChanged, 0, 0},                  {99, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(driver->send_message(c.selector, c.value), c.answer) << c.selector;
}

// Polls `done` for up to 10 s (the service thread acts within milliseconds).
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is checked before the deadline, so it is tried at least once and once more
    // after the last sleep. A slow machine therefore does not fail a condition that came true
    // during that sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A driver that only runs at one size, as a JACK server does: its period.
void run_only_at(ScriptedAsioScript& script, int32_t frames) {
    // With all three limits equal, clamping yields this size whatever the capture asks for.
    script.min_size = script.max_size = script.preferred_size = frames;
}

// Covers both a growing and a shrinking buffer. The totals are one start plus two rebuilds:
// buffers are created and started three times, and stopped and disposed of twice.
TEST_F(AsioCaptureTest, BufferSizeChangeRebuildsAtTheDriversNewSizeAndGoesOn) {
    run_only_at(driver->script, 256);
    ASSERT_TRUE(start());
    driver->fire(0);
    EXPECT_EQ(received.frames, 256u);
    for (const int32_t size : {1024, 64}) {
        const uint32_t before = capture->Rebuilds();
        // The new size has to be in the script before the message is sent, because the rebuild
        // runs on another thread and may query the limits at once. For the same reason the test
        // waits for the rebuild counter before it fires again.
        run_only_at(driver->script, size);
        EXPECT_EQ(driver->send_message(kAsioBufferSizeChange, size), 1);
        ASSERT_TRUE(eventually([&] { return capture->Rebuilds() == before + 1; })) << capture->LastError();
        EXPECT_EQ(driver->created_frames(), size);
        driver->fire(1);
        EXPECT_EQ(received.frames, static_cast<uint32_t>(size));
        EXPECT_EQ(received.channels, 2u);
    }
    EXPECT_EQ(driver->calls(AsioCall::Stop), 2);
    EXPECT_EQ(driver->calls(AsioCall::DisposeBuffers), 2);
    EXPECT_EQ(driver->calls(AsioCall::CreateBuffers), 3);
    EXPECT_EQ(driver->calls(AsioCall::Start), 3);
    EXPECT_EQ(driver->calls(AsioCall::Init), 1);  // a size change needs no new initialisation
    EXPECT_EQ(received.block_count(), 3);
}

// Each block sets the position expected next. After 1256 with 256 frames that is 1512; the block
// arrives at 2280, so 2280 - 1512 = 768 frames are missing. The step back to 100 adds nothing and
// becomes the new base, so 356 follows without a gap. Blocks after a gap are still delivered, and
// a new start clears the count.
TEST_F(AsioCaptureTest, GapsInTheSamplePositionsAreCountedAsDroppedFrames) {
    run_only_at(driver->script, 256);
    ASSERT_TRUE(start());
    driver->fire_at(0, 1000);  // the first block sets where counting begins
    driver->fire_at(1, 1256);
    EXPECT_EQ(capture->DroppedFrames(), 0u);
    driver->fire_at(0, 1256 + 256 + 3 * 256);  // three cycles skipped
    EXPECT_EQ(capture->DroppedFrames(), 3u * 256);
    driver->fire_at(1, 100);  // a position going back (the driver restarted its clock) is no gap
    driver->fire_at(0, 356);
    EXPECT_EQ(capture->DroppedFrames(), 3u * 256);
    EXPECT_EQ(received.block_count(), 5);
    stop();
    ASSERT_TRUE(start());
    EXPECT_EQ(capture->DroppedFrames(), 0u);
}

// Unlike a size change, a reset initialises the driver a second time. The capture keeps its
// callback, so blocks arrive again without a new Start().
TEST_F(AsioCaptureTest, ResetReinitialisesTheDriverAndGoesOn) {
    ASSERT_TRUE(start());
    EXPECT_EQ(driver->send_message(kAsioResetRequest, 0), 1);
    ASSERT_TRUE(eventually([&] { return capture->Rebuilds() == 1; })) << capture->LastError();
    EXPECT_EQ(driver->calls(AsioCall::Init), 2);
    driver->fire(0);
    EXPECT_EQ(received.block_count(), 1);
}

TEST_F(AsioCaptureTest, ARequestThatCannotBeServedReportsTheLossWithTheReason) {
    struct Case {
        int32_t selector;
        AsioCall fails;
        const char* reason;
    } cases[] = {
        {kAsioResetRequest, AsioCall::Init, "ASIO capture lost: ASIOInit failed: the device was unplugged"},
        {kAsioBufferSizeChange, AsioCall::CreateBuffers, "ASIO capture lost: ASIOCreateBuffers failed"},
        {kAsioBufferSizeChange, AsioCall::Start, "ASIO capture lost: ASIOStart failed"},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::string> reasons;
        // The handler is called from another thread while the test polls, hence the mutex around
        // the list.
        capture->SetLostHandler([&](const std::string& reason) {
            std::lock_guard lock(mutex);
            reasons.push_back(reason);
        });
        // Clears the failure settings of the previous row so that the start succeeds. The failure
        // is set only afterwards, and so hits the rebuild instead of the start.
        driver->script = {};
        ASSERT_TRUE(start());
        driver->script.fail_at = c.fails;
        driver->script.init_error_message = "the device was unplugged";
        driver->send_message(c.selector, 512);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !reasons.empty();
        })) << c.reason;
        {
            std::lock_guard lock(mutex);
            // Comparing the whole list also checks that the loss is reported once and not
            // repeated.
            EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
        }
        EXPECT_EQ(capture->LastError(), c.reason);
        const int before = received.block_count();
        driver->fire(0);
        EXPECT_EQ(received.block_count(), before) << "a lost capture delivers nothing more";
        driver->script.fail_at = AsioCall::None;
        stop();
        // The handler refers to the mutex and list of this round, so it must be removed before
        // they go out of scope.
        capture->SetLostHandler(nullptr);
    }
}

// The driver's own message is appended after a colon; without one the error is the bare "ASIOInit
// failed", as the earlier initialisation test expects.
TEST_F(AsioCaptureTest, InitFailureKeepsTheDriversReason) {
    driver->script.fail_at = AsioCall::Init;
    driver->script.init_error_message = "no JACK server is running";
    EXPECT_FALSE(start());
    EXPECT_EQ(capture->LastError(), "ASIOInit failed: no JACK server is running");
}

// Neither an exception derived from std::exception nor a thrown int may travel back into the
// driver. Each replaces the last error, and the third block must still arrive. The plain int
// counter is enough because fire() runs the callback before it returns.
TEST_F(AsioCaptureTest, ExceptionsAreStoredAndCaptureGoesOn) {
    int calls = 0;
    ASSERT_TRUE(capture->Start(kDriver, {}, [&](const float*, uint32_t, uint32_t, double) {
        if (++calls == 1) throw std::runtime_error("boom");
        if (calls == 2) throw 7;
    }));
    driver->fire(0);
    EXPECT_EQ(capture->LastError(), "ASIO callback exception: boom");
    driver->fire(1);
    EXPECT_EQ(capture->LastError(), "ASIO callback unknown exception");
    driver->fire(0);
    EXPECT_EQ(calls, 3);
}

TEST_F(AsioCaptureTest, StopAndDisposeExceptionsAreStoredAndStopGoesOn) {
    const struct {
        AsioCall call;
        AsioFailure failure;
        const char* error;
    } cases[] = {
        {AsioCall::Stop, AsioFailure::ThrowStd, "ASIOStop exception: scripted failure"},
        {AsioCall::Stop, AsioFailure::ThrowOther, "ASIOStop raised an unknown exception"},
        {AsioCall::DisposeBuffers, AsioFailure::ThrowStd, "ASIODisposeBuffers exception: scripted failure"},
        {AsioCall::DisposeBuffers, AsioFailure::ThrowOther, "ASIODisposeBuffers unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        asio_driver_list().remove_current_driver();
        capture = std::make_unique<RerAsioCapture>();
        // A new driver under the same name starts its call counts at zero, so the check for
        // exactly one disposal holds in every round. That count also shows that an exception from
        // ASIOStop does not keep the buffers from being disposed of.
        driver = std::make_shared<ScriptedAsio>();
        register_scripted_asio_driver(kDriver, driver);
        ASSERT_TRUE(start());
        driver->script.fail_at = c.call;
        driver->script.failure = c.failure;
        stop();
        EXPECT_EQ(capture->LastError(), c.error);
        EXPECT_EQ(capture->SampleRate(), 0);
        EXPECT_EQ(capture->Channels(), 0);
        EXPECT_EQ(driver->calls(AsioCall::DisposeBuffers), 1);
    }
}

TEST_F(AsioCaptureTest, StartsAndStopsRaceTheDriverThread) {
    driver->script.run_thread = true;
    driver->script.min_size = 16;
    std::atomic<int> blocks{0};
    std::atomic<bool> stopped{true};
    std::atomic<int> after_stop{0};
    for (int round = 0; round < 40; ++round) {
        // Alternates between the plain and the timed buffer switch, so both entry paths are raced
        // against stop.
        driver->script.use_time_info = round % 2 == 1;
        const uint64_t before = driver->thread_switches();
        stopped.store(false);
        ASSERT_TRUE(capture->Start(kDriver, {48000, 2, 16, 0}, [&](const float* s, uint32_t f, uint32_t c, double) {
            if (stopped.load()) after_stop.fetch_add(1);
            // The volatile read forces a real access to the last sample of the block, so a buffer
            // disposed of during a callback would be touched here and not optimised away.
            volatile float sink = s[f * c - 1];
            static_cast<void>(sink);
            blocks.fetch_add(1);
        }));
        while (driver->thread_switches() < before + 5) std::this_thread::yield();
        stop();
        // Set only once stop() has returned, so any callback that sees it true has run too late.
        // It is cleared again before the next start.
        stopped.store(true);
    }
    EXPECT_GE(blocks.load(), 40);
    EXPECT_EQ(after_stop.load(), 0);
}

TEST_F(AsioCaptureTest, DestroyingARunningCaptureStopsIt) {
    driver->script.run_thread = true;
    std::atomic<int> blocks{0};
    ASSERT_TRUE(capture->Start(kDriver, {}, [&](const float*, uint32_t, uint32_t, double) { blocks.fetch_add(1); }));
    while (blocks.load() < 3) std::this_thread::yield();
    capture.reset();
    // The driver was stopped, which ends and joins its thread before ASIOStop returns, and its
    // buffers were disposed of: no buffer switch can follow.
    EXPECT_EQ(driver->calls(AsioCall::Stop), 1);
    EXPECT_EQ(driver->calls(AsioCall::DisposeBuffers), 1);
}

TEST_F(AsioCaptureTest, CallbackInsidePastTheDrainTimesOutAndStopGoesOn) {
    driver->script.run_thread = true;
    // Stopping the driver must not join its thread here: that thread sits in the callback until
    // release is set, which happens only after stop() returns, so a join would never end.
    driver->script.join_on_stop = false;
    driver->script.period = std::chrono::milliseconds(1);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    ASSERT_TRUE(capture->Start(kDriver, {}, [&](const float* s, uint32_t f, uint32_t c, double) {
        inside.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        volatile float last = s[f * c - 1];  // the block must still be readable
        static_cast<void>(last);
    }));
    while (!inside.load()) std::this_thread::yield();
    stop();
    // The timeout is recorded, but stop still disposes of the buffers and clears the rate rather
    // than waiting for good.
    EXPECT_EQ(capture->LastError(), "ASIO callback drain timeout during stop");
    EXPECT_EQ(driver->calls(AsioCall::DisposeBuffers), 1);
    EXPECT_EQ(capture->SampleRate(), 0);
    release.store(true);

    const uint64_t left = driver->thread_switches();
    while (driver->thread_switches() == left) std::this_thread::yield();  // the late callback has left

    // It was counted out properly: the next stop drains without a timeout.
    driver->script.join_on_stop = true;
    std::atomic<int> blocks{0};
    ASSERT_TRUE(capture->Start(kDriver, {}, [&](const float*, uint32_t, uint32_t, double) {
        // The first block leaves a known text as the last error. A drain timeout in the following
        // stop would overwrite it, so finding the marker afterwards proves that the late callback
        // was not still counted as inside. Waiting for a second block makes sure that the first
        // exception has been stored.
        if (blocks.fetch_add(1) == 0) throw std::runtime_error("marker");
    }));
    while (blocks.load() < 2) std::this_thread::yield();
    stop();
    EXPECT_EQ(capture->LastError(), "ASIO callback exception: marker");
}

TEST(AsioDeviceList, DriversAreListedWithTheirLabels) {
    register_scripted_asio_driver(kDriver, std::make_shared<ScriptedAsio>());
    const std::vector<std::string> names = list_asio_drivers();
    ASSERT_FALSE(names.empty());
    const std::vector<AudioDeviceInfo> list = asio_device_list();
    // Must be an ASSERT, because the loop uses the same index for both lists. The size is compared
    // with the names and not with a fixed number, since the list holds more than the driver
    // registered here.
    ASSERT_EQ(list.size(), names.size());
    bool found = false;
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].id, names[i]);
        EXPECT_EQ(list[i].label, names[i] + " [ASIO]");
        EXPECT_EQ(list[i].backend, kBackendAsio);
        EXPECT_EQ(list[i].sample_rate, 48000u);
        EXPECT_EQ(list[i].channels, 2u);
        EXPECT_FALSE(list[i].is_default);
        EXPECT_FALSE(list[i].is_loopback);
        found = found || names[i] == kDriver;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(names.front(), "JACK Audio Connection Kit");
}

}  // namespace
}  // namespace rer
