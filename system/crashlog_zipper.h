// Packs the day's two log files into a zip archive beside them.
#pragma once

#include <chrono>
#include <string>

namespace tvf::TVFCrashlogZipper {

// "crash-yyyy-MM-dd-hh-mm-ss.zip" in local time, the hour on the 12-hour clock.
std::string archiveName(std::chrono::system_clock::time_point now);

// Creates (or replaces) the archive for `now` in `folder` with two entries,
// today's ordinary log and today's crash log (an empty entry for a missing
// file), deflated at level 9. Returns the archive's path, or "" on failure.
std::string createZip(const std::string& folder, std::chrono::system_clock::time_point now);

}  // namespace tvf::TVFCrashlogZipper
