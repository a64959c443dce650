// Fatal signals: log the signal and a backtrace, zip the day's logs, then
// end by the same signal (default action), never with a success status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tvf {

class TVFExceptionHandler {
  public:
    // The signals routed here (SIGEMT does not exist on Linux).
    static const std::vector<int>& handledSignals();

    // Creates the process-wide handler (once), prepares the thread that does
    // the crash work, and installs the signal actions. `logFolder` is where
    // the day's logs are and where the archive goes.
    static TVFExceptionHandler& install(const std::string& logFolder);

    // How the program asks itself to terminate after a crash; by default
    // nothing. Right after it returns the process ends by the signal that
    // caused the crash; an exit() meanwhile (main returning) waits for that.
    static void setTerminateRequest(std::function<void()> request);

    // The current call stack, innermost first, without this function's frame;
    // at most 20 entries.
    static std::vector<std::string> backtrace();

    // Resets every handled signal to the system's default action.
    static void unsetSignalHandler();

    // The crash sequence for a received signal; does not return.
    [[noreturn]] void handleSignal(int sig);

  private:
    explicit TVFExceptionHandler(std::string logFolder);
    void crashThread();

    std::string logFolder_;
};

}  // namespace tvf
