// What cannot become a download is refused where it comes in: the user hears
// why, and nothing of it is stored. Long names still make files.
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>
#include <fstream>

#include "engine_fixture.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "torrent_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using test::makeTorrent;
using test::waitFor;

std::string bencoded(const lt::entry& e) {
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

// A small valid single-file info dictionary to break in one place.
lt::entry infoDict() {
    lt::entry info;
    info["name"] = "file.bin";
    info["length"] = 10;
    info["piece length"] = 16384;
    info["pieces"] = std::string(20, 'p');
    return info;
}

std::string torrentWith(const lt::entry& info) {
    lt::entry t;
    t["info"] = info;
    return bencoded(t);
}

// Malformed .torrent files, each refused by libtorrent for its own reason.
std::vector<std::pair<std::string, std::string>> malformedTorrents(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    {
        lt::entry info = infoDict();
        info.dict().erase("name");
        out.emplace_back("missing-name", torrentWith(info));
    }
    {
        lt::entry info = infoDict();
        info["piece length"] = 0;
        out.emplace_back("bad-piece-length", torrentWith(info));
    }
    {
        lt::entry info = infoDict();
        info.dict().erase("length");
        lt::entry file;
        file["length"] = 10;
        file["path"] = 7;  // not a list of names
        info["files"] = lt::entry::list_type{file};
        out.emplace_back("bad-path-list", torrentWith(info));
    }
    {
        // A hybrid torrent whose piece layer has the wrong length.
        auto made = makeTorrent((dir / "v2").string(), "layered.bin", {{"layered.bin", 100000}});
        lt::entry t = lt::bdecode(made.bytes);
        auto& layers = t["piece layers"].dict();
        for (auto& [root, layer] : layers) layer = layer.string().substr(0, 31);
        out.emplace_back("bad-piece-layer", bencoded(t));
    }
    out.emplace_back("not-bencoded", "this is not a torrent");
    return out;
}

class Refusals : public test::EngineTest {
  protected:
    void SetUp() override {
        startEngine();
        runDelayedWorkAtOnce();
        store.setObject(pkShouldConfirmTorrentAdd, false);
    }
    std::vector<std::string> refusals() {
        std::vector<std::string> out;
        for (const auto& c : delegate->callsNamed("<addRefused>"))
            out.push_back(c.arg.value_or(""));
        return out;
    }
    // The saved list as a fresh start reads it.
    TVFennTorrentData::Ptr savedList() {
        EXPECT_TRUE(engine->saveTorrentListSync());
        return TVFennTorrentData::fromArchiveJsonStr(
            DirUtils::readFile(engine->tListDataPath()).value_or(""));
    }
};

TEST_F(Refusals, MalformedTorrentFilesAreRefusedAndNotStored) {
    for (const auto& [name, bytes] : malformedTorrents(home.path())) {
        SCOPED_TRACE(name);
        fs::path file = home / (name + ".torrent");
        std::ofstream(file, std::ios::binary) << bytes;
        lt::error_code ec;
        lt::torrent_info check(file.string(), ec);
        ASSERT_TRUE(ec) << "libtorrent takes this file";
        delegate->clear();
        auto key = engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", file}}));
        EXPECT_FALSE(key);
        auto r = refusals();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NE(r[0].find(file.string()), std::string::npos) << r[0];
        EXPECT_NE(r[0].find("not a usable .torrent file"), std::string::npos) << r[0];
        EXPECT_EQ(engine->ltData()->count(), 0u);
    }
    auto saved = savedList();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count(), 0u);
}

