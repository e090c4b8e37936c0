// The driver host layer: the process-wide list, loading by name, forwarding, and the scripted
// driver's own promises that the capture tests rely on.
#include "platform/asio/asio_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/asio/jack_asio_driver.h"
#include "platform/asio/scripted_asio_driver.h"

namespace rer {
namespace {

// Returns the names the process-wide list writes into 32-byte slots, reading only the first n
// slots the call reports. The slots are sized up front and never resized, so the pointers stay
// valid. max_names must not be negative, because it is cast to size_t for the slot count.
std::vector<std::string> names_from_list(int32_t max_names) {
    std::vector<std::array<char, 32>> slots(static_cast<size_t>(max_names));
    std::vector<char*> pointers;
    for (auto& s : slots) {
        s.fill('x');  // every slot must come back terminated
        pointers.push_back(s.data());
    }
    const int32_t n = asio_driver_list().get_driver_names(pointers.data(), max_names);
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) {
        // The search stops at the slot's 32 bytes, so a name that fills its slot without a
        // terminator is reported here.
        EXPECT_NE(std::memchr(slots[static_cast<size_t>(i)].data(), '\0', 32), nullptr);
        out.emplace_back(slots[static_cast<size_t>(i)].data());
    }
    return out;
}

TEST(AsioHost, EveryCallWithoutALoadedDriverIsNotPresent) {
    // The list is shared by the whole process, so a driver left loaded elsewhere would answer
    // these calls instead.
    asio_driver_list().remove_current_driver();
    ASIODriverInfo info{};
    int32_t a = 0, b = 0, c = 0, d = 0;
    double rate = 0;
    ASIOBufferInfo buffer{};
    ASIOCallbacks callbacks{};
    ASIOChannelInfo channel{};
    // A braced list is evaluated left to right, so all the calls have been made, in this order,
    // before the first result is checked.
    const ASIOError results[] = {
        ASIOInit(&info), ASIOGetChannels(&a, &b), ASIOGetBufferSize(&a, &b, &c, &d), ASIOCanSampleRate(48000),
        ASIOSetSampleRate(48000), ASIOGetSampleRate(&rate), ASIOCreateBuffers(&buffer, 1, 64, &callbacks),
        ASIOGetChannelInfo(&channel), ASIOStart(), ASIOStop(), ASIODisposeBuffers(),
    };
    for (ASIOError e : results) EXPECT_EQ(e, ASE_NotPresent);
}

TEST(AsioHost, ListYieldsAtMost64TerminatedNamesJackFirst) {
    // 40 characters cannot fit a 32-byte slot, which holds 31 plus the terminator.
    const std::string long_name(40, 'L');
    register_scripted_asio_driver(long_name, std::make_shared<ScriptedAsio>());
    for (int i = 0; i < 70; ++i) register_scripted_asio_driver("Scripted " + std::to_string(i), std::make_shared<ScriptedAsio>());

    // 71 scripted drivers plus the JACK one exceed 64, so asking for 100 shows the list's own
    // limit, while asking for 3 below shows the caller's.
    const std::vector<std::string> names = names_from_list(100);
    ASSERT_EQ(names.size(), 64u);
    EXPECT_EQ(names[0], kJackAsioDriverName);
    // Positions 1 and 2 rely on these drivers being the first scripted ones registered in the
    // process.
    EXPECT_EQ(names[1], long_name.substr(0, 31));
    EXPECT_EQ(names[2], "Scripted 0");
    EXPECT_EQ(names_from_list(3).size(), 3u);
    // The truncated name is the one that loads it.
    EXPECT_TRUE(asio_driver_list().load_driver(long_name.substr(0, 31)));
    asio_driver_list().remove_current_driver();
}

TEST(AsioHost, LoadingByNameForwardsToThatDriver) {
    auto first = std::make_shared<ScriptedAsio>();
    auto second = std::make_shared<ScriptedAsio>();
    // Different input counts reveal which driver answered a forwarded call.
    first->script.inputs = 3;
    second->script.inputs = 5;
    register_scripted_asio_driver("First", first);
    register_scripted_asio_driver("Second", second);
    AsioDriverList& list = asio_driver_list();

    EXPECT_FALSE(list.load_driver("Nobody"));
    ASSERT_TRUE(list.load_driver("First"));
    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(ASIOGetChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 3);
    AsioDriver* instance = list.current_driver();
    EXPECT_TRUE(list.load_driver("First"));  // the same name keeps the instance
    EXPECT_EQ(list.current_driver(), instance);

    // Loading another name replaces the current driver without a remove in between.
    ASSERT_TRUE(list.load_driver("Second"));
    EXPECT_EQ(list.current_driver_name(), "Second");
    ASSERT_EQ(ASIOGetChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 5);
    list.remove_current_driver();
    EXPECT_EQ(list.current_driver(), nullptr);
}

TEST(AsioHost, ScriptedDriverFailsAtTheScriptedCall) {
    auto s = std::make_shared<ScriptedAsio>();
    register_scripted_asio_driver("Failing", s);
    ASSERT_TRUE(asio_driver_list().load_driver("Failing"));
    // The test shares the driver object with the registry, so script changes made after loading
    // apply from the next call. Only the scripted call fails; ASIOGetChannels still succeeds.
    s->script.fail_at = AsioCall::GetBufferSize;
    s->script.fail_code = ASE_InvalidMode;
    int32_t a, b, c, d;
    EXPECT_EQ(ASIOGetBufferSize(&a, &b, &c, &d), ASE_InvalidMode);
    EXPECT_EQ(ASIOGetChannels(&a, &b), ASE_OK);
    s->script.fail_at = AsioCall::Stop;
    s->script.failure = AsioFailure::ThrowStd;
    EXPECT_THROW(ASIOStop(), std::runtime_error);
    s->script.failure = AsioFailure::ThrowOther;
    // An int does not derive from std::exception, so this shows that any thrown type passes
    // through the forwarding call unchanged.
    EXPECT_THROW(ASIOStop(), int);
    asio_driver_list().remove_current_driver();
}

// Sizes are those of the container: 24 bits held in a 32-bit word count 4 bytes. The last row
// expects 0 for a type without a known size.
TEST(AsioHost, SampleSizesOfTheTypes) {
    const struct {
        ASIOSampleType type;
        int32_t bytes;
    } cases[] = {{ASIOSTInt16LSB, 2}, {ASIOSTInt24LSB, 3},   {ASIOSTInt32LSB, 4},   {ASIOSTFloat32LSB, 4},
                 {ASIOSTFloat64LSB, 8}, {ASIOSTInt32LSB24, 4}, {ASIOSTInt16MSB, 2}, {ASIOSTDSDInt8NER8, 1},
                 {5, 0}};
    for (const auto& c : cases) EXPECT_EQ(asio_sample_bytes(c.type), c.bytes) << c.type;
}

}  // namespace
}  // namespace rer
