// The program as the desktop's default handler of magnet links and .torrent
// files, through GIO and the program's desktop entry.
#pragma once

#include <string>
#include <string_view>

namespace tvf {
class PreferenceStore;
}

namespace tvf::integration {

// The preference that keeps the user's wish; applied at every start.
inline constexpr const char* pkShouldSetDefaultApp = "shouldSetDefaultApp";

// True when the desktop file id names the program (letter case ignored).
bool isProgramHandlerId(std::string_view desktopId);

// $XDG_DATA_HOME/applications/com.halvorn.TovinFenn.desktop.
std::string userDesktopEntryPath();

// Makes sure the desktop knows the program's desktop entry: when no entry
// with the program's id is found in the applications folders, writes one to
// the user's folder with `execPath` (the running program when empty). True
// when an entry is known afterwards.
bool ensureDesktopEntry(const std::string& execPath = "");

// True when the default handler of "magnet" links and the default handler of
// application/x-bittorrent are both the program; false when either is another
// program or there is none.
bool isDefaultApp();

// Makes the program the default handler of magnet links and of
// application/x-bittorrent where it is not yet (writing its desktop entry
// when the desktop has none). Never unregisters anything; failures are
// logged.
void claimDefaultHandlers();

// true: makes the program the default handler of both where it is not yet;
// failures are logged. false: leaves the handlers as they are. Either way the
// wish is stored as "shouldSetDefaultApp" when it differs from the stored one.
void setDefaultAppWithBool(bool wish, PreferenceStore& prefs);

// The page's form: JSON {"value": boolean}; a missing or non-boolean value,
// or text that does not parse, counts as false. Numbers count as booleans
// (0 is false).
void setDefaultAppWithJson(std::string_view json, PreferenceStore& prefs);

// setDefaultAppWithBool with the stored "shouldSetDefaultApp".
void setDefaultAppFromUserDefaults(PreferenceStore& prefs);

// The page's {"value": ...} argument as a boolean (see setDefaultAppWithJson).
bool boolValueFromJson(std::string_view json);

}  // namespace tvf::integration
