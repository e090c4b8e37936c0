// Endpoint capture over the scripted provider: every failure text in its place, the format
// choice, packet conversion and delivery, stopping, and the endpoint list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/wasapi_capture.h"
#include "capture/wasapi_endpoints.h"
#include "capture/wasapi_packet.h"
#include "platform/coreaudio/scripted_provider.h"

namespace rer {
namespace {

using namespace coreaudio;

// These tests run the capture class, the packet converter and the endpoint list against an
// in-process provider whose endpoints, packets and failures are scripted. A fixture installs the
// provider as the process-wide one, a test adds endpoints and failures, and the code under test
// then talks to it as it would to the platform. Captures deliver from their own thread, so tests
// poll for a condition with a time limit and take a mutex or use atomics for what callbacks write.
// Teardown checks that no provider object is left alive, so a capture must be stopped before its
// objects are counted.
std::vector<uint8_t> float_format(uint32_t rate, uint16_t channels) {
    return format_bytes(make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, rate, 32, 32));
}

std::vector<uint8_t> pcm16_format(uint32_t rate, uint16_t channels) {
    return format_bytes(plain_format(WAVE_FORMAT_PCM, channels, rate, 16));
}

// Copies the values' raw memory, so T must be trivially copyable and the bytes come out in the
// host's order. Eight floats give 32 bytes, which is 4 frames of stereo float.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
}

// Runs the predicate on the calling thread at least once, then about every millisecond for up to 5
// seconds. A timeout returns false and reports nothing itself: callers either assert the result or
// let the comparison that follows fail.
template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One delivery. The samples are interleaved, frames * channels of them, and seconds is the stream
// time at the end of the block, not at its start.
struct Block {
    std::vector<float> samples;
    uint32_t frames;
    uint32_t channels;
    double seconds;
};

// Collects what the capture delivers.
struct Recorder {
    // Guards blocks, which the capture thread appends to while the test thread reads.
    std::mutex mutex;
    std::vector<Block> blocks;
    // The returned callback holds a pointer to this recorder, so the recorder has to outlive the
    // capture thread that calls it.
    FloatBlockCallback callback() {
        return [this](const float* s, uint32_t frames, uint32_t channels, double seconds) {
            std::lock_guard<std::mutex> lock(mutex);
            // Widening frames to size_t before multiplying keeps the sample count from wrapping in
            // 32 bits. The samples are copied, so a stored block does not depend on the capture's
            // buffer.
            blocks.push_back({std::vector<float>(s, s + size_t{frames} * channels), frames, channels, seconds});
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks.size();
    }
};

class WasapiCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The block counter is a free function with no tie to this provider, so teardown compares
        // against this starting value instead of zero.
        task_blocks_before_ = co_task_mem_live_blocks();
        set_endpoint_provider(provider);
    }
    void TearDown() override {
        // Stopping comes first because a running thread still holds the client, its services and
        // the format; the two counts below would see them.
        capture.Stop();
        // Everything the thread held is released and freed.
        EXPECT_EQ(provider->live_objects(), 0);
        EXPECT_EQ(co_task_mem_live_blocks(), task_blocks_before_);
        // Uninstalls the scripted provider last, after the counts. With nullptr installed, calls
        // go to the real sound server.
        set_endpoint_provider(nullptr);
    }

    // Queues a default capture endpoint and returns a reference so the test can still script its
    // packets and format answer. The reference points into a vector: use it before the next
    // add_mic and before commit, which clears the vector.
    ScriptedEndpoint& add_mic(std::vector<uint8_t> mix = float_format(48000, 2)) {
        ScriptedEndpoint e;
        e.id = "mic";
        e.flow = eCapture;
        e.is_default = true;
        e.friendly_name = "Microphone";
        e.mix_format = std::move(mix);
        endpoints_.push_back(e);
        return endpoints_.back();
    }
    // Hands the queued endpoints to the provider. Changes to an endpoint belong before this call,
    // and clearing the queue keeps a second commit from adding the same endpoints again.
    void commit() {
        for (auto& e : endpoints_) provider->add_endpoint(e);
        endpoints_.clear();
    }
    // Asks for float samples and leaves the remaining fields at their defaults; tests switch on
    // loopback themselves.
    static RerAudioCaptureConfig float_request(uint32_t rate = 48000, uint32_t channels = 2) {
        RerAudioCaptureConfig c;
        c.sample_rate = rate;
        c.channels = channels;
        c.request_float_format = true;
        return c;
    }
    // Waits until the thread has stored an error (it ends right after).
    std::string wait_error() {
        // The result is not checked: after a timeout the text returned is still empty, and the
        // caller's comparison shows that.
        eventually([&] { return !capture.LastError().empty(); });
        return capture.LastError();
    }

    std::shared_ptr<ScriptedEndpointProvider> provider = std::make_shared<ScriptedEndpointProvider>();
    RerWasapiCapture capture;
    // Declared after capture and so destroyed before it; the Stop in TearDown has ended the
    // writing thread by then.
    Recorder recorder;

