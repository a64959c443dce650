// Leveled logging with fixed English texts and %@-style placeholders.
//
// Every placeholder (%@, %d, %ld, %lu, %u, %s, %f, %i) takes the next argument
// in turn, whatever its type; "%%" is a percent sign. Arguments are inserted
// as they are, so a placeholder inside an argument is written literally.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tvf {

enum class LogLevel { Error = 1, Warning = 2, Info = 4 };

std::string formatLogText(std::string_view fmt, const std::vector<std::string>& args);

// A list as the page-facing platform prints one: one quoted entry per line
// between parentheses.
std::string describeList(const std::vector<std::string>& items);

template <typename T>
std::string toLogArg(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "1" : "0";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return describeList(v);
    } else if constexpr (requires { v.description(); }) {
        return v.description();
    } else if constexpr (requires { v.dump(); }) {
        return v.dump();
    } else if constexpr (std::is_pointer_v<T>) {
        return v ? "<object>" : "(null)";
    } else {
        static_assert(sizeof(T) == 0, "no log text for this type");
    }
}

// Sends one line to every logger. Error lines are written before this
// returns; the others are written shortly after, in order.
void logText(LogLevel level, std::string text);

template <typename... A>
void logError(std::string_view fmt, const A&... args) {
    logText(LogLevel::Error, formatLogText(fmt, {toLogArg(args)...}));
}
template <typename... A>
void logWarn(std::string_view fmt, const A&... args) {
    logText(LogLevel::Warning, formatLogText(fmt, {toLogArg(args)...}));
}
template <typename... A>
void logInfo(std::string_view fmt, const A&... args) {
    logText(LogLevel::Info, formatLogText(fmt, {toLogArg(args)...}));
}

// Sets up the loggers: system log, standard error, the daily ordinary log
// (information lines), the daily crash log (error lines) and the daily warnings
// log (warning lines, the web shell's refusals among them) in `folder`.
// Before this is called, lines go to standard error only. Calling it again
// replaces the loggers; an empty folder means no log files.
void configureLogging(const std::string& folder);

// Writes out every line handed over so far.
void flushLogs();

}  // namespace tvf
