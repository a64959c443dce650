/*
 * Formats local times and log lines, names and prunes the dated files of each kind, and implements
 * the spdlog sink that writes them. The sink keeps lines of its own level, opens the file for the
 * clock's current local date, and reopens when the roll time passes. Opening a file sets the next
 * roll time from the file's birth time and prunes old files of that kind. Each line is flushed as
 * soon as it is written.
 */
#include "system/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

namespace tvf {

namespace fs = std::filesystem;

std::string formatLocalTime(Clock::time_point t, const char* pattern) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    // strftime returns 0 when the text doesn't fit in 64 bytes, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string logTimestamp(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The double modulo keeps the milliseconds in 0..999 before the epoch: -1500 ms gives -500,
    // then 500, and floor puts the second at -2.
    long millis = static_cast<long>(((ms % 1000) + 1000) % 1000);
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%03ld", millis);
    // Seconds from the time point truncated toward the past, so that negative
    // remainders never shift the second.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return formatLocalTime(secs, "%Y/%m/%d %H:%M:%S") + buf;
}

std::string formatLogLine(Clock::time_point t, std::string_view text) {
    std::string line = logTimestamp(t);
    line += " | ";
    line += text;
    line += '\n';
    return line;
}

std::string logFileName(LogFileKind kind, Clock::time_point t) {
    std::string date = formatLocalTime(t, "%Y-%m-%d");
    switch (kind) {
        case LogFileKind::Crash:
            return "crash-" + date + ".log";
        case LogFileKind::Warning:
            return "warnings-" + date + ".log";
        case LogFileKind::Ordinary:
            break;
    }
    return date + ".log";
}

void pruneLogFiles(const std::string& folder, LogFileKind kind, size_t keep) {
    static const std::regex ordinary(R"(^\d{4}-\d{2}-\d{2}\.log$)");
    static const std::regex crash(R"(^crash-\d{4}-\d{2}-\d{2}\.log$)");
    static const std::regex warning(R"(^warnings-\d{4}-\d{2}-\d{2}\.log$)");
    const std::regex& pattern = kind == LogFileKind::Crash     ? crash
                                : kind == LogFileKind::Warning ? warning
                                                               : ordinary;
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable or missing folder ends the loop through ec, so nothing is pruned.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, pattern)) names.push_back(name);
    }
    // The date in the name sorts like the date itself.
    std::sort(names.begin(), names.end(), std::greater<>());
    // Newest first, so with keep 7 and 9 files the two oldest are removed; keep 0 removes every
    // file of the kind.
    for (size_t i = keep; i < names.size(); ++i) fs::remove(fs::path(folder) / names[i], ec);
}

namespace {

// The file's birth time where the file system records it, else `fallback`.
Clock::time_point creationTime(const std::string& path, Clock::time_point fallback) {
    struct statx stx {};
    // Some file systems don't report a birth time, so the mask is checked as well as the return
    // value.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME)) {
        return Clock::time_point(std::chrono::seconds(stx.stx_btime.tv_sec) +
                                 std::chrono::nanoseconds(stx.stx_btime.tv_nsec));
    }
    return fallback;
}

}  // namespace

DailyLogFileSink::DailyLogFileSink(std::string folder, LogFileKind kind,
                                   std::function<Clock::time_point()> clock)
    : folder_(std::move(folder)), kind_(kind), clock_(std::move(clock)) {}

DailyLogFileSink::~DailyLogFileSink() {
    if (file_) std::fclose(file_);
}

std::string DailyLogFileSink::currentPath() {
    std::lock_guard lock(mutex_);
    return path_;
}

bool DailyLogFileSink::accepts(spdlog::level::level_enum level) const {
    switch (kind_) {
        case LogFileKind::Crash:
            // Each kind takes exactly one level; critical, debug and trace lines go to no file
            // sink.
            return level == spdlog::level::err;
        case LogFileKind::Warning:
            return level == spdlog::level::warn;
        case LogFileKind::Ordinary:
            break;
    }
    return level == spdlog::level::info;
}

void DailyLogFileSink::openFile(Clock::time_point now) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    // The folder is then set to 0700 even when it already existed, since create_directories leaves
    // an existing folder's mode alone.
    fs::create_directories(folder_, ec);
    ::chmod(folder_.c_str(), 0700);
    path_ = (fs::path(folder_) / logFileName(kind_, now)).string();
    // An existing file of that name is reused and appended to.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // A file that already exists keeps its old mode through open, so it is reset to 0600.
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        file_ = ::fdopen(fd, "a");
        if (!file_) ::close(fd);
    }
    // A file reused from earlier the same day rolls 24 hours after its birth: born at 09:00 and
    // reopened at 15:00, it rolls at 09:00 the next day.
    rollAt_ = creationTime(path_, now) + kRollingFrequency;
    // A birth time in the future (clock changes) must not stop rolling.
    if (rollAt_ > now + kRollingFrequency) rollAt_ = now + kRollingFrequency;
    // Pruning comes after opening, so the newly opened file counts among the seven kept.
    pruneLogFiles(folder_, kind_, kMaxFiles);
}

void DailyLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!accepts(msg.level)) return;
    Clock::time_point now = clock_();
    // base_sink calls this with its mutex held, the same mutex currentPath locks; the roll
    // decision uses the injected clock, while the line's timestamp comes from the message.
    if (!file_ || now >= rollAt_) openFile(now);
    if (!file_) return;  // lines are lost; logging never stops the program
    std::string line =
        formatLogLine(msg.time, std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void DailyLogFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace tvf
