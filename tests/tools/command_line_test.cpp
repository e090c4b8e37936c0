// The two command-line tools as a user runs them: arguments, exit codes, the files they leave.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

const std::string kConvert = std::string(RER_BINARY_DIR) + "/tools/rer-convert";
const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

int run(const TempDir& dir, const std::string& command, std::string* out = nullptr) {
    return run_command("cd '" + dir.path() + "' && " + command + " 2>&1", out);
}

void write_floats(const std::string& path, const std::vector<float>& v) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                               static_cast<std::streamsize>(v.size() * 4));
}

TEST(CommandLine, BadArgumentsGiveUsageAndTwo) {
    TempDir dir;
    const std::vector<std::string> bad = {
        kRecord + " --bogus",
        kRecord + " --backend pipewire",
        kRecord + " --device x",
        kRecord + " --device -1",
        kRecord + " --seconds 0",
        kRecord + " --seconds",
        kRecord + " --window triangle",
        kConvert,
        kConvert + " a.raw --rate 0",
        kConvert + " a.raw --channels 16384",
        kConvert + " a.raw b.raw -o x.wav",  // -o names the output of one file only
        kConvert + " a.raw --what",
    };
    for (const std::string& cmd : bad) {
        std::string out;
        EXPECT_EQ(run(dir, cmd, &out), 2) << cmd;
        EXPECT_NE(out.find("Usage: "), std::string::npos) << cmd << "\n" << out;
    }
    for (const std::string& tool : {kRecord, kConvert}) {
        std::string out;
        EXPECT_EQ(run(dir, tool + " --help", &out), 0);
        EXPECT_EQ(out.rfind("Usage: ", 0), 0u) << out;
    }
    // Nothing was recorded or converted by any of them.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLine, RecordStartFailureGivesTheBackendTextAndOne) {
    TempDir dir;
    // No driver answers here (the driver list's JACK entry has no server), so the start fails
    // with the facade's text, and the RAW file it had created is removed again.
    std::string list;
    ASSERT_EQ(run(dir, kRecord + " --list", &list), 0);
    if (list.find("\nASIO\t0\t") == std::string::npos) GTEST_SKIP() << "no driver listed";
    std::string out;
    EXPECT_EQ(run(dir, "JACK_DEFAULT_SERVER=rer-nobody " + kRecord + " --backend asio --seconds 1", &out),
              1);
    EXPECT_NE(out.find("ASIO"), std::string::npos) << out;
    EXPECT_EQ(out.find("WAV: "), std::string::npos) << out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".raw") << e.path();
    // Out of range: told so, nothing created.
    TempDir empty;
    EXPECT_EQ(run(empty, kRecord + " --backend asio --device 99 --seconds 1", &out), 1);
    EXPECT_NE(out.find("No source 99 in the ASIO list"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(CommandLine, ConvertNamesKeepsAndReplacesTheWav) {
    TempDir dir;
    const std::vector<float> stereo = sine(440.0, -3.0, 48000, 4800, 2);
    write_floats(dir.file("take.raw"), stereo);
    std::string out;
    ASSERT_EQ(run(dir, kConvert + " take.raw", &out), 0) << out;
    SoundFile f = read_sound_file(dir.file("take.wav"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.samples, stereo);

    // An existing WAV stays unless --force.
    std::ofstream(dir.file("take.wav"), std::ios::trunc) << "mine";
    EXPECT_EQ(run(dir, kConvert + " take.raw", &out), 1);
    EXPECT_NE(out.find("--force"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir.file("take.wav")), "mine");
    ASSERT_EQ(run(dir, kConvert + " take.raw --force", &out), 0) << out;
    EXPECT_EQ(read_sound_file(dir.file("take.wav")).samples, stereo);

    // Rate, channels and output name as given; the same bytes read as mono at 44.1 kHz.
    ASSERT_EQ(run(dir, kConvert + " take.raw --rate 44100 --channels 1 -o mono.wav", &out), 0) << out;
    f = read_sound_file(dir.file("mono.wav"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.rate, 44100u);
    EXPECT_EQ(f.channels, 1u);
    EXPECT_EQ(f.samples, stereo);

    // The output may not be the RAW file itself.
    const std::string raw_before = read_file(dir.file("take.raw"));
    EXPECT_EQ(run(dir, kConvert + " take.raw -o ./take.raw --force", &out), 2);
    EXPECT_EQ(read_file(dir.file("take.raw")), raw_before);

    // A RAW that ends inside a frame is converted up to its last whole frame, and says so.
    std::ofstream(dir.file("odd.raw")) << "123456";
    EXPECT_EQ(run(dir, kConvert + " odd.raw", &out), 0) << out;
    EXPECT_NE(out.find("odd.raw ends in 6 bytes that are not a whole frame; converted its 0 whole frames"),
              std::string::npos)
        << out;
    EXPECT_TRUE(file_exists(dir.file("odd.wav")));
    // A conversion failure is reported with the converter's message.
    ASSERT_EQ(mkfifo(dir.file("fifo.raw").c_str(), 0644), 0);
    EXPECT_EQ(run(dir, kConvert + " fifo.raw", &out), 1);
    EXPECT_NE(out.find("Conversion failed: RAW file 'fifo.raw' is not a regular file"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(dir.file("fifo.wav")));
    EXPECT_EQ(run(dir, kConvert + " missing.raw", &out), 1);
    EXPECT_NE(out.find("Conversion failed: Failed to get RAW file size"), std::string::npos) << out;
}

}  // namespace
}  // namespace rer::test
