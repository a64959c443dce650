// Test program: sets up logging and the crash handler like the real program,
// logs a line, then faults in the way named by argv[2].
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "system/exception_handler.h"
#include "system/log.h"

// Exported (not in an anonymous namespace) so the backtrace can name it.
[[gnu::noinline]] void faultNow(const std::string& how) {
    if (how == "segv") {
        raise(SIGSEGV);
    } else if (how == "abort") {
        std::abort();
    } else if (how == "fpe") {
        raise(SIGFPE);
    } else if (how == "pipe") {
        int fds[2];
        if (pipe(fds) != 0) return;
        close(fds[0]);
        (void)!write(fds[1], "x", 1);
    }
}

namespace {
std::atomic<bool> gQuitAsked{false};
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // The crash ends by its signal; no core files in the test folders.
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    std::string folder = argv[1];
    tvf::configureLogging(folder);
    tvf::TVFExceptionHandler::install(folder);
    tvf::TVFExceptionHandler::setTerminateRequest([] {
        tvf::logError("terminate requested");
        gQuitAsked = true;
        // Like the real program, the request waits a moment for the quit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    if (argc > 3) tvf::logInfo("%@", std::string(argv[3]));
    tvf::flushLogs();
    std::string how = argv[2];
    if (how.rfind("thread-", 0) == 0) {
        // A worker faults while the main thread runs on; the orderly quit the
        // crash work asks for makes main() return 0.
        std::thread([how] { faultNow(how.substr(7)); }).detach();
        while (!gQuitAsked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    faultNow(how);
    return 3;  // not reached when the fault is handled
}
