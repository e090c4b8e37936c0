// Once a capture delivers, its real-time thread allocates nothing: this executable replaces the
// global operator new and counts the allocations a thread makes while its own flag is set. The
// capture callback sets the flag on the capture thread at the end of the first period and
// clears it after the last one counted, so everything that thread runs in between is counted:
// the backend's packet or buffer-switch code, the adapter, the normalizer (the resampler at
// different rates) and the capture sink writing both rings.
//
// The replacement is kept to this executable so that it affects no other test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/recording_core.h"
#include "platform/asio/scripted_asio_driver.h"
#include "platform/coreaudio/scripted_provider.h"
#include "platform/coreaudio/wave_format.h"

namespace {

thread_local bool t_counting = false;
std::atomic<uint64_t> g_counted{0};

void* counted_allocation(std::size_t n) {
    if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    return p;
}

void* counted_aligned_allocation(std::size_t n, std::align_val_t align) {
    if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted_allocation(n); }
void* operator new[](std::size_t n) { return counted_allocation(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_allocation(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_allocation(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace rer {
namespace {

using namespace coreaudio;
using namespace std::chrono_literals;

constexpr char kDriver[] = "Scripted Allocation Driver";
constexpr uint64_t kCountedPeriods = 400;

// The capture sink of a recording, with the callback that sets and clears the counting flag.
class CountingSink {
public:
    CountingSink() {
        model.create_processor();
        model.disk_ring.reset(kDiskRingBytes);
        model.analysis_ring.reset(kAnalysisRingBytes);
    }

    CaptureCallback callback() {
        return [this](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t channels) {
            model.on_captured_audio(data, bytes, rate, channels);
            const uint64_t period = periods.fetch_add(1, std::memory_order_acq_rel) + 1;
            if (period == 1) t_counting = true;
            if (period == 1 + kCountedPeriods) {
                t_counting = false;
                // The scripted source goes on delivering as fast as it can until the stop,
                // which a loaded machine may let fill the rings: the periods counted are those
                // that must have lost nothing.
                drops_when_done.store(model.proc_drop_bytes.load() + model.disk_drop_bytes.load());
                done.store(true, std::memory_order_release);
            }
        };
    }

    bool wait_done() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    RecordingCore model;
    std::atomic<uint64_t> periods{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> drops_when_done{0};
};

struct RateCase {
    uint32_t device_rate;  // what the source runs at; the take is at 48000
};

class CaptureAllocation : public ::testing::TestWithParam<RateCase> {
protected:
    void SetUp() override { g_counted.store(0); }
};

// A scripted microphone of stereo float packets of the given sizes, served again and again,
// as the process-wide endpoint provider; it logs no calls, which would allocate.
std::shared_ptr<ScriptedEndpointProvider> scripted_microphone(uint32_t rate, const std::vector<uint32_t>& sizes) {
    auto provider = std::make_shared<ScriptedEndpointProvider>();
    provider->set_call_log(false);
    ScriptedEndpoint mic;
    mic.id = "mic";
    mic.flow = eCapture;
    mic.friendly_name = "Microphone";
    mic.mix_format = format_bytes(make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, rate, 32, 32));
    for (const uint32_t frames : sizes) {
        ScriptedPacket packet;
        packet.frames = frames;
        std::vector<float> samples(2 * frames);
        for (uint32_t k = 0; k < 2 * frames; ++k) samples[k] = 0.001f * static_cast<float>(k % 500) - 0.25f;
        packet.bytes.resize(samples.size() * sizeof(float));
        std::memcpy(packet.bytes.data(), samples.data(), packet.bytes.size());
        mic.packets.push_back(std::move(packet));
    }
    mic.repeat_packets = true;
    provider->add_endpoint(mic);
    set_endpoint_provider(provider);
    return provider;
}

TEST(EndpointPacketLoopAllocation, LongerPacketsThanTheFirstAllocateNothing) {
    g_counted.store(0);
    const auto provider = scripted_microphone(48000, {96, 480, 441, 1024, 2048, 4096, 7, 960});
    std::atomic<uint64_t> packets{0};
    std::atomic<bool> done{false};
    {
        RerWasapiCapture capture;
        ASSERT_TRUE(capture.StartById("mic", {}, [&](const float*, uint32_t, uint32_t, double) {
            const uint64_t n = packets.fetch_add(1) + 1;
            if (n == 1) t_counting = true;
            if (n == 1 + kCountedPeriods) {
                t_counting = false;
                done.store(true);
            }
        }));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        capture.Stop();
        ASSERT_TRUE(done.load()) << capture.LastError();
    }
    EXPECT_EQ(g_counted.load(), 0u) << "allocations in the packet loop after its first packet";
    set_endpoint_provider(nullptr);
}

TEST_P(CaptureAllocation, EndpointCaptureThreadAllocatesNothingAfterTheFirstPacket) {
    // The first packet is the smallest: every later size is new to the capture path.
    const auto provider = scripted_microphone(GetParam().device_rate, {96, 480, 441, 1024, 2048, 7, 960});

    {
        CountingSink sink;
        RerAudioBackend::StartRequest request;
        request.backend = kBackendWasapi;
        request.device_id = "mic";
        ASSERT_TRUE(sink.model.audio_backend.start(request, sink.callback())) << sink.model.audio_backend.last_error();
        const bool finished = sink.wait_done();
        sink.model.audio_backend.stop();
        ASSERT_TRUE(finished) << "only " << sink.periods.load() << " periods arrived";
        EXPECT_EQ(g_counted.load(), 0u) << "allocations on the capture thread after its first packet";
        EXPECT_EQ(sink.drops_when_done.load(), 0u);
    }
    set_endpoint_provider(nullptr);
}

TEST_P(CaptureAllocation, DriverBufferSwitchAllocatesNothingAfterTheFirstPeriod) {
    asio_driver_list().remove_current_driver();
    auto driver = std::make_shared<ScriptedAsio>();
    driver->script.min_size = driver->script.max_size = driver->script.preferred_size = 256;
    driver->script.rate = GetParam().device_rate;
    driver->script.rates = {static_cast<double>(GetParam().device_rate)};
    driver->script.run_thread = true;
    driver->script.period = 200us;
    driver->script.use_time_info = true;
    register_scripted_asio_driver(kDriver, driver);

    {
        CountingSink sink;
        RerAudioBackend::StartRequest request;
        request.backend = kBackendAsio;
        request.device_id = kDriver;
        request.frames_per_buffer = 256;
        ASSERT_TRUE(sink.model.audio_backend.start(request, sink.callback())) << sink.model.audio_backend.last_error();
        const bool finished = sink.wait_done();
        sink.model.audio_backend.stop();
        ASSERT_TRUE(finished) << "only " << sink.periods.load() << " periods arrived";
        EXPECT_EQ(g_counted.load(), 0u) << "allocations on the driver's thread after its first period";
        EXPECT_EQ(sink.drops_when_done.load(), 0u);
    }
    asio_driver_list().remove_current_driver();
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureAllocation, ::testing::Values(RateCase{48000}, RateCase{44100}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(info.param.device_rate);
                         });

// The counter itself: an allocation on a flagged thread is seen, one on another thread is not.
TEST(CaptureAllocationCounter, CountsOnlyTheFlaggedThread) {
    static int* volatile kept = nullptr;  // volatile: the allocation cannot be left out
    g_counted.store(0);
    t_counting = true;
    kept = new int[100];
    t_counting = false;
    std::thread other([] {
        t_counting = false;
        std::vector<int> v(100);
        static_cast<void>(v);
    });
    other.join();
    delete[] kept;
    EXPECT_EQ(g_counted.load(), 1u);
}

}  // namespace
}  // namespace rer