private:
    int64_t task_blocks_before_ = 0;
    std::vector<ScriptedEndpoint> endpoints_;
};

// StartById succeeds in each row, because the failure happens later on the capture thread and is
// visible through LastError alone. Each row makes one call fail and checks the text, the published
// format and that nothing stays alive.
TEST_F(WasapiCaptureTest, EveryThreadFailureStoresItsTextAndReleasesEverything) {
    struct Case {
        const char* call;
        // Number of calls of that name that succeed before the failure sets in. With 1 for
        // GetNextPacketSize, the first query finds a packet and the second one fails.
        int skip;
        uint32_t code;
        std::string prefix;  // followed by the code's text unless it is a fixed text
        bool fixed_text;
        // The boundary lies between GetService and Start: up to GetService a failure leaves rate
        // and channels at 0, from Start on they read 48000 and 2.
        bool published;      // rate and channels were published before the failure
    };
    const Case cases[] = {
        {"CoInitializeEx", 0, 0x80004005u, "CoInitializeEx failed in WASAPI thread", true, false},
        {"CoCreateInstance", 0, 0x80040154u, "MMDeviceEnumerator create failed: ", false, false},
        {"GetDevice", 0, 0x80040210u, "GetDevice failed: ", false, false},
        {"Activate", 0, 0x8007000Eu, "Activate(IAudioClient) failed: ", false, false},
        {"GetMixFormat", 0, 0x88890004u, "GetMixFormat failed: ", false, false},
        // The mix format is allocated; the built format and every copy are not.
        {"CoTaskMemAlloc", 1, 0x8007000Eu, "Failed to choose WASAPI capture format", true, false},
        {"Initialize", 0, 0x88890008u, "IAudioClient::Initialize failed: ", false, false},
        {"SetEventHandle", 0, 0x88890011u, "IAudioClient::SetEventHandle failed: ", false, false},
        {"GetService", 0, 0x80004002u, "GetService(IAudioCaptureClient) failed: ", false, false},
        {"Start", 0, 0x88890010u, "IAudioClient::Start failed: ", false, true},
        {"GetNextPacketSize", 0, 0x88890004u, "GetNextPacketSize failed: ", false, true},
        {"GetNextPacketSize", 1, 0x88890004u, "GetNextPacketSize failed: ", false, true},  // after a packet
        {"GetBuffer", 0, 0x80004005u, "GetBuffer failed: ", false, true},
    };
    auto& mic = add_mic();
    // Four stereo frames, hence 8 floats.
    mic.packets = {{4, 0, bytes_of(std::vector<float>(8, 0.25f))}};
    // Repeating lets the fresh capture of each row find a packet, which the GetBuffer row needs to
    // get as far as its failing call.
    mic.repeat_packets = true;
    commit();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " skip " + std::to_string(c.skip));
        // Without this the failure of the previous row would still be armed and could end the
        // thread before the call under test.
        provider->clear_failures();
        provider->fail(c.call, make_hresult(c.code), c.skip);
        // A new object per row starts with an empty error and a rate of 0, so no row can pass on
        // what an earlier one left.
        RerWasapiCapture one;
        ASSERT_TRUE(one.StartById("mic", float_request(), recorder.callback()));
        const std::string expected = c.fixed_text ? c.prefix : c.prefix + hresult_text(make_hresult(c.code));
        eventually([&] { return !one.LastError().empty(); });
        EXPECT_EQ(one.LastError(), expected);
        // Stop joins the thread, so the object count below is final. Rate and channels stay
        // readable afterwards, which the next two checks rely on.
        one.Stop();
        EXPECT_EQ(one.SampleRate(), c.published ? 48000u : 0u);
        EXPECT_EQ(one.Channels(), c.published ? 2u : 0u);
        EXPECT_EQ(provider->live_objects(), 0);
    }
    provider->clear_failures();
}

