// Child processes that never outlive the test that started them: each asks
// the kernel for SIGTERM when its parent ends (PR_SET_PDEATHSIG), so a test
// that crashes, or that a sanitizer ends, leaves no X server, bus or server
// behind holding CTest's output pipe. Their standard output and error never
// go to the test's (CTest's) pipe either.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tvf::test {

struct TiedChildIo {
    int stdoutFd = -1;          // becomes the child's standard output; else /dev/null
    std::vector<int> closeFds;  // closed in the child
};

// The program's full path: argv0 itself when it has a slash, else found on
// PATH. Empty when not found.
inline std::string resolveProgram(const std::string& argv0) {
    if (argv0.find('/') != std::string::npos) return argv0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + argv0;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Starts argv with `envp` (this process's environment when null); the pid,
// or -1.
inline pid_t spawnTiedChild(const std::vector<std::string>& argv, const TiedChildIo& io = {},
                            char** envp = nullptr) {
    if (argv.empty()) return -1;
    std::string program = resolveProgram(argv[0]);
    if (program.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char** env = envp ? envp : environ;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // In the child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the parent is already gone
    for (int fd : io.closeFds) close(fd);
    int null = open("/dev/null", O_RDWR);
    dup2(io.stdoutFd >= 0 ? io.stdoutFd : null, 1);
    dup2(null, 2);
    execve(program.c_str(), args.data(), env);
    _exit(127);
}

}  // namespace tvf::test
