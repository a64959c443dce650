/*
 * Drives DailyLogFileSink directly and through configureLogging. logTo wraps text in an spdlog
 * message and hands it to a sink. Most sinks get a clock lambda over a local time_point, so a test
 * can move time forward. The tests pin the file names and line format, which level each kind of
 * file accepts, and the warnings file's permissions. They also cover rolling 24 hours after
 * opening rather than at midnight, appending across runs, pruning to seven files per kind, and
 * losing lines quietly when the folder cannot be written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <spdlog/details/log_msg.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/dir_utils.h"
#include "system/log.h"
#include "system/log_files.h"
#include "test_support.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
using test::localTime;
using namespace std::chrono_literals;

void logTo(DailyLogFileSink& sink, spdlog::level::level_enum level, const std::string& text) {
    spdlog::details::log_msg msg("t", level, text);
    sink.log(msg);
}

TEST(LogFiles, NamesAndLineFormat) {
    // localTime gives whole seconds, and the extra 345 ms shows as the last field, padded to three
    // digits like the 007 below.
    auto t = localTime(2016, 5, 4, 13, 1, 2) + 345ms;
    EXPECT_EQ(logFileName(LogFileKind::Ordinary, t), "2016-05-04.log");
    EXPECT_EQ(logFileName(LogFileKind::Crash, t), "crash-2016-05-04.log");
    EXPECT_EQ(formatLogLine(t, "Application started!"),
              "2016/05/04 13:01:02:345 | Application started!\n");
    EXPECT_EQ(logTimestamp(localTime(2016, 5, 4, 0, 0, 0) + 7ms), "2016/05/04 00:00:00:007");
}

TEST(LogFiles, EachFileTakesOnlyItsLevel) {
    test::TempDir dir;
    Clock::time_point now = localTime(2020, 1, 2, 10, 0, 0);
    DailyLogFileSink ordinary(dir.path(), LogFileKind::Ordinary, [&] { return now; });
    DailyLogFileSink crash(dir.path(), LogFileKind::Crash, [&] { return now; });
    // Each sink gets all three levels, so a level leaking into the wrong file shows up.
    for (auto* sink : {&ordinary, &crash}) {
        logTo(*sink, spdlog::level::info, "an info");
        logTo(*sink, spdlog::level::warn, "a warning");
        logTo(*sink, spdlog::level::err, "an error");
    }
    auto info = DirUtils::readFile(dir / "2020-01-02.log").value_or("");
    auto err = DirUtils::readFile(dir / "crash-2020-01-02.log").value_or("");
    // Ordinary files take only info and crash files only error; warnings reach neither.
    EXPECT_NE(info.find(" | an info\n"), std::string::npos);
    EXPECT_EQ(info.find("warning"), std::string::npos);
    EXPECT_EQ(info.find("error"), std::string::npos);
    EXPECT_NE(err.find(" | an error\n"), std::string::npos);
    EXPECT_EQ(err.find("info"), std::string::npos);
    EXPECT_EQ(err.find("warning"), std::string::npos);
}

TEST(LogFiles, WarningsHaveTheirOwnPrivateFile) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Clock::time_point now = localTime(2020, 1, 2, 10, 0, 0);
    DailyLogFileSink warnings(dir.path(), LogFileKind::Warning, [&] { return now; });
    logTo(warnings, spdlog::level::info, "an info");
    logTo(warnings, spdlog::level::warn, "web: refused POST / from 192.0.2.1");
    logTo(warnings, spdlog::level::err, "an error");
    std::string path = dir / "warnings-2020-01-02.log";
    auto text = DirUtils::readFile(path).value_or("");
    EXPECT_NE(text.find(" | web: refused POST / from 192.0.2.1\n"), std::string::npos);
    EXPECT_EQ(text.find("info"), std::string::npos);
    EXPECT_EQ(text.find("error"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The warnings file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(logFileName(LogFileKind::Warning, now), "warnings-2020-01-02.log");
}

TEST(LogFiles, LinesAfterMidnightStayInTheOpenFileUntilTheRoll) {
    test::TempDir dir;
    Clock::time_point now = localTime(2020, 1, 2, 23, 0, 0);
    DailyLogFileSink sink(dir.path(), LogFileKind::Ordinary, [&] { return now; });
    logTo(sink, spdlog::level::info, "before midnight");
    // The sink opened at 23:00 keeps its file for 24 hours, so 01:00 on the 3rd still writes to
    // 2020-01-02.log.
    now += 2h;  // 01:00 on the next day, before the 24 hours are up
    logTo(sink, spdlog::level::info, "after midnight");
    EXPECT_FALSE(fs::exists(dir / "2020-01-03.log"));
    // At 01:00 on the 4th, past 23:00 on the 3rd, the sink opens a file named for the current
    // time, so the 3rd never gets a file.
    now += 24h;  // past the roll
    logTo(sink, spdlog::level::info, "next day");
    EXPECT_EQ(sink.currentPath(), dir / "2020-01-04.log");
    auto first = DirUtils::readFile(dir / "2020-01-02.log").value_or("");
    EXPECT_NE(first.find("after midnight"), std::string::npos);
    EXPECT_NE(DirUtils::readFile(dir / "2020-01-04.log").value_or("").find("next day"),
              std::string::npos);
}

TEST(LogFiles, TwoRunsOnOneDayAppendToTheSameFile) {
    test::TempDir dir;
    Clock::time_point now = localTime(2021, 6, 1, 9, 0, 0);
    for (const char* run : {"first run", "second run"}) {
        // A new sink per run, as after a restart, must append to the day's existing file, not
        // truncate it.
        DailyLogFileSink sink(dir.path(), LogFileKind::Crash, [&] { return now; });
        logTo(sink, spdlog::level::err, run);
        now += 1h;
    }
    auto text = DirUtils::readFile(dir / "crash-2021-06-01.log").value_or("");
    EXPECT_LT(text.find("first run"), text.find("second run"));
    // find returns npos for a missing line, which would let the comparison above pass, so presence
    // is checked separately.
    EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST(LogFiles, KeepsSevenFilesPerKindCountedSeparately) {
    test::TempDir dir;
    // Nine ordinary files for the 1st to the 9th, and crash files for the 1st to the 5th only.
    for (int day = 1; day <= 9; ++day) {
        char name[32];
        std::snprintf(name, sizeof name, "2019-03-%02d.log", day);
        std::ofstream(dir / name) << "x";
        std::snprintf(name, sizeof name, "crash-2019-03-%02d.log", day);
        if (day <= 5) std::ofstream(dir / name) << "x";
    }
    // This name does not match the date pattern, so pruning must leave it alone.
    std::ofstream(dir / "notes.log") << "not a log of ours";
    Clock::time_point now = localTime(2019, 3, 10, 8, 0, 0);
    DailyLogFileSink sink(dir.path(), LogFileKind::Ordinary, [&] { return now; });
    // Opening the 10th's file makes ten ordinary files; the oldest three go, keeping the 4th to
    // the 10th, while the five crash files are under seven and all stay.
    logTo(sink, spdlog::level::info, "day ten");  // begins the eighth+ file

    std::vector<std::string> ordinary, crash;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        std::string n = e.path().filename().string();
        if (std::regex_match(n, std::regex(R"(\d{4}-\d{2}-\d{2}\.log)"))) ordinary.push_back(n);
        if (n.rfind("crash-", 0) == 0) crash.push_back(n);
    }
    std::sort(ordinary.begin(), ordinary.end());
    EXPECT_EQ(ordinary.size(), 7u);
    EXPECT_EQ(ordinary.front(), "2019-03-04.log");
    EXPECT_EQ(ordinary.back(), "2019-03-10.log");
    EXPECT_EQ(crash.size(), 5u);  // the other kind is untouched
    EXPECT_TRUE(fs::exists(dir / "notes.log"));
}

TEST(LogFiles, UnwritableFolderLosesLinesWithoutFailing) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // The parent path is a regular file, so this folder can never be created.
    DailyLogFileSink sink(dir / "file/sub", LogFileKind::Ordinary);
    EXPECT_NO_THROW(logTo(sink, spdlog::level::info, "lost"));
}

TEST(Logging, ConfiguredLoggersWriteBothFiles) {
    test::TempDir dir;
    configureLogging(dir.path());
    logInfo("hello %@", std::string("world"));
    logWarn("only terminal and system log");
    logError("bad %d", 7);
    // The error line is on disk before the call returned.
    std::string crashName = logFileName(LogFileKind::Crash, Clock::now());
    EXPECT_NE(DirUtils::readFile(dir / crashName).value_or("").find(" | bad 7\n"),
              std::string::npos);
    flushLogs();
    std::string info =
        DirUtils::readFile(dir / logFileName(LogFileKind::Ordinary, Clock::now())).value_or("");
    EXPECT_NE(info.find(" | hello world\n"), std::string::npos);
    // Warnings go to neither file through these loggers.
    EXPECT_EQ(info.find("only terminal"), std::string::npos);
    // Information lines keep their order.
    for (int i = 0; i < 200; ++i) logInfo("line %d", i);
    flushLogs();
    info = DirUtils::readFile(dir / logFileName(LogFileKind::Ordinary, Clock::now())).value_or("");
    size_t last = 0;
    for (int i = 0; i < 200; ++i) {
        size_t at = info.find(" | line " + std::to_string(i) + "\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, last);
        last = at;
    }
    // Reconfiguring with an empty folder closes the temp folder's files before TempDir removes it.
    configureLogging("");  // close the temp folder's files
}

}  // namespace
}  // namespace tvf
