// The login helper's work: start the main program unless it already runs.
// Kept free of the rest of the program so the helper stays small.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tvf::integration {

// True when a process owns `busName` on the session bus. Without a session
// bus (none configured, or it does not answer within a few seconds) the
// program counts as not running.
bool isNameOwnedOnSessionBus(std::string_view busName);

// Starts the executable at `path` with no arguments and the current
// environment, without a shell and without waiting for it. False when it
// could not be started.
bool launchDetached(const std::string& path);

// The helper's whole run: when `isRunning()` is false, `launch` is called with
// the main program's path (the "tovinfenn" beside `selfPath`). Returns the
// exit status, 0.
int helperMain(std::string_view selfPath, const std::function<bool()>& isRunning,
               const std::function<bool(const std::string&)>& launch);

}  // namespace tvf::integration
