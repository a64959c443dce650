// One program per user profile: every shell takes this lock before the
// engine starts and holds it for the program's life, so that no two engines
// ever write the same download list or move the same files.
#pragma once

#include <optional>
#include <string>

namespace tvf {

class InstanceLock {
  public:
    // The lock file of the user's profile: "instance.lock" in the program's
    // configuration folder.
    static std::string defaultPath();

    explicit InstanceLock(std::string path = defaultPath());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting. False when another process holds it;
    // `holder` then gets that process's number when it wrote one, and
    // `error` the reason when the file could not be used at all.
    bool acquire(std::optional<long>* holder = nullptr, std::string* error = nullptr);
    bool held() const { return fd_ >= 0; }

    // Whether some process holds the lock at `path` (it is not taken).
    static bool isTaken(const std::string& path = defaultPath());

    // What a second start says when the lock is taken.
    static std::string alreadyRunningMessage(const std::optional<long>& holder);

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tvf