// A bad id is not reported by the return value of StartById. An empty id fails at the conversion,
// before any lookup, while a well-formed but unknown one gets as far as GetDevice.
TEST_F(WasapiCaptureTest, EmptyOrUnknownIdsEndTheThreadWithTheirTexts) {
    add_mic();
    commit();
    EXPECT_TRUE(capture.StartById("", float_request(), recorder.callback()));
    EXPECT_EQ(wait_error(), "Device id conversion failed");
    RerWasapiCapture other;
    EXPECT_TRUE(other.StartById("no-such-endpoint", float_request(), recorder.callback()));
    eventually([&] { return !other.LastError().empty(); });
    EXPECT_EQ(other.LastError(), "GetDevice failed: " + hresult_text(E_NOTFOUND));
    // This capture is local to the test, so the fixture's Stop does not cover it.
    other.Stop();
    EXPECT_EQ(recorder.count(), 0u);
}

// StartDefault looks up the default endpoint before it returns, so these failures give false and
// the text can be read at once, with no waiting. The last row injects nothing: the one endpoint is
// a microphone, so a loopback request finds no default render endpoint.
TEST_F(WasapiCaptureTest, StartDefaultFailuresMakeTheStartFail) {
    add_mic();
    commit();
    struct Case {
        const char* call;  // nullptr: no failure, but no default render endpoint either
        uint32_t code;
        bool loopback;
        std::string expected;
    };
    const Case cases[] = {
        {"CoInitializeEx", 0x80004005u, false, "CoInitializeEx failed"},
        {"CoCreateInstance", 0x80040154u, false, "MMDeviceEnumerator create failed: " + hresult_text(make_hresult(0x80040154u))},
        {"GetDefaultAudioEndpoint", 0x88890010u, false, "GetDefaultAudioEndpoint failed: " + hresult_text(make_hresult(0x88890010u))},
        {nullptr, 0, true, "GetDefaultAudioEndpoint failed: " + hresult_text(E_NOTFOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        provider->clear_failures();
        if (c.call) provider->fail(c.call, make_hresult(c.code));
        RerWasapiCapture one;
        RerAudioCaptureConfig config = float_request();
        config.loopback = c.loopback;
        EXPECT_FALSE(one.StartDefault(config, recorder.callback()));
        EXPECT_EQ(one.LastError(), c.expected);
    }
    provider->clear_failures();
}

// Both flows have a default endpoint here, so the test shows that loopback picks the render one.
// The request asks for 48000 Hz float, yet the stream is opened with the speakers' own 44100 Hz
// 16-bit format.
TEST_F(WasapiCaptureTest, DefaultLoopbackCapturesTheDefaultRenderEndpointsMixFormat) {
    add_mic();
    ScriptedEndpoint speakers;
    speakers.id = "speakers";
    speakers.flow = eRender;
    speakers.is_default = true;
    speakers.mix_format = pcm16_format(44100, 2);
    provider->add_endpoint(speakers);
    commit();
    provider->fail("AvSetMmThreadCharacteristics", E_FAIL);  // a refused scheduling class is ignored
    RerAudioCaptureConfig config = float_request();
    config.loopback = true;
    ASSERT_TRUE(capture.StartDefault(config, recorder.callback()));
    // A rate other than 0 is the sign that the thread has opened the stream; the checks on the
    // format and flags would race with it otherwise.
    ASSERT_TRUE(eventually([&] { return capture.SampleRate() != 0; }));
    EXPECT_EQ(capture.SampleRate(), 44100u);
    EXPECT_EQ(capture.Channels(), 2u);
    EXPECT_EQ(provider->initialized_format("speakers"), pcm16_format(44100, 2));
    EXPECT_EQ(provider->initialized_flags("speakers"), AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
    EXPECT_TRUE(provider->initialized_format("mic").empty());
    // A second packet query shows that the loop keeps running after the refused scheduling class.
    ASSERT_TRUE(eventually([&] { return provider->call_count("GetNextPacketSize") >= 2; }));
    EXPECT_EQ(provider->call_count("AvSetMmThreadCharacteristics"), 1);
    EXPECT_EQ(capture.LastError(), "");
}

// The mix format, the closest match and the requested formats differ from each other, so the bytes
// the client was initialized with tell which choice was made.
TEST_F(WasapiCaptureTest, FormatChoice) {
    const std::vector<uint8_t> mix = pcm16_format(44100, 2);
    const std::vector<uint8_t> closest = float_format(96000, 6);
    // The mask is set apart from the channel count because the two do not always correspond: a
    // request for 100 channels is cut to 64 but still carries mask 3, as stereo does, while mono
    // gets mask 4.
    const auto built = [](uint32_t rate, uint16_t channels, uint32_t mask) {
        WaveFormatExtensible x = make_extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, rate, 32, 32);
        x.channel_mask = mask;
        return format_bytes(x);
    };
    struct Case {
        const char* name;
        RerAudioCaptureConfig config;
        FormatAnswer answer;
        // Fails a single allocation, so the later copy of the mix format succeeds and capture goes
        // on with it. In the thread failure test the allocations keep failing, and there the
        // choice itself fails.
        bool fail_built_allocation;
        std::vector<uint8_t> expected;
    };
    RerAudioCaptureConfig loopback = float_request();
    loopback.loopback = true;
    // Leaves request_float_format at its default; the rate and channels it names are then not
    // used, and the mix format is taken.
    RerAudioCaptureConfig mix_only;
    mix_only.sample_rate = 48000;
    mix_only.channels = 2;
    const Case cases[] = {
        {"loopback takes the mix format", loopback, FormatAnswer::AcceptAll, false, mix},
        {"no float request takes the mix format", mix_only, FormatAnswer::AcceptAll, false, mix},
        {"accepted float request", float_request(48000, 2), FormatAnswer::AcceptAll, false, built(48000, 2, 3)},
        {"closest match", float_request(48000, 2), FormatAnswer::ClosestMatch, false, closest},
        {"refused without a match", float_request(48000, 2), FormatAnswer::RefuseNoMatch, false, mix},
        {"built format not allocated", float_request(48000, 2), FormatAnswer::AcceptAll, true, mix},
        {"defaults: 48000 Hz mono, front centre", float_request(0, 0), FormatAnswer::AcceptAll, false, built(48000, 1, 4)},
        {"at most 64 channels", float_request(96000, 100), FormatAnswer::AcceptAll, false, built(96000, 64, 3)},
        {"rule of the endpoint: float at its own format", float_request(44100, 2), FormatAnswer::FloatAtMixFormat, false,
         built(44100, 2, 3)},
        {"rule of the endpoint: otherwise the mix format", float_request(48000, 2), FormatAnswer::FloatAtMixFormat, false,
         mix},
    };
    // Gives each row its own endpoint id. Endpoints of earlier rows stay in the provider, and the
    // used format and flags are looked up by id.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEndpoint e;
        e.id = "ep" + std::to_string(n++);
        e.flow = c.config.loopback ? eRender : eCapture;
        e.mix_format = mix;
        e.format_answer = c.answer;
        e.closest_match = closest;
        provider->add_endpoint(e);
        provider->clear_failures();
        // Allocations: the mix format, then the built format.
        if (c.fail_built_allocation) provider->fail("CoTaskMemAlloc", E_OUTOFMEMORY, 1, 1);
        RerWasapiCapture one;
        ASSERT_TRUE(one.StartById(e.id, c.config, recorder.callback()));
        // Waits for either outcome, so a failed start shows its text at once instead of after the
        // full time limit.
        ASSERT_TRUE(eventually([&] { return one.SampleRate() != 0 || !one.LastError().empty(); }));
        EXPECT_EQ(one.LastError(), "");
        // Can be read without a race: the rate is published after Initialize has succeeded, and
        // the wait above saw it.
        const std::vector<uint8_t> used = provider->initialized_format(e.id);
        EXPECT_EQ(used, c.expected);
        // Both plain and extensible formats begin with this header, so copying its size out of the
        // bytes works for either.
        WaveFormatEx header{};
        std::memcpy(&header, c.expected.data(), sizeof header);
        EXPECT_EQ(one.SampleRate(), header.samples_per_sec);
        EXPECT_EQ(one.Channels(), header.channels);
        EXPECT_EQ(provider->initialized_flags(e.id),
                  (c.config.loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0u) | AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
        one.Stop();
    }
    provider->clear_failures();
}

// Calls the converter directly, with no provider or thread. Sample formats it does not convert
// must give zeros, one for each expected sample.
TEST(WasapiPacketConversion, Table) {
    const auto plain = [](uint16_t tag, uint16_t bits, uint16_t channels = 1) {
        return format_bytes(plain_format(tag, channels, 48000, bits));
    };
    // bits is the container size and valid the number of meaningful bits in it; the two differ
    // only in the 24 in 32 row.
    const auto ext = [](const Guid& sub, uint16_t bits, uint16_t valid) {
        return format_bytes(make_extensible(sub, 1, 48000, bits, valid));
    };
    // Writes each value lowest byte first: 0x40000000 becomes 00 00 00 40, which reads back as 0.5
    // of full scale.
    const auto le32 = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> b;
        for (uint32_t x : v) for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
        return b;
    };
    const auto f32 = [](std::initializer_list<float> v) { return bytes_of(std::vector<float>(v)); };
    const Guid other_sub{0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    struct Case {
        const char* name;
        std::vector<uint8_t> format;
        std::vector<uint8_t> data;
        std::vector<float> expected;
    };
    // Integer samples are divided by half their range. 8-bit data is unsigned around 128, so 255
    // gives (255 - 128) / 128 = 127/128; the wider ones are signed, so the 16-bit bytes 00 C0 are
    // -16384 / 32768 = -0.5. Full scale is therefore reached at -1 but not at +1.
    const Case cases[] = {
        {"8-bit PCM", plain(WAVE_FORMAT_PCM, 8), {0, 128, 255}, {-1.0f, 0.0f, 127.0f / 128}},
        {"16-bit PCM", plain(WAVE_FORMAT_PCM, 16), {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00}, {-1.0f, 32767.0f / 32768, 1.0f / 32768}},
        {"24-bit PCM", plain(WAVE_FORMAT_PCM, 24), {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
         {-1.0f, static_cast<float>(8388607.0 / 8388608), -1.0f / 8388608}},
        {"32-bit PCM", plain(WAVE_FORMAT_PCM, 32), le32({0x80000000u, 0x40000000u, 0xFFFFFFFFu}),
         {-1.0f, 0.5f, static_cast<float>(-1.0 / 2147483648.0)}},
        {"12-bit PCM", plain(WAVE_FORMAT_PCM, 12), {1, 2, 3}, {0.0f, 0.0f}},
        {"32-bit float, not clamped", plain(WAVE_FORMAT_IEEE_FLOAT, 32), f32({0.5f, -1.5f}), {0.5f, -1.5f}},
        {"64-bit float", plain(WAVE_FORMAT_IEEE_FLOAT, 64), std::vector<uint8_t>(16, 0x3F), {0.0f, 0.0f}},
        {"extensible float", ext(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32), f32({0.25f, 2.0f}), {0.25f, 2.0f}},
        {"extensible 64-bit float", ext(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 64, 64), std::vector<uint8_t>(16, 0x3F), {0.0f, 0.0f}},
        {"extensible 16-bit PCM", ext(KSDATAFORMAT_SUBTYPE_PCM, 16, 16), {0x00, 0xC0}, {-0.5f}},
        // 24 valid bits in 32-bit containers are read as 32-bit samples.
        {"extensible 24 in 32", ext(KSDATAFORMAT_SUBTYPE_PCM, 32, 24), le32({0x7FFFFF00u, 0x00000100u}),
         {static_cast<float>(0x7FFFFF00 / 2147483648.0), static_cast<float>(256 / 2147483648.0)}},
        {"extensible 20-bit PCM", ext(KSDATAFORMAT_SUBTYPE_PCM, 20, 20), {1, 2, 3, 4, 5}, {0.0f, 0.0f}},
        {"other sub-format", ext(other_sub, 16, 16), {0x00, 0x40}, {0.0f}},
        {"other tag", plain(2, 16), {0x00, 0x40}, {0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveFormatEx header{};
        std::memcpy(&header, c.format.data(), sizeof header);
        std::vector<uint8_t> whole = c.format;
        // Points into the whole byte vector, not at the header copy above, because an extensible
        // format keeps its sub-format and valid bits behind the basic header.
        const auto* format = reinterpret_cast<const WaveFormatEx*>(whole.data());
        const auto frames = static_cast<uint32_t>(c.expected.size() / header.channels);
        // The fill value is in no expected result, so a converter that left its output untouched
        // for an unsupported format would fail.
        std::vector<float> out(c.expected.size(), 99.0f);
        convert_endpoint_packet(*format, c.data.data(), frames, out.data());
        // Exact comparison works because each expected value is a fraction over a power of two
        // that fits a float without rounding.
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(WasapiCaptureTest, PacketsSilentPacketsAndStreamTime) {
    auto& mic = add_mic(pcm16_format(8000, 2));
    mic.format_answer = FormatAnswer::RefuseNoMatch;  // the mix format is captured
    // Interleaved left and right: -32768 and 16384 make the first frame (-1 and 0.5), 0 and 32767
    // the second.
    const std::vector<int16_t> pcm = {-32768, 16384, 0, 32767};  // 2 frames
    mic.packets = {
        {2, 0, bytes_of(pcm)},
        {3, AUDCLNT_BUFFERFLAGS_SILENT, std::vector<uint8_t>(12, 0x55)},  // bytes are not looked at
        {1, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, {}, true},             // null data
        {2, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, bytes_of(pcm)},       // other flags are ignored
    };
    commit();
    ASSERT_TRUE(capture.StartById("mic", float_request(), recorder.callback()));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 4; }));
    // Stop before taking the lock: the callback needs the same mutex, and Stop waits for the
    // thread that runs it.
    capture.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const std::vector<float> converted = {-1.0f, 0.5f, 0.0f, 32767.0f / 32768};
    // A silent packet and one with null data still deliver zeros for their full length: 3 stereo
    // frames give 6 samples, 1 frame gives 2.
    const std::vector<float> expected[] = {converted, std::vector<float>(6, 0.0f), std::vector<float>(2, 0.0f), converted};
    const uint32_t frames[] = {2, 3, 1, 2};
    uint32_t total = 0;
    for (size_t i = 0; i < 4; ++i) {
        const Block& b = recorder.blocks[i];
        total += frames[i];
        EXPECT_EQ(b.frames, frames[i]);
        EXPECT_EQ(b.channels, 2u);
        EXPECT_EQ(b.samples, expected[i]);
        // The total already includes this block, so the expected times are 2, 5, 6 and 8 frames
        // over 8000, ending at 0.001 s.
        EXPECT_DOUBLE_EQ(b.seconds, total / 8000.0);
    }
    // Silent and null packets have to be released like the others.
    EXPECT_EQ(provider->packets_released("mic"), 4u);
}

// A packet marked as a discontinuity is counted before it is delivered, with the frames its
// device position skipped past the end of the packet before it.
TEST_F(WasapiCaptureTest, DiscontinuitiesAreCountedWithTheFramesTheirPositionsSkipped) {
    auto& mic = add_mic();
    const std::vector<uint8_t> two = bytes_of(std::vector<float>(4, 0.25f));
    ScriptedPacket plain{2, 0, two};
    // Flagged as a discontinuity but with no jump in position: it counts as one, with 0 frames
    // skipped.
    ScriptedPacket unknown{2, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, two};
    ScriptedPacket skipped{2, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, two};
    skipped.position_skip = 4800;
    ScriptedPacket late{2, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, two};
    late.position_skip = 7;
    mic.packets = {plain, unknown, plain, skipped, plain, late};
    commit();
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // counters at each delivery
    std::mutex seen_mutex;
    ASSERT_TRUE(capture.StartById("mic", float_request(), [&](const float*, uint32_t, uint32_t, double) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        // Reading the counters inside the callback shows that a discontinuity is already counted
        // when its own packet arrives.
        seen.emplace_back(capture.Discontinuities(), capture.DiscontinuityFrames());
    }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(seen_mutex);
        return seen.size() == 6;
    }));
    capture.Stop();
    // The fourth packet adds 4800 frames and the sixth adds 7, which gives 4807; the unflagged
    // packets between them leave both counters as they were.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 0}, {1, 0}, {1, 0}, {2, 4800}, {2, 4800}, {3, 4807}};
    EXPECT_EQ(seen, expected);
}

TEST_F(WasapiCaptureTest, CallbackExceptionsAreStoredAndCaptureGoesOn) {
    auto& mic = add_mic();
    mic.packets = {{1, 0, bytes_of(std::vector<float>{0.1f, 0.2f})}};
    mic.repeat_packets = true;
    commit();
    std::atomic<int> calls{0};
    ASSERT_TRUE(capture.StartById("mic", float_request(), [&](const float*, uint32_t, uint32_t, double) {
        // fetch_add returns the value before the addition, so the first call throws and the later
        // ones succeed.
        if (calls.fetch_add(1) == 0) throw std::runtime_error("sink is full");
    }));
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    // The text outlasts the deliveries that succeeded after the exception: a good block does not
    // clear it.
    EXPECT_EQ(capture.LastError(), "WASAPI callback exception: sink is full");

    RerWasapiCapture other;
    std::atomic<int> other_calls{0};
    ASSERT_TRUE(other.StartById("mic", float_request(), [&](const float*, uint32_t, uint32_t, double) {
        other_calls.fetch_add(1);
        // An int is not a std::exception and has no message, so it ends up under the fixed text.
        throw 42;
    }));
    // Deliveries come one after another on one thread, so once the second call has begun the
    // exception of the first has been stored.
    ASSERT_TRUE(eventually([&] { return other_calls.load() >= 2; }));
    EXPECT_EQ(other.LastError(), "WASAPI callback unknown exception");
}

TEST_F(WasapiCaptureTest, StopDuringTheIdleSleepEndsTheThreadAndReadsNoMore) {
    RerWasapiCapture idle;
    idle.Stop();  // nothing runs: returns at once
    add_mic();    // no packets: the loop only sleeps
    commit();
    ASSERT_TRUE(capture.StartById("mic", float_request(), recorder.callback()));
    ASSERT_TRUE(eventually([&] { return provider->call_count("GetNextPacketSize") >= 3; }));
    capture.Stop();
    // Stop has joined: the client was stopped and everything released.
    EXPECT_EQ(provider->live_objects(), 0);
    const std::vector<std::string> calls = provider->calls();
    ASSERT_FALSE(calls.empty());
    // The client's Stop is the last call on record, so the thread made no further recorded call
    // after it.
    EXPECT_EQ(calls.back(), "Stop");
    const int polls = provider->call_count("GetNextPacketSize");
    // Leaves time for a thread that was still running to query again and change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(provider->call_count("GetNextPacketSize"), polls);
    EXPECT_EQ(provider->call_count("GetBuffer"), 0);
}

// The stream is event-driven: with no packet ready the thread sleeps on the client's event
// instead of asking every 2 ms (a poll would have asked about 150 times in the 300 ms).
TEST_F(WasapiCaptureTest, WithoutPacketsTheThreadWaitsOnItsEventInsteadOfPolling) {
    add_mic();
    commit();
    ASSERT_TRUE(capture.StartById("mic", float_request(), recorder.callback()));
    ASSERT_TRUE(eventually([&] { return provider->call_count("GetNextPacketSize") >= 1; }));
    const int before = provider->call_count("GetNextPacketSize");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A few queries are allowed because the wait also ends without a packet, as the idle test
    // shows by reaching three of them.
    EXPECT_LE(provider->call_count("GetNextPacketSize") - before, 10);
    EXPECT_EQ(provider->call_count("SetEventHandle"), 1);
    capture.Stop();
    EXPECT_EQ(provider->live_objects(), 0);
}

// The flag is raised once Stop has returned, so a callback that sees it ran too late. Three rounds
// on the same object show that a stopped capture can be started again.
TEST_F(WasapiCaptureTest, NoCallbackRunsAfterStopReturnsAndARestartWorks) {
    auto& mic = add_mic();
    mic.packets = {{480, 0, bytes_of(std::vector<float>(960, 0.5f))}};
    mic.repeat_packets = true;
    commit();
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> delivered{0};
    const auto callback = [&](const float*, uint32_t, uint32_t, double) {
        if (stopped.load()) late.fetch_add(1);
        delivered.fetch_add(1);
    };
    for (int round = 0; round < 3; ++round) {
        // Lowered before the restart, or the deliveries of the new round would be counted as late.
        stopped.store(false);
        delivered.store(0);
        ASSERT_TRUE(capture.StartById("mic", float_request(), callback));
        ASSERT_TRUE(eventually([&] { return delivered.load() >= 10; }));
        capture.Stop();
        stopped.store(true);
        // Gives a straggling callback time to run and be counted before the next round lowers the
        // flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(capture.LastError(), "");
}

class WasapiDeviceListTest : public ::testing::Test {
protected:
    void SetUp() override { set_endpoint_provider(provider); }
    void TearDown() override {
        // Listing runs on the calling thread, so there is nothing to stop before counting.
        EXPECT_EQ(provider->live_objects(), 0);
        set_endpoint_provider(nullptr);
    }
    // Adds to the provider at once, unlike the queue of the capture fixture. A name can be
    // unusable in three ways: absent with nullopt, empty, or stored as a number with
    // name_as_number.
    void add(const std::string& id, EDataFlow flow, bool is_default, std::optional<std::string> name,
             std::vector<uint8_t> mix, uint32_t state = DEVICE_STATE_ACTIVE, bool name_as_number = false) {
        ScriptedEndpoint e;
        e.id = id;
        e.flow = flow;
        e.is_default = is_default;
        e.friendly_name = std::move(name);
        e.name_as_number = name_as_number;
        e.mix_format = std::move(mix);
        e.state = state;
        provider->add_endpoint(e);
    }
    std::shared_ptr<ScriptedEndpointProvider> provider = std::make_shared<ScriptedEndpointProvider>();
};

// Endpoints are added with the flows mixed, yet capture ones must come first, each group in the
// order added. The unplugged one is left out, and an endpoint without a usable name is labelled
// with its id, after the loopback prefix if it is a render endpoint.
TEST_F(WasapiDeviceListTest, CaptureEndpointsThenLoopbackRenderEndpoints) {
    add("spk", eRender, true, "Speakers", float_format(48000, 2));
    add("mic", eCapture, true, "Microphone Ã¤", pcm16_format(44100, 1));
    add("gone", eCapture, false, "Unplugged", float_format(48000, 2), DEVICE_STATE_UNPLUGGED);
    add("line", eCapture, false, std::nullopt, float_format(96000, 4));
    add("hdmi", eRender, false, "", float_format(48000, 8));
    add("odd", eCapture, false, "x", float_format(48000, 2), DEVICE_STATE_ACTIVE, true);
    const std::vector<AudioDeviceInfo> list = wasapi_device_list();
    struct Expected {
        const char* id;
        const char* label;
        uint32_t rate;
        uint16_t channels;
        bool is_default;
        bool is_loopback;
    };
    const Expected expected[] = {
        {"mic", "Microphone Ã¤", 44100, 1, true, false},
        {"line", "line", 96000, 4, false, false},
        {"odd", "odd", 48000, 2, false, false},
        {"spk", "[Loopback] Speakers", 48000, 2, true, true},
        {"hdmi", "[Loopback] hdmi", 48000, 8, false, true},
    };
    // Ends the test on a wrong length, since the loop below indexes the expected table by the
    // list's size.
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(list[i].id, expected[i].id);
        EXPECT_EQ(list[i].label, expected[i].label);
        EXPECT_EQ(list[i].backend, kBackendWasapi);
        EXPECT_EQ(list[i].sample_rate, expected[i].rate);
        EXPECT_EQ(list[i].channels, expected[i].channels);
        EXPECT_EQ(list[i].is_default, expected[i].is_default);
        EXPECT_EQ(list[i].is_loopback, expected[i].is_loopback);
    }
}

TEST_F(WasapiDeviceListTest, FallBacksAndFailures) {
    add("mic", eCapture, false, "Microphone", pcm16_format(44100, 1));
    add("spk", eRender, false, "Speakers", float_format(44100, 6));
    // No default, no readable mix format, no readable names.
    provider->fail("GetMixFormat", E_FAIL);
    provider->fail("OpenPropertyStore", make_hresult(0x80070005u));
    std::vector<WasapiEndpoint> captures = list_wasapi_endpoints(eCapture, false);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].name, "mic");
    // The endpoint is scripted as 44100 Hz mono, so 2 channels and 48000 Hz can only be the
    // fallback for an unreadable mix format.
    EXPECT_EQ(captures[0].channels, 2);
    EXPECT_EQ(captures[0].sample_rate, 48000);
    EXPECT_FALSE(captures[0].is_default);
    EXPECT_FALSE(captures[0].is_loopback);
    // The second argument sets the loopback mark, and at() throws on an empty list, which fails
    // the test instead of reading past the end.
    EXPECT_TRUE(list_wasapi_endpoints(eRender, true).at(0).is_loopback);

    const struct {
        const char* call;
    } breaking[] = {{"CoInitializeEx"}, {"CoCreateInstance"}, {"EnumAudioEndpoints"}};
    for (const auto& b : breaking) {
        SCOPED_TRACE(b.call);
        // Also removes the mix format and name failures from above, so each pass has a single
        // cause.
        provider->clear_failures();
        provider->fail(b.call, E_FAIL);
        EXPECT_TRUE(wasapi_device_list().empty());
    }
    provider->clear_failures();
    provider->fail("GetDefaultAudioEndpoint", E_FAIL);  // tolerated
    // Both endpoints are still listed when the default lookup fails, in contrast to the three
    // failures above, which empty the list.
    EXPECT_EQ(wasapi_device_list().size(), 2u);
}

}  // namespace
}  // namespace rer
