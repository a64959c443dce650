/*
 * Tests adding torrents to the engine from local .torrent files, magnet links and web links, and
 * what happens to each record, file and libtorrent handle afterwards. Each test starts a real
 * session on loopback, with delayed engine work run at once. Because libtorrent adds torrents
 * asynchronously, checks on the session poll with waitFor. When confirmation is on, an add only
 * registers a record and asks the delegate. The test then plays the user by setting addConfirmed
 * and calling addTorrentWithDownloadInfo. Temporary-folder cleanup, fetch retries and the
 * file-name helpers for fetched torrents are covered as well.
 */
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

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
using test::EngineTest;
using test::makeTorrent;
using test::waitFor;

class AddTorrent : public EngineTest {
  protected:
    // The order matters: startEngine creates the session that allowLoopbackPeers configures and
    // the engine that runDelayedWorkAtOnce hooks. Without that hook, retries and moves would wait
    // out their real delays.
    void SetUp() override {
        startEngine();
        test::allowLoopbackPeers(*session);
        runDelayedWorkAtOnce();
    }

    // Scans every torrent in the session and compares the string form of its key hash with the
    // hash the engine returned. A default-constructed handle is returned when nothing matches, and
    // its is_valid() is false, which is what inLibtorrent reports.
    lt::torrent_handle handleOf(const std::string& hash) {
        for (const auto& h : session->get_torrents()) {
            if (sha1Hash2String(keyHash(h.info_hashes())) == hash) return h;
        }
        return {};
    }
    bool inLibtorrent(const std::string& hash) { return handleOf(hash).is_valid(); }

    std::string addJson(const Json& source) {
        return engine->addTorrentWithJsonStr(toJsonStr(source)).value_or("<none>");
    }
};

// With confirmation off, a local file is added at once. The key is the info hash, the record is
// auto-confirmed and in session, data goes to dl/.incomplete, a copy named name.hash.torrent lands
// in dl/.resume, and the delegate is never asked.
TEST_F(AddTorrent, LocalTorrentWithoutConfirmationGoesStraightIn) {
    store.setObject(pkShouldConfirmTorrentAdd, false);
    auto t = makeTorrent(home / "src", "single.bin", {{"single.bin", 100000}});
    std::string key = addJson({{"file", t.torrentFile}, {"category", "outside"}});
    EXPECT_EQ(key, t.hash);
    auto info = engine->ltData()->downloadInfoByString(t.hash);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->torrentName(), "single.bin");
    EXPECT_EQ(info->torrentSize(), 100000);
    EXPECT_EQ(info->addConfirmed(), TVFAddAutoConfirmed);
    EXPECT_TRUE(info->inSession());
    EXPECT_EQ(info->torrentFolder(), home / "dl/.incomplete");
    // Nothing was fetched for a local file, so the original and torrent URLs agree.
    EXPECT_EQ(info->origUrl(), info->torrentUrl());
    EXPECT_TRUE(fs::exists(home / ("dl/.resume/single.bin." + t.hash + ".torrent")));
    // The libtorrent add is asynchronous, so the handle must exist before its status is read.
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(t.hash); }));
    auto st = handleOf(t.hash).status();
    EXPECT_EQ(st.save_path, home / "dl/.incomplete");
    EXPECT_TRUE(st.flags & lt::torrent_flags::auto_managed);
    EXPECT_TRUE(delegate->confirmRequests().empty());
}

