// A small tmpfs mounted over a folder, for the full-disk cases; unmounted when
// it goes. Mounting needs the right to (root, as in CI): without it the case
// is skipped, with the reason.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tvf::test {

class SmallDisk {
  public:
    SmallDisk(std::string path, const std::string& size) : path_(std::move(path)) {
        mounted_ = ::mount("tvf-test", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted.
    const std::string& error() const { return error_; }
    // Makes room: the same disk, `size` large, its files kept.
    bool grow(const std::string& size) {
        if (::mount("tvf-test", path_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0)
            return true;
        error_ = std::strerror(errno);
        return false;
    }

  private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace tvf::test
