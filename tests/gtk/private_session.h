// A private X server (Xvfb) and D-Bus session bus, for the desktop tests and
// benchmarks: the program under test never draws on the developer's screen or
// talks to the developer's session.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tvf::test {

// Starts `argv` with the write end of a pipe substituted for "%d" and reads
// one line from it (the display number, the bus address).
inline pid_t spawnAndReadLine(std::vector<std::string> argv, std::string& line) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    for (auto& a : argv) {
        auto pos = a.find("%d");
        if (pos != std::string::npos) a.replace(pos, 2, std::to_string(fds[1]));
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    return pid;
}

// Asks a child to end, and makes sure it does.
inline void stopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class PrivateSession {
  public:
    // Starts both and points this process (and its children) at them.
    bool start() {
        std::string number;
        xvfb_ = spawnAndReadLine({"Xvfb", "-displayfd", "%d", "-screen", "0", "1280x800x24",
                                  "-nolisten", "tcp", "-noreset"},
                                 number);
        if (xvfb_ <= 0 || number.empty()) return false;
        display_ = ":" + number;
        bus_ = spawnAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address=%d"},
                                busAddress_);
        if (bus_ <= 0 || busAddress_.empty()) return false;
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        // No accessibility bus, no desktop portal: neither exists here.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_USE_PORTAL", "0", 1);
        return true;
    }
    void stop() {
        stopChild(bus_);
        stopChild(xvfb_);
        bus_ = xvfb_ = -1;
    }
    ~PrivateSession() { stop(); }

    const std::string& display() const { return display_; }
    const std::string& busAddress() const { return busAddress_; }

  private:
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    std::string display_;
    std::string busAddress_;
};

}  // namespace tvf::test
