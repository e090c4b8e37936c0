// rer-record's logger options and the file they can come from, without a sound server: what
// is refused and why, that an options file reads as the command line would (comments, blank
// lines, names without dashes, values with blanks, joined with the command line), and the systemd
// user unit as systemd-analyze verifies it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

const std::string kRecord = std::string(RER_BINARY_DIR) + "/tools/rer-record";

TEST(LoggerOptions, RefusalsNameTheOptionFromTheCommandLineOrTheFile) {
    TempDir dir;
    struct Case {
        const char* file;  // the options file's text; null: no file
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "--split-every 0", "bad value for --split-every: 0 (at least 1 s)"},
        {nullptr, "--split-every 0.5s", "bad value for --split-every: 0.5s (a duration: 30s, 15m, 1h or seconds)"},
        {nullptr, "--split-every 25h", "bad value for --split-every: 25h (at most 24h)"},
        {nullptr, "--keep 3", "--keep, --keep-days and --min-free need --split-every"},
        {nullptr, "--split-every 10s --min-free 12X", "bad value for --min-free: 12X (a size: 500M, 2G or bytes)"},
        {nullptr, "--split-every 10s --keep-days 0", "bad value for --keep-days: 0 (a whole number from 1)"},
        // Comment lines, blank lines, leading blanks, a name without dashes, a negative value.
        {"# the logger\n\n   --split-every 10s\nvad-threshold -30\n", "",
         "--split-every cannot be used with the voice-activity gate"},
        // A value with blanks is the rest of the line.
        {"output-dir /nowhere at all  \n", "", "--output-dir needs an existing folder: /nowhere at all"},
        // The file's options and the command line's make one set: a value is checked where it
        // stands, and the rules between options over all of them.
        {"split-every 0\n", "--split-every 10s", "bad value for --split-every: 0 (at least 1 s)"},
        {"keep 3\n", "--split-every 10s --vad-threshold -30", "--split-every cannot be used with the voice-activity gate"},
        {"options-file other.conf\n", "", "--options-file may not be nested"},
        {"keep\n", "", "unknown option or missing value: --keep"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        if (c.file != nullptr) {
            std::ofstream(dir.file("logger.conf")) << c.file;
            args = "--options-file " + shell_quote(dir.file("logger.conf")) + " " + args;
        }
        std::string out;
        EXPECT_EQ(run_command(kRecord + " " + args + " 2>&1", &out), 2) << args;
        EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << args << "\n" << out;
        EXPECT_EQ(out.rfind("rer-record: ", 0), 0u) << out;
    }
    std::string out;
    EXPECT_EQ(run_command(kRecord + " --options-file " + shell_quote(dir.file("none.conf")) + " 2>&1", &out), 2);
    EXPECT_NE(out.find("cannot read options file " + dir.file("none.conf") + ": No such file or directory"),
              std::string::npos)
        << out;
}

// systemd-analyze's own offline check of the unit (the copy naming this build's rer-record),
// with a broken copy first to show the checker answers here at all.
TEST(LoggerOptions, UserUnitVerifies) {
    const std::string unit = std::string(RER_BINARY_DIR) + "/data/build/rer-record.service";
    TempDir runtime;
    const std::string verify = "XDG_RUNTIME_DIR=" + shell_quote(runtime.path()) +
                               " systemd-analyze --user --man=no verify ";
    std::string out;
    if (run_command("command -v systemd-analyze >/dev/null", &out) != 0) GTEST_SKIP() << "no systemd-analyze";
    const std::string text = read_file(unit);
    ASSERT_NE(text.find("ExecStart=" + std::string(RER_BINARY_DIR) + "/tools/rer-record --options-file "
                        "%E/rer-record/logger.conf\n"),
              std::string::npos)
        << text;
    std::ofstream(runtime.file("rer-record.service")) << text.substr(0, text.find("ExecStart=")) +
                                                            "ExecStart=/nonexistent/rer-record\n";
    run_command(verify + shell_quote(runtime.file("rer-record.service")) + " 2>&1", &out);
    if (out.find("/nonexistent/rer-record") == std::string::npos)
        GTEST_SKIP() << "systemd-analyze cannot verify units here: " << out;
    out.clear();
    EXPECT_EQ(run_command(verify + shell_quote(unit) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace rer::test
