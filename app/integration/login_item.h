// Start at login: an XDG autostart entry that runs the helper program, which
// starts the main program unless it already runs.
#pragma once

#include <string>
#include <string_view>

namespace tvf::integration {

// $XDG_CONFIG_HOME/autostart/com.halvorn.TovinFenn-Helper.desktop.
std::string autostartEntryPath();

// The helper beside the running program.
std::string helperExecutablePath();

// The registration of the helper as login item. Each controller reads the
// state when it is made, so make a new one for a fresh answer.
class LoginItemController {
  public:
    // `helperPath` empty: the helper beside the running program.
    explicit LoginItemController(std::string helperPath = "");

    // The entry exists and is not switched off (Hidden=true, or
    // X-GNOME-Autostart-enabled=false).
    bool enabled() const { return enabled_; }

    // Writes (true) or removes (false) the entry. False on failure, which is
    // logged as "SMLoginItemSetEnabled failed!".
    bool setStartAtLogin(bool enable);

  private:
    std::string helperPath_;
    bool enabled_ = false;
};

// Whether start at login is on now.
bool isStartAtLogin();

// Switches start at login on or off; does nothing when it already is so.
void setStartAtLogin(bool enable);

// The page's form: JSON {"value": boolean}; a missing value or text that
// does not parse counts as false.
void setStartAtLoginWithJson(std::string_view json);

}  // namespace tvf::integration
