// rer-convert given several files in one call: each is converted on its own, a special file
// among them is refused at once (the call does not hang on it), and the exit status says that
// one of them failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

const std::string kConvert = std::string(RER_BINARY_DIR) + "/tools/rer-convert";

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConvertTool, ConvertsSeveralFilesAndRefusesSpecialOnes) {
    TempDir dir;
    write_bytes(dir.file("a.raw"), std::string(16, '\0'));
    write_bytes(dir.file("b.raw"), std::string(24, '\0'));
    ASSERT_EQ(mkfifo(dir.file("f.raw").c_str(), 0644), 0);
    std::string out;
    // From the folder of the files, where the tool writes its event log.
    const int status = run_command("cd '" + dir.path() + "' && timeout 20 '" + kConvert + "' --no-metadata '" + dir.file("a.raw") +
                                       "' '" + dir.file("f.raw") + "' '" + dir.file("b.raw") + "' 2>&1",
                                   &out);
    EXPECT_EQ(status, 1) << out;  // one of three failed, and it did not hang
    EXPECT_NE(out.find("Conversion failed: RAW file '" + dir.file("f.raw") + "' is not a regular file"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.wav")), 16u + 56);
    EXPECT_EQ(std::filesystem::file_size(dir.file("b.wav")), 24u + 56);
    EXPECT_FALSE(file_exists(dir.file("f.wav")));
}

}  // namespace
}  // namespace rer::test

namespace rer::test {
namespace {

// A take killed while it was recorded for 24-bit FLAC: its RAW (cut off inside a frame, as a
// kill leaves it) and the description the recorder wrote beside it are all rer-convert is given,
// and the take comes back as the 6-channel 96 kHz FLAC file it was meant to become.
TEST(ConvertTool, KilledFlacTakeComesBackInItsOwnEncodingAndShape) {
    TempDir dir;
    const uint16_t channels = 6;
    const uint32_t frames = 9600;
    std::string raw;
    std::vector<float> samples;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint16_t c = 0; c < channels; ++c) {
            const float v = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * (c + 1) * f / 96000.0f);
            samples.push_back(v);
            raw.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    raw.append(6, '\0');  // the start of a frame the kill cut off
    write_bytes(dir.file("Divova_killed.raw"), raw);
    write_bytes(dir.file("Divova_killed.raw.take"),
                "rer-take 1\nrate=96000\nchannels=6\npositions=FL,FR,FC,LFE,BL,BR\n"
                "source_channels=1,2,3,4,5,6\nsample_format=float32\nencoding=flac24\n"
                "start_unix_ns=1798190000000000000\nlabel=Interface\n");
    std::string out;
    ASSERT_EQ(run_command("cd '" + dir.path() + "' && timeout 20 '" + kConvert + "' Divova_killed.raw 2>&1", &out), 0)
        << out;
    const std::string flac = dir.file("Divova_killed.flac");
    ASSERT_TRUE(file_exists(flac)) << out;
    EXPECT_FALSE(file_exists(dir.file("Divova_killed.wav")));
    EXPECT_EQ(run_command("flac -t -s '" + flac + "' 2>&1", &out), 0) << out;
    const SoundFile f = read_sound_file(flac);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 96000u);
    EXPECT_EQ(f.channels, channels);
    ASSERT_EQ(f.frames, frames);
    ASSERT_EQ(f.samples.size(), samples.size());
    float worst = 0.0f;
    for (size_t i = 0; i < samples.size(); ++i) worst = std::max(worst, std::fabs(f.samples[i] - samples[i]));
    EXPECT_LE(worst, 1.0f / 8388608.0f) << "further from the RAW than one 24-bit step";
}

}  // namespace
}  // namespace rer::test

namespace rer::test {
namespace {

// A RAW whose name is as long as a name can be (255 bytes) has no room beside it for a take
// description: rer-convert converts it as a take without one, as it converts any other.
TEST(ConvertTool, LongestLegalNameConverts) {
    TempDir dir;
    const std::string stem(255 - 4, 'n');
    write_bytes(dir.file(stem + ".raw"), std::string(800, '\0'));
    std::string out;
    EXPECT_EQ(run_command("cd '" + dir.path() + "' && timeout 20 '" + kConvert + "' " + stem + ".raw 2>&1", &out), 0)
        << out;
    EXPECT_TRUE(file_exists(dir.file(stem + ".wav"))) << out;
}

}  // namespace
}  // namespace rer::test