// Sees, in libtorrent, the flags each torrent was added with.
class AddFlagsSeen : public lt::plugin {
  public:
    // Asking for alert_feature is what makes libtorrent call on_alert with each alert.
    lt::feature_flags_t implemented_features() override { return alert_feature; }
    // The add alert carries the params the torrent was added with. Flags are stored under the hash
    // string, and a later add of the same hash overwrites them. The lock is needed because alerts
    // arrive on libtorrent's thread while the test reads from its own.
    void on_alert(lt::alert const* a) override {
        if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
            std::lock_guard lock(mutex_);
            flags_[sha1Hash2String(keyHash(added->params.info_hashes))] = added->params.flags;
        }
    }
    // Returns nullopt until the add alert for that hash has been seen.
    std::optional<lt::torrent_flags_t> flagsOf(const std::string& hash) {
        std::lock_guard lock(mutex_);
        auto it = flags_.find(hash);
        if (it == flags_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, lt::torrent_flags_t> flags_;
};

TEST_F(AddTorrent, ANewDownloadRunsFromItsAddAndTheQueueStartsTheRest) {
    // A new download starts at once rather than at the queue's next pass; one
    // restored from its resume data, or added under a download limit, waits
    // for the queue. All stay in the queue.
    store.setObject(pkShouldConfirmTorrentAdd, false);
    auto seen = std::make_shared<AddFlagsSeen>();
    session->add_extension(seen);
    struct Case {
        const char* name;
        long long activeDownloads;
        bool resumeData;
        bool paused;
    };
    // An activeDownloads of -1 means no download limit, while 4 sets one. Only the limited and
    // restored cases expect the paused flag.
    for (const Case& c : {Case{"new", -1, false, false}, Case{"under a limit", 4, false, true},
                          Case{"restored", -1, true, true}}) {
        SCOPED_TRACE(c.name);
        // The limit is stored before the add so it is in force when the engine chooses the flags.
        store.setObject(pkActiveDownloads, c.activeDownloads);
        std::string name = std::string(c.name) + ".bin";
        auto t = makeTorrent(home / ("src-" + name), name, {{name, 100000}});
        // For the restored case, resume data is written where the engine looks for it, before the
        // add, so that the add finds it. The parent folder is created first because it may not
        // exist yet.
        if (c.resumeData) {
            lt::add_torrent_params saved;
            saved.ti = std::make_shared<lt::torrent_info>(t.torrentFile);
            saved.save_path = home / "dl/.incomplete";
            saved.flags = lt::torrent_flags::auto_managed;
            fs::create_directories(
                fs::path(engine->resumeFilePathFromTorrentHash(t.hash)).parent_path());
            auto buf = lt::write_resume_data_buf(saved);
            std::ofstream(engine->resumeFilePathFromTorrentHash(t.hash), std::ios::binary)
                .write(buf.data(), static_cast<std::streamsize>(buf.size()));
        }
        EXPECT_EQ(addJson({{"file", t.torrentFile}}), t.hash);
        // The flags arrive through the alert, after addJson has returned.
        ASSERT_TRUE(waitFor([&] { return seen->flagsOf(t.hash).has_value(); }));
        lt::torrent_flags_t flags = *seen->flagsOf(t.hash);
        EXPECT_EQ(bool(flags & lt::torrent_flags::paused), c.paused);
        // Every case stays auto-managed, so the queue can later start the paused ones.
        EXPECT_TRUE(flags & lt::torrent_flags::auto_managed);
    }
}

// Confirmation is on here. The add returns the hash but only registers a record and hands it to
// the delegate, and nothing reaches libtorrent until the user answers.
TEST_F(AddTorrent, ConfirmationAsksFirstThenAddsTheChosenFiles) {
    auto t =
        makeTorrent(home / "src", "Album", {{"Album/cd1/a.mp3", 40000}, {"Album/b.txt", 3000}});
    std::string key = addJson({{"file", t.torrentFile}});
    EXPECT_EQ(key, t.hash);
    ASSERT_EQ(delegate->confirmRequests().size(), 1u);
    auto info = delegate->confirmRequests()[0];
    EXPECT_FALSE(info->inSession());
    ASSERT_TRUE(info->files());
    // One entry per file of the torrent, in its order; the hybrid torrent's
    // padding files keep their places so indices match libtorrent's.
    std::vector<std::string> paths;
    // These are indices into the full file list, padding entries included, so they can index
    // libtorrent's priority vector directly.
    size_t textIndex = 0, mp3Index = 0;
    for (size_t i = 0; i < info->files()->size(); ++i) {
        const auto& f = (*info->files())[i];
        EXPECT_EQ(f->prio(), 1);
        // Padding entries are skipped only for the path comparison. The index i still counts them.
        if (f->path().find("/.pad/") != std::string::npos) continue;
        paths.push_back(f->path());
        (f->path() == "Album/b.txt" ? textIndex : mp3Index) = i;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"Album/b.txt", "Album/cd1/a.mp3"}));
    EXPECT_FALSE(inLibtorrent(t.hash));

    // OK with the text file left out.
    (*info->files())[textIndex]->setPrio(0);
    info->setAddConfirmed(TVFAddUserConfirmed);
    EXPECT_EQ(engine->addTorrentWithDownloadInfo(info).code, 0);
    // The wait ends once the handle reports one priority per file, meaning the chosen priorities
    // have been applied.
    ASSERT_TRUE(waitFor([&] {
        return inLibtorrent(t.hash) &&
               handleOf(t.hash).get_file_priorities().size() == info->files()->size();
    }));
    auto prios = handleOf(t.hash).get_file_priorities();
    // The record's 0 arrives as dont_download and its 1 as default_priority.
    EXPECT_EQ(prios[textIndex], lt::dont_download);
    EXPECT_EQ(prios[mp3Index], lt::default_priority);
    // The list is kept because one file was left out. Compare the next test, where it is dropped.
    EXPECT_TRUE(info->files());
}

