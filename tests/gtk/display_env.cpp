#include "display_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
namespace {

std::string gDisplay;
std::string gBus;

// Starts `argv` with its write end of a pipe as `fdArg` substituted for "%d",
// and reads one line from the pipe (the display number or the bus address).
pid_t spawnAndReadLine(std::vector<std::string> argv, std::string& line) {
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

void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

class PrivateSession : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string number;
        xvfb_ = spawnAndReadLine({"Xvfb", "-displayfd", "%d", "-screen", "0", "1280x800x24",
                                  "-nolisten", "tcp", "-noreset"},
                                 number);
        ASSERT_GT(xvfb_, 0) << "Xvfb could not start";
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
        gDisplay = ":" + number;
        bus_ =
            spawnAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address=%d"}, gBus);
        ASSERT_GT(bus_, 0) << "dbus-daemon could not start";
        ASSERT_FALSE(gBus.empty());
        setenv("DISPLAY", gDisplay.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", gBus.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        // No accessibility bus, no desktop portal: neither exists here.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_USE_PORTAL", "0", 1);
    }
    void TearDown() override {
        stop(bus_);
        stop(xvfb_);
    }

  private:
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateSession);

}  // namespace

const std::string& privateDisplay() {
    return gDisplay;
}
const std::string& privateBusAddress() {
    return gBus;
}

}  // namespace tvf::test
