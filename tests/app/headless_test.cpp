// End to end through `tovinfenn --headless`: the page commands, the shell
// inputs and events, start-up order, deferral, quitting and bad input.
#include <fcntl.h>

#include <random>
#include <set>

#include "../engine/torrent_fixture.h"
#include "common/dir_utils.h"
#include "folder_writes.h"
#include "headless_program.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

Json noConfirm() {
    return Json{{"shouldConfirmTorrentAdd", false}};
}

std::string fileRecord(const std::string& path) {
    return Json{{"file", path}, {"url", "file://" + path}}.dump();
}

bool exitedZero(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string magnetFor(const std::string& hash) {
    return "magnet:?xt=urn:btih:" + hash;
}

// Every command of the catalogue once, with the engine running.
TEST(Headless, EveryCommandOfTheCatalogue) {
    TestHome home(noConfirm());
    MadeTorrent t =
        makeTorrent(home.dir / "src", "movie", {{"movie/a.mkv", 40000}, {"movie/b.txt", 10}});
    HeadlessProgram p(home);
    p.waitReady();

    // Commands without a result answer null; the others a string or boolean.
    Json settings = Json::parse(p.result("getSettings").get<std::string>());
    EXPECT_EQ(settings["downloadFolder"], home.downloadFolder());
    EXPECT_EQ(settings.size(), 15u);
    EXPECT_EQ(p.result("GetCurrentVersion"), "1.0.0");
    EXPECT_EQ(p.result("GetDefaultDownloadFolder"), home.dir / "Downloads/FennTorrents");
    EXPECT_EQ(p.result("IsDefaultApp"), false);
    EXPECT_EQ(p.result("IsStartupApp"), false);
    EXPECT_TRUE(p.result("SetStartupApp", {R"({"value": false})"}).is_null());

    // SetDefaultApp stores the wish; {"value": 0} counts as false.
    EXPECT_TRUE(p.result("SetDefaultApp", {R"({"value": true})"}).is_null());
    EXPECT_EQ(p.result("ShouldSetDefaultApp"), true);
    EXPECT_TRUE(p.result("SetDefaultApp", {R"({"value": 0})"}).is_null());
    EXPECT_EQ(p.result("ShouldSetDefaultApp"), false);
    EXPECT_EQ(home.prefs()["shouldSetDefaultApp"], false);

    // The log commands write the page's text literally.
    EXPECT_TRUE(p.result("log", {"page says %@ and %d"}).is_null());
    EXPECT_TRUE(p.result("logJsError", {"boom %@"}).is_null());
    EXPECT_TRUE(p.result("javaScriptErrorOccurred", {Json()}).is_null());

    // Shell requests.
    struct Event {
        const char* call;
        Json args;
        Json expected;
    } events[] = {
        {"SetTitle", {"Tovin Fenn"}, {{"shell", "title"}, {"text", "Tovin Fenn"}}},
        {"changeIcon", {"StatusIcon"}, {{"shell", "icon"}, {"name", "StatusIcon"}}},
        {"ShowMainWindow", Json::array(), {{"shell", "showMainWindow"}}},
        {"bringMainWindowToFront", {Json()}, {{"shell", "showMainWindow"}}},
        {"OpenFileDefault",
         {"https://example.org/a?b=1"},
         {{"shell", "openDefault"}, {"uri", "https://example.org/a?b=1"}}},
        {"OpenFileDefault",
         {"/m/a b.mp4"},
         {{"shell", "openDefault"}, {"uri", "file:///m/a%20b.mp4"}}},
    };
    for (const auto& e : events) {
        size_t from = p.lineCount();
        EXPECT_TRUE(p.result(e.call, e.args).is_null()) << e.call;
        EXPECT_TRUE(p.waitFor([&](const Json& j) { return j == e.expected; }, from)) << e.call;
    }

    // Adding, stopping, resuming, pausing, revealing and removing a download.
    size_t from = p.lineCount();
    EXPECT_EQ(p.result("AddTorrent", {fileRecord(t.torrentFile)}), t.hash);
    auto rec = p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; }, from);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["category"], "Other");

    EXPECT_TRUE(p.result("StopTorrent", {t.hash}).is_null());
    from = p.lineCount();
    EXPECT_TRUE(p.waitDownload(
        [&](const Json& r) { return r["hash"] == t.hash && r["paused"] == true; }, from));
    EXPECT_TRUE(p.result("ResumeTorrent", {t.hash}).is_null());
    from = p.lineCount();
    EXPECT_TRUE(p.waitDownload(
        [&](const Json& r) { return r["hash"] == t.hash && r["paused"] == false; }, from));
    EXPECT_TRUE(p.result("PauseSession", {true}).is_null());
    from = p.lineCount();
    EXPECT_TRUE(p.waitDownload(
        [&](const Json& r) { return r["hash"] == t.hash && r["paused"] == true; }, from));
    EXPECT_TRUE(p.result("PauseSession", {0}).is_null());

    from = p.lineCount();
    EXPECT_TRUE(p.result("OpenContainingFolder", {t.hash}).is_null());
    auto reveal = p.waitShell("revealFolder", from);
    ASSERT_TRUE(reveal);
    std::string revealed = (*reveal)["path"].get<std::string>();
    EXPECT_EQ(revealed.rfind(home.downloadFolder(), 0), 0u) << revealed;
    EXPECT_TRUE(fs::is_directory(revealed));
    EXPECT_TRUE(p.result("OpenContainingFolder", {"unknown-key"}).is_null());

    // AddTorrents with an empty array adds nothing and answers null.
    EXPECT_TRUE(p.result("AddTorrents", {"[]"}).is_null());

    // Search with no service host ends with one empty result for the timestamp.
    from = p.lineCount();
    EXPECT_TRUE(p.result("Search", {R"({"keyword":"linux","timestamp":"t-1"})"}).is_null());
    auto shown = p.waitPage("ShowResult", from);
    ASSERT_TRUE(shown);
    EXPECT_EQ(Json::parse((*shown)["args"][0].get<std::string>())["timestamp"], "t-1");

    // The play list is rebuilt from the download folder: cleared, then each
    // media file announced (a file whose tags cannot be read still is).
    std::ofstream(home.downloadFolder() + "/song.mp3") << "not really audio";
    from = p.lineCount();
    EXPECT_TRUE(p.result("RefreshPlayItemsList").is_null());
    auto cleared = p.waitPage("ClearPlayList", from);
    ASSERT_TRUE(cleared);
    auto added = p.waitPage("PlayItemAdded", from);
    ASSERT_TRUE(added);
    EXPECT_EQ(Json::parse((*added)["args"][0].get<std::string>())["file"],
              home.downloadFolder() + "/song.mp3");
    size_t clearedAt = 0, addedAt = 0;
    auto all = p.lines();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].value("page", "") == "ClearPlayList" && !clearedAt) clearedAt = i;
        if (all[i].value("page", "") == "PlayItemAdded" && !addedAt) addedAt = i;
    }
    EXPECT_LT(clearedAt, addedAt);

    // The panels return at once; their answers come as shell input.
    EXPECT_TRUE(p.result("AddTorrentsFromLocalFiles", {Json()}).is_null());
    EXPECT_TRUE(p.result("ShowTorrentLinksPanel", {Json()}).is_null());

    // The download-folder chooser: a refused folder, then an accepted one.
    from = p.lineCount();
    p.send({{"shell", "chooseFolder"}, {"path", "/usr/share/applications"}});
    EXPECT_TRUE(p.result("SetDownloadFolder").is_null());
    auto refused = p.waitShell("alert", from);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["message"],
              "The folder /usr/share/applications can't be used as download folder");
    std::string newFolder = home.dir / "elsewhere";
    fs::create_directories(newFolder);
    from = p.lineCount();
    p.send({{"shell", "chooseFolder"}, {"path", newFolder}});
    EXPECT_TRUE(p.result("SetDownloadFolder").is_null());
    auto set = p.waitPage("SetDownloadFolder", from);
    ASSERT_TRUE(set);
    EXPECT_EQ(Json::parse((*set)["args"][0].get<std::string>()),
              Json::parse(R"({"ret":"success","value":")" + newFolder + "\"}"));
    EXPECT_TRUE(fs::is_directory(newFolder + "/.resume"));
    // Cancelled: nothing reaches the page and the folder stays. A later
    // choice marks the end: whatever the cancelled one sent would come first.
    p.send({{"shell", "chooseFolder"}, {"path", nullptr}});
    from = p.lineCount();
    EXPECT_TRUE(p.result("SetDownloadFolder").is_null());
    EXPECT_EQ(Json::parse(p.result("getSettings").get<std::string>())["downloadFolder"], newFolder);
    std::string marker = home.dir / "marker";
    fs::create_directories(marker);
    p.send({{"shell", "chooseFolder"}, {"path", marker}});
    EXPECT_TRUE(p.result("SetDownloadFolder").is_null());
    auto markerSet = p.waitFor(
        [&](const Json& j) {
            return j.value("page", "") == "SetDownloadFolder" &&
                   j["args"][0].get<std::string>().find(marker) != std::string::npos;
        },
        from);
    ASSERT_TRUE(markerSet);
    auto seen = p.lines();
    for (size_t i = from; i < seen.size() && seen[i] != *markerSet; ++i) {
        EXPECT_NE(seen[i].value("page", ""), "SetDownloadFolder") << "after a cancel: " << seen[i];
        EXPECT_NE(seen[i].value("shell", ""), "alert") << seen[i];
    }

    from = p.lineCount();
    EXPECT_TRUE(p.result("RemoveTorrent", {t.hash, false}).is_null());
    EXPECT_TRUE(p.waitPage("RemoveDownload", from));
    EXPECT_TRUE(p.result("DownloadAndInstall", {"https://127.0.0.1:1/tovinfenn.deb"}).is_null());

    // saveSettings: known keys are stored, unknown ones ignored.
    EXPECT_TRUE(
        p.result("saveSettings", {R"({"downloadSpeed": 50, "noSuchSetting": 1, "getPrefs": "x"})"})
            .is_null());
    EXPECT_EQ(Json::parse(p.result("getSettings").get<std::string>())["downloadSpeed"], 50);
    Json stored = home.prefs();
    EXPECT_FALSE(stored.contains("noSuchSetting"));
    EXPECT_FALSE(stored.contains("getPrefs"));

    // Names outside the table, and arguments of the wrong kind.
    for (const char* name : {"getPrefs", "addTorrent", "readFile:", "doOutputToLog:"}) {
        EXPECT_EQ(p.call(name, {"x"})["error"], "no such command") << name;
    }
    EXPECT_TRUE(p.call("AddTorrent", {5}).contains("error"));
    EXPECT_TRUE(p.call("RemoveTorrent", {t.hash, "yes"}).contains("error"));
    EXPECT_TRUE(p.call("PauseSession", Json::array()).contains("error"));

    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(exitedZero(p.status()));
    std::string log = p.stderrText();
    EXPECT_NE(log.find("LOG: page says %@ and %d"), std::string::npos);
    EXPECT_NE(log.find("JsError: boom %@"), std::string::npos);
}