// When every file keeps priority 1, the engine clears the record's file list after the confirmed
// add.
TEST_F(AddTorrent, AllFilesWantedDropsTheList) {
    auto t = makeTorrent(home / "src", "Two", {{"Two/a", 1000}, {"Two/b", 1000}});
    addJson({{"file", t.torrentFile}});
    ASSERT_EQ(delegate->confirmRequests().size(), 1u);
    auto info = delegate->confirmRequests()[0];
    info->setAddConfirmed(TVFAddUserConfirmed);
    EXPECT_EQ(engine->addTorrentWithDownloadInfo(info).code, 0);
    EXPECT_FALSE(info->files());
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(t.hash); }));
}

// A declined record is removed from the engine's data and never reaches libtorrent, yet the call
// still reports code 0.
TEST_F(AddTorrent, DeclinedRecordIsRemovedNotAdded) {
    auto t = makeTorrent(home / "src", "x.bin", {{"x.bin", 1000}});
    addJson({{"file", t.torrentFile}});
    auto info = engine->ltData()->downloadInfoByString(t.hash);
    ASSERT_TRUE(info);
    info->setAddConfirmed(TVFAddDeclined);
    EXPECT_EQ(engine->addTorrentWithDownloadInfo(info).code, 0);
    EXPECT_FALSE(engine->ltData()->downloadInfoByString(t.hash));
    EXPECT_FALSE(inLibtorrent(t.hash));
}

// The x.pe parameter names the seeder's loopback address. The metadata can therefore come from
// that peer alone, since the fixture leaves DHT without routers.
TEST_F(AddTorrent, MagnetReachesMetadataFromALoopbackSeeder) {
    store.setObject(pkShouldConfirmTorrentAdd, false);
    auto t = makeTorrent(home / "src", "movie.mkv", {{"movie.mkv", 300000}});
    test::Seeder seeder;
    seeder.seed(t);
    // The port reads 0 until the seeder is listening.
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    std::string magnet = "magnet:?xt=urn:btih:" + t.hash +
                         "&dn=movie.mkv&x.pe=127.0.0.1:" + std::to_string(seeder.port());
    EXPECT_EQ(addJson({{"url", magnet}}), t.hash);
    auto info = engine->ltData()->downloadInfoByString(t.hash);
    ASSERT_TRUE(info);
    // The name comes from the link's dn parameter, before any metadata has arrived.
    EXPECT_EQ(info->torrentName(), "movie.mkv");
    EXPECT_TRUE(info->inSession());
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(t.hash); }));
    auto h = handleOf(t.hash);
    h.resume();  // the status loop would start it; here the test does
    EXPECT_TRUE(waitFor([&] { return h.status().has_metadata; }, 60));

    // The same link again is answered as the download already listed, which
    // is left as it is.
    auto before = session->get_torrents().size();
    // A repeated link is answered with "listed:" plus the hash. It sets no error on the existing
    // record and does not add a second torrent.
    EXPECT_EQ(addJson({{"url", magnet}}), "listed:" + t.hash);
    EXPECT_FALSE(info->errorMsg());
    auto again = TVFDownloadInfo::initWithDictionary({{"url", magnet}});
    EXPECT_EQ(engine->downloadWithDownloadInfo(again), lt::errors::duplicate_torrent);
    EXPECT_EQ(session->get_torrents().size(), before);
}

