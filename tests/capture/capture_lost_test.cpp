// The facade's capture-loss flag over scripted sources: an endpoint whose stream dies and a
// driver that asks for a reset it cannot get through raise it with their reason and write an
// ERROR line to the event log; an ordinary stop, a recovered reset and the next start leave it
// down.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_backend.h"
#include "core/event_log.h"
#include "platform/asio/scripted_asio_driver.h"
#include "platform/coreaudio/hresult.h"
#include "platform/coreaudio/scripted_provider.h"
#include "platform/coreaudio/wave_format.h"

namespace rer {
namespace {

using namespace coreaudio;
using namespace std::chrono_literals;

// The driver is registered under this name and requested by it as the device id, so both sides
// must use the same constant.
constexpr char kDriver[] = "Scripted Loss Driver";

// The condition is tested before the clock, so one that already holds returns without sleeping.
// False means it still did not hold after 10 s. It runs on the test's thread while capture goes
// on, so it should read only state that may be shared between threads.
template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reads the whole file anew on each call. A file that cannot be opened gives an empty string, so
// the caller's search for its line fails there and not here.
std::string event_log_text() {
    std::ifstream in(kEventLogFileName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The callback holds a reference to the counter, not a copy, and runs on the source's thread while
// the test polls, hence the atomic.
CaptureCallback counting(std::atomic<uint64_t>& blocks) {
    return [&blocks](const uint8_t*, uint64_t, uint32_t, uint16_t) { blocks.fetch_add(1); };
}

// Runs the endpoint capture against one scripted microphone. The backend is built before SetUp
// installs the provider, so nothing may need an endpoint until start() is called.
class EndpointLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedEndpoint mic;
        mic.id = "mic";
        mic.flow = eCapture;
        mic.friendly_name = "Microphone";
        mic.mix_format = format_bytes(make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 48000, 32, 32));
        ScriptedPacket packet;
        packet.frames = 480;
        // The byte count must agree with the mix format: 2 channels of 4-byte floats are 8 bytes a
        // frame, so 480 frames, 10 ms at 48 kHz, take 3840 bytes.
        packet.bytes.assign(480 * 8, 0);
        mic.packets = {packet};
        // One packet served over and over keeps the stream alive until the test stops it or makes
        // it fail.
        mic.repeat_packets = true;
        provider->add_endpoint(mic);
        set_endpoint_provider(provider);
    }
    void TearDown() override {
        // The backend goes first, so that its capture has ended before the scripted provider is
        // taken away. Clearing the provider keeps it from leaking into later tests.
        backend.reset();
        set_endpoint_provider(nullptr);
    }
    static RerAudioBackend::StartRequest request() {
        RerAudioBackend::StartRequest r;
        r.backend = kBackendWasapi;
        r.device_id = "mic";
        return r;
    }
    // Shared with the global provider slot; the test keeps its own handle so that it can inject
    // failures while the capture runs.
    std::shared_ptr<ScriptedEndpointProvider> provider = std::make_shared<ScriptedEndpointProvider>();
    // Counted into by the capture callback: it outlives the backend, which TearDown ends.
    std::atomic<uint64_t> blocks{0};
    std::unique_ptr<RerAudioBackend> backend = std::make_unique<RerAudioBackend>();
};

TEST_F(EndpointLossTest, StreamThatDiesRaisesTheFlagWithTheThreadsText) {
    ASSERT_TRUE(backend->start(request(), counting(blocks))) << backend->last_error();
    // Blocks must flow first: a failure met before that would be a failed start, not a lost
    // capture.
    ASSERT_TRUE(eventually([&] { return blocks.load() >= 3; }));
    EXPECT_FALSE(backend->capture_lost());
    // The failure is armed from the test's thread and met by the capture thread at its next query
    // for a packet.
    provider->fail("GetNextPacketSize", AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_TRUE(eventually([&] { return backend->capture_lost(); }));
    const std::string reason = "GetNextPacketSize failed: " + hresult_text(AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(backend->last_error(), reason);
    // The file is read without waiting once the flag is seen, so the line must have been written
    // before the flag goes up.
    EXPECT_NE(event_log_text().find("ERROR: Capture lost: " + reason), std::string::npos) << event_log_text();
    EXPECT_EQ(backend->backend_name(), "WASAPI");  // the recording layer ends the take and stops

    backend->stop();
    // An injected failure stays armed until cleared; left in place, it would hit the second
    // capture as well.
    provider->clear_failures();
    ASSERT_TRUE(backend->start(request(), counting(blocks))) << backend->last_error();
    EXPECT_FALSE(backend->capture_lost()) << "a new start begins without a loss";
}

TEST_F(EndpointLossTest, StopIsNoLoss) {
    ASSERT_TRUE(backend->start(request(), counting(blocks))) << backend->last_error();
    ASSERT_TRUE(eventually([&] { return blocks.load() >= 3; }));
    // Stop joins the capture thread: whatever the stop made it see has been reported by now.
    backend->stop();
    EXPECT_FALSE(backend->capture_lost());
    EXPECT_EQ(backend->last_error(), "");
}

class DriverLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver list is shared by the whole process, so a driver left current by an earlier
        // test is removed before this one is registered.
        asio_driver_list().remove_current_driver();
        // Equal minimum, maximum and preferred sizes leave 256 as the only size on offer. The
        // request asks for 512, and the start has to succeed all the same.
        driver->script.min_size = driver->script.max_size = driver->script.preferred_size = 256;
        driver->script.run_thread = true;
        // The driver's own thread switches buffers every 500 microseconds, so the few blocks a
        // test waits for arrive within milliseconds.
        driver->script.period = 500us;
        register_scripted_asio_driver(kDriver, driver);
    }
    void TearDown() override {
        // The capture has to let go of the driver before the list drops it.
        backend.reset();
        asio_driver_list().remove_current_driver();
    }
    static RerAudioBackend::StartRequest request() {
        RerAudioBackend::StartRequest r;
        r.backend = kBackendAsio;
        r.device_id = kDriver;
        r.frames_per_buffer = 512;
        return r;
    }
    std::shared_ptr<ScriptedAsio> driver = std::make_shared<ScriptedAsio>();
    // Counted into by the capture callback: it outlives the backend, which TearDown ends.
    std::atomic<uint64_t> blocks{0};
    std::unique_ptr<RerAudioBackend> backend = std::make_unique<RerAudioBackend>();
};

TEST_F(DriverLossTest, ResetThatCannotReinitialiseRaisesTheFlagWithTheDriversReason) {
    ASSERT_TRUE(backend->start(request(), counting(blocks))) << backend->last_error();
    ASSERT_TRUE(eventually([&] { return blocks.load() >= 3; }));
    // Set only once capture is running, so the first initialisation succeeds and the one made for
    // the reset fails. The request is sent last because it sets off that second attempt.
    driver->script.fail_at = AsioCall::Init;
    driver->script.init_error_message = "no JACK server is running";
    driver->send_message(kAsioResetRequest, 0);
    ASSERT_TRUE(eventually([&] { return backend->capture_lost(); }));
    // The text is built in layers: the driver's message, the call that failed, then the loss
    // prefix. The log line puts "ERROR: Capture lost: " before all of it.
    const std::string reason = "ASIO capture lost: ASIOInit failed: no JACK server is running";
    EXPECT_EQ(backend->last_error(), reason);
    EXPECT_NE(event_log_text().find("ERROR: Capture lost: " + reason), std::string::npos) << event_log_text();
    backend->stop();
    EXPECT_EQ(backend->backend_name(), "None");
}

TEST_F(DriverLossTest, SizeChangeIsNoLossAndCaptureGoesOnAtTheNewSize) {
    ASSERT_TRUE(backend->start(request(), counting(blocks))) << backend->last_error();
    ASSERT_TRUE(eventually([&] { return blocks.load() >= 3; }));
    // The new size is in the script before the message goes out, so the buffers made in answer to
    // it can only be of 1024 frames.
    driver->script.min_size = driver->script.max_size = driver->script.preferred_size = 1024;
    driver->send_message(kAsioBufferSizeChange, 1024);
    ASSERT_TRUE(eventually([&] { return driver->created_frames() == 1024 && driver->thread_switches() > 10; }));
    // The count is taken after the buffers were recreated, so three more blocks show delivery at
    // the new size and not leftovers from the old.
    const uint64_t before = blocks.load();
    ASSERT_TRUE(eventually([&] { return blocks.load() > before + 3; })) << "capture goes on at the new size";
    EXPECT_FALSE(backend->capture_lost());
    EXPECT_EQ(backend->last_error(), "");
}

// The same initialisation failure as in the reset test, but met by the first start: start()
// returns false, the text lacks the "ASIO capture lost: " prefix and the flag stays down, since
// nothing was running that could be lost.
TEST(DriverStartTest, NoServerKeepsTheDriversReasonInTheStartFailure) {
    asio_driver_list().remove_current_driver();
    auto driver = std::make_shared<ScriptedAsio>();
    driver->script.fail_at = AsioCall::Init;
    // The code does not show in the expected text: where the driver gives a message of its own,
    // that message is reported.
    driver->script.fail_code = ASE_NotPresent;
    driver->script.init_error_message = "no JACK server is running";
    register_scripted_asio_driver(kDriver, driver);
    {
        // The inner scope ends the backend before the driver is removed below, the order TearDown
        // keeps for the fixture's tests.
        RerAudioBackend backend;
        RerAudioBackend::StartRequest r;
        r.backend = kBackendAsio;
        r.device_id = kDriver;
        EXPECT_FALSE(backend.start(r, [](const uint8_t*, uint64_t, uint32_t, uint16_t) {}));
        EXPECT_EQ(backend.last_error(), "ASIOInit failed: no JACK server is running");
        EXPECT_FALSE(backend.capture_lost());
    }
    asio_driver_list().remove_current_driver();
}

}  // namespace
}  // namespace rer
