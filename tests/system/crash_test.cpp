/*
 * Tests crash reporting, partly against a real child process. readZip unpacks an archive into a
 * name-to-content map so the TVFCrashlogZipper tests can check its twelve-hour file name, which of
 * the day's logs it takes, and its quiet failure. The backtrace test checks the frame list from
 * TVFExceptionHandler::backtrace. runChild spawns the crash_child program with a log folder, a
 * fault kind and a line to log. The sequence test then checks that the child died by the expected
 * signal after writing its crash log, and that it left exactly one crash archive beside it.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/dir_utils.h"
#include "system/crashlog_zipper.h"
#include "system/exception_handler.h"
#include "system/log_files.h"
#include "test_support.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace tvf {
namespace {

namespace fs = std::filesystem;
using test::localTime;

// Entry name to content of a zip archive.
std::map<std::string, std::string> readZip(const std::string& path) {
    std::map<std::string, std::string> out;
    unzFile uf = unzOpen64(path.c_str());
    if (!uf) return out;
    for (int r = unzGoToFirstFile(uf); r == UNZ_OK; r = unzGoToNextFile(uf)) {
        char name[256];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        // Method 8 in the zip format is deflate, so every entry must be compressed rather than
        // stored.
        EXPECT_EQ(info.compression_method, 8u);  // deflate
        // Sized from the header so one read fills it; an empty entry skips the read, which is how
        // a missing log shows up as an empty string.
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(uf);
        if (!content.empty())
            unzReadCurrentFile(uf, content.data(), static_cast<unsigned>(content.size()));
        unzCloseCurrentFile(uf);
        out[name] = content;
    }
    unzClose(uf);
    return out;
}

TEST(CrashArchive, NameUsesTheTwelveHourClock) {
    EXPECT_EQ(TVFCrashlogZipper::archiveName(localTime(2016, 5, 4, 14, 5, 9)),
              "crash-2016-05-04-02-05-09.zip");
    // Hour 0 becomes 12 on the twelve-hour clock, not 00.
    EXPECT_EQ(TVFCrashlogZipper::archiveName(localTime(2016, 5, 4, 0, 30, 0)),
              "crash-2016-05-04-12-30-00.zip");
}

TEST(CrashArchive, HoldsTodaysTwoLogsAndEmptyEntriesForMissingOnes) {
    test::TempDir dir;
    auto now = localTime(2016, 5, 4, 14, 5, 9);
    // Only files dated the archive's day go in: the 2016-05-03 log is left out, and the absent
    // ordinary log for the 4th still gets an empty entry.
    std::ofstream(dir / "crash-2016-05-04.log") << "2016/05/04 14:05:09:000 | boom\n";
    std::ofstream(dir / "2016-05-03.log") << "yesterday";
    std::string path = TVFCrashlogZipper::createZip(dir.path(), now);
    ASSERT_EQ(path, dir / "crash-2016-05-04-02-05-09.zip");
    auto entries = readZip(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["2016-05-04.log"], "");
    EXPECT_EQ(entries["crash-2016-05-04.log"], "2016/05/04 14:05:09:000 | boom\n");

    // A second archive of the same second replaces the first.
    std::ofstream(dir / "2016-05-04.log") << "info line\n";
    // The same second gives the same name, so the new archive must replace the old one rather than
    // fail or sit beside it.
    ASSERT_FALSE(TVFCrashlogZipper::createZip(dir.path(), now).empty());
    EXPECT_EQ(readZip(path)["2016-05-04.log"], "info line\n");
}

TEST(CrashArchive, UnwritableFolderFailsQuietly) {
    test::TempDir dir;
    EXPECT_EQ(TVFCrashlogZipper::createZip(dir / "missing", Clock::now()), "");
}

TEST(Backtrace, SkipsItsOwnFrameAndKeepsAtMostTwenty) {
    auto frames = TVFExceptionHandler::backtrace();
    ASSERT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), 20u);
    EXPECT_EQ(frames.front().find("backtrace"), std::string::npos) << frames.front();
    // Frames are numbered from 1 once backtrace's own frame is dropped, so the first line starts
    // with "1 ".
    EXPECT_EQ(frames.front().rfind("1 ", 0), 0u) << frames.front();
}

int runChild(const std::string& folder, const std::string& how, const std::string& line) {
    std::vector<std::string> args = {CRASH_CHILD_PATH, folder, how, line};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns -1 when the child cannot be started; otherwise it returns the raw waitpid status,
    // read with the W* macros.
    if (posix_spawn(&pid, CRASH_CHILD_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(CrashSequence, ARealCrashLogsZipsAndEndsByItsSignal) {
    struct Case {
        const char* how;
        int sig;
    };
    const Case cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT},       {"fpe", SIGFPE},
                          {"pipe", SIGPIPE}, {"thread-segv", SIGSEGV}, {"thread-abort", SIGABRT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        test::TempDir dir;
        // A fresh folder per case, so the single-archive count below sees only this child's
        // output.
        int status = runChild(dir.path(), c.how, "before the crash");
        // Never a success status: the parent sees the signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);

        auto now = Clock::now();
        std::string crashLog =
            DirUtils::readFile(dir / logFileName(LogFileKind::Crash, now)).value_or("");
        // The signal line ends with the number, then the frames open as a parenthesized list whose
        // first item is quoted.
        std::string expected = " | Caught signal " + std::to_string(c.sig) + "\n(\n    \"";
        EXPECT_NE(crashLog.find(expected), std::string::npos) << crashLog;
        // The faulting thread's stack (a worker's has no main).
        if (std::string(c.how).rfind("thread-", 0) != 0) {
            EXPECT_NE(crashLog.find(" main + "), std::string::npos) << crashLog;
        }
        // The child's terminate request logs this line, showing that the orderly-quit step ran
        // even though the process then ends by its signal.
        EXPECT_NE(crashLog.find("terminate requested"), std::string::npos);

        std::vector<std::string> zips;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            std::string n = e.path().filename().string();
            if (n.rfind("crash-", 0) == 0 && n.ends_with(".zip")) zips.push_back(e.path());
        }
        ASSERT_EQ(zips.size(), 1u);
        auto entries = readZip(zips[0]);
        ASSERT_EQ(entries.size(), 2u);
        // The line the child logged from argv[3] and flushed before faulting must have reached the
        // archived ordinary log.
        EXPECT_NE(entries[logFileName(LogFileKind::Ordinary, now)].find("before the crash"),
                  std::string::npos);
        EXPECT_NE(entries[logFileName(LogFileKind::Crash, now)].find("Caught signal"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tvf
