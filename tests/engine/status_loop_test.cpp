#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/status_entry.h"
#include "engine/status_text.h"
#include "engine_fixture.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "torrent_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using test::EngineTest;
using test::makeTorrent;
using test::waitFor;

TEST(StatusTexts, EtaRatioPercent) {
    struct Eta {
        int64_t seconds;
        const char* text;
    };
    for (auto c : {Eta{3725, "1h 2m 5s"}, Eta{125, "2m 5s"}, Eta{59, "59s"}, Eta{0, "0s"},
                   Eta{3600, "1h 0m 0s"}, Eta{60, "1m 0s"}, Eta{90061, "25h 1m 1s"}}) {
        EXPECT_EQ(etaText(c.seconds), c.text) << c.seconds;
    }
    EXPECT_EQ(ratioText(1500000000, 1000000000), "1.50");
    EXPECT_EQ(ratioText(5, 0), "0.00");
    EXPECT_EQ(ratioText(0, 10), "0.00");
    struct Pct {
        bool done;
        int64_t wanted, wantedDone;
        int percent;
    };
    for (auto c : {Pct{false, 0, 0, 0}, Pct{true, 0, 0, 0}, Pct{true, 100, 10, 100},
                   Pct{false, 100, 100, 100}, Pct{false, 3, 1, 33}, Pct{false, 1000, 999, 99}}) {
        EXPECT_EQ(percentDone(c.done, c.wanted, c.wantedDone), c.percent);
    }
}

// Texts as the JSON library writes them: the records are written directly
// and must come out byte for byte the same.
TEST(StatusTexts, JsonStringsMatchTheLibrary) {
    std::vector<std::string> texts = {
        "",
        "plain",
        "with \"quotes\" and \\ backslash",
        "tab\there\nline\r\x01\x1f",
        std::string("nul\0inside", 10),
        "\x7f del",
        "\u221E",
        "Ĉu ĝi? 日本語 🎬",
        "\xc3\x28 broken",
        "\xe2\x82 truncated",
        "\xed\xa0\x80 surrogate",
        "\xf4\x90\x80\x80 too high",
        "\xc0\xaf overlong",
        "\xe0\x80\xaf overlong",
        "\xf0\x80\x80\xaf overlong",
        "end \xf0\x9f\x8e",
        "\xff\xfe",
        "\xef\xbf\xbd ok",
        "/home/user/Downloads/.resume/Show.0123456789abcdef0123456789abcdef01234567.torrent",
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string t(rng() % 12, ' ');
        for (char& c : t) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x20 + rng() % 95);
        texts.push_back(t);
    }
    for (const auto& t : texts) {
        std::string out = "x";
        appendJsonString(out, t);
        EXPECT_EQ(out, "x" + toJsonStr(Json(t))) << testing::PrintToString(t);
    }
}

TEST(StatusTexts, RecordTextMatchesTheLibrary) {
    StatusRecordFields f;
    f.id = "12";
    f.url = "file:///tmp/a%20b.torrent";
    f.origUrl = "";
    f.hash = "0123456789abcdef0123456789abcdef01234567";
    f.category = "Video";
    f.folder = "/home/u/Downloads";
    f.name = "Ĉu \"ĝi\"\x01";
    f.size = 123456789012;
    f.file = "/home/u/Downloads/.resume/x.torrent";
    f.paused = true;
    f.completed = false;
    f.percent = 42;
    f.downSpeed = 1024;
    f.upSpeed = 0;
    f.eta = "\u221E";
    f.peers = 3;
    f.seeders = 1;
    f.leechers = 2;
    f.ratio = "0.50";
    f.error = "Stopped due to VPN setting";
    f.added = 1700000000123;
    for (int round = 0; round < 2; ++round) {
        Json r = Json::object();
        r["id"] = std::string(f.id);
        r["url"] = std::string(f.url);
        r["origUrl"] = std::string(f.origUrl);
        r["hash"] = std::string(f.hash);
        r["category"] = std::string(f.category);
        r["folder"] = std::string(f.folder);
        r["name"] = std::string(f.name);
        r["size"] = f.size;
        r["file"] = std::string(f.file);
        r["paused"] = f.paused;
        r["completed"] = f.completed;
        r["percent"] = static_cast<int>(f.percent);
        r["downSpeed"] = f.downSpeed;
        r["upSpeed"] = f.upSpeed;
        r["eta"] = std::string(f.eta);
        r["peers"] = f.peers;
        r["seeders"] = f.seeders;
        r["leechers"] = f.leechers;
        r["ratio"] = std::string(f.ratio);
        r["error"] = std::string(f.error);
        r["added"] = f.added;
        EXPECT_EQ(statusRecordText(f), toJsonStr(Json::array({r})));
        // And the other way: negative figures, empty texts.
        f = StatusRecordFields{};
        f.eta = "-";
        f.ratio = "0.00";
        f.size = -1;
        f.leechers = -5;
        f.completed = true;
    }
}

