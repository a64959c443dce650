// Web links: the fetcher's limits, its own files and cancelling, and what the
// engine makes of fetches that succeed or fail.
#include <libtorrent/torrent_handle.hpp>

#include <filesystem>
#include <future>

#include "engine/web_fetch.h"
#include "engine_fixture.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "store/url.h"
#include "torrent_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using test::HttpServer;
using test::makeTorrent;
using test::waitFor;

// 60 * kMiB, over 62 million bytes, is above the 50 MiB cap that the "larger than 50 MiB" cases
// expect to be refused.
constexpr size_t kMiB = 1024 * 1024;

// Limits short enough for a test to see them act.
WebFetchLimits quickLimits() {
    // A trickle at 64 B/s stays under 512 bytes for the 2 s window and is ended as too slow. A
    // body of 100 MiB at 2048 B/s passes that check but would need about 51200 s, so the 6 s total
    // time-out ends it, and that is also reported as too slow.
    WebFetchLimits l;
    l.lowSpeedBytes = 512;
    l.lowSpeedTime = std::chrono::seconds(2);
    l.totalTimeout = std::chrono::milliseconds(6000);
    return l;
}

// Lists only the top level of the folder. Tests use it to check that failed or cancelled fetches
// leave nothing behind.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// Runs one fetch to its end.
WebFetchResult fetchNow(WebFetcher& fetcher, const std::string& url, const std::string& folder) {
    // A std::promise cannot be copied, so sharing it through a shared_ptr keeps the callback
    // lambda copyable.
    auto promise = std::make_shared<std::promise<WebFetchResult>>();
    auto future = promise->get_future();
    fetcher.fetch(url, folder, [promise](WebFetchResult r) { promise->set_value(std::move(r)); });
    // Blocks the test thread until the fetcher's callback has delivered a result.
    return future.get();
}

TEST(WebFetcher, LimitsHoldAndFailuresLeaveNoFile) {
    test::TempDir dir;
    HttpServer http;
    struct Case {
        std::string name;
        HttpServer::Answer answer;
        std::string error;  // "" : the fetch succeeds
    };
    HttpServer::Answer chunked60;
    chunked60.fillBytes = 60 * kMiB;
    chunked60.chunked = true;
    HttpServer::Answer announced60;
    announced60.fillBytes = 60 * kMiB;
    HttpServer::Answer trickle;
    trickle.fillBytes = 100000;
    trickle.bytesPerSecond = 64;
    HttpServer::Answer steadyButLong;  // fast enough, never done in time
    steadyButLong.fillBytes = 100 * kMiB;
    steadyButLong.bytesPerSecond = 2048;
    steadyButLong.chunked = true;
    HttpServer::Answer loop;
    loop.status = 302;
    loop.location = "/loop";
    HttpServer::Answer missing{404, "no", "", 0};
    HttpServer::Answer small{200, "d4:infoi1ee", "", 0};
    HttpServer::Answer chunkedSmall{200, "d4:infoi2ee", "", 0};
    chunkedSmall.chunked = true;
    // The first two cases differ only in whether the length is announced up front or the body is
    // chunked; both must hit the size cap.
    const Case cases[] = {
        {"/chunked60", chunked60, "larger than 50 MiB"},
        {"/announced60", announced60, "larger than 50 MiB"},
        {"/trickle", trickle, "too slow"},
        {"/long", steadyButLong, "too slow"},
        {"/loop", loop, "too many redirects"},
        {"/missing", missing, "the server answered 404"},
        {"/small", small, ""},
        {"/chunked-small", chunkedSmall, ""},
    };
    WebFetcher fetcher(quickLimits());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, so earlier answers cannot affect later ones.
        http.set(c.name, {c.answer});
        WebFetchResult r = fetchNow(fetcher, http.url(c.name), dir.path());
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(fs::path(r.file).parent_path(), fs::path(dir.path()));
            EXPECT_EQ(DirUtils::readFile(r.file), c.answer.body);
            // Removed so that the empty-folder check below holds for every case, including the
            // successful ones.
            fs::remove(r.file);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            EXPECT_TRUE(r.file.empty());
        }
        // A failed fetch must leave no partial file in the target folder.
        EXPECT_TRUE(filesIn(dir.path()).empty());
        EXPECT_EQ(fetcher.inFlight(), 0u);
    }
    EXPECT_EQ(http.requests("/loop"), 6);  // the first request and five redirects
}