// A headless start never makes itself the desktop's handler or a login item,
// whatever the stored wish; the commands that ask for it still do.
TEST(Headless, StartLeavesDesktopRegistrationsAlone) {
    TestHome home;
    // A fresh home: the stored wish is the default (true).
    Json prefs = home.prefs();
    prefs.erase("shouldSetDefaultApp");
    std::ofstream(home.prefsPath()) << prefs.dump();
    const std::string mimeapps = home.dir / "config/mimeapps.list";
    const std::string entry = home.dir / "data/applications/com.halvorn.TovinFenn.desktop";
    const std::string autostart = home.dir / "config/autostart";
    auto untouched = [&] {
        EXPECT_FALSE(fs::exists(mimeapps));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_FALSE(fs::exists(autostart));
    };
    {
        HeadlessProgram p(home);
        p.waitReady();
        EXPECT_EQ(p.result("ShouldSetDefaultApp"), true);
        EXPECT_EQ(p.result("IsDefaultApp"), false);
        untouched();
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
        EXPECT_TRUE(exitedZero(p.status()));
    }
    untouched();
    EXPECT_NE(home.prefs().value("shouldSetDefaultApp", false), false);

    // Asked for: the handlers and the login item are set.
    HeadlessProgram p(home);
    p.waitReady();
    untouched();
    EXPECT_TRUE(p.result("SetDefaultApp", {R"({"value": true})"}).is_null());
    EXPECT_TRUE(fs::exists(entry));
    std::string list = DirUtils::readFile(mimeapps).value_or("");
    EXPECT_NE(list.find("x-scheme-handler/magnet=com.halvorn.TovinFenn.desktop"), std::string::npos)
        << list;
    EXPECT_NE(list.find("application/x-bittorrent=com.halvorn.TovinFenn.desktop"),
              std::string::npos)
        << list;
    EXPECT_TRUE(p.result("SetStartupApp", {R"({"value": true})"}).is_null());
    EXPECT_EQ(p.result("IsStartupApp"), true);
    EXPECT_TRUE(fs::exists(autostart + "/com.halvorn.TovinFenn-Helper.desktop"));
}

