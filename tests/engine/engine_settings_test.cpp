/*
 * Tests the engine's user settings: their first-start defaults, how saving a JSON object from the
 * page writes the preference store, and how changes reach the running session and the delegate.
 * Tests that touch the session call startEngine first. Those reading only static defaults, or
 * filling a settings pack, work on the fixture's store alone. Several tests clear the delegate's
 * recorded calls before acting, so that only calls from the save under test are counted.
 */
#include <libtorrent/settings_pack.hpp>

#include <filesystem>
#include <fstream>

#include "engine_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using test::EngineTest;

class EngineSettings : public EngineTest {};

TEST_F(EngineSettings, FirstStartYieldsTheDefaults) {
    // With the fixture's folder removed, the default under the home Downloads folder is reported.
    store.removeObject(pkDownloadFolder);
    Json s = TVFennTorrent::getUserSettings();
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Both the exact keys and their order are pinned, so adding or renaming a setting must update
    // this list.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "downloadFolder", "downloadSpeed", "uploadSpeed", "enableSystemTray",
                        "enableVPNTraffic", "shouldSetDefaultApp", "lastCheckForUpdate",
                        "updateInterval", "openTorrentsFolder", "shouldConfirmTorrentAdd",
                        "searchServiceHost", "updateFeedUrl", "searchSources",
                        "shouldKeepRunningInStatusBar", "didAskDefaultApp"}));
    EXPECT_EQ(s["downloadFolder"], home / "Downloads/FennTorrents");
    EXPECT_EQ(s["openTorrentsFolder"], home / "Downloads");
    EXPECT_EQ(s["downloadSpeed"], 0);
    EXPECT_EQ(s["enableSystemTray"], true);
    EXPECT_EQ(s["enableVPNTraffic"], false);
    EXPECT_EQ(s["shouldSetDefaultApp"], true);
    EXPECT_EQ(s["updateInterval"], 86400);
    EXPECT_EQ(s["shouldConfirmTorrentAdd"], true);
    EXPECT_EQ(s["shouldKeepRunningInStatusBar"], false);
    EXPECT_EQ(s["didAskDefaultApp"], false);
    // Engine defaults are registered but never part of what the page sees.
    EXPECT_EQ(store.integerForKey(pkListenPort), 0);  // stored by the fixture
    EXPECT_EQ(store.stringForKey(pkUserAgent), "libtorrent_fenn/1.0.9.0");
    EXPECT_EQ(store.arrayForKey("DHTRouters").size(), 0u);
    // The built-in default has four routers, each on port 6881. The store holds the fixture's
    // empty list instead.
    EXPECT_EQ(TVFennTorrent::defaultAppSettings()["DHTRouters"].size(), 4u);
    for (const auto& r : TVFennTorrent::defaultAppSettings()["DHTRouters"]) EXPECT_EQ(r[1], 6881);
    EXPECT_EQ(store.stringForKey(pkDiskIOMode), "kept-open");
    EXPECT_EQ(s["searchServiceHost"], "");
    EXPECT_EQ(s["updateFeedUrl"], "");
    EXPECT_EQ(store.stringForKey(pkSearchServiceHost), "");
    // The first read of the default-app choice stored it.
    EXPECT_TRUE(store.hasStoredValue(pkShouldSetDefaultApp));
}

TEST_F(EngineSettings, RateLimitsReachTheRunningSession) {
    startEngine();
    struct Case {
        Json value;
        int bytes;
    };
    // Values are multiplied by 1000: 5 gives 5000 and 1234 gives 1234000. A negative value gives
    // 0, and true counts as 1, giving 1000.
    const Case cases[] = {{5, 5000}, {0, 0}, {1234, 1234000}, {-3, 0}, {true, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        engine->saveAndApplyUserSettings({{"downloadSpeed", c.value}, {"uploadSpeed", c.value}});
        auto s = session->get_settings();
        EXPECT_EQ(s.get_int(lt::settings_pack::download_rate_limit), c.bytes);
        EXPECT_EQ(s.get_int(lt::settings_pack::upload_rate_limit), c.bytes);
    }
}

// Unchanged values, an unknown key and a non-object each write nothing. Each of the three calls
// still reports the current folder once with "success".
TEST_F(EngineSettings, UnchangedValuesWriteNothingButReportTheFolder) {
    startEngine();
    Json before = store.persistentDomain();
    delegate->clear();
    engine->saveUserSettings(TVFennTorrent::getUserSettings());
    engine->saveUserSettings({{"unknownKey", 1}});
    engine->saveUserSettings(Json::array({1, 2}));
    EXPECT_EQ(store.persistentDomain(), before);
    auto calls = delegate->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.functionName, "SetDownloadFolder");
        EXPECT_EQ(jsonToDict(c.arg.value_or(""))->at("value"), home / "dl");
        EXPECT_EQ(jsonToDict(c.arg.value_or(""))->at("ret"), "success");
    }
}

