// The private display and bus of the desktop tests end with the process that
// started them, however it ends: a test that crashes (or that a sanitizer
// ends) leaves nothing behind holding CTest's output pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"

namespace tvf::test {
namespace {

// Gone, or a zombie nobody has collected yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(PrivateSession, ADyingTestLeavesNoDisplayOrBusBehind) {
    TempDir dir;
    std::string out = dir / "pids.txt";
    std::string command = std::string(TVF_DYING_SESSION_PATH) + " > \"" + out + "\" 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
    int xvfb = 0, bus = 0;
    std::ifstream(out) >> xvfb >> bus;
    ASSERT_GT(xvfb, 0);
    ASSERT_GT(bus, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!ended(xvfb) || !ended(bus)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended(xvfb)) << "Xvfb " << xvfb << " outlived its test";
    EXPECT_TRUE(ended(bus)) << "dbus-daemon " << bus << " outlived its test";
    // Never leave them behind from here either.
    if (!ended(xvfb)) kill(xvfb, SIGKILL);
    if (!ended(bus)) kill(bus, SIGKILL);
}

}  // namespace
}  // namespace tvf::test