// A magnet link with a made-up hash and no peers stays in session without metadata. Confirming it
// returns 0 and queues the hash in updatedFilesPriosTorrents. Once the record is marked
// TVFAddSelectionApplied, the same call answers invalid_torrent_handle.
TEST_F(AddTorrent, UserConfirmedRecordInSessionAppliesItsPriorities) {
    auto magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    addJson({{"url", magnet}});
    auto info = engine->ltData()->downloadInfoByString(std::string(40, 'a'));
    ASSERT_TRUE(info && info->inSession());
    info->setAddConfirmed(TVFAddUserConfirmed);
    EXPECT_EQ(engine->updateFilePriosAndResumeWithDownloadInfo(info).value(), 0);
    EXPECT_EQ(engine->ltData()->updatedFilesPriosTorrents().count(std::string(40, 'a')), 1u);
    info->setAddConfirmed(TVFAddSelectionApplied);
    EXPECT_EQ(engine->updateFilePriosAndResumeWithDownloadInfo(info),
              lt::errors::invalid_torrent_handle);
}

TEST_F(AddTorrent, RefusedLinks) {
    struct Case {
        Json source;
        boost::system::error_code code;
        std::string errorMsg;
        std::string logged;
    };
    // The three cases are an unsupported scheme, a file that does not exist, and a magnet link
    // whose hash is not hex.
    const Case cases[] = {
        {{{"url", "ftp://example.invalid/x.torrent"}},
         lt::errors::unsupported_url_protocol,
         "Unsupported URL protocol",
         "unknown url scheme: ftp, dwnInfo = "},
        {{{"file", home / "missing.torrent"}}, lt::errors::missing_location, "", ""},
        {{{"url", "magnet:?xt=urn:btih:nothex"}},
         lt::errors::invalid_info_hash,
         "Can't parse magnet URI, error code: ",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.dump());
        auto info = TVFDownloadInfo::initWithDictionary(c.source);
        ASSERT_TRUE(info);
        auto ec = engine->downloadWithDownloadInfo(info);
        // Only the numeric values are compared, so the error category is not checked.
        EXPECT_EQ(ec.value(), c.code.value()) << ec.message();
        auto registered = engine->ltData()->downloadInfoMatchingAnyId(*info);
        // A refused link may leave no registered record, and then the message is empty.
        std::string msg = registered ? registered->errorMsg().value_or("") : "";
        // Messages are checked as prefixes because the magnet one has an error code appended. An
        // empty expected message matches anything.
        EXPECT_EQ(msg.substr(0, c.errorMsg.size()), c.errorMsg);
        if (!c.logged.empty()) {
            EXPECT_NE(crashLog().find(c.logged), std::string::npos);
        }
    }
    // Text that is not JSON, and an object with neither file nor url, give no key.
    EXPECT_EQ(engine->addTorrentWithJsonStr("not json"), std::nullopt);
    EXPECT_EQ(engine->addTorrentWithJsonStr("{}"), std::nullopt);
}

// A file that is not bencoded returns an error and leaves the record out of the session.
TEST_F(AddTorrent, NotATorrentFileGivesTheParseError) {
    std::ofstream(home / "bad.torrent") << "this is not bencoded";
    auto info = TVFDownloadInfo::initWithDictionary({{"file", home / "bad.torrent"}});
    auto ec = engine->downloadWithDownloadInfo(info);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(info->inSession());
}

