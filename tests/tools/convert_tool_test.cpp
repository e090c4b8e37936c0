// rer-convert given several files in one call: each is converted on its own, a special file
// among them is refused at once (the call does not hang on it), and the exit status says that
// one of them failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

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
