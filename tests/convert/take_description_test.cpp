/*
 * Takes a take description from struct to text file and back, then on to the metadata derived from
 * it, and checks that each step keeps the fields. The second test skips the disk and hands text
 * straight to the parser, which must refuse each malformed variant and name the reason.
 */
#include "convert/take_description.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace rer {
namespace {

TEST(TakeDescriptionTest, WrittenDescriptionReadsBackWithItsMetadata) {
    test::TempDir dir;
    TakeDescription d;
    d.rate = 96000;
    d.channels = 8;
    // Bits 0 to 5 plus 9 and 10: eight set bits, one for each of the 8 channels.
    d.channel_mask = 0x63F;
    d.source_channels = {1, 2, 3, 4, 5, 6, 7, 8};
    d.encoding = Encoding::Pcm24;
    // Above 2^53, so a detour through a double would lose the last digits.
    d.start_unix_ns = 1798190000123456789;
    d.label = "Monitor of\tSurround";
    const std::string path = take_description_path(dir.file("Divova_x.raw"));
    EXPECT_EQ(path, dir.file("Divova_x.raw.take"));
    std::string error;
    ASSERT_TRUE(write_take_description(path, d, &error)) << error;
    const std::string text = test::read_file(path);
    EXPECT_NE(text.find("positions=FL,FR,FC,LFE,BL,BR,SL,SR\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sample_format=float32\n"), std::string::npos) << text;

    TakeDescription back;
    ASSERT_EQ(read_take_description(path, &back, &error), TakeDescriptionRead::Read) << error;
    EXPECT_EQ(back.rate, 96000u);
    EXPECT_EQ(back.channels, 8u);
    EXPECT_EQ(back.channel_mask, 0x63Fu);
    EXPECT_EQ(back.source_channels, d.source_channels);
    EXPECT_EQ(back.encoding, Encoding::Pcm24);
    EXPECT_EQ(back.start_unix_ns, d.start_unix_ns);
    EXPECT_EQ(back.label, "Monitor of Surround");  // control characters as blanks

    const TakeMetadata m = take_metadata_of(back);
    EXPECT_EQ(m.channel_mask, 0x63Fu);
    ASSERT_EQ(m.channel_names.size(), 8u);
    EXPECT_EQ(m.channel_names[3], "LFE");
    // Names follow the set bits in ascending order, so index 7 is the eighth set bit, 0x400, not
    // bit 7.
    EXPECT_EQ(m.channel_names[7], "Side Right");
    EXPECT_EQ(m.start_unix_ns, d.start_unix_ns);

    // A file that does not exist has its own result, apart from a successful read.
    EXPECT_EQ(read_take_description(dir.file("none.raw.take"), &back, &error), TakeDescriptionRead::Absent);
}

// Outside input: anything but the exact layout is refused, with the line that broke it.
TEST(TakeDescriptionTest, MalformedDescriptionsAreRefused) {
    // Ends with a line feed, so a case can append one bad line and leave the rest valid.
    const std::string good = "rer-take 1\nrate=48000\nchannels=2\nsample_format=float32\n";
    const struct {
        std::string text;
        // A part of the expected message, searched for anywhere in the error. The oversized case
        // expects the size message although its filler is not key=value either.
        const char* why;
    } cases[] = {
        {"", "missing rate"},
        {"rer-take 2\nrate=48000\n", "not a take description"},
        {good + "colour=blue\n", "unknown key 'colour'"},
        {good + "rate=48000\n", "repeated key 'rate'"},
        {"rer-take 1\nrate=4000\nchannels=2\nsample_format=float32\n", "bad value for rate"},
        {"rer-take 1\nrate=48000\nchannels=65\nsample_format=float32\n", "bad value for channels"},
        {"rer-take 1\nrate=48000\nchannels=2\nsample_format=int16\n", "bad value for sample_format"},
        {good + "encoding=mp3\n", "bad value for encoding"},
        {good + "positions=FL\n", "1 for 2 channels"},
        {good + "positions=FR,FL\n", "mask order"},
        {good + "positions=FL,XX\n", "mask order"},
        {good + "source_channels=1,2,3\n", "3 for 2 channels"},
        {good + "start_unix_ns=12a\n", "bad value for start_unix_ns"},
        {good + "label=no line feed", "not ended by a line feed"},
        {good + "just text\n", "not key=value"},
        {good + std::string(kMaxTakeDescriptionBytes, '#') + "\n", "larger than"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters so that the oversized case does not flood the log.
        SCOPED_TRACE(c.text.substr(0, 80));
        TakeDescription d;
        // New for each case, so a message left from the case before cannot satisfy the search.
        std::string error;
        EXPECT_FALSE(parse_take_description(c.text, &d, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    TakeDescription d;
    std::string error;
    // The word none stands for no positions: the mask stays 0 and the count need not match the 2
    // channels.
    EXPECT_TRUE(parse_take_description(good + "positions=none\n", &d, &error)) << error;
    EXPECT_EQ(d.channel_mask, 0u);
}

}  // namespace
}  // namespace rer