class StatusLoop : public EngineTest {
  protected:
    void SetUp() override {
        store.setObject(pkShouldConfirmTorrentAdd, false);
        startEngine();
        test::allowLoopbackPeers(*session);
        runDelayedWorkAtOnce();
    }
    void TearDown() override { stopLoop(); }

    void startLoop() {
        loop = std::thread([e = engine] { e->getTorrentAlertsLoop(); });
    }
    void stopLoop() {
        if (!loop.joinable()) return;
        engine->mustQuit = true;
        engine->wakeStatusLoop();
        loop.join();
    }
    // Runs passes on the test's thread until `cond` holds.
    bool passUntil(const std::function<bool()>& cond, double seconds = 30) {
        return waitFor(
            [&] {
                engine->runStatusPass();
                return cond();
            },
            seconds);
    }
    lt::torrent_handle handleOf(const std::string& hash) {
        for (const auto& h : session->get_torrents()) {
            if (sha1Hash2String(keyHash(h.info_hashes())) == hash) return h;
        }
        return {};
    }
    // The last UpdateDownloads record for a hash.
    std::optional<Json> lastRecord(const std::string& hash) {
        std::optional<Json> found;
        for (const auto& c : delegate->callsNamed("UpdateDownloads")) {
            auto arr = jsonToArray(c.arg.value_or(""));
            if (arr && arr->size() == 1 && (*arr)[0]["hash"] == hash) found = (*arr)[0];
        }
        return found;
    }

    std::thread loop;
};

TEST_F(StatusLoop, EmptySessionSendsOnlyZeroTotals) {
    engine->runStatusPass();
    auto calls = delegate->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().functionName, "ShowTotalSpeeds");
    EXPECT_EQ(calls.back().arg, R"({"totalDownloadSpeed":0,"totalUploadSpeed":0})");
    EXPECT_TRUE(delegate->callsNamed("UpdateDownloads").empty());
}

