/*
 * Keeps one program per user with an exclusive, non-blocking flock on a file that also records the
 * holder's process number; the lock lasts as long as the open descriptor in fd_.
 */
#include "system/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/dir_utils.h"

namespace tvf {

namespace {

// Reads up to 31 bytes from the start of the file; empty, non-numeric or non-positive text gives
// nothing.
std::optional<long> readHolder(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::string InstanceLock::defaultPath() {
    return DirUtils::applicationConfigDirectory() + "/instance.lock";
}

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool InstanceLock::acquire(std::optional<long>* holder, std::string* error) {
    if (fd_ >= 0) return true;
    std::error_code ec;
    // Errors creating the folder are ignored here; open then reports the failure.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = path_ + ": " + std::system_category().message(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (holder) *holder = readHolder(fd);
        // EWOULDBLOCK only means another process holds the lock, so `error` is set just for other
        // failures; `holder` is read in either case.
        if (error && err != EWOULDBLOCK)
            *error = path_ + ": " + std::system_category().message(err);
        ::close(fd);
        return false;
    }
    // The holder's number, for the message a second start shows.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first keeps the digits of a longer earlier number from trailing the new one; a
    // failed write leaves the lock held all the same.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    fd_ = fd;
    return true;
}

bool InstanceLock::isTaken(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared probe fails only against an exclusive holder; a missing file or any other error
    // counts as free, and closing drops the probe lock.
    bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

std::string InstanceLock::alreadyRunningMessage(const std::optional<long>& holder) {
    // A holder of 4242 gives " (process 4242)"; with no holder the parenthesis is left out.
    std::string who = holder ? " (process " + std::to_string(*holder) + ")" : "";
    return "TovinFenn is already running" + who +
           " for this user. Use its window, or the standard input of the one started with "
           "--headless; quit it before starting another.";
}

}  // namespace tvf
