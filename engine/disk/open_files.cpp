/*
 * Keeps up to capacity_ open descriptors in a vector, each keyed by storage and file index and
 * stamped from a counter that rises on every use. Callers ask find first and call open only on -1:
 * open pushes a new entry without looking for an existing one, so this order keeps one entry per
 * file. When full, open evicts the entry with the smallest stamp, and close or closeAll release
 * descriptors by key.
 */
#include "engine/disk/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace tvf::disk {

namespace {

int openPath(const std::string& path, bool write) {
    // A created file gets mode 0666 less the process umask; the loop retries an open cut short by
    // a signal.
    int flags = O_CLOEXEC | (write ? (O_RDWR | O_CREAT) : O_RDONLY);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int OpenFiles::find(uint64_t storage, int file, bool write) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->storage != storage || it->file != file) continue;
        // A writable descriptor also serves reads, so a file needs only one entry.
        if (it->writable || !write) {
            it->lastUse = ++clock_;
            return it->fd;
        }
        // Open for reading only so far (a seed's file); reopen to write.
        ::close(it->fd);
        entries_.erase(it);
        break;
    }
    return -1;
}

int OpenFiles::open(uint64_t storage, int file, const std::string& path, bool write,
                    Failure& failure) {
    int fd = openPath(path, write);
    // Only writes create folders; a read of a missing file fails with ENOENT.
    if (fd < 0 && write && errno == ENOENT) {
        // A first write into a folder that doesn't exist yet.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec) {
            failure = {ec.value(), true};
            return -1;
        }
        fd = openPath(path, write);
    }
    if (fd < 0) {
        failure = {errno, false};
        return -1;
    }

    if (entries_.size() >= capacity_) {
        auto oldest =
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        ::close(oldest->fd);
        entries_.erase(oldest);
    }
    entries_.push_back({storage, file, fd, write, ++clock_});
    return fd;
}

void OpenFiles::close(uint64_t storage, int file) {
    std::erase_if(entries_, [&](const Entry& e) {
        // A negative file matches every file of the storage.
        if (e.storage != storage || (file >= 0 && e.file != file)) return false;
        ::close(e.fd);
        return true;
    });
}

void OpenFiles::closeAll() {
    for (const Entry& e : entries_) ::close(e.fd);
    entries_.clear();
}

}  // namespace tvf::disk