TEST_F(StatusLoop, DownloadCompletesMovesOutOfIncompleteAndNotifies) {
    auto t = makeTorrent(home / "src", "Show", {{"Show/a.mkv", 200000}, {"Show/b.txt", 3000}});
    test::Seeder seeder;
    seeder.seed(t);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}, {"category", "Video"}}));
    startLoop();
    ASSERT_TRUE(waitFor([&] { return handleOf(t.hash).is_valid(); }));
    auto info = engine->ltData()->downloadInfoByString(t.hash);
    // No tracker: point the torrent at the seeder once the session starts it.
    ASSERT_TRUE(waitFor(
        [&] {
            auto h = handleOf(t.hash);
            if (!(h.status().flags & lt::torrent_flags::paused)) {
                h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(seeder.port())});
            }
            return info->isCompleted() && info->torrentFolder() == home / "dl";
        },
        60));
    EXPECT_TRUE(fs::exists(home / "dl/Show/a.mkv"));
    EXPECT_FALSE(fs::exists(home / "dl/.incomplete/Show/a.mkv"));
    EXPECT_TRUE(engine->ltData()->hasCompletedFile(home / "dl/Show/a.mkv"));
    EXPECT_FALSE(engine->ltData()->hasCompletedFile(home / "dl/.incomplete/Show/a.mkv"));
    {
        std::lock_guard lock(delays->mutex);
        EXPECT_NE(std::find(delays->list.begin(), delays->list.end(), std::chrono::seconds(7)),
                  delays->list.end());
    }
    ASSERT_TRUE(waitFor([&] { return !delegate->callsNamed("<notification>").empty(); }));
    EXPECT_EQ(delegate->callsNamed("<notification>")[0].arg,
              "Torrent completed.|Name: Show\nCategory: Video");
    // "completed" is told at the finish, the new folder after the move.
    ASSERT_TRUE(waitFor([&] {
        auto r = lastRecord(t.hash);
        return r && (*r)["completed"] == true && (*r)["folder"] == home / "dl";
    }));
    auto r = *lastRecord(t.hash);
    EXPECT_EQ(r.size(), 21u);
    EXPECT_EQ(r["percent"], 100);
    EXPECT_EQ(r["eta"], "-");
    EXPECT_EQ(r["name"], "Show");
    EXPECT_EQ(r["folder"], home / "dl");
    EXPECT_EQ(r["category"], "Video");
    EXPECT_EQ(r["file"], home / ("dl/.resume/Show." + t.hash + ".torrent"));
    EXPECT_EQ(r["error"], "");
    // The play list followed: the video was announced when it completed and
    // moved with the torrent.
    // The examination runs on the pool and may end after the move.
    ASSERT_TRUE(waitFor([&] { return !delegate->callsNamed("PlayItemMoved").empty(); }));
    EXPECT_TRUE(waitFor([&] {
        for (const auto& c : delegate->callsNamed("PlayItemAdded")) {
            if (c.arg->find("a.mkv") != std::string::npos) return true;
        }
        return false;
    }));
    auto moved = jsonToArray(*delegate->callsNamed("PlayItemMoved").back().arg);
    ASSERT_TRUE(moved);
    bool movedVideo = false;
    for (const auto& m : *moved) {
        if (m.value("newFile", "") == home / "dl/Show/a.mkv") {
            movedVideo = m.value("file", "") == home / "dl/.incomplete/Show/a.mkv";
        }
    }
    EXPECT_TRUE(movedVideo) << moved->dump();
    stopLoop();
    // Every resume data request was answered.
    TVFennTorrent::StatusSet set;
    TVFennTorrent::StatusList list;
    EXPECT_TRUE(waitFor([&] {
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        for (auto* a : alerts) engine->handleAlert(a, set, list);
        return engine->iResumeAlerts.load() == 0;
    }));
}

// An alert whose torrent left the session before it was handled (a removal
// carried out at start, say) is passed over: the handle it names throws on
// use, and the program must not end for it.
TEST_F(StatusLoop, AnAlertOfATorrentGoneMeanwhileIsPassedOver) {
    auto t = makeTorrent(home / "src", "gone.bin", {{"gone.bin", 20000}});
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(t.torrentFile);
    p.save_path = home / "elsewhere";
    session->async_add_torrent(std::move(p));
    // Alerts stay valid until the next pop: the add alert is kept while the
    // torrent goes.
    std::vector<lt::alert*> alerts;
    lt::add_torrent_alert* added = nullptr;
    ASSERT_TRUE(waitFor([&] {
        session->pop_alerts(&alerts);
        for (auto* a : alerts) {
            if (auto* x = lt::alert_cast<lt::add_torrent_alert>(a); x && !x->error) added = x;
        }
        return added != nullptr;
    }));
    session->remove_torrent(added->handle);
    ASSERT_TRUE(waitFor([&] { return !added->handle.is_valid(); }));
    TVFennTorrent::StatusSet set;
    TVFennTorrent::StatusList list;
    EXPECT_NO_THROW(engine->handleAlert(added, set, list));
    EXPECT_TRUE(set.empty());
}

// Alerts taken between passes: the finish brings a pass at once, and that
// pass reports the torrent as it is after the finish, without waiting for
// libtorrent's next status update.
TEST_F(StatusLoop, FinishTakenBetweenPassesIsReportedByTheNextPass) {
    auto t = makeTorrent(home / "src", "quick.bin", {{"quick.bin", 300000}});
    test::Seeder seeder;
    seeder.seed(t);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
    ASSERT_TRUE(waitFor([&] { return handleOf(t.hash).is_valid(); }));
    ASSERT_TRUE(waitFor(
        [&] {
            auto h = handleOf(t.hash);
            if (!(h.status().flags & lt::torrent_flags::paused)) {
                h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(seeder.port())});
            }
            bool urgent = engine->takeAlertsBetweenPasses();
            return urgent && h.status().is_finished;
        },
        60));
    delegate->clear();
    engine->runStatusPass();
    auto r = lastRecord(t.hash);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["completed"], true);
    EXPECT_EQ((*r)["percent"], 100);
}