// After every page load the play list is announced again, and the page is
// told to clear its list before the first item of that announcement.
TEST(Headless, PlayListAnnouncedAgainAfterEveryPageLoad) {
    TestHome home(noConfirm());
    fs::create_directories(home.downloadFolder());
    std::ofstream(home.downloadFolder() + "/clip.mp4") << "not really video";
    HeadlessProgram p(home);
    p.waitReady();
    auto announced = [&](size_t from) {
        return p.waitFor(
            [&](const Json& j) {
                return j.value("page", "") == "PlayItemAdded" &&
                       j["args"][0].get<std::string>().find("clip.mp4") != std::string::npos;
            },
            from);
    };
    ASSERT_TRUE(announced(0));
    for (int reload = 0; reload < 3; ++reload) {
        size_t from = p.lineCount();
        p.send({{"shell", "reload"}});
        ASSERT_TRUE(p.waitFor([](const Json& j) { return j.value("shell", "") == "ready"; }, from));
        auto again = announced(from);
        ASSERT_TRUE(again) << "reload " << reload;
        auto lines = p.lines();
        long clearedAt = -1, addedAt = -1;
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].value("page", "") == "ClearPlayList" && clearedAt < 0) clearedAt = i;
            if (lines[i] == *again && addedAt < 0) addedAt = i;
        }
        EXPECT_GE(clearedAt, 0) << "reload " << reload;
        EXPECT_LT(clearedAt, addedAt) << "reload " << reload;
    }
}

