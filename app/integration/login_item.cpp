/*
 * Reads and writes the per-user autostart entry that runs the helper at login. A
 * LoginItemController reads whether the entry is on when it is made and keeps that answer. Its
 * setStartAtLogin writes the entry text or deletes the file, and updates the kept answer only on
 * success. The free functions make a new controller for each call, so they act on the state at
 * that moment.
 */
#include "app/integration/login_item.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "app/integration/default_handler.h"
#include "app/integration/desktop_entry.h"
#include "app/integration/process_paths.h"
#include "common/dir_utils.h"
#include "system/log.h"

namespace tvf::integration {

namespace {

constexpr const char* kEntryGroup = "Desktop Entry";

// A missing or unreadable file, or one without the Desktop Entry group, reads as disabled.
bool readEnabled(const std::string& path) {
    GKeyFile* kf = g_key_file_new();
    bool enabled = false;
    if (g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
        g_key_file_has_group(kf, kEntryGroup)) {
        // Keys that are absent or not booleans read as false here.
        bool hidden = g_key_file_get_boolean(kf, kEntryGroup, "Hidden", nullptr);
        GError* error = nullptr;
        bool gnomeEnabled =
            g_key_file_get_boolean(kf, kEntryGroup, "X-GNOME-Autostart-enabled", &error);
        // An absent or non-boolean key leaves the entry on; only an explicit false turns it off.
        if (error) {
            gnomeEnabled = true;  // not set: the entry counts
            g_error_free(error);
        }
        enabled = !hidden && gnomeEnabled;
    }
    g_key_file_free(kf);
    return enabled;
}

}  // namespace

std::string autostartEntryPath() {
    return xdgConfigHome() + "/autostart/" + kHelperDesktopFileName;
}

std::string helperExecutablePath() {
    std::string self = selfExecutablePath();
    if (self.empty()) return "";
    return siblingExecutable(self, kHelperProgramName);
}

LoginItemController::LoginItemController(std::string helperPath)
    : helperPath_(std::move(helperPath)), enabled_(readEnabled(autostartEntryPath())) {
    // Resolved once here. It stays empty when the running program's path can't be found, and
    // enabling then fails.
    if (helperPath_.empty()) helperPath_ = helperExecutablePath();
}

bool LoginItemController::setStartAtLogin(bool enable) {
    std::string path = autostartEntryPath();
    bool ok = false;
    if (enable) {
        ok = !helperPath_.empty() && DirUtils::createDir(xdgConfigHome() + "/autostart") &&
             DirUtils::saveFile(path, helperAutostartEntryText(helperPath_)) == 0;
    } else {
        // Removing an entry that is already gone counts as success.
        ok = unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    if (!ok) {
        logError("SMLoginItemSetEnabled failed!");
        return false;
    }
    enabled_ = enable;
    return true;
}

bool isStartAtLogin() {
    return LoginItemController().enabled();
}

void setStartAtLogin(bool enable) {
    LoginItemController controller;
    // When the state already matches, nothing is written, so an entry that is already on keeps its
    // current text.
    if (controller.enabled() != enable) controller.setStartAtLogin(enable);
}

void setStartAtLoginWithJson(std::string_view json) {
    // Parses the page's JSON like the default-handler setting does, so text that does not parse
    // switches start at login off.
    setStartAtLogin(boolValueFromJson(json));
}

}  // namespace tvf::integration