TEST_F(StatusLoop, MagnetWithoutMetadataReportsRetrieving) {
    std::string hash(40, 'e');
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"url", "magnet:?xt=urn:btih:" + hash}}));
    ASSERT_TRUE(passUntil([&] { return lastRecord(hash).has_value(); }));
    auto r = *lastRecord(hash);
    EXPECT_EQ(r["name"], "Retrieving metadata ...");
    EXPECT_EQ(r["percent"], 0);
    EXPECT_EQ(r["file"], "");
    EXPECT_EQ(r["eta"], "\u221E");
    EXPECT_EQ(r["ratio"], "0.00");
    EXPECT_EQ(r["id"], "1");
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "id",   "url",   "origUrl", "hash",      "category", "folder",    "name",
                  "size", "file",  "paused",  "completed", "percent",  "downSpeed", "upSpeed",
                  "eta",  "peers", "seeders", "leechers",  "ratio",    "error",     "added"}));
    // When it was added, in milliseconds since 1970.
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_GT(r["added"].get<int64_t>(), now - 60000);
    EXPECT_LE(r["added"].get<int64_t>(), now);
}

TEST_F(StatusLoop, StopThenResumeInOnePassEndsRunning) {
    std::string hash(40, 'f');
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"url", "magnet:?xt=urn:btih:" + hash}}));
    ASSERT_TRUE(passUntil([&] { return lastRecord(hash).has_value(); }));
    engine->addStopQueue(hash);
    engine->addStopQueue(hash);
    EXPECT_EQ(engine->ltData()->stoppedTorrents().size(), 1u);
    engine->addResumeQueue(hash);
    engine->runStatusPass();
    auto st = handleOf(hash).status();
    EXPECT_TRUE(st.flags & lt::torrent_flags::auto_managed);
    EXPECT_TRUE(engine->ltData()->stoppedTorrents().empty());
    EXPECT_TRUE(engine->ltData()->resumedTorrents().empty());

    engine->addStopQueue(hash);
    engine->runStatusPass();
    ASSERT_TRUE(passUntil([&] {
        auto r = lastRecord(hash);
        return r && (*r)["paused"] == true;
    }));
    EXPECT_FALSE(handleOf(hash).status().flags & lt::torrent_flags::auto_managed);
}

TEST_F(StatusLoop, RemoveKeepsOrDeletesDataAndTellsThePage) {
    for (bool deleteFiles : {false, true}) {
        SCOPED_TRACE(deleteFiles);
        std::string name = deleteFiles ? "del.bin" : "keep.bin";
        auto t = makeTorrent(home / ("src-" + name), name, {{name, 40000}});
        // The data is already complete in the download folder.
        fs::copy_file(t.dataDir + "/" + name, home / ("dl/.incomplete/" + name));
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
        ASSERT_TRUE(passUntil([&] { return lastRecord(t.hash).has_value(); }));
        EXPECT_TRUE(fs::exists(home / ("dl/.resume/" + name + "." + t.hash + ".torrent")));
        engine->removeTorrent(t.hash, deleteFiles);
        ASSERT_TRUE(passUntil([&] {
            for (const auto& c : delegate->callsNamed("RemoveDownload")) {
                if (c.arg == "[\"" + t.hash + "\"]") return true;
            }
            return false;
        }));
        EXPECT_FALSE(engine->ltData()->downloadInfoByString(t.hash));
        EXPECT_FALSE(fs::exists(home / ("dl/.resume/" + name + "." + t.hash + ".torrent")));
        EXPECT_FALSE(fs::exists(home / ("dl/.resume/" + t.hash + ".resume")));
        // Complete data may already have moved out of ".incomplete".
        EXPECT_TRUE(waitFor([&] {
            bool present =
                fs::exists(home / ("dl/.incomplete/" + name)) || fs::exists(home / ("dl/" + name));
            return present != deleteFiles;
        }));
    }
}