// Uses the default limits so that only cancelAll, not a time-out, can end the trickling fetches.
TEST(WebFetcher, CancelAllEndsEveryFetchAtOnce) {
    test::TempDir dir;
    HttpServer http;
    HttpServer::Answer trickle;
    trickle.fillBytes = 100000;
    trickle.bytesPerSecond = 64;
    http.set("/t", {trickle});
    WebFetcher fetcher;  // the program's own limits: minutes, not seconds
    std::mutex mutex;
    std::vector<WebFetchResult> results;
    for (int i = 0; i < 4; ++i) {
        fetcher.fetch(http.url("/t"), dir.path(), [&](WebFetchResult r) {
            std::lock_guard lock(mutex);
            results.push_back(std::move(r));
        });
    }
    ASSERT_TRUE(waitFor([&] { return http.sending() == 4; }));
    // While they run, the four fetches each write into their own file in the target folder.
    EXPECT_EQ(filesIn(dir.path()).size(), 4u);  // one file per fetch
    fetcher.cancelAll();
    // The results are read straight after cancelAll with no wait. This means all four callbacks
    // must have run before cancelAll returned. The lock is needed because the callbacks push
    // results from other threads.
    std::lock_guard lock(mutex);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) {
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(r.ok);
    }
    EXPECT_EQ(fetcher.inFlight(), 0u);
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(WebFetcher, SameNameTwiceGivesTwoFiles) {
    test::TempDir dir;
    std::ofstream(dir / "a") << "first";
    std::ofstream(dir / "b") << "second";
    std::ofstream(dir / "c") << "third";
    auto one = moveToUniqueName(dir / "a", dir.path(), "download.torrent");
    auto two = moveToUniqueName(dir / "b", dir.path(), "download.torrent");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*one, dir / "download.torrent");
    // The second move with the same wanted name gets "-2" before the extension, and the first file
    // is left untouched.
    EXPECT_EQ(*two, dir / "download-2.torrent");
    EXPECT_EQ(DirUtils::readFile(*one), "first");
    EXPECT_EQ(DirUtils::readFile(*two), "second");
    // A long name stays within 255 bytes also with its number, cut between
    // characters.
    std::string longName;
    // Each character is 3 bytes, so 90 of them plus ".torrent" make 278 bytes. That is over 255,
    // so the name must be shortened, and the cut must fall on a character boundary.
    for (int i = 0; i < 90; ++i) longName += "\xE5\x90\x8D";  // 名
    longName += ".torrent";
    std::ofstream(dir / "d") << "fourth";
    auto first = moveToUniqueName(dir / "c", dir.path(), longName);
    auto second = moveToUniqueName(dir / "d", dir.path(), longName);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& p : {*first, *second}) {
        std::string name = fs::path(p).filename();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr));
        EXPECT_TRUE(name.ends_with(".torrent"));
    }
}

// WebFetcher::shared() outlives each test. SetUp saves its limits before setting quick ones, and
// TearDown puts the saved limits back.
class WebLinks : public test::EngineTest {
  protected:
    void SetUp() override {
        startEngine();
        test::allowLoopbackPeers(*session);
        runDelayedWorkAtOnce();
        saved_ = WebFetcher::shared().limits();
        WebFetcher::shared().setLimits(quickLimits());
        store.setObject(pkShouldConfirmTorrentAdd, false);
        // A temporary folder of this test alone.
        fs::create_directories(home / "tmp");
        // Points the engine at a temp folder of this test alone, so filesIn(home / "tmp") sees
        // only this test's fetch files.
        engine->m_tmpDir.set(home / "tmp");
    }
    void TearDown() override { WebFetcher::shared().setLimits(saved_); }