TEST_F(Refusals, AddTextsThatNameNoDownload) {
    const std::string cases[] = {
        R"({"url":"magnet:"})",
        R"({"url":"magnet:?xt=urn:btih:zz"})",
        R"({"url":"javascript:alert(1).torrent"})",
        R"({"file":"javascript:alert(1).torrent"})",
        R"({"url":"file:///etc/passwd.torrent"})",
        R"({"file":"/no/such/file.torrent"})",
        R"({"url":"ftp://127.0.0.1/a.torrent"})",
        R"({"category":"outside"})",
        R"({})",
        R"([1,2])",
        R"("text")",
        "not json",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        delegate->clear();
        EXPECT_FALSE(engine->addTorrentWithJsonStr(text));
        auto r = refusals();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_GT(r[0].size(), 2u);
        EXPECT_EQ(engine->ltData()->count(), 0u);
    }
    delegate->clear();
    engine->addTorrentsWithJsonStr(R"([{"url":"magnet:"}, 5, {"file":"/no/such.torrent"}])");
    EXPECT_EQ(refusals().size(), 3u);
    engine->addTorrentsWithJsonStr("{}");
    EXPECT_EQ(refusals().size(), 4u);
    EXPECT_EQ(engine->ltData()->count(), 0u);
    auto saved = savedList();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count(), 0u);
}

TEST_F(Refusals, RequestsOnlyForKnownDownloads) {
    auto t = makeTorrent(home / "src", "known.bin", {{"known.bin", 5000}});
    ASSERT_EQ(engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}})), t.hash);
    const std::string bad[] = {"", std::string("\0", 1), "%s%n%@", std::string(100000, 'k'),
                               std::string(40, 'a')};
    auto data = engine->ltData();
    for (const auto& key : bad) {
        engine->addStopQueue(key);
        engine->addResumeQueue(key);
        engine->removeTorrent(key, true);
    }
    EXPECT_TRUE(data->stoppedTorrents().empty());
    EXPECT_TRUE(data->resumedTorrents().empty());
    EXPECT_TRUE(data->removedTorrents().empty());
    engine->addStopQueue(t.hash);
    EXPECT_EQ(data->stoppedTorrents(), std::unordered_set<std::string>{t.hash});
}

TEST_F(Refusals, SettingsOfTheWrongTypeOrRange) {
    struct Case {
        Json values;
        bool ok;
    };
    const Case cases[] = {
        {Json{{"downloadSpeed", 5}, {"uploadSpeed", 0}}, true},
        {Json{{"downloadSpeed", 5.0}}, true},
        {Json{{"downloadSpeed", "fast"}}, false},
        {Json{{"uploadSpeed", Json::array()}}, false},
        {Json{{"uploadSpeed", -1}}, false},
        {Json{{"uploadSpeed", 2.5}}, false},
        {Json{{"downloadSpeed", 1e12}}, false},
        {Json{{"enableSystemTray", "yes"}}, false},
        {Json{{"enableSystemTray", false}}, true},
        {Json{{"enableVPNTraffic", 1}}, false},
        {Json{{"shouldSetDefaultApp", nullptr}}, false},
        {Json{{"shouldConfirmTorrentAdd", true}}, true},
        {Json{{"lastCheckForUpdate", 1700000000}}, true},
        {Json{{"lastCheckForUpdate", "yesterday"}}, false},
        {Json{{"updateInterval", -5}}, false},
        {Json{{"updateInterval", 3600}}, true},
        {Json{{"downloadFolder", "relative/dl"}}, false},
        {Json{{"downloadFolder", 3}}, false},
        {Json{{"openTorrentsFolder", Json::object()}}, false},
        {Json{{"openTorrentsFolder", home.path()}}, true},
        // Only a folder that is there, not any absolute text.
        {Json{{"openTorrentsFolder", home / "no-such-folder"}}, false},
        {Json{{"openTorrentsFolder", "/" + std::string(2000, '{')}}, false},
        {Json{{"noSuchSetting", Json::array()}}, true},
        {Json::array(), false},
        // One bad value spoils the whole call.
        {Json{{"downloadSpeed", 9}, {"uploadSpeed", "x"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.dump());
        auto error = TVFennTorrent::checkUserSettings(c.values);
        EXPECT_EQ(!error, c.ok) << error.value_or("");
        if (error && c.values.is_object()) {
            // The message names the setting.
            bool named = false;
            for (const auto& [key, v] : c.values.items()) {
                named = named || error->find("\"" + key + "\"") != std::string::npos;
            }
            EXPECT_TRUE(named) << *error;
        }
    }
}

TEST_F(Refusals, LongNamesMakeFilesThatFit) {
    std::string cjk;
    for (int i = 0; i < 69; ++i) cjk += "\xE6\x98\xA0";  // 映
    struct Case {
        std::string name;
    };
    const Case cases[] = {{std::string(200, 'a')}, {std::string(240, 'b')}, {cjk}, {cjk + "x"}};
    std::vector<std::string> hashes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        auto t =
            makeTorrent(home / ("src/" + std::to_string(hashes.size())), c.name, {{c.name, 3000}});
        delegate->clear();
        EXPECT_EQ(engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}})), t.hash);
        EXPECT_TRUE(refusals().empty());
        auto info = engine->ltData()->downloadInfoByString(t.hash);
        ASSERT_TRUE(info);
        auto copy = engine->localTorrentFilePath(*info);
        ASSERT_TRUE(copy) << "no saved copy";
        std::string base = fs::path(*copy).filename();
        EXPECT_LE(base.size(), 255u);
        EXPECT_TRUE(g_utf8_validate(base.c_str(), static_cast<gssize>(base.size()), nullptr));
        hashes.push_back(t.hash);
    }
    // Shortened names that are alike still give one copy each.
    std::set<std::string> copies;
    for (const auto& h : hashes) {
        copies.insert(*engine->localTorrentFilePath(*engine->ltData()->downloadInfoByString(h)));
    }
    EXPECT_EQ(copies.size(), hashes.size());
    auto saved = savedList();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count(), hashes.size());
}

