// The install into a temporary prefix and the Debian package, checked with tools no one here
// wrote: desktop-file-validate, appstreamcli, gdk-pixbuf (the icon), dpkg-deb and dpkg. The
// package is installed only into a temporary dpkg root, never onto this machine.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using rer::test::TempDir;
using rer::test::file_exists;
using rer::test::read_file;

constexpr const char* kAppId = "org.rer.Recorder";

struct Shell {
    int status = -1;
    std::string out;  // stdout and stderr together
};

// Runs a command through the shell and collects what it prints. The parentheses make the
// redirection cover a whole compound command, not just its last part. The status stays -1 when the
// pipe cannot be opened.
Shell sh(const std::string& command) {
    Shell r;
    FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Called after the output has been read to its end, so a command that prints more than the
    // pipe holds can still finish. A command that did not exit normally reports -1, which no exit
    // code equals.
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

bool have(const char* tool) { return sh(std::string("command -v ") + tool).status == 0; }

// The files every install has, relative to the prefix.
const std::vector<std::string>& installed_files() {
    // Built once, on the first call. The tests put their own root in front of these paths: the
    // prefix, ./usr/ in the package listing, or usr under the dpkg root.
    static const std::vector<std::string> files = {
        "bin/rer-recorder",
        "bin/rer-record",
        "bin/rer-convert",
        "bin/rer-analyze",
        std::string("share/applications/") + kAppId + ".desktop",
        std::string("share/icons/hicolor/scalable/apps/") + kAppId + ".svg",
        std::string("share/metainfo/") + kAppId + ".metainfo.xml",
        "lib/systemd/user/rer-record.service",
    };
    return files;
}

TEST(Install, IntoAPrefixWithAValidDesktopEntryIconAndMetainfo) {
    TempDir dir;
    const std::string prefix = dir.file("prefix");
    const Shell install = sh(std::string(RER_CMAKE) + " --install " + RER_BINARY_DIR + " --prefix " + prefix);
    // The checks below read from the prefix, so a failed install ends the test here with the
    // installer's output.
    ASSERT_EQ(install.status, 0) << install.out;
    for (const std::string& f : installed_files()) EXPECT_TRUE(file_exists(prefix + "/" + f)) << f << "\n" << install.out;
    for (const char* tool : {"rer-recorder", "rer-record", "rer-convert", "rer-analyze"}) {
        // Existence alone does not show that the execute permission survived the install.
        EXPECT_EQ(access((prefix + "/bin/" + tool).c_str(), X_OK), 0) << tool;
    }

    const std::string desktop = prefix + "/share/applications/" + kAppId + ".desktop";
    // A missing validator fails this test rather than skipping it, so the entry cannot pass
    // unchecked.
    ASSERT_TRUE(have("desktop-file-validate")) << "desktop-file-utils is missing (scripts/lib.sh installs it)";
    const Shell entry = sh("desktop-file-validate " + desktop);
    EXPECT_EQ(entry.status, 0) << entry.out;
    // The validator can exit with 0 and still print warnings or hints, so the output has to be
    // empty as well.
    EXPECT_EQ(entry.out, "") << "warnings or hints";
    const std::string text = read_file(desktop);
    // The newlines on both sides make this match a whole line: an added argument or a different
    // key ending in Exec would fail.
    EXPECT_NE(text.find("\nExec=rer-recorder --from-desktop\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nIcon=") + kAppId + "\n"), std::string::npos) << text;

    ASSERT_TRUE(have("appstreamcli")) << "appstream is missing (scripts/lib.sh installs it)";
    // Without network access the result does not depend on whether the linked pages can be
    // reached.
    const Shell meta = sh("appstreamcli validate --no-net --explain " + prefix + "/share/metainfo/" + kAppId +
                        ".metainfo.xml");
    EXPECT_EQ(meta.status, 0) << meta.out;

    // The icon is an SVG that a real renderer draws at the sizes a desktop asks for.
    GError* error = nullptr;
    // The image is scaled to fit into 48 by 48 with its proportions kept, so the width check below
    // also requires an icon at least as wide as it is tall.
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(
        (prefix + "/share/icons/hicolor/scalable/apps/" + kAppId + ".svg").c_str(), 48, 48, &error);
    ASSERT_NE(icon, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 48);
    g_object_unref(icon);

    // The installed tools run from the prefix.
    const Shell help = sh(prefix + "/bin/rer-analyze --help");
    EXPECT_EQ(help.status, 0) << help.out;
    EXPECT_NE(help.out.find("usage: rer-analyze"), std::string::npos) << help.out;
}