// The file selection window: confirming with chosen files, cancelling, and
// RemoveTorrent closing an open window first.
TEST(Headless, FileSelectionWindow) {
    TestHome home;
    MadeTorrent a =
        makeTorrent(home.dir / "a", "album", {{"album/1.mp3", 30000}, {"album/2.mp3", 30000}});
    MadeTorrent b =
        makeTorrent(home.dir / "b", "book", {{"book/x.pdf", 20000}, {"book/y.pdf", 20000}});
    MadeTorrent c =
        makeTorrent(home.dir / "c", "clip", {{"clip/v.mp4", 20000}, {"clip/w.mp4", 20000}});
    HeadlessProgram p(home);
    p.waitReady();

    // OK with one file unchecked; the check box switches asking off.
    size_t from = p.lineCount();
    EXPECT_EQ(p.result("AddTorrent", {fileRecord(a.torrentFile)}), a.hash);
    auto win = p.waitShell("confirmTorrentAdd", from);
    ASSERT_TRUE(win);
    EXPECT_EQ((*win)["hash"], a.hash);
    EXPECT_EQ((*win)["name"], "album");
    EXPECT_EQ((*win)["dontAsk"], false);
    // The two files, all on; the padding files of the hybrid torrent are
    // neither listed nor counted in its size.
    ASSERT_EQ((*win)["files"].size(), 2u) << win->dump();
    EXPECT_EQ((*win)["size"], 60000);
    Json none = Json::array(), chosen = Json::array();
    for (const auto& f : (*win)["files"]) {
        EXPECT_EQ(f["prio"], 1);
        none.push_back(0);
        chosen.push_back(f["path"].get<std::string>().find("2.mp3") == std::string::npos ? 1 : 0);
    }
    // Nothing selected: OK is disabled and nothing changes.
    from = p.lineCount();
    p.send({{"shell", "answerConfirm"}, {"hash", a.hash}, {"ok", true}, {"prios", none}});
    EXPECT_TRUE(
        p.waitFor([](const Json& j) { return j.contains("error") && !j.contains("id"); }, from));
    from = p.lineCount();
    p.send({{"shell", "answerConfirm"},
            {"hash", a.hash},
            {"ok", true},
            {"prios", chosen},
            {"dontAsk", true}});
    auto closed = p.waitShell("closeConfirm", from);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["hash"], a.hash);
    EXPECT_TRUE(p.waitDownload(
        [&](const Json& r) { return r["hash"] == a.hash && r["paused"] == false; }, from));
    EXPECT_EQ(home.prefs()["shouldConfirmTorrentAdd"], false);

    // Asking again for the next ones.
    EXPECT_TRUE(p.result("saveSettings", {R"({"shouldConfirmTorrentAdd": true})"}).is_null());

    // RemoveTorrent closes the open window before the engine removes it.
    from = p.lineCount();
    EXPECT_EQ(p.result("AddTorrent", {fileRecord(b.torrentFile)}), b.hash);
    ASSERT_TRUE(p.waitShell("confirmTorrentAdd", from));
    from = p.lineCount();
    Json reply = p.call("RemoveTorrent", {b.hash, true});
    auto lines = p.lines();
    size_t closeAt = 0, replyAt = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == Json{{"shell", "closeConfirm"}, {"hash", b.hash}} && !closeAt) closeAt = i;
        if (lines[i] == reply && !replyAt) replyAt = i;
    }
    EXPECT_GT(closeAt, 0u);
    EXPECT_LT(closeAt, replyAt);
    from = p.lineCount();
    p.send({{"shell", "answerConfirm"}, {"hash", b.hash}, {"ok", true}});
    auto err =
        p.waitFor([](const Json& j) { return j.contains("error") && !j.contains("id"); }, from);
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["error"], "no file selection window for that hash");

    // Cancel removes the download.
    from = p.lineCount();
    EXPECT_EQ(p.result("AddTorrent", {fileRecord(c.torrentFile)}), c.hash);
    ASSERT_TRUE(p.waitShell("confirmTorrentAdd", from));
    from = p.lineCount();
    p.send({{"shell", "answerConfirm"}, {"hash", c.hash}, {"ok", false}});
    EXPECT_TRUE(p.waitShell("closeConfirm", from));
    auto removed = p.waitPage("RemoveDownload", from);
    ASSERT_TRUE(removed);
    EXPECT_NE((*removed)["args"][0].get<std::string>().find(c.hash), std::string::npos);
}

