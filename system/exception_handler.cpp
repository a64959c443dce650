#include "system/exception_handler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "system/crashlog_zipper.h"
#include "system/log.h"

namespace tvf {

namespace {

// The crash work cannot run inside the signal handler (the fault may be in
// the allocator or the logger), so a thread prepared at start-up does it. The
// handler only records the stack and the signal, wakes that thread through a
// pipe, and waits a bounded time for it.
constexpr int kMaxFrames = 128;
constexpr int kReportedFrames = 20;
constexpr int kCrashWorkTimeoutMs = 15000;

TVFExceptionHandler* gHandler = nullptr;
int gWakePipe[2] = {-1, -1};
int gDonePipe[2] = {-1, -1};
void* gFrames[kMaxFrames];
int gFrameCount = 0;
std::atomic<bool> gCrashing{false};
std::atomic<pthread_t> gCrashThread{};
std::mutex gTerminateMutex;
std::function<void()>* gTerminateRequest = nullptr;

void signalHandler(int sig, siginfo_t*, void*) {
    if (gHandler) gHandler->handleSignal(sig);
}

// Ends the process by the signal itself, with its default action, so that
// whoever waits for it (a shell, the service manager, a test) sees the
// crash and not a quit.
[[noreturn]] void dieBySignal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Only reached for a signal whose default action does not end the
    // process; the shell's convention for "killed by a signal".
    _exit(128 + sig);
}

// The orderly quit that the crash work asks for may end the main loop, and
// main() returns 0: while a crash is being handled, an exit waits for the
// crash work, which ends the process with the signal.
void holdExitWhileCrashing() {
    if (!gCrashing.load()) return;
    if (pthread_equal(pthread_self(), gCrashThread.load())) return;
    for (;;) pause();
}

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && out) ? out : name;
    std::free(out);
    return result;
}

// One frame as "<n> <image> <address> <symbol> + <offset>".
std::string describeFrame(int index, void* addr) {
    Dl_info info{};
    std::string image = "???";
    std::string symbol;
    unsigned long offset = 0;
    if (dladdr(addr, &info) != 0) {
        if (info.dli_fname) {
            const char* slash = std::strrchr(info.dli_fname, '/');
            image = slash ? slash + 1 : info.dli_fname;
        }
        if (info.dli_sname && info.dli_saddr) {
            symbol = demangle(info.dli_sname);
            offset =
                reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
        } else if (info.dli_fbase) {
            offset =
                reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        }
    }
    if (symbol.empty()) symbol = image;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-4d%-36s0x%016lx ", index, image.c_str(),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)));
    return buf + symbol + " + " + std::to_string(offset);
}

std::vector<std::string> describeFrames(void* const* frames, int count) {
    std::vector<std::string> out;
    // Skip the frame that took the backtrace.
    for (int i = 1; i < count && static_cast<int>(out.size()) < kReportedFrames; ++i) {
        out.push_back(describeFrame(i, frames[i]));
    }
    return out;
}

}  // namespace

const std::vector<int>& TVFExceptionHandler::handledSignals() {
    static const std::vector<int> sigs = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE,  SIGBUS,
                                          SIGSEGV, SIGSYS, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ};
    return sigs;
}

TVFExceptionHandler::TVFExceptionHandler(std::string logFolder)
    : logFolder_(std::move(logFolder)) {}

TVFExceptionHandler& TVFExceptionHandler::install(const std::string& logFolder) {
    static TVFExceptionHandler* instance = [&] {
        auto* h = new TVFExceptionHandler(logFolder);
        // Load the unwinder now: the first backtrace() call allocates.
        void* probe[2];
        ::backtrace(probe, 2);
        if (pipe2(gWakePipe, O_CLOEXEC) != 0 || pipe2(gDonePipe, O_CLOEXEC) != 0) {
            logError("can't prepare the crash handler: %@", std::string(std::strerror(errno)));
        } else {
            std::thread([h] { h->crashThread(); }).detach();
        }
        std::atexit(holdExitWhileCrashing);
        gHandler = h;
        struct sigaction sa {};
        sa.sa_sigaction = signalHandler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        for (int sig : handledSignals()) sigaction(sig, &sa, nullptr);
        return h;
    }();
    return *instance;
}

void TVFExceptionHandler::setTerminateRequest(std::function<void()> request) {
    std::lock_guard lock(gTerminateMutex);
    delete gTerminateRequest;
    gTerminateRequest = new std::function<void()>(std::move(request));
}

std::vector<std::string> TVFExceptionHandler::backtrace() {
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    return describeFrames(frames, n);
}

void TVFExceptionHandler::unsetSignalHandler() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : handledSignals()) sigaction(sig, &sa, nullptr);
}

void TVFExceptionHandler::handleSignal(int sig) {
    if (gCrashing.exchange(true)) {
        // A fault while the crash work runs: on the crash thread itself, end
        // with the default action; other threads wait for the end.
        if (pthread_equal(pthread_self(), gCrashThread.load())) {
            signal(sig, SIG_DFL);
            raise(sig);
        }
        for (;;) pause();
    }
    gFrameCount = ::backtrace(gFrames, kMaxFrames);
    if (gWakePipe[1] >= 0) {
        ssize_t n;
        do n = write(gWakePipe[1], &sig, sizeof sig);
        while (n < 0 && errno == EINTR);
        struct pollfd pfd {
            gDonePipe[0], POLLIN, 0
        };
        int left = kCrashWorkTimeoutMs;
        while (left > 0) {
            int r = poll(&pfd, 1, 500);
            if (r != 0) break;
            left -= 500;
        }
    }
    // The crash work ends the process itself; this is reached only when it
    // could not start or did not finish in time.
    dieBySignal(sig);
}

void TVFExceptionHandler::crashThread() {
    gCrashThread.store(pthread_self());
    int sig = 0;
    ssize_t n;
    do n = read(gWakePipe[0], &sig, sizeof sig);
    while (n < 0 && errno == EINTR);
    if (n != sizeof sig) return;

    logError("Caught signal %d\n%@", sig, describeFrames(gFrames, gFrameCount));
    logInfo("Crash");
    unsetSignalHandler();
    TVFCrashlogZipper::createZip(logFolder_, std::chrono::system_clock::now());
    {
        std::lock_guard lock(gTerminateMutex);
        if (gTerminateRequest && *gTerminateRequest) (*gTerminateRequest)();
    }
    char done = 1;
    (void)!write(gDonePipe[1], &done, 1);
    dieBySignal(sig);
}

}  // namespace tvf
