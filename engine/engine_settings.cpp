// Preferences of the engine: defaults, the user's settings and how they reach
// the libtorrent session and the folder layout.
#include <libtorrent/settings_pack.hpp>

#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "bridge/search/search_client.h"
#include "common/dir_utils.h"
#include "common/preferences.h"
#include "common/strings.h"
#include "engine/disk/disk_modes.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "system/log.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

// How long an outgoing uTP attempt waits for the peer's answer before the
// peer is tried over TCP, and how often the session starts connections.
constexpr int kUtpConnectTimeoutMs = 500;
constexpr int kSessionTickMs = 100;

std::atomic<PreferenceStore*> gPrefs{nullptr};

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
}

// A rate in units of 1000 bytes per second as libtorrent's bytes per second;
// negative values mean no limit, huge ones are capped.
int rateLimitBytes(long long units) {
    if (units <= 0) return 0;
    if (units > INT_MAX / 1000) return INT_MAX;
    return static_cast<int>(units * 1000);
}

int clampInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Addresses longer than this are no addresses anyone types.
constexpr size_t kMaxAddressLength = 2048;

// The value to store for an address setting, or nothing when `v` is not one.
// Empty text (after trimming) switches the feature off and is always taken.
std::optional<std::string> addressSetting(const char* key, const Json& v) {
    if (!v.is_string()) return std::nullopt;
    std::string text = trim(v.get_ref<const std::string&>());
    if (text.empty()) return text;
    if (text.size() > kMaxAddressLength) return std::nullopt;
    if (std::string_view(key) == pkSearchServiceHost) {
        if (!searchServiceBaseUrl(text)) return std::nullopt;
        return text;
    }
    if (!isHttpsAddress(text)) return std::nullopt;
    return text;
}

}  // namespace

PreferenceStore& TVFennTorrent::prefs() {
    PreferenceStore* p = gPrefs.load();
    return p ? *p : PreferenceStore::standard();
}

void TVFennTorrent::setPrefs(PreferenceStore* store) {
    gPrefs.store(store);
}

const std::string& TVFennTorrent::getDefaultDownloadFolder() {
    static const std::string folder = [] {
        auto downloads = DirUtils::userDownloadsDirectory();
        return (fs::path(downloads.value_or(fs::temp_directory_path().string())) /
                pkDefaultDownloadFolder)
            .string();
    }();
    return folder;
}

const std::string& TVFennTorrent::getDefaultOpenTorrentsFolder() {
    static const std::string folder =
        DirUtils::userDownloadsDirectory().value_or(fs::temp_directory_path().string());
    return folder;
}

std::string TVFennTorrent::resumeDirectory(const std::string& folder) {
    return (fs::path(folder) / kResumeSubPathName).string();
}

std::string TVFennTorrent::incompleteDirectory(const std::string& folder) {
    return (fs::path(folder) / kIncompleteSubPathName).string();
}

const std::string& TVFennTorrent::tempDirectory() {
    static const std::string dir = (fs::temp_directory_path() / kTmpTorrentsSubPathName).string();
    return dir;
}

bool TVFennTorrent::initialShouldSetDefaultApp() {
    static const bool value = [] {
        PreferenceStore& store = prefs();
        if (store.hasStoredValue(pkShouldSetDefaultApp)) {
            return truthy(store.persistentDomain()[pkShouldSetDefaultApp]);
        }
        store.setObject(pkShouldSetDefaultApp, true);
        return true;
    }();
    return value;
}

