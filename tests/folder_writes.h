// The files completed in one folder, in the order the kernel reports them
// (inotify): a file written in place counts when it is closed, a file saved
// through a temporary name when it is renamed into place. Lets a test check
// the order in which a program wrote its files, not only that they exist.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tvf::test {

class FolderWrites {
  public:
    explicit FolderWrites(const std::string& folder) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) watch_ = inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~FolderWrites() {
        if (fd_ >= 0) close(fd_);
    }
    FolderWrites(const FolderWrites&) = delete;
    FolderWrites& operator=(const FolderWrites&) = delete;

    bool ok() const { return fd_ >= 0 && watch_ >= 0; }

    // Every completion so far, oldest first.
    const std::vector<std::string>& names() {
        alignas(inotify_event) char buf[64 * 1024];
        while (fd_ >= 0) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0) names_.emplace_back(e->name);
                if (e->mask & IN_Q_OVERFLOW) names_.emplace_back("(overflow)");
                p += sizeof(inotify_event) + e->len;
            }
        }
        return names_;
    }
    // Position of the last completion of `name`, or -1.
    long last(const std::string& name) {
        const auto& all = names();
        auto it = std::find(all.rbegin(), all.rend(), name);
        return it == all.rend() ? -1 : static_cast<long>(all.rend() - it) - 1;
    }
    // Position of the first completion of `name`, or -1.
    long first(const std::string& name) {
        const auto& all = names();
        auto it = std::find(all.begin(), all.end(), name);
        return it == all.end() ? -1 : static_cast<long>(it - all.begin());
    }
    std::string text() {
        std::string s;
        for (const auto& n : names()) s += (s.empty() ? "" : ", ") + n;
        return s;
    }

  private:
    int fd_ = -1;
    int watch_ = -1;
    std::vector<std::string> names_;
};

}  // namespace tvf::test
