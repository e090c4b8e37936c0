// The endpoint layer's own answers: result texts, apartments, task memory, text conversion,
// and the sound-server provider without a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/coreaudio/endpoint_api.h"
#include "platform/coreaudio/scripted_provider.h"

namespace rer::coreaudio {
namespace {

TEST(HresultText, KnownCodesThenTheTwoFallBacks) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // The IDispatch number is the low 16 bits minus 0x200: 0x0201 gives 1, and 0xFFFF gives 65535
    // - 512 = 65023. An offset of 0 (0x80040200) or a different upper half (0x80050000) falls
    // through to the unknown text.
    const Case cases[] = {
        {0x80004005u, "Unspecified error."},
        {0x88890004u, "The audio endpoint device has been unplugged, or the sound server went away."},
        {0x80040201u, "IDispatch error #1"},
        {0x8004FFFFu, "IDispatch error #65023"},
        {0x80040200u, "Unknown error 0x80040200"},
        {0x12345678u, "Unknown error 0x12345678"},
        {0x80050000u, "Unknown error 0x80050000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hresult_text(make_hresult(c.code)), c.text) << std::hex << c.code;
    }
}

// Runs `body` on a fresh thread, which starts without an apartment.
template <typename Body>
void on_new_thread(Body body) {
    // Joining before returning keeps the steps in sequence, so a caller may change the provider
    // afterwards, and the apartment state ends with the thread instead of staying on the test's
    // main thread.
    std::thread t(body);
    t.join();
}

TEST(ComApartment, AnswersPerThread) {
    on_new_thread([] {
        EXPECT_FALSE(com_initialized_on_this_thread());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // The refused call enters nothing, so the two successful calls above need exactly two
        // CoUninitialize calls: after the first the thread is still initialized, after the second
        // it is not.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_TRUE(com_initialized_on_this_thread());
        CoUninitialize();
        EXPECT_FALSE(com_initialized_on_this_thread());
    });
    // Another thread's apartment is not this one's.
    on_new_thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The outer thread is still apartment-threaded here. If the state were shared, the inner
        // call would answer RPC_E_CHANGED_MODE instead of S_OK.
        on_new_thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); CoUninitialize(); });
        CoUninitialize();
    });
}

TEST(ComApartment, FallsBackToTheThreadsModelAndBalancesOnlyWhatItEntered) {
    on_new_thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            ComApartment com;  // multithreaded refused, apartment-threaded joins
            EXPECT_TRUE(com.ok());
            // S_FALSE still counts as an entry, so the destructor has to leave once, and only
            // once, for the next check to hold.
            EXPECT_EQ(com.result(), S_FALSE);
        }
        EXPECT_TRUE(com_initialized_on_this_thread());  // the outer apartment is still entered
        CoUninitialize();
        EXPECT_FALSE(com_initialized_on_this_thread());
    });
    auto provider = std::make_shared<ScriptedEndpointProvider>();
    // With entry itself failing, ComApartment must not leave an apartment it never entered, and
    // the enumerator call must refuse the thread and leave the pointer null.
    provider->fail("CoInitializeEx", E_FAIL);
    set_endpoint_provider(provider);
    on_new_thread([] {
        {
            ComApartment com;
            EXPECT_FALSE(com.ok());
            EXPECT_EQ(com.result(), E_FAIL);
        }
        EXPECT_FALSE(com_initialized_on_this_thread());
        IMMDeviceEnumerator* e = nullptr;
        EXPECT_EQ(CoCreateDeviceEnumerator(CLSCTX_ALL, &e), CO_E_NOTINITIALIZED);
        EXPECT_EQ(e, nullptr);
    });
    // The provider is process-wide, so the scripted failure would otherwise reach later tests.
    set_endpoint_provider(nullptr);
}

TEST(TaskMemory, FormatsAndTextsAreCountedUntilFreed) {
    // Blocks are compared with this starting count, so allocations made earlier in the process do
    // not matter.
    const int64_t before = co_task_mem_live_blocks();
    const WaveFormatExtensible x = make_extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 32, 24);
    WaveFormatEx* copy = copy_wave_format(&x.format);
    ASSERT_NE(copy, nullptr);
    // Only the header is passed to the copy, yet the whole extensible structure must arrive.
    EXPECT_EQ(std::memcmp(copy, &x, sizeof x), 0);  // header plus its 22 extra bytes
    PropVariant v;
    v.vt = VT_LPWSTR;
    v.pwszVal = co_task_mem_u16(u"name");
    // Two blocks are live: the copied format and the text. PropVariantClear releases the second.
    EXPECT_EQ(co_task_mem_live_blocks(), before + 2);
    PropVariantClear(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    CoTaskMemFree(copy);
    // Freeing null must leave the count alone; otherwise it would end one below the start.
    CoTaskMemFree(nullptr);
    EXPECT_EQ(co_task_mem_live_blocks(), before);
}

