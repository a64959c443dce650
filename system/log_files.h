// The daily log files: names, line format, rolling and retention.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace tvf {

enum class LogFileKind {
    Ordinary,  // "yyyy-MM-dd.log", information lines only
    Crash,     // "crash-yyyy-MM-dd.log", error lines only
    Warning,   // "warnings-yyyy-MM-dd.log", warning lines only (refusals among them)
};

using Clock = std::chrono::system_clock;

// Local-time text of a time point with a strftime pattern.
std::string formatLocalTime(Clock::time_point t, const char* pattern);
// "yyyy/MM/dd HH:mm:ss:SSS" in local time.
std::string logTimestamp(Clock::time_point t);
// "<timestamp> | <text>\n"
std::string formatLogLine(Clock::time_point t, std::string_view text);
// The file name of a kind for the local date of `t`.
std::string logFileName(LogFileKind kind, Clock::time_point t);
// Deletes all but the `keep` most recent files of the kind in the folder.
void pruneLogFiles(const std::string& folder, LogFileKind kind, size_t keep);

// Log files are the user's own: files 0600, the folder 0700 (tightened when
// a file is opened).
// A file logger for one kind. It writes to the file named after the date on
// which it opened it and rolls 24 hours after that file's creation time; each
// new file begun prunes the folder to the 7 most recent files of its kind.
class DailyLogFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr size_t kMaxFiles = 7;
    static constexpr std::chrono::seconds kRollingFrequency{86400};

    DailyLogFileSink(std::string folder, LogFileKind kind,
                     std::function<Clock::time_point()> clock = Clock::now);
    ~DailyLogFileSink() override;

    // The path of the file being written, for tests.
    std::string currentPath();

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void openFile(Clock::time_point now);  // createNewLogFile
    bool accepts(spdlog::level::level_enum level) const;

    std::string folder_;
    LogFileKind kind_;
    std::function<Clock::time_point()> clock_;
    std::FILE* file_ = nullptr;
    std::string path_;
    Clock::time_point rollAt_{};
};

}  // namespace tvf