TEST_F(StatusLoop, RequestForADownloadNotInTheSessionWaitsForIt) {
    // Known to the store, not yet in the session: its files are being picked.
    store.setObject(pkShouldConfirmTorrentAdd, true);
    auto t = makeTorrent(home / "src-wait", "wait.bin", {{"wait.bin", 5000}});
    std::string hash = t.hash;
    ASSERT_EQ(engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}})), hash);
    auto info = engine->ltData()->downloadInfoByString(hash);
    ASSERT_TRUE(info && !info->inSession());
    engine->addStopQueue(hash);
    engine->runStatusPass();
    EXPECT_EQ(engine->ltData()->stoppedTorrents().count(hash), 1u);
    // A key the store does not know is not filed at all.
    engine->addStopQueue(std::string(40, '7'));
    EXPECT_EQ(engine->ltData()->stoppedTorrents().count(std::string(40, '7')), 0u);
    info->setAddConfirmed(TVFAddUserConfirmed);
    EXPECT_EQ(engine->addTorrentWithDownloadInfo(info).code, 0);
    ASSERT_TRUE(passUntil([&] { return engine->ltData()->stoppedTorrents().empty(); }));
    EXPECT_TRUE(passUntil(
        [&] { return !(handleOf(hash).status().flags & lt::torrent_flags::auto_managed); }));
}

TEST_F(StatusLoop, MagnetOnMetadataAsksOrAnnounces) {
    test::MainLoopThread mainThread;
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm);
        store.setObject(pkShouldConfirmTorrentAdd, confirm);
        std::string name = confirm ? "ask.bin" : "tell.bin";
        // Large enough that the pause on metadata comes before the end.
        auto t = makeTorrent(home / ("src-" + name), name, {{name, 8 << 20}}, 256 * 1024);
        test::Seeder seeder;
        seeder.seed(t);
        ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
        std::string magnet =
            "magnet:?xt=urn:btih:" + t.hash + "&x.pe=127.0.0.1:" + std::to_string(seeder.port());
        delegate->clear();
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"url", magnet}}));
        auto info = engine->ltData()->downloadInfoByString(t.hash);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->addConfirmed(), confirm ? TVFAddPending : TVFAddAutoConfirmed);
        ASSERT_TRUE(passUntil([&] { return info->torrentName() == name; }, 60));
        EXPECT_EQ(info->torrentUrl().rfind("file://", 0), 0u);
        if (confirm) {
            ASSERT_TRUE(waitFor([&] { return !delegate->confirmRequests().empty(); }));
            // While the user chooses, the torrent keeps its peer and takes
            // nothing.
            auto h = handleOf(t.hash);
            auto st = h.status();
            EXPECT_FALSE(st.flags & lt::torrent_flags::paused);
            EXPECT_EQ(h.download_limit(), TVFennTorrent::kHeldDownloadLimit);
            for (const auto& c : delegate->callsNamed("<notification>")) {
                EXPECT_EQ(c.arg->find("Torrent added."), std::string::npos);
            }
            // The user takes a while: the peer is still there, and nothing
            // was finished meanwhile.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ASSERT_TRUE(passUntil([&] { return h.status().num_peers > 0; }, 5));
            EXPECT_FALSE(info->isCompleted());
            // OK, as the file selection window does it.
            info->setAddConfirmed(TVFAddUserConfirmed);
            EXPECT_EQ(engine->addTorrentWithDownloadInfo(info).code, 0);
            ASSERT_TRUE(passUntil([&] { return info->isCompleted(); }, 60));
            EXPECT_EQ(h.download_limit(), 0);
            EXPECT_EQ(info->addConfirmed(), TVFAddSelectionApplied);
        } else {
            auto announced = [&] {
                for (const auto& c : delegate->callsNamed("<notification>")) {
                    if (c.arg == "Torrent added.|" + name) return true;
                }
                return false;
            };
            ASSERT_TRUE(waitFor(announced));
            EXPECT_EQ(delegate->confirmRequests().size(), 1u);  // only the first download's
            EXPECT_TRUE(handleOf(t.hash).status().flags & lt::torrent_flags::auto_managed);
        }
    }
}

TEST_F(StatusLoop, VpnOnlyModeMarksEveryRecord) {
    std::string hash(40, '9');
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"url", "magnet:?xt=urn:btih:" + hash}}));
    ASSERT_TRUE(passUntil([&] { return lastRecord(hash).has_value(); }));
    engine->saveUserSettings({{"enableVPNTraffic", true}});
    engine->pauseSession(true);
    delegate->clear();
    engine->runStatusPass();
    auto r = lastRecord(hash);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], "Stopped due to VPN setting");
    EXPECT_EQ((*r)["paused"], true);
}