TEST(TextConversion, RoundTripsAndReplacesMalformedInput) {
    // The sequences take two, three and four bytes. The last becomes a surrogate pair in UTF-16,
    // so the round trip covers pairs too.
    const std::string text = "Mikrofon \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\xA4";  // a, euro, a non-BMP sign
    const std::u16string wide = utf8_to_utf16(text);
    EXPECT_EQ(wide, u"Mikrofon \u00E4 \u20AC \U0001F3A4");
    EXPECT_EQ(utf16_to_utf8(wide), text);
    // The literal is split because a hex escape would otherwise take the following b as another
    // digit. 0xFF is never valid UTF-8 and the final 0xC3 lacks its continuation byte; each
    // becomes one U+FFFD, and the b between them survives.
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
    EXPECT_EQ(utf16_to_utf8(std::u16string(u"x") + char16_t(0xD800)), "x\xEF\xBF\xBD");
    EXPECT_TRUE(utf8_to_utf16("").empty());
}

TEST(WaveFormats, SampleTypesFollowTagSubFormatAndContainer) {
    struct Case {
        WaveFormatEx header;
        bool extensible;
        Guid sub;
        SampleType type;
    };
    const auto plain = [](uint16_t tag, uint16_t bits) { return plain_format(tag, 2, 48000, bits); };
    const Case cases[] = {
        {plain(WAVE_FORMAT_IEEE_FLOAT, 32), false, {}, SampleType::Float32},
        {plain(WAVE_FORMAT_IEEE_FLOAT, 64), false, {}, SampleType::Unsupported},
        {plain(WAVE_FORMAT_PCM, 24), false, {}, SampleType::Pcm24},
        {plain(WAVE_FORMAT_PCM, 12), false, {}, SampleType::Unsupported},
        {plain(2, 16), false, {}, SampleType::Unsupported},
        {{}, true, KSDATAFORMAT_SUBTYPE_PCM, SampleType::Pcm32},
        {{}, true, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, SampleType::Float32},
        {{}, true, Guid{7, 0, 0x10, {}}, SampleType::Unsupported},
    };
    for (const Case& c : cases) {
        if (c.extensible) {
            // 24 valid bits in a 32-bit container: the PCM row expects Pcm32, so the container
            // decides the type, not the valid bits.
            const WaveFormatExtensible x = make_extensible(c.sub, 2, 48000, 32, 24);
            EXPECT_EQ(sample_type_of(x.format), c.type);
        } else {
            EXPECT_EQ(sample_type_of(c.header), c.type) << c.header.format_tag << "/" << c.header.bits_per_sample;
        }
    }
    // An extensible tag without its extra bytes describes nothing usable.
    WaveFormatEx bare = plain(WAVE_FORMAT_EXTENSIBLE, 32);
    EXPECT_EQ(sample_type_of(bare), SampleType::Unsupported);
}

TEST(SoundServerProvider, WithoutAServerNoEnumeratorIsMade) {
    const char* old = std::getenv("PULSE_SERVER");
    // The text is copied because setenv may invalidate the pointer from getenv; old serves
    // afterwards only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    // A socket path that does not exist makes the result independent of any sound server running
    // on the machine.
    setenv("PULSE_SERVER", "unix:/nonexistent/rer-no-server", 1);
    set_endpoint_provider(nullptr);
    {
        // Without an apartment the call could answer CO_E_NOTINITIALIZED and hide the missing
        // server. Declared first, it also outlives the enumerator pointer.
        ComApartment com;
        ComPtr<IMMDeviceEnumerator> e;
        EXPECT_EQ(CoCreateDeviceEnumerator(CLSCTX_ALL, e.put()), AUDCLNT_E_SERVICE_NOT_RUNNING);
        EXPECT_FALSE(e);
    }
    // An unset variable is removed again rather than left as an empty one.
    if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace rer::coreaudio
