// The real program's command line on the private display: help and version
// print and end without GTK or a window, mistakes are refused with the reason
// and status 2, and the manual page names every option the help lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display_env.h"
#include "test_support.h"

extern char** environ;

namespace tvf::test {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ended {
    std::optional<int> status;  // none: still running after the wait (a window opened)
    std::string out, err;
};

// Runs the program in a private home and waits up to 30 s for its end.
Ended runProgram(std::vector<std::string> args) {
    TempDir home;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
        env.push_back(s);
    }
    env.push_back("HOME=" + home.path());
    env.push_back("XDG_CONFIG_HOME=" + home.path() + "/config");
    env.push_back("XDG_DATA_HOME=" + home.path() + "/data");
    env.push_back("XDG_CACHE_HOME=" + home.path() + "/cache");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), TOVINFENN_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string outPath = home / "out.txt", errPath = home / "err.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Ended run;
    EXPECT_EQ(posix_spawn(&pid, TOVINFENN_PATH, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (!run.status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

TEST(ProgramCommandLine, AnswersOrRefusesWithoutOpeningAWindow) {
    ASSERT_FALSE(privateDisplay().empty());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // in standard output
        const char* err;  // in standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "  --web [ADDRESS:]PORT", ""},
        {{"-h"}, 0, "Usage: tovinfenn [OPTION...] [FILE|LINK...]", ""},
        {{"--version"}, 0, "TovinFenn ", ""},
        {{"--web", "0.0.0.0"}, 2, "", "tovinfenn: --web takes [ADDRESS:]PORT"},
        {{"--headless", "--web=localhost:70000"}, 2, "", "not \"localhost:70000\""},
        {{"--bogus", "a.torrent"},
         2,
         "",
         "tovinfenn: unknown option --bogus\nTry 'tovinfenn --help'"},
        {{"-x"}, 2, "", "unknown option -x"},
        {{"--set-web-password", "--headless"}, 2, "", "--set-web-password takes no other"},
    };
    for (const auto& c : cases) {
        std::string name = ::testing::PrintToString(c.args);
        Ended run = runProgram(c.args);
        ASSERT_TRUE(run.status.has_value()) << name << " kept running\n" << run.err;
        EXPECT_EQ(*run.status, c.status) << name << "\n" << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << name << "\n" << run.err;
        // Nothing but the answer: no GTK warning, no log line.
        if (c.status == 0) {
            EXPECT_EQ(run.err, "") << name;
        } else {
            EXPECT_EQ(run.out, "") << name;
        }
    }
}

// Every option of the help ("-h", "--name") heads an entry of the manual
// page.
TEST(ProgramCommandLine, ManualPageCoversEveryOptionOfTheHelp) {
    Ended help = runProgram({"--help"});
    ASSERT_EQ(help.status, 0);
    std::string page = readFile(TVF_MANUAL_PAGE);
    ASSERT_FALSE(page.empty()) << TVF_MANUAL_PAGE;
    // The roff text without its escapes: "\\-\\-web" reads "--web".
    page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    std::set<std::string> headings;  // the options named in the entries' first lines
    std::regex name(R"(-{1,2}[a-z-]*)");
    std::istringstream pageLines(page);
    bool heading = false;
    for (std::string line; std::getline(pageLines, line);) {
        if (heading) {
            for (std::sregex_iterator m(line.begin(), line.end(), name), end; m != end; ++m)
                headings.insert(m->str());
        }
        heading = line == ".TP";
    }
    std::regex option(R"(^  (-h), (--[a-z-]*)|^  (--[a-z-]*))");
    int seen = 0;
    std::istringstream helpLines(help.out);
    for (std::string line; std::getline(helpLines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, option)) continue;
        for (int i = 1; i <= 3; ++i) {
            if (!m[i].matched) continue;
            ++seen;
            EXPECT_TRUE(headings.count(m[i].str())) << m[i].str() << " is not in the manual page";
        }
    }
    EXPECT_EQ(seen, 7) << help.out;
}

}  // namespace
}  // namespace tvf::test
