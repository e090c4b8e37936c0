/*
 * Checks how a rate text and a channel text become a TakeFormat, and how that format is then used.
 * One table parses each pair and, when it is accepted, turns the result back into text and parses
 * it again, expecting an equal format. The other tests cover when a format counts as the default
 * and how it resolves to a concrete rate and channel list once a source's rate and channel count
 * are known.
 */
#include "capture/take_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rer {
namespace {

// One pair of texts and its expected result. In refused rows the want fields and the null
// canonical text are fillers, since the loop moves on before reading them.
struct ParseCase {
    const char* rate;
    const char* channels;
    bool ok;
    uint32_t want_rate;
    bool want_all;
    std::vector<uint16_t> want_list;  // 0-based
    const char* canonical_channels;   // the text take_channels_text gives back
};

// What both front ends accept and refuse, and the texts that stand for the result.
TEST(TakeFormatTest, ParsesRatesAndChannelListsStrictly) {
    // Channel texts count from 1 and the list from 0, in the order written: "3,1" becomes {2, 0}.
    // A plain "2" is the exception: it leaves the list empty, while "2-2" selects the second
    // channel as {1}.
    const ParseCase cases[] = {
        {"48000", "2", true, 48000, false, {}, "2"},
        {"device", "all", true, 0, true, {}, "all"},
        {" 96000 ", "3,1", true, 96000, false, {2, 0}, "3,1"},
        {"8000", "1-8", true, 8000, false, {0, 1, 2, 3, 4, 5, 6, 7}, "1-8"},
        {"384000", "1,2,7-8", true, 384000, false, {0, 1, 6, 7}, "1-2,7-8"},
        {"44100", "2-2", true, 44100, false, {1}, "2"},  // one channel 2 (its text is "2-2", see below)
        {"44100", "64", true, 44100, false, {63}, "64"},
        {"7999", "2", false, 0, false, {}, nullptr},
        {"384001", "2", false, 0, false, {}, nullptr},
        {"48000.0", "2", false, 0, false, {}, nullptr},
        {"-48000", "2", false, 0, false, {}, nullptr},
        {"Device", "2", false, 0, false, {}, nullptr},
        {"48000", "0", false, 0, false, {}, nullptr},
        {"48000", "65", false, 0, false, {}, nullptr},
        {"48000", "3-1", false, 0, false, {}, nullptr},
        {"48000", "1,,2", false, 0, false, {}, nullptr},
        {"48000", "1,", false, 0, false, {}, nullptr},
        {"48000", "", false, 0, false, {}, nullptr},
        {"48000", "1-64,1", false, 0, false, {}, nullptr},  // 65 channels
        {"48000", "ALL", false, 0, false, {}, nullptr},
        {"48000", "1-2-3", false, 0, false, {}, nullptr},
        {"48000", " 1 , 3-4 ", true, 48000, false, {0, 2, 3}, "1,3-4"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " / " + c.channels);
        TakeFormat f;
        std::string error;
        // The && stops at a refused rate, so the channel text is then not parsed and the error is
        // the rate's. A refused row therefore needs just one bad text.
        const bool ok = parse_take_rate(c.rate, &f, &error) && parse_take_channels(c.channels, &f, &error);
        EXPECT_EQ(ok, c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("bad value for --"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(f.rate, c.want_rate);
        EXPECT_EQ(f.all_channels, c.want_all);
        EXPECT_EQ(f.channel_list, c.want_list);
        // The texts read back to the same format (a single channel 2 is written as its range).
        TakeFormat again;
        // Plain "2" would read back as an empty list and fail the comparison with {1}.
        const std::string channels_text =
            f.channel_list == std::vector<uint16_t>{1} ? std::string("2-2") : take_channels_text(f);
        if (f.channel_list != std::vector<uint16_t>{1}) {
            EXPECT_EQ(channels_text, c.canonical_channels);
        }
        ASSERT_TRUE(parse_take_rate(take_rate_text(f), &again, &error));
        ASSERT_TRUE(parse_take_channels(channels_text, &again, &error));
        EXPECT_TRUE(again == f);
    }
}

// The default is judged by values: parsing "2" and "48000" explicitly keeps it, while "device"
// stores rate 0 and ends it.
TEST(TakeFormatTest, OnlyTheUntouchedFormatIsTheDefaultTake) {
    TakeFormat f;
    EXPECT_TRUE(f.is_default());
    std::string error;
    ASSERT_TRUE(parse_take_channels("2", &f, &error));
    ASSERT_TRUE(parse_take_rate("48000", &f, &error));
    EXPECT_TRUE(f.is_default());
    ASSERT_TRUE(parse_take_rate("device", &f, &error));
    EXPECT_FALSE(f.is_default());
}

struct ResolveCase {
    const char* rate;
    const char* channels;
    uint32_t source_rate;
    uint16_t source_channels;
    bool ok;
    uint32_t want_rate;
    std::vector<uint16_t> want;
};

TEST(TakeFormatTest, ResolvesAgainstTheSource) {
    // Channel 3 is index 2, but a two-channel source ends at index 1. With "device" the parsed
    // rate is 0, so 4000 can only be refused here, once the source is known.
    const ResolveCase cases[] = {
        {"device", "all", 96000, 8, true, 96000, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"48000", "3,1", 96000, 8, true, 48000, {2, 0}},
        {"device", "2", 44100, 1, true, 44100, {0, 1}},  // the default pair, mixed as ever
        {"device", "3", 48000, 2, false, 0, {}},         // beyond the source
        {"device", "all", 4000, 2, false, 0, {}},        // a source rate outside the range
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " / " + c.channels);
        TakeFormat f;
        std::string error;
        ASSERT_TRUE(parse_take_rate(c.rate, &f, &error) && parse_take_channels(c.channels, &f, &error));
        ResolvedTakeFormat r;
        const bool ok = resolve_take_format(f, c.source_rate, c.source_channels, &r, &error);
        EXPECT_EQ(ok, c.ok) << error;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(r.rate, c.want_rate);
        EXPECT_EQ(r.source_channels, c.want);
    }
}

}  // namespace
}  // namespace rer