const Json& TVFennTorrent::defaultUserSettings() {
    static const Json defaults = [] {
        Json d = Json::object();
        d[pkDownloadFolder] = getDefaultDownloadFolder();
        d[pkDownloadSpeed] = 0;
        d[pkUploadSpeed] = 0;
        d[pkShowStatusMenu] = true;
        d[pkEnableVPNTraffic] = false;
        // The stored choice is read once so that it is known before the
        // defaults are registered; the default itself is always true.
        initialShouldSetDefaultApp();
        d[pkShouldSetDefaultApp] = true;
        d[pkLastUpdCheck] = 0;
        d[pkUpdCheckInterval] = 86400;
        d[pkLastOpenTorrentsFolder] = getDefaultOpenTorrentsFolder();
        d[pkShouldConfirmTorrentAdd] = true;
        d[pkSearchServiceHost] = "";
        d[pkUpdateFeedUrl] = "";
        d[pkSearchSources] = Json::array();
        d[pkShouldKeepRunningInStatusBar] = false;
        d[pkDidAskDefaultApp] = false;
        return d;
    }();
    return defaults;
}

const Json& TVFennTorrent::defaultAppSettings() {
    static const Json defaults = [] {
        Json d = Json::object();
        d[pkListenPort] = 6881;
        d[pkBindToInterface] = "";
        d[pkActiveDownloads] = -1;
        d[pkActiveSeeds] = 3;
        d[pkUserAgent] = std::string(kUserAgentWord) + "/" + kLibtorrentVersionText;
        d[pkChokingAlgorithm] = 1;
        d[pkDiskCacheAlgorithm] = 2;
        d[pkVolatileReadCache] = false;
        d[pkUseDhtAsFallback] = false;
        d[pkDHTRouters] = Json::array({
            Json::array({"router.bittorrent.com", 6881}),
            Json::array({"router.utorrent.com", 6881}),
            Json::array({"dht.transmissionbt.com", 6881}),
            Json::array({"dht.aelitis.com", 6881}),
        });
        // Files kept open, written off the network thread: libtorrent's
        // memory-mapped files make the resident memory grow with the data it
        // touches, and its plain-file back-end opens a file for every block
        // on the network thread, which slows uTP.
        d[pkDiskIOMode] = disk::kModeKeptOpen;
        return d;
    }();
    return defaults;
}

void TVFennTorrent::registerInitialSettings() {
    Json all = defaultAppSettings();
    for (auto it = defaultUserSettings().begin(); it != defaultUserSettings().end(); ++it) {
        all[it.key()] = it.value();
    }
    prefs().registerDefaults(all);
}

Json TVFennTorrent::getUserSettings() {
    std::vector<std::string> keys;
    for (auto it = defaultUserSettings().begin(); it != defaultUserSettings().end(); ++it) {
        keys.push_back(it.key());
    }
    return splice(prefs().dictionaryRepresentation(), keys);
}

Json TVFennTorrent::getUserSettingsForPage() {
    Json s = getUserSettings();
    s[pkSearchSources] = sourcesForPage(sourcesFromJson(s[pkSearchSources]));
    return s;
}

bool TVFennTorrent::shouldSetDefaultApp() {
    return prefs().boolForKey(pkShouldSetDefaultApp);
}

void TVFennTorrent::applyUserDefaultsToSessionSettings(lt::settings_pack& s) {
    PreferenceStore& p = prefs();
    s.set_int(lt::settings_pack::upload_rate_limit, rateLimitBytes(p.integerForKey(pkUploadSpeed)));
    s.set_int(lt::settings_pack::download_rate_limit,
              rateLimitBytes(p.integerForKey(pkDownloadSpeed)));
}