// Torrents handed over before the engine exists run after the saved
// downloads, with "startup"; later ones carry "outside" or "ondrop". A restart
// keeps the downloads.
TEST(Headless, EarlyAdditionsDeferredAndRestartKeepsDownloads) {
    TestHome home(noConfirm());
    MadeTorrent a = makeTorrent(home.dir / "a", "first", {{"first/f.bin", 30000}});
    MadeTorrent b = makeTorrent(home.dir / "b", "second", {{"second/s.bin", 30000}});
    std::string magnetHash = "0123456789abcdef0123456789abcdef01234567";
    {
        HeadlessProgram p(home);
        p.waitReady();
        EXPECT_EQ(p.result("AddTorrent", {fileRecord(a.torrentFile)}), a.hash);
        ASSERT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == a.hash; }));
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
        EXPECT_TRUE(exitedZero(p.status()));
    }
    std::string magnet2 = "89abcdef0123456789abcdef0123456789abcdef";
    HeadlessProgram p(home, {b.torrentFile, magnetFor(magnetHash), magnetFor(magnet2)});
    p.waitReady();
    auto ra = p.waitDownload([&](const Json& r) { return r["hash"] == a.hash; });
    auto rb = p.waitDownload([&](const Json& r) { return r["hash"] == b.hash; });
    auto rc = p.waitDownload([&](const Json& r) { return r["hash"] == magnetHash; });
    auto rc2 = p.waitDownload([&](const Json& r) { return r["hash"] == magnet2; });
    ASSERT_TRUE(ra && rb && rc && rc2) << p.stderrText();
    EXPECT_EQ((*ra)["category"], "Other");
    for (const auto& r : {*rb, *rc, *rc2}) EXPECT_EQ(r["category"], "startup") << r["hash"];
    // The saved download entered the session before the early ones, and
    // the early magnet links in their order of arrival.
    auto id = [](const Json& r) { return std::stoi(r["id"].get<std::string>()); };
    EXPECT_LT(id(*ra), id(*rb));
    EXPECT_LT(id(*ra), id(*rc));
    EXPECT_LT(id(*rc), id(*rc2));
    EXPECT_TRUE(p.waitPage("GetAndDrawFeaturedContent"));
}

// Torrents opened or dropped after start-up.
TEST(Headless, LaterAdditionsCarryTheirCategory) {
    TestHome home(noConfirm());
    MadeTorrent d = makeTorrent(home.dir / "d", "third", {{"third/t.bin", 30000}});
    MadeTorrent e = makeTorrent(home.dir / "e", "fourth", {{"fourth/u.bin", 30000}});
    HeadlessProgram p(home);
    p.waitReady();

    // After start-up: opened files are "outside", drops "ondrop"; other
    // extensions are refused.
    p.send({{"shell", "openFiles"}, {"paths", {d.torrentFile, home.dir / "notes.txt"}}});
    p.send({{"shell", "drop"}, {"paths", {e.torrentFile, home.dir / "notes.txt"}}});
    auto rd = p.waitDownload([&](const Json& r) { return r["hash"] == d.hash; });
    auto re = p.waitDownload([&](const Json& r) { return r["hash"] == e.hash; });
    ASSERT_TRUE(rd && re);
    EXPECT_EQ((*rd)["category"], "outside");
    EXPECT_EQ((*re)["category"], "ondrop");
}

