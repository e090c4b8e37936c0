// The status file: valid JSON for any path text, and replaced whole, never left in part.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdio>
#include <string>

#include "core/status_file.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

// What python's json module makes of the file: the test uses a reader no one here wrote.
std::string python_reads(const std::string& path, const std::string& expression) {
    const std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" + expression +
                                ")' '" + path + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

TEST(StatusFile, JsonReadsBackAndReplacesTheFileWhole) {
    test::TempDir dir;
    const std::string path = dir.file("status.json");
    LoggerStatus s;
    s.state = "waiting until 06:00";
    s.segment = "/rec/Divova \"a\"\\b\n\x01.raw";
    s.level_dbfs = -18.25;
    s.frames_lost = 12;
    s.free_bytes = 5000000000;
    s.segments_finished = 3;
    std::string error;
    ASSERT_TRUE(replace_file_atomically(path, "old", &error)) << error;
    ASSERT_TRUE(replace_file_atomically(path, format_status_json(s), &error)) << error;
    EXPECT_EQ(python_reads(path, "repr(d[\"segment\"])"), "'/rec/Divova \"a\"\\\\b\\n\\x01.raw'\n");
    EXPECT_EQ(python_reads(path, "d[\"state\"], d[\"level_dbfs\"], d[\"frames_lost\"], d[\"free_bytes\"], d[\"segments_finished\"]"),
              "waiting until 06:00 -18.2 12 5000000000 3\n");
    s.level_dbfs = -1.0 / 0.0;
    ASSERT_TRUE(replace_file_atomically(path, format_status_json(s), &error)) << error;
    EXPECT_EQ(python_reads(path, "d[\"level_dbfs\"]"), "-120.0\n");

    // Nothing but the file is left in the folder: the temporaries went into it by rename.
    DIR* d = ::opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ++entries;
    }
    ::closedir(d);
    EXPECT_EQ(entries, 1);

    // A folder that is not there: an error, no file.
    EXPECT_FALSE(replace_file_atomically(dir.file("none/status.json"), "x", &error));
    EXPECT_NE(error.find("Cannot write status file"), std::string::npos) << error;
}

}  // namespace
}  // namespace rer
