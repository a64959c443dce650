// Who the program is to the desktop: its identifiers, the desktop entry that
// declares the types it opens, and the login entry that starts the helper.
// The build and the application reuse these texts, so they live in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvf::integration {

// The main program's application id (single instance, D-Bus name) and the
// helper's.
inline constexpr const char* bikAppBundleId = "com.halvorn.TovinFenn";
inline constexpr const char* bikHelperBundleId = "com.halvorn.TovinFenn-Helper";

inline constexpr const char* kMagnetScheme = "magnet";
inline constexpr const char* kMagnetSchemeMimeType = "x-scheme-handler/magnet";
inline constexpr const char* kTorrentMimeType = "application/x-bittorrent";

// Desktop entry file names: the program's (in an applications folder) and the
// helper's (in the autostart folder).
inline constexpr const char* kAppDesktopFileName = "com.halvorn.TovinFenn.desktop";
inline constexpr const char* kHelperDesktopFileName = "com.halvorn.TovinFenn-Helper.desktop";

// Executable names; the helper is installed in the same folder as the program.
inline constexpr const char* kMainProgramName = "tovinfenn";
inline constexpr const char* kHelperProgramName = "tovinfenn-helper";

// File-name extensions (without dot) of torrents the program accepts.
const std::vector<std::string>& acceptedTorrentExtensions();

// Quotes a path as one argument of a desktop entry's Exec key.
std::string desktopExecArgument(std::string_view path);

// The program's desktop entry; `execPath` is the program's absolute path.
std::string appDesktopEntryText(std::string_view execPath);

// The autostart entry that runs the helper at `helperPath` at login.
std::string helperAutostartEntryText(std::string_view helperPath);

}  // namespace tvf::integration