// No engine (the download folder cannot be made): the page still loads, the
// settings answer, additions wait forever, quitting still works.
TEST(Headless, WithoutEngine) {
    TestHome home(Json{{"downloadFolder", "/proc/tvf-no-such-folder/dl"}});
    HeadlessProgram p(home);
    p.waitReady();
    Json settings = Json::parse(p.result("getSettings").get<std::string>());
    EXPECT_EQ(settings["downloadFolder"], "/proc/tvf-no-such-folder/dl");
    EXPECT_EQ(
        p.result("AddTorrent",
                 {R"({"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"})"}),
        "");
    EXPECT_TRUE(p.result("AddTorrents", {"[]"}).is_null());
    EXPECT_TRUE(p.result("saveSettings", {R"({"downloadSpeed": 7})"}).is_null());
    for (const char* c : {"StopTorrent", "ResumeTorrent", "OpenContainingFolder"}) {
        EXPECT_TRUE(p.result(c, {"k"}).is_null()) << c;
    }
    EXPECT_TRUE(p.result("PauseSession", {true}).is_null());
    EXPECT_TRUE(p.result("RefreshPlayItemsList").is_null());
    // Counted before asking: the answer may come before the wait begins.
    size_t before = p.lineCount();
    p.send({{"shell", "reload"}});
    ASSERT_TRUE(p.waitFor([](const Json& j) { return j.value("shell", "") == "ready"; }, before));
    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(exitedZero(p.status()));
    for (const auto& l : p.lines()) {
        EXPECT_NE(l.value("page", ""), "GetAndDrawFeaturedContent");
        EXPECT_NE(l.value("page", ""), "UpdateDownloads");
    }
    EXPECT_NE(p.stderrText().find("trying to saveAndApplyUserSettings with {\"downloadSpeed\":7}, "
                                  "but self.ltController is nil !!!"),
              std::string::npos);
    EXPECT_EQ(home.prefs().value("downloadSpeed", -1), -1);
}

// The links panel: valid lines are added, invalid ones shown back with the alert.
// The search service and update feed addresses are settings of the page;
// an update check always answers through ShowUpdate, never with a request
// to anything but an https address.
TEST(Headless, AddressSettingsAndUpdateCheck) {
    TestHome home(Json{{"updateFeedUrl", "http://127.0.0.1:1/feed.json"}});
    HeadlessProgram p(home);
    p.waitReady();
    auto update = [&] {
        size_t from = p.lineCount();
        EXPECT_TRUE(p.result("CheckForUpdate").is_null());
        auto shown = p.waitPage("ShowUpdate", from);
        return shown ? Json::parse((*shown)["args"][0].get<std::string>()) : Json();
    };
    // Stored by hand as plain http: refused without a request.
    Json refused = update();
    EXPECT_EQ(refused["status"], "failed");
    EXPECT_NE(refused["error"].get<std::string>().find("https"), std::string::npos);
    EXPECT_EQ(refused["currentVersion"], "1.0.0");

    // Through the page, only usable addresses are taken.
    p.result(
        "saveSettings",
        {R"({"searchServiceHost": "ftp://search.example", "updateFeedUrl": "http://x.example/f"})"});
    Json s = Json::parse(p.result("getSettings").get<std::string>());
    EXPECT_EQ(s["searchServiceHost"], "");
    EXPECT_EQ(s["updateFeedUrl"], "http://127.0.0.1:1/feed.json");
    p.result(
        "saveSettings",
        {R"({"searchServiceHost": "127.0.0.1:9", "updateFeedUrl": "https://127.0.0.1:1/f.json"})"});
    s = Json::parse(p.result("getSettings").get<std::string>());
    EXPECT_EQ(s["searchServiceHost"], "127.0.0.1:9");
    EXPECT_EQ(s["updateFeedUrl"], "https://127.0.0.1:1/f.json");
    EXPECT_EQ(home.prefs()["updateFeedUrl"], "https://127.0.0.1:1/f.json");

    // Nobody answers there.
    Json unread = update();
    EXPECT_EQ(unread["status"], "failed");
    EXPECT_NE(unread["error"].get<std::string>().find("could not be read"), std::string::npos);

    p.result("saveSettings", {R"({"updateFeedUrl": ""})"});
    EXPECT_EQ(update()["status"], "off");

    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(exitedZero(p.status()));
}

TEST(Headless, LinksPanel) {
    TestHome home(noConfirm());
    MadeTorrent t = makeTorrent(home.dir / "w", "web", {{"web/w.bin", 20000}});
    HttpServer server;
    server.set("/files/web.torrent", {{200, std::string(t.bytes.begin(), t.bytes.end())}});
    std::string m1 = "1111111111111111111111111111111111111111";
    std::string m2 = "2222222222222222222222222222222222222222";
    HeadlessProgram p(home);
    p.waitReady();

    size_t from = p.lineCount();
    p.send({{"shell", "linksPanel"},
            {"text", magnetFor(m1) + "\n\n  " + server.url("/files/web.torrent") + "  \n"}});
    auto r1 = p.waitDownload([&](const Json& r) { return r["hash"] == m1; }, from);
    auto rw = p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; }, from);
    ASSERT_TRUE(r1 && rw);
    EXPECT_EQ((*r1)["category"], "outside");
    EXPECT_EQ((*r1)["origUrl"], magnetFor(m1));
    EXPECT_EQ((*rw)["origUrl"], server.url("/files/web.torrent"));

    from = p.lineCount();
    p.send(
        {{"shell", "linksPanel"},
         {"text", "http://127.0.0.1:1/noext\nMagnet:?xt=urn:btih:" + m1 + "\n" + magnetFor(m2)}});
    auto alert = p.waitShell("alert", from);
    ASSERT_TRUE(alert);
    EXPECT_EQ(*alert, (Json{{"shell", "alert"},
                            {"message", "Invalid URL(s), please correct !"},
                            {"info", "Encountered at least one invalid line."}}));
    EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == m2; }, from));
    // Nothing came of the invalid lines.
    p.result("GetCurrentVersion");
    for (const auto& l : p.lines()) {
        if (l.value("page", "") != "UpdateDownloads") continue;
        EXPECT_EQ(l["args"][0].get<std::string>().find("noext"), std::string::npos);
    }
    // The open panel adds the chosen .torrent files and remembers the folder.
    from = p.lineCount();
    MadeTorrent o = makeTorrent(home.dir / "o", "opened", {{"opened/o.bin", 20000}});
    p.send({{"shell", "openPanel"}, {"paths", {o.torrentFile}}});
    auto ro = p.waitDownload([&](const Json& r) { return r["hash"] == o.hash; }, from);
    ASSERT_TRUE(ro);
    EXPECT_EQ((*ro)["category"], "outside");
    EXPECT_EQ(home.prefs()["openTorrentsFolder"], home.dir / "o");
}