    bool inLibtorrent(const std::string& hash) {
        for (const auto& h : session->get_torrents()) {
            if (sha1Hash2String(keyHash(h.info_hashes())) == hash) return true;
        }
        return false;
    }
    // Collects the argument of each "<addRefused>" call the delegate recorded, or "" when a call
    // has none.
    std::vector<std::string> refusals() {
        std::vector<std::string> out;
        for (const auto& c : delegate->callsNamed("<addRefused>"))
            out.push_back(c.arg.value_or(""));
        return out;
    }

    WebFetchLimits saved_;
};

// Both servers suggest the same file name. Both torrents must still reach libtorrent, so one saved
// fetch cannot have replaced the other.
TEST_F(WebLinks, TwoLinksSuggestingTheSameNameBothArrive) {
    auto a = makeTorrent(home / "a", "first.bin", {{"first.bin", 5000}});
    auto b = makeTorrent(home / "b", "second.bin", {{"second.bin", 7000}});
    HttpServer http;
    http.set("/a", {{200, std::string(a.bytes.begin(), a.bytes.end()),
                     "attachment; filename=\"download.torrent\"", 300}});
    http.set("/b", {{200, std::string(b.bytes.begin(), b.bytes.end()),
                     "attachment; filename=\"download.torrent\"", 300}});
    engine->addTorrentsWithJsonStr(
        toJsonStr(Json::array({Json{{"url", http.url("/a")}}, Json{{"url", http.url("/b")}}})));
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(a.hash) && inLibtorrent(b.hash); }));
    EXPECT_TRUE(refusals().empty());
    // Each fetched file went once its saved copy was written.
    for (const auto& t : {a, b}) {
        auto info = engine->ltData()->downloadInfoByString(t.hash);
        ASSERT_TRUE(info);
        EXPECT_TRUE(fs::exists(engine->localTorrentFilePath(*info).value_or("")));
    }
    // Polled, because the fetched files can be removed a little after the torrents appear.
    EXPECT_TRUE(waitFor([&] { return filesIn(home / "tmp").empty(); }));
}

TEST_F(WebLinks, FailedLinkIsRefusedNamingTheLinkAndNotKept) {
    HttpServer http;
    HttpServer::Answer loop;
    loop.status = 302;
    loop.location = "/loop";
    http.set("/loop", {loop});
    http.set("/gone", {{404, "", "", 0}});
    HttpServer::Answer big;
    big.fillBytes = 60 * kMiB;
    big.chunked = true;
    http.set("/big", {big});
    HttpServer::Answer junk{200, "<html>not a torrent</html>", "", 0};
    http.set("/junk.torrent", {junk});
    struct Case {
        std::string path, why;
        int tries;
    };
    // The tries column gives the expected request count. A 404, the redirect loop and the
    // oversized body are requested four times. A body that arrives but is not a torrent is
    // requested only once.
    const Case cases[] = {
        {"/gone", "the server answered 404", 4},
        {"/loop", "too many redirects", 4},
        {"/big", "larger than 50 MiB", 4},
        {"/junk.torrent", "not a usable .torrent file", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        delegate->clear();
        std::string url = http.url(c.path);
        std::string key = engine->addTorrentWithJsonStr(toJsonStr(Json{{"url", url}})).value_or("");
        // The add returns a key even though the fetch will later fail.
        EXPECT_FALSE(key.empty());  // accepted for now: the link is being fetched
        ASSERT_TRUE(waitFor([&] { return !refusals().empty(); }));
        std::string refusal = refusals().at(0);
        EXPECT_NE(refusal.find(url), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.why), std::string::npos) << refusal;
        // Each try at /loop is itself six requests, so that path is checked once after the loop: 4
        // tries × 6 = 24.
        if (c.path != "/loop") {
            EXPECT_EQ(http.requests(c.path), c.tries);
        }
        // Nothing of it is kept, and the page dropped its row.
        ASSERT_TRUE(waitFor([&] { return engine->ltData()->count() == 0; }));
        EXPECT_FALSE(delegate->callsNamed("RemoveDownload").empty());
        EXPECT_TRUE(waitFor([&] { return filesIn(home / "tmp").empty(); }));
    }
    EXPECT_EQ(http.requests("/loop"), 4 * 6);
    // The saved list on disk must hold none of the refused links either.
    EXPECT_TRUE(engine->saveTorrentListSync());
    auto saved = TVFennTorrentData::fromArchiveJsonStr(
        DirUtils::readFile(engine->tListDataPath()).value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count(), 0u);
}