TEST_F(StatusLoop, NotificationTexts) {
    struct Case {
        std::string category, text;
    };
    for (const auto& c :
         {Case{"video", "Name: N\nCategory: video"}, Case{"VIDEO", "Name: N\nCategory: VIDEO"},
          Case{"Audio", "Name: N\nCategory: Audio"}, Case{"Other", "Name: N"}}) {
        auto info = TVFDownloadInfo::initWithDictionary(
            {{"url", "magnet:?"}, {"name", "N"}, {"category", c.category}});
        delegate->clear();
        engine->deliverTorrentCompletedNotification(*info);
        ASSERT_EQ(delegate->callsNamed("<notification>").size(), 1u);
        EXPECT_EQ(delegate->callsNamed("<notification>")[0].arg, "Torrent completed.|" + c.text);
    }
    auto unnamed = TVFDownloadInfo::initWithDictionary({{"url", "magnet:?"}});
    delegate->clear();
    engine->deliverTorrentAddedNotification(*unnamed);
    EXPECT_TRUE(delegate->callsNamed("<notification>").empty());
}

}  // namespace
}  // namespace tvf

namespace tvf {
namespace {

TEST_F(StatusLoop, FourthTrackerFailureInARowSetsTheErrorText) {
    test::HttpServer tracker;
    tracker.set("/announce", {{200, "d14:failure reason8:go away!e", "", 0}});
    auto t = makeTorrent(home / "src", "tracked.bin", {{"tracked.bin", 50000}}, 16 * 1024,
                         tracker.url("/announce"));
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
    ASSERT_TRUE(passUntil([&] { return lastRecord(t.hash).has_value(); }));
    engine->addResumeQueue(t.hash);  // as the page's resume does
    // Failures in a row as libtorrent counts them (the fewest over the
    // torrent's hashes: a hybrid torrent announces both).
    auto failures = [&] {
        int fewest = 1 << 30;
        for (const auto& tr : handleOf(t.hash).trackers()) {
            for (const auto& ep : tr.endpoints) {
                for (const auto& ih : ep.info_hashes) {
                    if (ih.updating || ih.start_sent || ih.fails > 0)
                        fewest = std::min(fewest, int(ih.fails));
                }
            }
        }
        return fewest == (1 << 30) ? 0 : fewest;
    };
    auto announceUntil = [&](int fails) {
        return passUntil([&] {
            if (failures() < fails) {
                handleOf(t.hash).force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
            }
            return failures() >= fails;
        });
    };
    ASSERT_TRUE(announceUntil(3));
    for (int i = 0; i < 5; ++i) engine->runStatusPass();  // take in the third failure
    ASSERT_TRUE(lastRecord(t.hash));
    EXPECT_NE((*lastRecord(t.hash))["error"], "Tracker update error");
    ASSERT_TRUE(announceUntil(4));
    EXPECT_TRUE(
        passUntil([&] { return (*lastRecord(t.hash))["error"] == "Tracker update error"; }));
}

// With a queue far too small for the alerts of many torrents started at
// once, libtorrent drops add and finish alerts; every torrent must still be
// reported and leave the incomplete folder.
TEST_F(StatusLoop, TorrentsWhoseAlertsWereDroppedAreStillReportedAndMoved) {
    constexpr int kTorrents = 40;
    lt::settings_pack tiny;
    tiny.set_int(lt::settings_pack::alert_queue_size, 4);
    tiny.set_int(lt::settings_pack::active_seeds, -1);
    tiny.set_int(lt::settings_pack::active_limit, -1);
    tiny.set_int(lt::settings_pack::active_checking, kTorrents);
    session->apply_settings(tiny);
    std::vector<test::MadeTorrent> made;
    for (int i = 0; i < kTorrents; ++i) {
        std::string name = "many" + std::to_string(i) + ".bin";
        made.push_back(makeTorrent(home / ("src-" + name), name, {{name, 3000 + i}}));
        // The data is already complete where the download starts, and the
        // resume data says so: no checking, so they all finish at once.
        fs::copy_file(made.back().dataDir + "/" + name, home / ("dl/.incomplete/" + name));
        lt::add_torrent_params rp;
        rp.ti = std::make_shared<lt::torrent_info>(made.back().torrentFile);
        rp.info_hashes = rp.ti->info_hashes();
        rp.save_path = home / "dl/.incomplete";
        rp.have_pieces.resize(rp.ti->num_pieces(), true);
        std::vector<char> buf = lt::write_resume_data_buf(rp);
        std::ofstream(engine->resumeFilePathFromInfoHash(rp.ti->info_hashes().v1), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    for (const auto& t : made)
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
    ASSERT_TRUE(waitFor([&] { return session->get_torrents().size() == made.size(); }));
    auto settled = [&] {
        for (const auto& t : made) {
            auto info = engine->ltData()->downloadInfoByString(t.hash);
            if (!info || !info->isCompleted() || info->torrentFolder() != home / "dl") return false;
            auto r = lastRecord(t.hash);
            if (!r || (*r)["completed"] != true) return false;
        }
        return true;
    };
    EXPECT_TRUE(passUntil(settled, 60));
    EXPECT_EQ(session->get_settings().get_int(lt::settings_pack::alert_queue_size), 4);
    for (const auto& t : made) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(lastRecord(t.hash).has_value());
        EXPECT_TRUE(fs::exists(home / ("dl/" + t.name)));
        EXPECT_FALSE(fs::exists(home / ("dl/.incomplete/" + t.name)));
        EXPECT_TRUE(engine->ltData()->hasCompletedFile(home / ("dl/" + t.name)));
    }
    // Each pass reports every torrent once, and the totals.
    delegate->clear();
    engine->runStatusPass();
    EXPECT_EQ(delegate->callsNamed("UpdateDownloads").size(), made.size());

    // Removals whose alerts are dropped still take the records away.
    for (const auto& t : made) engine->removeTorrent(t.hash, false);
    EXPECT_TRUE(passUntil([&] {
        for (const auto& t : made) {
            if (engine->ltData()->downloadInfoByString(t.hash)) return false;
        }
        return session->get_torrents().empty();
    }));
    for (int i = 0; i < 3; ++i) engine->runStatusPass();
    delegate->clear();
    engine->runStatusPass();
    EXPECT_TRUE(delegate->callsNamed("UpdateDownloads").empty());
}

// A status pass makes each record's text once while nothing changes, and
// anew when the store record, the status or the error text change.
TEST_F(StatusLoop, KeptRecordsFollowEveryChange) {
    auto t = makeTorrent(home / "src", "kept.bin", {{"kept.bin", 40000}});
    fs::copy_file(t.dataDir + "/kept.bin", home / "dl/.incomplete/kept.bin");
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
    ASSERT_TRUE(passUntil([&] {
        auto r = lastRecord(t.hash);
        return r && (*r)["completed"] == true && (*r)["folder"] == home / "dl";
    }));
    auto info = engine->ltData()->downloadInfoByString(t.hash);
    ASSERT_TRUE(info);
    info->setTorrentCategory("Music");
    engine->runStatusPass();
    EXPECT_EQ((*lastRecord(t.hash))["category"], "Music");
    info->setErrorMsg("disk on fire");
    engine->runStatusPass();
    EXPECT_EQ((*lastRecord(t.hash))["error"], "disk on fire");
    info->setErrorMsg(std::nullopt);
    engine->runStatusPass();
    EXPECT_EQ((*lastRecord(t.hash))["error"], "");
    // Another record under the same key.
    auto other = TVFDownloadInfo::initWithDictionary(
        Json{{"file", t.torrentFile}, {"hash", t.hash}, {"category", "Books"}});
    ASSERT_TRUE(other);
    auto map = engine->ltData()->downloadsInfo();
    map[t.hash] = other;
    engine->ltData()->setDownloadsInfo(map);
    engine->runStatusPass();
    EXPECT_EQ((*lastRecord(t.hash))["category"], "Books");
    // The session paused and resumed.
    session->pause();
    EXPECT_TRUE(passUntil([&] { return (*lastRecord(t.hash))["paused"] == true; }));
    session->resume();
    EXPECT_TRUE(passUntil([&] { return (*lastRecord(t.hash))["paused"] == false; }));
}

}  // namespace
}  // namespace tvf