// SIGTERM and SIGINT quit in order: the resume data, the session state and
// the list are saved, and the exit status is 0.
TEST(Headless, TerminateSignalsQuitInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        TestHome home(noConfirm());
        MadeTorrent t = makeTorrent(home.dir / "s", "sig", {{"sig/s.bin", 40000}});
        HeadlessProgram p(home);
        p.waitReady();
        EXPECT_EQ(p.result("AddTorrent", {fileRecord(t.torrentFile)}), t.hash);
        ASSERT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; }));
        std::string resume = home.downloadFolder() + "/.resume/";
        fs::remove(resume + ".ltData");
        fs::remove(resume + ".session_state");
        FolderWrites writes(resume);
        ASSERT_TRUE(writes.ok());
        p.signal(sig);
        ASSERT_TRUE(p.waitExit()) << sig;
        EXPECT_TRUE(exitedZero(p.status())) << sig << " status " << p.status();
        EXPECT_TRUE(fs::exists(resume + ".session_state")) << sig;
        EXPECT_TRUE(fs::exists(resume + t.hash + ".resume")) << sig;
        // In order: the downloads' resume data, then the session state, then
        // the list that names them.
        long resumeAt = writes.last(t.hash + ".resume");
        long stateAt = writes.last(".session_state");
        long listAt = writes.last(".ltData");
        EXPECT_GE(resumeAt, 0) << writes.text();
        EXPECT_LT(resumeAt, stateAt) << writes.text();
        EXPECT_LT(stateAt, listAt) << writes.text();
        auto list = DirUtils::readFile(resume + ".ltData");
        ASSERT_TRUE(list) << sig;
        EXPECT_NE(list->find(t.hash), std::string::npos) << sig;
    }
}

