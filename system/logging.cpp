/*
 * Formats log text and routes it through one shared spdlog logger. A Loggers pair, swapped
 * atomically, holds the logger and a serial queue. Errors are written and flushed on the caller's
 * thread; warnings and information lines are queued in order and reach the sinks later. Until
 * configureLogging installs its sinks, current builds a pair that writes to stderr only.
 */
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>
#include <syslog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/queues.h"
#include "system/log.h"
#include "system/log_files.h"

namespace tvf {

// Replaces each placeholder with the next argument in order. A placeholder is "%@", or "%"
// followed by any number of "l" and one of d, s, u, f or i. "%%" gives one "%", and a "%" before
// anything else is copied as is. Placeholders past the end of the list become "(null)". Example:
// "n=%ld, %x%%" with {"7"} gives "n=7, %x%".
std::string formatLogText(std::string_view fmt, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 >= fmt.size()) {
            out.push_back(c);
            continue;
        }
        if (fmt[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // A placeholder: "@" or an optional "l"/"ll" length with a conversion.
        size_t j = i + 1;
        if (fmt[j] != '@') {
            while (j < fmt.size() && fmt[j] == 'l') ++j;
            if (j >= fmt.size() ||
                std::string_view("dsufi").find(fmt[j]) == std::string_view::npos) {
                out.push_back(c);
                continue;
            }
        }
        out += next < args.size() ? args[next] : std::string("(null)");
        ++next;
        i = j;
    }
    return out;
}

// Renders a parenthesised list with one quoted item per line, indented four spaces and
// comma-separated. A quote or backslash inside an item gets a backslash before it. An empty list
// gives "(", a newline and ")".
std::string describeList(const std::vector<std::string>& items) {
    std::string out = "(\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out += "    \"";
        for (char ch : items[i]) {
            if (ch == '"' || ch == '\\') out.push_back('\\');
            out.push_back(ch);
        }
        out += '"';
        if (i + 1 < items.size()) out += ',';
        out += '\n';
    }
    out += ')';
    return out;
}

namespace {

struct Loggers {
    std::shared_ptr<spdlog::logger> logger;
    // Warnings and information lines are written on this queue, in order;
    // error lines are written by the caller before it goes on.
    std::unique_ptr<SerialQueue> later;
};

std::mutex gConfigMutex;
std::shared_ptr<Loggers> gLoggers;  // read with atomic_load

std::shared_ptr<Loggers> makeStderrOnly() {
    auto l = std::make_shared<Loggers>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    l->logger = std::make_shared<spdlog::logger>("tovinfenn", err);
    l->logger->set_level(spdlog::level::info);
    l->later = std::make_unique<SerialQueue>("com.halvorn.TovinFenn.log");
    return l;
}

// Double-checked: after setup the lock-free load answers every call. Only while nothing is
// installed does it take the config mutex, look again and install a stderr-only pair, so
// concurrent first callers share one pair.
std::shared_ptr<Loggers> current() {
    auto l = std::atomic_load(&gLoggers);
    if (l) return l;
    std::lock_guard lock(gConfigMutex);
    l = std::atomic_load(&gLoggers);
    if (!l) {
        l = makeStderrOnly();
        std::atomic_store(&gLoggers, l);
    }
    return l;
}

// Info, and any value not listed, fall through to spdlog's info level.
spdlog::level::level_enum toSpd(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Info:
            break;
    }
    return spdlog::level::info;
}

}  // namespace

void logText(LogLevel level, std::string text) {
    auto l = current();
    if (level == LogLevel::Error) {
        l->logger->log(toSpd(level), std::string_view(text));
        l->logger->flush();
        return;
    }
    // The time stamp is the time of the call, not of the write.
    auto when = spdlog::log_clock::now();
    // The queued task builds the message itself and hands it to each sink whose own level admits
    // it; the logger's level is not consulted on this path.
    l->later->async([l = l.get(), level, when, text = std::move(text)] {
        spdlog::details::log_msg msg(when, spdlog::source_loc{}, l->logger->name(), toSpd(level),
                                     std::string_view(text));
        for (auto& sink : l->logger->sinks()) {
            if (sink->should_log(msg.level)) sink->log(msg);
        }
    });
}

// Builds a new pair with syslog and stderr sinks, plus ordinary, crash and warning daily files
// when a folder is given, then swaps it in. The old queue is drained before returning, so lines
// queued before the swap are written by the old sinks.
void configureLogging(const std::string& folder) {
    std::lock_guard lock(gConfigMutex);
    auto l = std::make_shared<Loggers>();
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(
        std::make_shared<spdlog::sinks::syslog_sink_mt>("tovinfenn", LOG_PID, LOG_USER, false));
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (!folder.empty()) {
        sinks.push_back(std::make_shared<DailyLogFileSink>(folder, LogFileKind::Ordinary));
        sinks.push_back(std::make_shared<DailyLogFileSink>(folder, LogFileKind::Crash));
        sinks.push_back(std::make_shared<DailyLogFileSink>(folder, LogFileKind::Warning));
    }
    l->logger = std::make_shared<spdlog::logger>("tovinfenn", sinks.begin(), sinks.end());
    l->logger->set_level(spdlog::level::info);
    l->later = std::make_unique<SerialQueue>("com.halvorn.TovinFenn.log");
    auto old = std::atomic_exchange(&gLoggers, l);
    if (old) old->later->sync([] {});
}

// Draining the queue first makes the flush cover the warnings and information lines logged before
// this call.
void flushLogs() {
    auto l = current();
    l->later->sync([] {});
    l->logger->flush();
}

}  // namespace tvf