void TVFennTorrent::applyAppDefaultsToSessionSettings(lt::settings_pack& s) {
    PreferenceStore& p = prefs();
    s.set_bool(lt::settings_pack::use_dht_as_fallback, p.boolForKey(pkUseDhtAsFallback));
    s.set_int(lt::settings_pack::active_downloads, clampInt(p.integerForKey(pkActiveDownloads)));
    s.set_int(lt::settings_pack::active_seeds, clampInt(p.integerForKey(pkActiveSeeds)));
    s.set_str(lt::settings_pack::user_agent, p.stringForKey(pkUserAgent));
    // The old "auto expand" choker (1) is gone; the rate based choker is the
    // one that adapts the unchoke slots to the upload capacity.
    long long choker = p.integerForKey(pkChokingAlgorithm);
    s.set_int(lt::settings_pack::choking_algorithm, choker == 0
                                                        ? lt::settings_pack::fixed_slots_choker
                                                        : lt::settings_pack::rate_based_choker);
    // "diskCacheAlgorithm" and "volatileReadCache" stay stored keys: the disk
    // cache they tuned no longer exists (the page cache does that work now).
    s.set_int(lt::settings_pack::connections_limit, 1000);
    s.set_int(lt::settings_pack::active_limit, 50);
    s.set_int(lt::settings_pack::max_pex_peers, 200);
    // Outgoing connections try uTP first and fall back to TCP when the peer
    // does not answer. With libtorrent's 3 s uTP connect time-out a peer that
    // only speaks TCP was reached seconds late; half a second is ample for
    // a uTP answer from most peers, and those slower still are reached over
    // TCP, at libtorrent's next once-a-second connection round. The shorter
    // tick keeps those rounds close to a second apart, and renews bandwidth
    // quotas sooner: a download held for the file choice starts within a
    // tick of OK.
    s.set_int(lt::settings_pack::utp_connect_timeout, kUtpConnectTimeoutMs);
    s.set_int(lt::settings_pack::tick_interval, kSessionTickMs);
}

namespace {

// An integer-valued JSON number within [lo, hi].
bool integerIn(const Json& v, long double lo, long double hi) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        long double x = v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                                               : static_cast<long double>(v.get<int64_t>());
        return x >= lo && x <= hi;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        return std::isfinite(d) && std::floor(d) == d && d >= lo && d <= hi;
    }
    return false;
}

