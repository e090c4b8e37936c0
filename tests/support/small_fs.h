// A small tmpfs mounted for one test, to run a real full disk. Needs the right to mount (the
// suite runs as root); where mounting is refused, mount() says why and the test skips.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace rer::test {

class SmallTmpfs {
public:
    SmallTmpfs() = default;
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // Mounts `bytes` of tmpfs on a fresh folder; false with *why set when refused.
    bool mount(uint64_t bytes, std::string* why) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            *why = "cannot mount a tmpfs here (" + std::string(std::strerror(errno)) + ")";
            return false;
        }
        mounted_ = true;
        return true;
    }

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

}  // namespace rer::test