TEST_F(Refusals, UnusableSavedRecordsAndRequestsAreDroppedOnceAtStart) {
    auto good = makeTorrent(home / "src", "good.bin", {{"good.bin", 5000}});
    fs::path bad = home / "bad.torrent";
    std::ofstream(bad) << "not bencoded";
    // What an earlier version kept: records that cannot load, requests for
    // keys that name nothing.
    std::vector<TVFDownloadInfo::Ptr> records = {
        TVFDownloadInfo::initWithDictionary({{"file", good.torrentFile}}),
        TVFDownloadInfo::initWithDictionary({{"file", bad.string()}}),
        TVFDownloadInfo::initWithDictionary({{"url", "magnet:"}}),
        TVFDownloadInfo::initWithDictionary({{"url", "javascript:alert(1)"}}),
    };
    for (auto& r : records) r->setAddConfirmed(TVFAddAutoConfirmed);
    TVFennTorrentData::Requests requests;
    requests.stopped = std::vector<std::string>{"", "%s%n%@"};
    requests.removed = std::map<std::string, int32_t>{{std::string(1000, 'z'), 1}};
    auto old = TVFennTorrentData::initWithArray(records, &requests);
    ASSERT_EQ(DirUtils::saveFile(engine->tListDataPath(), old->archiveJsonStr()), 0);

    engine->loadAndStartTorrents();
    ASSERT_TRUE(
        waitFor([&] { return engine->ltData()->downloadInfoByString(good.hash) != nullptr; }));
    EXPECT_EQ(engine->ltData()->count(), 1u);
    EXPECT_TRUE(engine->ltData()->stoppedTorrents().empty());
    EXPECT_TRUE(engine->ltData()->removedTorrents().empty());
    std::string log = crashLog();
    size_t at = log.find("dropped 3 saved downloads that can never load and 3 requests");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("javascript:alert(1)", at), std::string::npos);
    // No alert at start: the log line tells.
    EXPECT_TRUE(refusals().empty());
    auto saved = savedList();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count(), 1u);
    EXPECT_TRUE(saved->stoppedTorrents().empty());
}

}  // namespace
}  // namespace tvf