bool folderPath(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s[0] == '/' && s.size() <= 4096 && s.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> TVFennTorrent::checkUserSettings(const Json& values) {
    if (!values.is_object()) return "settings must be a JSON object";
    // Rates in units of 1000 bytes per second, up to what libtorrent takes.
    constexpr long double kMaxRate = INT_MAX / 1000;
    constexpr long double kMaxTime = 9007199254740991.0L;  // exact in a double
    struct Rule {
        const char* key;
        const char* expected;
        std::function<bool(const Json&)> ok;
    };
    const Rule rules[] = {
        {pkDownloadFolder, "an absolute folder path", folderPath},
        {pkDownloadSpeed, "a whole number from 0 to 2147483",
         [&](const Json& v) { return integerIn(v, 0, kMaxRate); }},
        {pkUploadSpeed, "a whole number from 0 to 2147483",
         [&](const Json& v) { return integerIn(v, 0, kMaxRate); }},
        {pkShowStatusMenu, "true or false", [](const Json& v) { return v.is_boolean(); }},
        {pkEnableVPNTraffic, "true or false", [](const Json& v) { return v.is_boolean(); }},
        {pkShouldSetDefaultApp, "true or false", [](const Json& v) { return v.is_boolean(); }},
        {pkLastUpdCheck, "a whole number, 0 or more",
         [&](const Json& v) { return integerIn(v, 0, kMaxTime); }},
        {pkUpdCheckInterval, "a whole number of seconds, 0 or more",
         [&](const Json& v) { return integerIn(v, 0, kMaxTime); }},
        {pkLastOpenTorrentsFolder, "an existing folder",
         [](const Json& v) {
             std::error_code ec;
             return folderPath(v) && std::filesystem::is_directory(v.get<std::string>(), ec);
         }},
        {pkShouldConfirmTorrentAdd, "true or false", [](const Json& v) { return v.is_boolean(); }},
        {pkShouldKeepRunningInStatusBar, "true or false",
         [](const Json& v) { return v.is_boolean(); }},
        {pkDidAskDefaultApp, "true or false", [](const Json& v) { return v.is_boolean(); }},
    };
    if (auto v = values.find(pkSearchSources); v != values.end()) {
        std::string why;
        if (!sourcesFromPage(*v, sourcesFromJson(prefs().object(pkSearchSources)), &why))
            return why;  // never the given values: they may hold keys
    }
    for (const auto& rule : rules) {
        auto v = values.find(rule.key);
        if (v == values.end() || rule.ok(*v)) continue;
        std::string shown = toJsonStr(*v);
        if (shown.size() > 100) shown = shown.substr(0, 100) + "...";
        return std::string("\"") + rule.key + "\" must be " + rule.expected + ", not " + shown;
    }
    return std::nullopt;
}

std::optional<std::string> TVFennTorrent::saveUserSettings(const Json& values) {
    const Json& defaults = defaultUserSettings();
    Json current = getUserSettings();
    bool changed = false;
    if (values.is_object()) {
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            auto v = values.find(it.key());
            if (v == values.end()) continue;
            if (it.key() == pkDownloadFolder &&
                (!v->is_string() || v->get_ref<const std::string&>().empty() ||
                 v->get_ref<const std::string&>()[0] != '/')) {
                // Not a folder path: keep the folder in use.
                logWarn("Ignored download folder %@: not an absolute path", v->dump());
                continue;
            }
            if (it.key() == pkSearchSources) {
                auto sources =
                    sourcesFromPage(*v, sourcesFromJson(current[pkSearchSources]), nullptr);
                if (!sources) continue;
                Json kept = sourcesToJson(*sources);
                if (kept != current[pkSearchSources]) {
                    current[pkSearchSources] = std::move(kept);
                    changed = true;
                }
                continue;
            }
            if (it.key() == pkSearchServiceHost || it.key() == pkUpdateFeedUrl) {
                auto address = addressSetting(it.key().c_str(), *v);
                if (!address) {
                    logWarn("Ignored %@ %@: not a usable address", it.key(),
                            v->dump(-1, ' ', false, Json::error_handler_t::replace));
                    continue;
                }
                if (*address != current[it.key()]) {
                    current[it.key()] = *address;
                    changed = true;
                }
                continue;
            }
            if (!PreferenceStore::valuesEqual(*v, current[it.key()])) {
                current[it.key()] = *v;
                changed = true;
            }
        }
    }
    std::optional<std::string> failed;
    if (changed) {
        std::string reason;
        if (!prefs().setObjects(current, &reason)) {
            // Nothing of it is kept, in the file or in effect.
            failed = std::move(reason);
        } else {
            if (auto d = delegate()) {
                if (truthy(current[pkShowStatusMenu])) {
                    d->addStatusItem();
                } else {
                    d->removeStatusItem();
                }
            }
            bool newVpnMode = truthy(current[pkEnableVPNTraffic]);
            bool curVpnMode = vpnTrafficEnabled.load();
            saveAppDirs();
            if (newVpnMode != curVpnMode) changeVpnTrafficEnabled(newVpnMode);
        }
    }
    setDownloadFolderUI();
    return failed;
}

void TVFennTorrent::restoreDefaultSettings() {
    saveUserSettings(defaultUserSettings());
}

void TVFennTorrent::setDownloadFolderUI() {
    auto d = delegate();
    if (!d) return;
    Json arg = Json::object();
    arg["ret"] = "success";
    arg["value"] = prefs().stringForKey(pkDownloadFolder);
    d->callJsOnMainThreadWithArgs(NKTJSCallArgs("SetDownloadFolder", toJsonStr(arg)));
}

bool TVFennTorrent::saveAppDirs() {
    std::string folder = prefs().stringForKey(pkDownloadFolder);
    if (folder.empty()) folder = getDefaultDownloadFolder();
    std::string resume = resumeDirectory(folder);
    std::string incomplete = incompleteDirectory(folder);
    std::string cache = DirUtils::applicationCacheDirectory();
    std::string tmp = tempDirectory();
    for (const std::string* dir : {&resume, &incomplete, &cache, &tmp}) {
        if (!DirUtils::createDir(*dir)) return false;
    }
    m_strDwndFolder.set(folder);
    m_strResumeDir.set(resume);
    m_strIncompleteDir.set(incomplete);
    m_strCacheFolder.set(cache);
    m_tmpDir.set(tmp);
    return true;
}

}  // namespace tvf