TEST(Install, DebianPackageInstallsAndRemovesCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root here";
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps"}) {
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const Shell before = sh("dpkg-query -W -f='${Status}' rer-recorder");
    const bool on_machine = before.status == 0 && before.out.find("installed") != std::string::npos;

    TempDir dir;
    const Shell pack = sh(std::string(RER_CPACK) + " -G DEB --config " + RER_BINARY_DIR + "/CPackConfig.cmake -B " +
                        dir.file("pkg"));
    ASSERT_EQ(pack.status, 0) << pack.out;
    // The pattern stands in for the version and architecture in the file name. When nothing
    // matches, ls fails and the packer's output is shown too.
    const Shell found = sh("ls " + dir.file("pkg") + "/rer-recorder_*.deb");
    ASSERT_EQ(found.status, 0) << found.out << pack.out;
    // Takes the first line without its newline, which would otherwise split the dpkg commands
    // built from this path.
    const std::string deb = found.out.substr(0, found.out.find('\n'));

    const Shell info = sh("dpkg-deb -f " + deb + " Package Depends Architecture");
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Package: rer-recorder"), std::string::npos) << info.out;
    // A substring match, so a suffixed package name such as libgtk-3-0t64 passes too.
    EXPECT_NE(info.out.find("libgtk-3-0"), std::string::npos) << info.out;
    const Shell contents = sh("dpkg-deb -c " + deb);
    for (const std::string& f : installed_files()) {
        EXPECT_NE(contents.out.find("./usr/" + f), std::string::npos) << f << "\n" << contents.out;
    }

    // A dpkg root of its own, knowing what this machine has installed, so that the package's
    // dependencies are checked for real and nothing is forced.
    const std::string root = dir.file("root");
    const std::string admin = root + "/var/lib/dpkg";
    // A new root has no package database, so the directories are laid out by hand. dpkg updates
    // the copied status file, not the original.
    ASSERT_EQ(sh("mkdir -p " + admin + "/info " + admin + "/updates " + admin + "/triggers && cp /var/lib/dpkg/status " +
                 admin + "/status")
                  .status,
              0);
    // The trailing space lets each call below append its action directly. The log goes to the
    // temporary directory as well.
    const std::string dpkg = "dpkg --root=" + root + " --log=" + dir.file("dpkg.log") + " ";
    const Shell in = sh(dpkg + "-i " + deb);
    ASSERT_EQ(in.status, 0) << in.out;
    for (const std::string& f : installed_files()) EXPECT_TRUE(file_exists(root + "/usr/" + f)) << f;
    const Shell status = sh(dpkg + "-s rer-recorder");
    // Exit status alone would not tell a configured package from one that is only unpacked; this
    // line does.
    EXPECT_NE(status.out.find("Status: install ok installed"), std::string::npos) << status.out;
    const Shell listed = sh(dpkg + "-L rer-recorder");
    EXPECT_NE(listed.out.find("/usr/bin/rer-recorder"), std::string::npos) << listed.out;

    // Purging also removes configuration files, which a plain remove keeps, so the checks below
    // can demand that nothing remains.
    const Shell out = sh(dpkg + "--purge rer-recorder");
    ASSERT_EQ(out.status, 0) << out.out;
    for (const std::string& f : installed_files()) EXPECT_FALSE(file_exists(root + "/usr/" + f)) << f;
    // The directory test comes first because sh also captures error output: if usr is gone, the
    // complaint from find would count as a leftover. Empty directories are not reported.
    const Shell leftover = sh("[ ! -d " + root + "/usr ] || find " + root + "/usr -type f");
    EXPECT_EQ(leftover.out, "") << "files left behind";
    const Shell gone = sh(dpkg + "-s rer-recorder");
    // After a purge dpkg no longer knows the package, so the query itself has to fail.
    EXPECT_NE(gone.status, 0) << gone.out;

    // This machine's own package database was never touched.
    const Shell after = sh("dpkg-query -W -f='${Status}' rer-recorder");
    EXPECT_EQ(after.status == 0 && after.out.find("installed") != std::string::npos, on_machine) << after.out;
}

}  // namespace