// /hop answers 301 to /dl, and /dl answers 302 with a magnet location. The fetch must stop at the
// magnet instead of following it.
TEST_F(WebLinks, ALinkThatRedirectsToAMagnetAddsTheMagnet) {
    // Indexers answer some download links so: the fetch ends with the magnet.
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=redirected";
    HttpServer http;
    HttpServer::Answer toMagnet;
    toMagnet.status = 302;
    toMagnet.location = magnet;
    HttpServer::Answer hop;
    hop.status = 301;
    hop.location = "/dl";
    http.set("/dl", {toMagnet});
    http.set("/hop", {hop});

    // Calling the fetcher directly shows the magnet comes back in the result's magnet field, with
    // ok false and no file written.
    WebFetchResult direct = fetchNow(WebFetcher::shared(), http.url("/hop"), home / "tmp");
    EXPECT_FALSE(direct.ok);
    EXPECT_EQ(direct.magnet, magnet);
    EXPECT_TRUE(direct.file.empty());

    std::string url = http.url("/hop");
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"url", url}}));
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(hash); }));
    EXPECT_TRUE(refusals().empty());
    auto info = engine->ltData()->downloadInfoByString(hash);
    ASSERT_TRUE(info);
    // The magnet becomes the torrent's URL, while the web link it came from stays as the original
    // URL.
    EXPECT_EQ(info->torrentUrl(), magnet);
    EXPECT_EQ(info->origUrl(), url);
    EXPECT_TRUE(filesIn(home / "tmp").empty());
}

TEST_F(WebLinks, QuitCancelsTricklingFetchesAndKeepsTheirLinks) {
    // Default limits, so the trickles last until they are cancelled.
    WebFetcher::shared().setLimits(WebFetchLimits{});  // minutes
    HttpServer http;
    HttpServer::Answer trickle;
    trickle.fillBytes = 100000;
    trickle.bytesPerSecond = 64;
    Json list = Json::array();
    for (int i = 0; i < 4; ++i) {
        std::string path = "/t" + std::to_string(i);
        http.set(path, {trickle});
        list.push_back(Json{{"url", http.url(path)}});
    }
    engine->addTorrentsWithJsonStr(toJsonStr(list));
    ASSERT_TRUE(waitFor([&] { return http.sending() == 4; }));
    // The shared pool stays free for other work meanwhile.
    std::promise<void> ran;
    WorkPool::shared().submit([&] { ran.set_value(); });
    // The wait is bounded at 30 s, so a pool held up by the four open fetches fails here instead
    // of hanging the test.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // mustQuit is set before cancelling. The cancelled fetches must then produce no refusal and
    // keep all four entries.
    engine->mustQuit = true;
    WebFetcher::shared().cancelAll();
    EXPECT_EQ(WebFetcher::shared().inFlight(), 0u);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(engine->isFetching(http.url("/t" + std::to_string(i))));
    EXPECT_TRUE(refusals().empty());
    EXPECT_EQ(engine->ltData()->count(), 4u);  // fetched again at the next start
    EXPECT_TRUE(filesIn(home / "tmp").empty());
}

}  // namespace
}  // namespace tvf