// One real change stores every default user setting and drops unknown keys. The tray setting
// defaults to on, so the status item is added first.
TEST_F(EngineSettings, OneChangeWritesAllTenAndUpdatesTheStatusItem) {
    startEngine();
    delegate->clear();
    engine->saveUserSettings({{"uploadSpeed", 7}, {"notASetting", "x"}});
    Json stored = store.persistentDomain();
    for (auto it = TVFennTorrent::defaultUserSettings().begin();
         it != TVFennTorrent::defaultUserSettings().end(); ++it) {
        EXPECT_TRUE(stored.contains(it.key())) << it.key();
    }
    EXPECT_FALSE(stored.contains("notASetting"));
    EXPECT_EQ(stored["uploadSpeed"], 7);
    EXPECT_EQ(delegate->calls().front().functionName, "<addStatusItem>");

    delegate->clear();
    engine->saveUserSettings({{"enableSystemTray", 0}});  // 0 equals false: a change
    EXPECT_EQ(delegate->calls().front().functionName, "<removeStatusItem>");
    delegate->clear();
    engine->saveUserSettings({{"enableSystemTray", false}});  // same value again
    EXPECT_TRUE(delegate->callsNamed("<removeStatusItem>").empty());
}

// Enabling VPN mode observes changes once and shows the warning. Repeating true does nothing more,
// and false unobserves.
TEST_F(EngineSettings, VpnModeChangesOnlyWhenItDiffers) {
    startEngine();
    delegate->clear();
    engine->saveUserSettings({{"enableVPNTraffic", true}});
    EXPECT_EQ(delegate->callsNamed("<observe>").size(), 1u);
    EXPECT_EQ(delegate->callsNamed("ShowVPNWarning").size(), 1u);
    EXPECT_TRUE(engine->vpnTrafficEnabled);
    EXPECT_FALSE(session->is_paused());  // the page decides at run time
    engine->saveUserSettings({{"enableVPNTraffic", true}});
    EXPECT_EQ(delegate->callsNamed("<observe>").size(), 1u);
    engine->saveUserSettings({{"enableVPNTraffic", false}});
    EXPECT_EQ(delegate->callsNamed("<unobserve>").size(), 1u);
    EXPECT_FALSE(engine->vpnTrafficEnabled);
}

// A new folder gets its .resume and .incomplete subfolders, all three engine path fields follow,
// and the change is reported once.
TEST_F(EngineSettings, NewDownloadFolderIsMadeAndReported) {
    startEngine();
    std::string folder = home / "elsewhere/torrents";
    delegate->clear();
    engine->saveUserSettings({{"downloadFolder", folder}});
    EXPECT_TRUE(fs::is_directory(folder + "/.resume"));
    EXPECT_TRUE(fs::is_directory(folder + "/.incomplete"));
    EXPECT_EQ(engine->m_strDwndFolder.get(), folder);
    EXPECT_EQ(engine->m_strResumeDir.get(), folder + "/.resume");
    EXPECT_EQ(engine->m_strIncompleteDir.get(), folder + "/.incomplete");
    auto reported = delegate->callsNamed("SetDownloadFolder");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(jsonToDict(*reported[0].arg)->at("value"), folder);
}

TEST_F(EngineSettings, DownloadFolderThatIsNoPathIsRefused) {
    startEngine();
    // A number, a relative path, empty text, null and an array all leave the folder unchanged.
    for (Json bad : {Json(5), Json("relative/dir"), Json(""), Json(nullptr), Json::array()}) {
        SCOPED_TRACE(bad.dump());
        engine->saveUserSettings({{"downloadFolder", bad}});
        EXPECT_EQ(store.stringForKey(pkDownloadFolder), home / "dl");
        EXPECT_EQ(engine->m_strDwndFolder.get(), home / "dl");
    }
}

TEST_F(EngineSettings, UncreatableFolderKeepsThePreviousLayout) {
    startEngine();
    // A regular file makes any path below it uncreatable, and the failure is written to the crash
    // log.
    std::ofstream(home / "afile") << "x";
    engine->saveUserSettings({{"downloadFolder", home / "afile/sub"}, {"uploadSpeed", 3}});
    EXPECT_EQ(engine->m_strDwndFolder.get(), home / "dl");
    EXPECT_EQ(engine->m_strResumeDir.get(), home / "dl/.resume");
    EXPECT_NE(crashLog().find("can't create dir"), std::string::npos);
}