TEST_F(AddTorrent, WebLinkIsFetchedIntoTheTemporaryFolder) {
    store.setObject(pkShouldConfirmTorrentAdd, false);
    auto t = makeTorrent(home / "src", "web.bin", {{"web.bin", 5000}});
    test::HttpServer http;
    // The server suggests a name with parent-directory steps, to check that the file stays in the
    // temporary folder.
    http.set("/get/web.torrent", {{200, std::string(t.bytes.begin(), t.bytes.end()),
                                   "attachment; filename=\"../../evil/x.torrent\"", 0}});
    // A temporary folder of this test alone: a name taken by another
    // fetch would give this one another name.
    fs::create_directories(home / "tmp");
    engine->m_tmpDir.set(home / "tmp");
    std::string key = addJson({{"url", http.url("/get/web.torrent")}});
    // A single character assumes the first sequence number has one digit.
    EXPECT_EQ(key.size(), 1u);  // the sequence number: the hash is not known yet
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(t.hash); }));
    auto info = engine->ltData()->downloadInfoByString(t.hash);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->origUrl(), http.url("/get/web.torrent"));
    // The server's suggested name lost its path.
    EXPECT_EQ(filePathFromUrl(info->torrentUrl()), home / "tmp/x.torrent");
    EXPECT_FALSE(fs::exists(home / "evil"));
    // Gone once the saved copy holds the metadata.
    EXPECT_FALSE(fs::exists(home / "tmp/x.torrent"));
    EXPECT_TRUE(engine->localTorrentFilePath(*info));
    // The link is fetched exactly once.
    EXPECT_EQ(http.requests("/get/web.torrent"), 1);
}

TEST_F(AddTorrent, TorrentFilesInTheTemporaryFolderGoOnceNoLongerNeeded) {
    // Files the program put there itself (a browser's uploads, say): kept
    // while the user chooses, gone once the download has its own copy or
    // the file was refused, declined or names a download already there.
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    engine->m_tmpDir.set(tmp.string());
    auto a = makeTorrent(home / "src", "kept.bin", {{"kept.bin", 5000}});
    auto b = makeTorrent(home / "src", "asked.bin", {{"asked.bin", 5000}});
    auto copy = [&](const test::MadeTorrent& t, const std::string& name) {
        fs::copy_file(t.torrentFile, tmp / name);
        return (tmp / name).string();
    };

    store.setObject(pkShouldConfirmTorrentAdd, false);
    // The numbered prefixes keep each copy's name distinct within the shared temporary folder.
    std::string added = copy(a, "1-kept.torrent");
    EXPECT_EQ(addJson({{"file", added}, {"category", "outside"}}), a.hash);
    // The temporary copy is deleted once the download has its own saved copy.
    EXPECT_FALSE(fs::exists(added));
    EXPECT_TRUE(engine->localTorrentFilePath(*engine->ltData()->downloadInfoByString(a.hash)));
    // The user's own file elsewhere stays.
    EXPECT_TRUE(fs::exists(a.torrentFile));

    std::string again = copy(a, "2-kept.torrent");
    addJson({{"file", again}, {"category", "outside"}});
    // A copy that names a download already listed is deleted as well.
    EXPECT_FALSE(fs::exists(again));

    std::string bad = (tmp / "3-bad.torrent").string();
    std::ofstream(bad) << "this is not bencoded";
    addJson({{"file", bad}, {"category", "outside"}});
    // A file that fails to parse is deleted too.
    EXPECT_FALSE(fs::exists(bad));

    store.setObject(pkShouldConfirmTorrentAdd, true);
    std::string asked = copy(b, "4-asked.torrent");
    EXPECT_EQ(addJson({{"file", asked}, {"category", "outside"}}), b.hash);
    ASSERT_EQ(delegate->confirmRequests().size(), 1u);
    // While the user is being asked, the file is still needed and stays.
    EXPECT_TRUE(fs::exists(asked));
    auto info = delegate->confirmRequests()[0];
    info->setAddConfirmed(TVFAddDeclined);
    // Declining and then removing deletes both the waiting file and the record.
    engine->removeTorrentWithDownloadInfo(info);
    EXPECT_FALSE(fs::exists(asked));
    EXPECT_FALSE(engine->ltData()->downloadInfoByString(b.hash));
}

