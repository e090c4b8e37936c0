// rer-record's option values and failed starts, without any sound server: malformed or
// out-of-range numbers are refused with exit 2 before anything is recorded, the window names
// are spelt one way (flattop accepted), and a start that fails leaves no RAW file.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

// Runs the built rer-record binary as a child process and judges it from outside, by exit status,
// printed text and whether its output folder stays empty. The tests reach the binary through
// run_tool, and each recording attempt gets a fresh temporary folder. A table of bad arguments
// drives the parameterised test. The two plain tests cover values that pass parsing and a driver
// that is listed but fails to start.
const std::string kTool = std::string(RER_BINARY_DIR) + "/tools/rer-record";

struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr
};

// Both strings go into a shell line unquoted, so callers quote paths themselves, and env must hold
// NAME=value words because it lands among the arguments of the env command. A run that hangs is
// ended by timeout after 60 s with status 124, which matches none of the statuses expected here.
ToolRun run_tool(const std::string& args, const std::string& env = "") {
    ToolRun r;
    // No sound server of the user's session and no JACK server: the lists stay empty or fail.
    r.status = run_command("env -u PULSE_SERVER JACK_DEFAULT_SERVER=rer-no-such-server " + env + " timeout 60 '" +
                               kTool + "' " + args + " 2>&1",
                           &r.output);
    return r;
}

struct OptionCase {
    const char* args;
    const char* message;  // part of the output
};

class RecordToolOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(RecordToolOptions, BadValuesAreRefusedWithExit2) {
    const OptionCase& c = GetParam();
    TempDir dir;
    // The valid folder comes after the case's own arguments. In the /no/such/folder row the option
    // therefore appears twice, and the bad first value must be refused although a good one
    // follows.
    const ToolRun r = run_tool(std::string(c.args) + " --output-dir '" + dir.path() + "'");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing may be recorded";
}

// Messages are matched as substrings, so a row may stop before the allowed range. 128 is a power
// of two and still refused; nan and inf count as not a number.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordToolOptions,
    ::testing::Values(OptionCase{"--vad-threshold abc", "bad value for --vad-threshold: abc (not a number)"},
                      OptionCase{"--vad-threshold 50", "bad value for --vad-threshold: 50 (allowed: -120 to 0)"},
                      OptionCase{"--vad-threshold -40,5", "bad value for --vad-threshold: -40,5 (not a number)"},
                      OptionCase{"--vad-episode 0", "bad value for --vad-episode: 0"},
                      OptionCase{"--vad-episode 4000", "bad value for --vad-episode: 4000"},
                      OptionCase{"--fft-size abc", "bad value for --fft-size: abc"},
                      OptionCase{"--fft-size 1000", "bad value for --fft-size: 1000 (a power of two"},
                      OptionCase{"--fft-size 128", "bad value for --fft-size: 128"},
                      OptionCase{"--kaiser-beta 31", "bad value for --kaiser-beta: 31 (allowed: 0 to 30)"},
                      OptionCase{"--kaiser-beta nan", "bad value for --kaiser-beta: nan (not a number)"},
                      OptionCase{"--sensitivity -20dB", "bad value for --sensitivity: -20dB (not a number)"},
                      OptionCase{"--sensitivity inf", "bad value for --sensitivity: inf (not a number)"},
                      OptionCase{"--seconds 0", "bad value for --seconds: 0"},
                      OptionCase{"--seconds 5s", "bad value for --seconds: 5s (not a number)"},
                      OptionCase{"--device one", "--device needs an index"},
                      OptionCase{"--window hanning", "unknown window: hanning"},
                      OptionCase{"--output-dir /no/such/folder", "--output-dir needs an existing folder"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) {
        // GoogleTest allows no punctuation or blanks in test names, so these become underscores,
        // and the index keeps names unique. Row 7, "--fft-size 128", becomes "__fft_size_128_7".
        std::string name;
        for (const char* p = info.param.args; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name + "_" + std::to_string(info.index);
    });

TEST(RecordTool, GoodValuesPassInEveryLocale) {
    // Values the parser accepts get as far as choosing the source, which does not exist here.
    TempDir dir;
    for (const char* window : {"flattop", "flat-top", "blackman-harris"}) {
        // German uses a decimal comma, so -40.5 and 8.6 show that the dot is still read under that
        // locale.
        const ToolRun r = run_tool(std::string("--backend asio --device 99 --window ") + window +
                                   " --kaiser-beta 8.6 --vad-threshold -40.5 --vad-episode 0.5 --fft-size 1024"
                                   " --seconds 1.5 --output-dir '" + dir.path() + "'",
                               "LC_ALL=de_DE.UTF-8");
        // Status 1 instead of 2 shows that the options were accepted and the run failed later, at
        // the source lookup.
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("No source 99 in the ASIO list"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RecordTool, FailedStartSaysWhyAndLeavesNoRaw) {
    const ToolRun list = run_tool("--list");
    ASSERT_EQ(list.status, 0) << list.output;
    // The leading newline ties the match to the start of a row, and the tab after 0 keeps other
    // indexes out.
    if (list.output.find("\nASIO\t0\t") == std::string::npos) GTEST_SKIP() << "no driver listed:\n" << list.output;
    TempDir dir;
    // The second attempt reuses the folder, so the emptiness check below covers both failed
    // starts.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ToolRun r = run_tool("--backend asio --device 0 --seconds 1 --output-dir '" + dir.path() + "'");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("ASIOInit failed"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a failed start left a file";
}

}  // namespace
}  // namespace rer::test