// The two address settings keep the address in use when given anything that
// is not one; empty text switches the feature off.
TEST_F(EngineSettings, AddressSettingsTakeOnlyUsableAddresses) {
    startEngine();
    struct Case {
        const char* key;
        Json given;
        const char* stored;  // what is stored afterwards
    };
    const std::string over(3000, 'a');
    const Case cases[] = {
        {"searchServiceHost", "search.example.org", "search.example.org"},
        {"searchServiceHost", "  127.0.0.1:8080  ", "127.0.0.1:8080"},
        {"searchServiceHost", "https://search.example.org/", "https://search.example.org/"},
        {"searchServiceHost", "ftp://search.example.org", "https://search.example.org/"},
        {"searchServiceHost", "search.example.org/psearch", "https://search.example.org/"},
        {"searchServiceHost", "user@search.example.org", "https://search.example.org/"},
        {"searchServiceHost", "two words", "https://search.example.org/"},
        {"searchServiceHost", 42, "https://search.example.org/"},
        {"searchServiceHost", "", ""},
        {"updateFeedUrl", "https://example.org/tovinfenn/feed.json",
         "https://example.org/tovinfenn/feed.json"},
        {"updateFeedUrl", "HTTPS://127.0.0.1:8443/f?x=1", "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", "http://example.org/feed.json", "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", "https://", "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", "https://me@example.org/feed", "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", "https://example.org:port/feed", "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", "https://example.org/a feed", "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", "https://" + over, "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", Json::array(), "HTTPS://127.0.0.1:8443/f?x=1"},
        {"updateFeedUrl", " ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.given.dump());
        // The other key in the same call checks that one refused address does not stop the rest
        // being saved.
        engine->saveUserSettings({{c.key, c.given}, {"uploadSpeed", 7}});
        EXPECT_EQ(TVFennTorrent::getUserSettings()[c.key], c.stored);
        EXPECT_EQ(store.integerForKey(pkUploadSpeed), 7) << "the other keys are still saved";
        // A fresh store reads the file again, to prove the value reached disk.
        PreferenceStore reread(home / "config/tovinfenn/preferences.json");
        EXPECT_EQ(reread.stringForKey(c.key), c.stored) << "on disk";
    }
}

// restoreDefaultSettings puts back the changed values and resets the download folder to its
// default.
TEST_F(EngineSettings, RestoreDefaults) {
    startEngine();
    engine->saveUserSettings({{"shouldSetDefaultApp", false}, {"updateInterval", 5}});
    EXPECT_FALSE(TVFennTorrent::shouldSetDefaultApp());
    engine->restoreDefaultSettings();
    EXPECT_TRUE(TVFennTorrent::shouldSetDefaultApp());
    EXPECT_EQ(store.integerForKey(pkUpdCheckInterval), 86400);
    EXPECT_EQ(store.stringForKey(pkDownloadFolder), TVFennTorrent::getDefaultDownloadFolder());
}

TEST_F(EngineSettings, AppDefaultsMapOntoSessionSettings) {
    store.setObjects({{pkActiveSeeds, 9},
                      {pkActiveDownloads, -1},
                      {pkUserAgent, "agent/1"},
                      {pkChokingAlgorithm, 1},
                      {pkUseDhtAsFallback, true}});
    lt::settings_pack pack;
    // Stored values are copied into the pack. A choking algorithm of 1 becomes rate_based_choker,
    // while the connection, active, PEX and timing limits are fixed values not taken from the
    // store.
    TVFennTorrent::applyAppDefaultsToSessionSettings(pack);
    EXPECT_EQ(pack.get_int(lt::settings_pack::active_seeds), 9);
    EXPECT_EQ(pack.get_int(lt::settings_pack::active_downloads), -1);
    EXPECT_EQ(pack.get_str(lt::settings_pack::user_agent), "agent/1");
    EXPECT_EQ(pack.get_int(lt::settings_pack::choking_algorithm),
              lt::settings_pack::rate_based_choker);
    EXPECT_TRUE(pack.get_bool(lt::settings_pack::use_dht_as_fallback));
    EXPECT_EQ(pack.get_int(lt::settings_pack::connections_limit), 1000);
    EXPECT_EQ(pack.get_int(lt::settings_pack::active_limit), 50);
    EXPECT_EQ(pack.get_int(lt::settings_pack::max_pex_peers), 200);
    // A peer that does not answer uTP is tried over TCP half a second on.
    EXPECT_EQ(pack.get_int(lt::settings_pack::utp_connect_timeout), 500);
    EXPECT_EQ(pack.get_int(lt::settings_pack::tick_interval), 100);
}

}  // namespace
}  // namespace tvf
