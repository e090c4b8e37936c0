// The Debian package: lintian (a checker no one here wrote) at its default level finds nothing,
// the hardening it reports only as information is there too, every program has a manual page
// that man renders without a warning, and every program answers --version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer::test {
namespace {

const std::vector<std::string> kPrograms = {"rer-recorder", "rer-record", "rer-convert", "rer-analyze"};

// Output (stdout and stderr together) and exit status of a shell command.
struct Shell {
    int status = -1;
    std::string out;
};

Shell sh(const std::string& command) {
    Shell r;
    r.status = run_command("(" + command + ") 2>&1", &r.out);
    return r;
}

class Package : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const Shell pack = sh(std::string(RER_CPACK) + " -G DEB --config " + RER_BINARY_DIR + "/CPackConfig.cmake -B " +
                              dir_->file("pkg"));
        ASSERT_EQ(pack.status, 0) << pack.out;
        const Shell found = sh("ls " + dir_->file("pkg") + "/rer-recorder_*.deb");
        ASSERT_EQ(found.status, 0) << found.out << pack.out;
        deb_ = found.out.substr(0, found.out.find('\n'));
        const Shell unpack = sh("dpkg-deb -x " + deb_ + " " + dir_->file("root"));
        ASSERT_EQ(unpack.status, 0) << unpack.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (deb_.empty()) GTEST_SKIP() << "the package was not built (see the first failure)";
    }

    static std::string root(const std::string& path) { return dir_->file("root") + path; }

    static TempDir* dir_;
    static std::string deb_;
};

TempDir* Package::dir_ = nullptr;
std::string Package::deb_;

TEST_F(Package, LintianFindsNothing) {
    ASSERT_EQ(sh("command -v lintian").status, 0) << "lintian is missing (scripts/lib.sh installs it)";
    // The placeholder address is the build's default; scripts/lib.sh configures a real one.
    ASSERT_EQ(std::string(RER_PACKAGE_MAINTAINER).find("@localhost>"), std::string::npos)
        << "configure RER_PACKAGE_MAINTAINER with a real address: " << RER_PACKAGE_MAINTAINER;
    // Tags go to stdout; stderr has only lintian's own remarks (such as running as root).
    std::string tags;
    const int status = run_command("lintian --no-cfg " + deb_ + " 2>/dev/null", &tags);
    EXPECT_EQ(status, 0) << tags;
    EXPECT_EQ(tags, "");
    // Fortified functions and immediate binding are reported at the information level only.
    std::string hardening;
    run_command("lintian --no-cfg -I --tags hardening-no-fortify-functions,hardening-no-bindnow,hardening-no-relro,"
                "hardening-no-pie " + deb_ + " 2>/dev/null",
                &hardening);
    EXPECT_EQ(hardening, "");
}

TEST_F(Package, CarriesItsCopyrightChangelogAndMaintainer) {
    const std::string doc = root("/usr/share/doc/rer-recorder/");
    EXPECT_EQ(read_file(doc + "copyright").rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", 0), 0u);
    const Shell changelog = sh("zcat " + doc + "changelog.gz");
    ASSERT_EQ(changelog.status, 0) << changelog.out;
    EXPECT_EQ(changelog.out.rfind(std::string("rer-recorder (") + RER_VERSION + ") ", 0), 0u) << changelog.out;
    EXPECT_NE(changelog.out.find(std::string(" -- ") + RER_PACKAGE_MAINTAINER + "  "), std::string::npos) << changelog.out;
    const Shell maintainer = sh("dpkg-deb -f " + deb_ + " Maintainer");
    EXPECT_EQ(maintainer.out, std::string(RER_PACKAGE_MAINTAINER) + "\n");
}

TEST_F(Package, EveryProgramHasAManualPageAndAVersion) {
    for (const std::string& program : kPrograms) {
        SCOPED_TRACE(program);
        const std::string page = root("/usr/share/man/man1/" + program + ".1.gz");
        ASSERT_TRUE(file_exists(page));
        // --warnings makes groff report every problem of the page on stderr.
        const Shell man = sh("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l " + page + " 2>&1 >/dev/null");
        EXPECT_EQ(man.status, 0) << man.out;
        EXPECT_EQ(man.out, "") << "warnings of man";
        const Shell text = sh("LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l " + page + " 2>/dev/null");
        EXPECT_NE(text.out.find("NAME"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("NAME\n       " + program + " "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("--version"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(std::string("rer-recorder ") + RER_VERSION), std::string::npos) << "version in the footer";

        // The packaged program answers --version without a display, a server or a file.
        const Shell version = sh("env -u DISPLAY " + root("/usr/bin/" + program) + " --version");
        EXPECT_EQ(version.status, 0) << version.out;
        EXPECT_EQ(version.out, program + " " + RER_VERSION + "\n");
    }
}

}  // namespace
}  // namespace rer::test
