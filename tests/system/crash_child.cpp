// Test program: sets up logging and the crash handler like the real program,
// logs a line, then faults in the way named by argv[2].
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string folder = argv[1];
    tvf::configureLogging(folder);
    tvf::TVFExceptionHandler::install(folder);
    tvf::TVFExceptionHandler::setTerminateRequest([] { tvf::logError("terminate requested"); });
    if (argc > 3) tvf::logInfo("%@", std::string(argv[3]));
    tvf::flushLogs();
    faultNow(argv[2]);
    return 3;  // not reached when the fault is handled
}