TEST_F(AddTorrent, WebLinkRetriesThreeTimesThenGivesUp) {
    store.setObject(pkShouldConfirmTorrentAdd, false);
    auto t = makeTorrent(home / "src", "retry.bin", {{"retry.bin", 5000}});
    test::HttpServer http;
    std::string body(t.bytes.begin(), t.bytes.end());
    // /late fails three times and then succeeds, so the fourth request adds it. /never is served
    // as 500 on every request.
    http.set("/late", {{404, "", "", 0}, {404, "", "", 0}, {404, "", "", 0}, {200, body, "", 0}});
    http.set("/never", {{500, "", "", 0}});

    addJson({{"url", http.url("/late")}});
    ASSERT_TRUE(waitFor([&] { return inLibtorrent(t.hash); }));
    EXPECT_EQ(http.requests("/late"), 4);

    auto info = TVFDownloadInfo::initWithDictionary({{"url", http.url("/never")}});
    engine->downloadWithDownloadInfo(info);
    auto registered = engine->ltData()->downloadInfoMatchingAnyId(*info);
    ASSERT_TRUE(waitFor([&] { return registered->isBadUrl(); }));
    // Four requests means the first try plus three retries. After that the record is marked as a
    // bad URL with an error count of 4.
    EXPECT_EQ(http.requests("/never"), 4);
    EXPECT_EQ(registered->urlDwnErrCnt(), 4);
    EXPECT_NE(crashLog().find("can't downloadWithRemoteTorrent - downloads max retry no exceeded"),
              std::string::npos);
    // A bad-URL record is refused with torrent_missing_info and its message is set.
    EXPECT_EQ(engine->downloadWithDownloadInfo(registered), lt::errors::torrent_missing_info);
    EXPECT_EQ(registered->errorMsg(), "Can't download metadata");
    // Three retries of each link, each 10 seconds after its failure.
    std::lock_guard lock(delays->mutex);
    // Six ten-second delays: three retries for each of the two links.
    EXPECT_EQ(std::count(delays->list.begin(), delays->list.end(), std::chrono::seconds(10)), 6);
}

TEST_F(AddTorrent, OneFetchPerLinkInFlight) {
    auto t = makeTorrent(home / "src", "slow.bin", {{"slow.bin", 5000}});
    test::HttpServer http;
    // The response is held back so the second call lands while the first fetch is still in flight.
    http.set("/slow", {{200, std::string(t.bytes.begin(), t.bytes.end()), "", 500}});
    auto a = TVFDownloadInfo::initWithDictionary({{"url", http.url("/slow")}});
    engine->downloadWithDownloadInfo(a);
    engine->downloadWithDownloadInfo(a);
    EXPECT_TRUE(engine->isFetching(http.url("/slow")));
    ASSERT_TRUE(waitFor([&] { return !engine->isFetching(http.url("/slow")); }));
    // The second call starts no fetch of its own.
    EXPECT_EQ(http.requests("/slow"), 1);
}

TEST(SafeNames, SuggestedNamesStayInTheFolder) {
    struct Case {
        std::string disposition, url, expected;
    };
    // Directory parts and leading dots are dropped and percent escapes are decoded. An empty
    // result, or "..", falls back to download.torrent.
    const Case cases[] = {
        {"attachment; filename=\"a.torrent\"", "http://h/x", "a.torrent"},
        {"attachment; filename=b.torrent; size=3", "http://h/x", "b.torrent"},
        {"attachment; filename=\"../../etc/passwd\"", "http://h/x", "passwd"},
        {"", "http://h/dir/c%20d.torrent?x=1", "c d.torrent"},
        {"", "http://h/", "download.torrent"},
        {"", "http://h/..", "download.torrent"},
        {"", "http://h/%2e%2e%2fx", "x"},
        {"attachment; filename=\"..\"", "http://h/", "download.torrent"},
        {"", "http://h/.hidden", "hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition + " " + c.url);
        EXPECT_EQ(suggestedFileName(c.disposition, c.url), c.expected);
    }
    // The name is 308 characters long. It must be cut to at most 255 while keeping the .torrent
    // extension.
    std::string longName = std::string(300, 'n') + ".torrent";
    std::string safe = safeBaseName(longName);
    EXPECT_LE(safe.size(), 255u);
    EXPECT_TRUE(safe.ends_with(".torrent"));
}

}  // namespace
}  // namespace tvf
