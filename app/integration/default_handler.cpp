/*
 * Reports and changes which application GIO treats as the default for magnet links and .torrent
 * files. claimDefaultHandlers first makes sure a desktop entry with the program's id exists,
 * because GIO can only make a known application the default. It then claims each type only where
 * the current handler is not already the program. The JSON and stored-preference entry points both
 * go through setDefaultAppWithBool, which claims when asked to and stores the wish only when it
 * differs from the stored one.
 */
#include "app/integration/default_handler.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "app/integration/desktop_entry.h"
#include "app/integration/process_paths.h"
#include "common/dir_utils.h"
#include "common/json.h"
#include "common/preferences.h"
#include "system/log.h"

namespace tvf::integration {

namespace {

// Owns one GAppInfo reference and drops it at scope exit; copying is deleted so that two owners
// never unref the same reference.
struct AppInfoRef {
    GAppInfo* info = nullptr;
    explicit AppInfoRef(GAppInfo* i) : info(i) {}
    ~AppInfoRef() {
        if (info) g_object_unref(info);
    }
    AppInfoRef(const AppInfoRef&) = delete;
    AppInfoRef& operator=(const AppInfoRef&) = delete;
};

// A null handler, meaning none is registered, counts as not the program, so isDefaultApp answers
// false when either type has no handler.
bool handlerIsProgram(GAppInfo* info) {
    if (!info) return false;
    const char* id = g_app_info_get_id(info);
    return id && isProgramHandlerId(id);
}

// The handler of the scheme and of the type, as GIO answers them now.
GAppInfo* magnetHandler() {
    return g_app_info_get_default_for_uri_scheme(kMagnetScheme);
}
GAppInfo* torrentHandler() {
    return g_app_info_get_default_for_type(kTorrentMimeType, FALSE);
}

// Makes the program the handler of `type`; the GError code on failure, -1
// when the program's entry is unknown.
int claim(GAppInfo* program, const char* type) {
    // Null when the program's entry could not be loaded by its id; this is reported as -1, like a
    // failure that sets no GError.
    if (!program) return -1;
    GError* error = nullptr;
    if (g_app_info_set_as_default_for_type(program, type, &error)) return 0;
    int code = error ? error->code : -1;
    if (error) {
        logWarn("GIO: %@", error->message);
        g_error_free(error);
    }
    return code;
}

}  // namespace

bool isProgramHandlerId(std::string_view desktopId) {
    // Lengths are compared first and then every byte is compared ignoring ASCII case, so an id
    // that merely starts with the program's file name is refused.
    std::string_view own = kAppDesktopFileName;
    if (desktopId.size() != own.size()) return false;
    return g_ascii_strncasecmp(desktopId.data(), own.data(), own.size()) == 0;
}

std::string userDesktopEntryPath() {
    return xdgDataHome() + "/applications/" + kAppDesktopFileName;
}

bool ensureDesktopEntry(const std::string& execPath) {
    // An entry already found by id, in the user's or a system applications folder, is left
    // untouched even when its Exec differs from execPath.
    if (GDesktopAppInfo* known = g_desktop_app_info_new(kAppDesktopFileName)) {
        g_object_unref(known);
        return true;
    }
    std::string exec = execPath.empty() ? selfExecutablePath() : execPath;
    if (exec.empty()) {
        logError("can't find the program's own path for its desktop entry");
        return false;
    }
    std::string path = userDesktopEntryPath();
    if (!DirUtils::createDir(xdgDataHome() + "/applications")) return false;
    if (DirUtils::saveFile(path, appDesktopEntryText(exec)) != 0) {
        logError("can't write the desktop entry %@", path);
        return false;
    }
    logInfo("wrote the desktop entry %@", path);
    // GIO learns of the new file from its folder monitor, on its own thread;
    // give it a moment.
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (GDesktopAppInfo* written = g_desktop_app_info_new(kAppDesktopFileName)) {
            g_object_unref(written);
            return true;
        }
        // 40 tries, 50 ms apart: the caller blocks for about two seconds at most before the entry
        // is reported as unseen.
        g_usleep(50 * 1000);
    }
    logError("the desktop does not see the entry %@", path);
    return false;
}

bool isDefaultApp() {
    // The magnet handler is checked first; when it is not the program, the torrent handler is
    // never looked up.
    AppInfoRef magnet(magnetHandler());
    if (!handlerIsProgram(magnet.info)) return false;
    AppInfoRef torrent(torrentHandler());
    return handlerIsProgram(torrent.info);
}

void claimDefaultHandlers() {
    ensureDesktopEntry();
    // Looked up again after ensureDesktopEntry, whose result is not checked; a null here makes
    // each claim below log a failure with -1.
    AppInfoRef program(G_APP_INFO(g_desktop_app_info_new(kAppDesktopFileName)));
    AppInfoRef magnet(magnetHandler());
    // Each type is claimed on its own, so a failed magnet claim does not stop the torrent claim.
    if (!handlerIsProgram(magnet.info)) {
        if (int err = claim(program.info, kMagnetSchemeMimeType); err != 0) {
            logError("couldn't set default magnet:// handler, err code: %d", err);
        }
    }
    AppInfoRef torrent(torrentHandler());
    if (!handlerIsProgram(torrent.info)) {
        if (int err = claim(program.info, kTorrentMimeType); err != 0) {
            logError("couldn't set default .torrent handler, err code: %d", err);
        }
    }
}

void setDefaultAppWithBool(bool wish, PreferenceStore& prefs) {
    // false never unclaims anything: the handlers stay as they are and only the stored wish can
    // change.
    if (wish) claimDefaultHandlers();
    if (prefs.boolForKey(pkShouldSetDefaultApp) != wish) {
        prefs.setObject(pkShouldSetDefaultApp, wish);
        prefs.synchronize();
    }
}

bool boolValueFromJson(std::string_view json) {
    auto dict = jsonToDict(json);
    if (!dict) return false;
    return jsonBool(*dict, "value").value_or(false);
}

void setDefaultAppWithJson(std::string_view json, PreferenceStore& prefs) {
    setDefaultAppWithBool(boolValueFromJson(json), prefs);
}

void setDefaultAppFromUserDefaults(PreferenceStore& prefs) {
    // Reapplies the stored wish, so when it is true, a handler another program took since the last
    // start is claimed back.
    setDefaultAppWithBool(prefs.boolForKey(pkShouldSetDefaultApp), prefs);
}

}  // namespace tvf::integration
