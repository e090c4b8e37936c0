// Paths quoted for a shell: pasted into a real /bin/sh, every hostile name comes back as
// itself and nothing in it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/file_safety.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

// What /bin/sh makes of `printf %s <word>` run in `dir`.
std::string shell_echo(const std::string& dir, const std::string& word) {
    const std::string script = dir + "/echo.sh";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        if (f == nullptr) return "(no script)";
        std::fprintf(f, "cd %s || exit 9\nprintf %%s %s\n", shell_quoted(dir).c_str(), word.c_str());
        std::fclose(f);
    }
    FILE* p = ::popen(("/bin/sh " + script).c_str(), "r");
    if (p == nullptr) return "(no shell)";
    std::string out;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
    return out;
}

TEST(ShellQuoted, HostileNamesReachTheShellAsThemselves) {
    const char* const names[] = {
        "Divova_'$(touch PWNED)'.raw",
        "Divova_$(touch PWNED).raw",
        "Divova_`touch PWNED`.raw",
        "Divova_\"$HOME\".raw",
        "Divova_'\n touch PWNED\n'.raw",
        "a b\tc;touch PWNED&&x|y>z<w*?[]~{}!#\\",
        "''''",
        "",
    };
    test::TempDir dir;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shell_echo(dir.path(), shell_quoted(name)), name);
        EXPECT_FALSE(test::file_exists(dir.file("PWNED")));
    }
}

}  // namespace
}  // namespace rer