// Thousands of bad lines: malformed JSON, wrong types, random JSON for every
// command and shell input. The process keeps answering, every call gets one
// reply in order, and the stored download folder is unchanged.
TEST(Headless, FuzzedInputNeverBreaksTheProcess) {
    TestHome home(noConfirm());
    HeadlessProgram p(home);
    p.waitReady();
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto randomText = [&](size_t max) {
        static const std::string chars = "{}[]\":,\\ abcXYZ019-.%@$\t\x01\xc3\xa9\xff/";
        std::string s;
        size_t n = pick(max);
        for (size_t i = 0; i < n; ++i) s.push_back(chars[pick(chars.size())]);
        return s;
    };
    std::function<Json(int)> randomJson = [&](int depth) -> Json {
        switch (pick(depth > 2 ? 6 : 8)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                return static_cast<int64_t>(rng()) - (1LL << 31);
            case 3:
                return static_cast<double>(rng()) / 7.0;
            case 4: {
                std::string s = randomText(20);
                // Only valid UTF-8 can be sent as JSON text.
                return Json::parse(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
            }
            case 5:
                return "magnet:?xt=urn:btih:" + std::to_string(rng());
            case 6: {
                Json a = Json::array();
                for (size_t i = pick(4); i > 0; --i) a.push_back(randomJson(depth + 1));
                return a;
            }
            default: {
                static const char* keys[] = {
                    "url",     "file",      "origUrl",       "category",         "value",
                    "keyword", "timestamp", "downloadSpeed", "enableVPNTraffic", "x"};
                Json o = Json::object();
                for (size_t i = pick(4); i > 0; --i) o[keys[pick(10)]] = randomJson(depth + 1);
                return o;
            }
        }
    };
    std::vector<std::string> commands;
    for (const char* c : {"log",
                          "bringMainWindowToFront",
                          "changeIcon",
                          "logJsError",
                          "javaScriptErrorOccurred",
                          "SetTitle",
                          "OpenContainingFolder",
                          "OpenFileDefault",
                          "getSettings",
                          "saveSettings",
                          "Search",
                          "AddTorrent",
                          "AddTorrents",
                          "StopTorrent",
                          "ResumeTorrent",
                          "RemoveTorrent",
                          "PauseSession",
                          "SetDefaultApp",
                          "ShouldSetDefaultApp",
                          "IsDefaultApp",
                          "SetStartupApp",
                          "IsStartupApp",
                          "SetDownloadFolder",
                          "GetDefaultDownloadFolder",
                          "ShowMainWindow",
                          "GetCurrentVersion",
                          "DownloadAndInstall",
                          "RefreshPlayItemsList",
                          "AddTorrentsFromLocalFiles",
                          "ShowTorrentLinksPanel",
                          "CheckForUpdate",
                          "NoSuch",
                          "getPrefs"}) {
        commands.push_back(c);
    }
    std::vector<std::string> shellInputs = {"answerConfirm", "openFiles", "openUrl",
                                            "drop",          "openPanel", "linksPanel",
                                            "chooseFolder",  "reload",    "bogus"};
    int calls = 0;
    for (int i = 0; i < 3000; ++i) {
        switch (pick(6)) {
            case 0:  // not JSON, or cut short
                p.sendRaw(randomText(80));
                break;
            case 1: {  // a call with random arguments
                Json args = Json::array();
                for (size_t k = pick(3); k > 0; --k) {
                    // Mostly JSON text, as the page sends, sometimes raw values.
                    Json v = randomJson(0);
                    args.push_back(pick(3) ? Json(v.dump()) : v);
                }
                p.send({{"id", 100000 + i},
                        {"call", commands[pick(commands.size())]},
                        {"args", args}});
                ++calls;
                break;
            }
            case 2: {  // calls with wrong shapes
                Json m = {{"id", 100000 + i}, {"call", randomJson(1)}, {"args", randomJson(1)}};
                p.send(m);
                ++calls;
                break;
            }
            case 3: {  // shell input with random fields
                Json m = {{"shell", shellInputs[pick(shellInputs.size())]}};
                for (const char* k : {"hash", "ok", "prios", "dontAsk", "paths", "url", "text"}) {
                    if (pick(2)) m[k] = randomJson(1);
                }
                // The chooser's answer is the user's choice of folder: the
                // fuzzer only ever cancels it.
                if (m["shell"] == "chooseFolder" && pick(2)) m["path"] = nullptr;
                p.send(m);
                break;
            }
            case 4:  // JSON that is neither
                p.send(randomJson(0));
                break;
            default:  // deep nesting and odd lines
                p.sendRaw(std::string(pick(5000), '[') + std::string(pick(50), ']'));
                break;
        }
    }
    // Still answering, with one reply per call in call order.
    EXPECT_EQ(p.result("GetCurrentVersion"), "1.0.0");
    ASSERT_TRUE(p.running());
    std::vector<int> ids;
    for (const auto& l : p.lines()) {
        if (l.contains("id") && l["id"].is_number_integer() && l["id"].get<int>() >= 100000) {
            ids.push_back(l["id"].get<int>());
        }
    }
    EXPECT_EQ(static_cast<int>(ids.size()), calls);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(home.prefs()["downloadFolder"], home.downloadFolder());
    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(exitedZero(p.status()));
}

}  // namespace
}  // namespace tvf::test
