// A private X server (Xvfb) and D-Bus session bus, for the desktop tests and
// benchmarks: the program under test never draws on the developer's screen or
// talks to the developer's session.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tied_child.h"

namespace tvf::test {

// Starts `argv` with the write end of a pipe substituted for "%d" and reads
// one line from it (the display number, the bus address). The child ends
// with this process (tied_child.h).
inline pid_t spawnAndReadLine(std::vector<std::string> argv, std::string& line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // Only the write end reaches the child, under the number given to it.
    int writeEnd = fcntl(fds[1], F_DUPFD, 3);
    close(fds[1]);
    if (writeEnd < 0) {
        close(fds[0]);
        return -1;
    }
    for (auto& a : argv) {
        auto pos = a.find("%d");
        if (pos != std::string::npos) a.replace(pos, 2, std::to_string(writeEnd));
    }
    pid_t pid = spawnTiedChild(argv);
    close(writeEnd);
    if (pid <= 0) {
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
    pid_t xvfbPid() const { return xvfb_; }
    pid_t busPid() const { return bus_; }

  private:
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    std::string display_;
    std::string busAddress_;
};

}  // namespace tvf::test
