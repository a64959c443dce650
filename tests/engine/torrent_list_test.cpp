/*
 * Tests how the engine keeps its download list on disk: when a save runs, what happens when the
 * list or its journal cannot be written, how a restart, an early addition, a reload or a legacy
 * list bring downloads back, and how paths for saved torrent copies and resume files are formed.
 * Each test runs against a started engine from EngineTest, with add confirmation turned off so
 * added magnets go straight in. FakeTiming gives the engine a clock the test sets and a scheduler
 * that only records, so deferred saves run only when a test calls runAll. Results are read from
 * the list file, the crash and day logs, and the calls the delegate recorded.
 */
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "store/download_info.h"
#include "store/list_journal.h"
#include "store/torrent_data.h"
#include "store/url.h"
#include "torrent_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using test::EngineTest;
using test::makeTorrent;
using test::waitFor;

// A clock the test moves and a scheduler that keeps what it is given.
struct FakeTiming {
    // A fixed start, so every delay a test checks is computed from times the test sets by adding
    // durations to `now`.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
    // Every deferred task the engine asks for, with the delay it asked for; nothing here runs
    // until runAll.
    std::vector<std::pair<std::chrono::milliseconds, Task>> scheduled;

    // Must be called before the requests whose scheduling a test inspects, since the engine only
    // uses this clock and scheduler from then on.
    void install(TVFennTorrent& e) {
        e.setListSaveTiming([this] { return now; },
                            [this](std::chrono::milliseconds d, Task t) {
                                scheduled.emplace_back(d, std::move(t));
                            });
    }
    void runAll() {
        // Moving the list out first means a task that schedules another while running adds to a
        // fresh list, not the one being iterated.
        auto tasks = std::move(scheduled);
        // A moved-from vector is only valid but unspecified, so it is cleared to be known empty
        // before the tasks run.
        scheduled.clear();
        for (auto& [d, t] : tasks) t();
    }
};

class TorrentList : public EngineTest {
  protected:
    void SetUp() override {
        // Off so that magnets added by addMagnet enter the store and session without waiting for a
        // confirmation.
        store.setObject(pkShouldConfirmTorrentAdd, false);
        startEngine();
    }
    // The list file; the journal lives beside it with ".journal" appended.
    std::string listPath() { return home / "dl/.resume/.ltData"; }
    // The info-hash is 40 copies of `digit` and the name is "n" plus the digit: 'b' gives hash
    // "bbb…b" and dn=nb, and that 40-character string is the key later looked up.
    void addMagnet(char digit) {
        engine->addTorrentWithJsonStr(toJsonStr(
            Json{{"url", "magnet:?xt=urn:btih:" + std::string(40, digit) + "&dn=n" + digit}}));
    }
};

TEST_F(TorrentList, BurstOfRequestsGivesOneWriteThirtySecondsAfterTheLast) {
    FakeTiming timing;
    timing.install(*engine);
    // A synchronous save sets the last-saved time to the fixed start.
    ASSERT_TRUE(engine->saveTorrentListSync());
    timing.now += 5s;
    // Five seconds after that save, ten requests arrive in a burst.
    for (int i = 0; i < 10; ++i) engine->saveTorrentListAsync();
    // The ten requests share one scheduled write; its delay is the 30-second gap minus the 5
    // seconds already gone, 25s.
    ASSERT_EQ(timing.scheduled.size(), 1u);
    EXPECT_EQ(timing.scheduled[0].first, 25s);
    EXPECT_EQ(engine->torrentListSaveRequests.load(), 10);
    addMagnet('b');  // a change before the deferred write runs is covered by it
    // Keeps only the first task, dropping any the addition may have scheduled, so the single
    // deferred write is what gets run.
    timing.scheduled.erase(timing.scheduled.begin() + 1, timing.scheduled.end());
    timing.now += 25s;
    timing.runAll();
    // After the write both counters are back to zero, and the list it wrote already holds the
    // magnet added after the requests.
    EXPECT_EQ(engine->torrentListSaveRequests.load(), 0);
    EXPECT_EQ(engine->torrentListSaveRequestsQueued.load(), 0);
    auto saved = TVFennTorrentData::fromArchiveJsonStr(*DirUtils::readFile(listPath()));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->downloadInfoByString(std::string(40, 'b')));
}

TEST_F(TorrentList, OldLastWriteMeansAtOnceAndNoLastWriteMeansThirtySeconds) {
    FakeTiming timing;
    timing.install(*engine);
    // With no last-saved time, the delay is the full 30 seconds.
    engine->saveTorrentListAsync();  // nothing saved or loaded yet
    ASSERT_EQ(timing.scheduled.size(), 1u);
    EXPECT_EQ(timing.scheduled[0].first, 30s);
    timing.runAll();
    // 40 seconds after that write is longer than the 30-second gap, so the next request is
    // scheduled with no delay.
    timing.now += 40s;
    engine->saveTorrentListAsync();
    ASSERT_EQ(timing.scheduled.size(), 1u);
    EXPECT_EQ(timing.scheduled[0].first, 0s);
}

TEST_F(TorrentList, FailedWriteIsLoggedAndRetriedByTheNextRequest) {
    FakeTiming timing;
    timing.install(*engine);
    ASSERT_TRUE(engine->saveTorrentListSync());
    // Kept to check that a failed write leaves the last-saved time where it was.
    auto last = engine->torrentListLastSaved.get();
    fs::remove(listPath());
    // Writing the list over a directory fails with the system's "Is a directory".
    fs::create_directory(listPath());  // a folder where the file must go
    timing.now += 60s;
    engine->saveTorrentListAsync();
    timing.runAll();
    // The line names the file and the system's reason.
    EXPECT_NE(crashLog().find("can't write the download list " + listPath() + ": Is a directory"),
              std::string::npos)
        << crashLog();
    EXPECT_EQ(engine->torrentListLastSaved.get(), last);
    // The request stays counted after the failure, so a later write is still owed.
    EXPECT_EQ(engine->torrentListSaveRequests.load(), 1);
    // The user is told once, with the file and the reason.
    auto told = delegate->callsNamed("<listWriteFailed>");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].arg, listPath() + ": Is a directory");
    engine->saveTorrentListAsync();
    // A new request after the failure schedules another write.
    EXPECT_EQ(timing.scheduled.size(), 1u);  // another write is scheduled
    timing.now += 60s;
    timing.runAll();  // fails again: not told again
    EXPECT_EQ(delegate->callsNamed("<listWriteFailed>").size(), 1u);
    // The next write that gets through says so.
    engine->saveTorrentListAsync();
    // The directory is removed before the scheduled write runs, so this one succeeds and a day-log
    // line says the list is written again.
    fs::remove(listPath());
    timing.now += 60s;
    timing.runAll();
    EXPECT_TRUE(fs::is_regular_file(listPath()));
    EXPECT_NE(dayLog().find("the download list " + listPath() + " is written again"),
              std::string::npos);
    // A later run of failures is told again.
    fs::remove(listPath());
    fs::create_directory(listPath());
    engine->saveTorrentListAsync();
    timing.now += 60s;
    timing.runAll();
    // A failure after a success starts a new run, so the delegate is told a second time.
    EXPECT_EQ(delegate->callsNamed("<listWriteFailed>").size(), 2u);
    // Leaves no directory in the list's place.
    fs::remove(listPath());
}

// The journal cannot be written: the additions show why, the user is told
// once however often the status loop tries again, and the first write that
// gets through puts every kept change on disk and clears the records.
TEST_F(TorrentList, AJournalThatCantBeWrittenIsToldOnceAndCatchesUp) {
    std::string journal = listPath() + ".journal";
    fs::remove(journal);
    // A directory at the journal's path makes every journal write fail the same way.
    fs::create_directory(journal);  // a folder where the file must go
    std::atomic<bool> stop{false};
    // The status loop's retries, meanwhile.
    std::thread retries([&] {
        // Calls retryJournal as fast as it can while the additions run, so the test can check the
        // user is told only once however many retries fail.
        while (!stop) {
            engine->retryJournal();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Each addition tries the journal and fails.
    for (char c : {'c', 'd', 'e'}) addMagnet(c);
    stop = true;
    retries.join();
    auto told = delegate->callsNamed("<listWriteFailed>");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].arg, journal + ": Is a directory");
    for (char c : {'c', 'd', 'e'}) {
        auto r = engine->downloadInfoByString(std::string(40, c));
        ASSERT_TRUE(r);
        // Each addition keeps a record whose error message names the reason it was not saved.
        EXPECT_EQ(r->errorMsg(), "Not saved: Is a directory");
    }
    // While the directory is still there, a retry reports failure.
    EXPECT_FALSE(engine->retryJournal());

    fs::remove(journal);
    // With the path free, one retry writes every kept change and reports success.
    EXPECT_TRUE(engine->retryJournal());
    EXPECT_NE(dayLog().find("the download list " + journal + " is written again"),
              std::string::npos);
    std::set<std::string> kept;
    // Only "put" entries carry a record; each is decoded and its torrent key collected, so all
    // three additions must appear.
    for (const Json& e : ListJournal::read(journal, 0).value()) {
        if (e.value("op", "") != "put") continue;
        if (auto r = TVFDownloadInfo::initWithArchive(e["record"]); r && r->torrentKey())
            kept.insert(*r->torrentKey());
    }
    for (char c : {'c', 'd', 'e'}) {
        EXPECT_TRUE(kept.count(std::string(40, c))) << c;
        // The catch-up clears the "Not saved" message on each record.
        EXPECT_FALSE(engine->downloadInfoByString(std::string(40, c))->errorMsg());
    }
    EXPECT_EQ(delegate->callsNamed("<listWriteFailed>").size(), 1u);
}

TEST_F(TorrentList, RestartBringsBackDownloadsInSavedOrderWithResumeData) {
    std::vector<test::MadeTorrent> made;
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
        // Each torrent gets its own source folder; 20000 bytes with the default 16 KiB pieces
        // gives two pieces.
        made.push_back(makeTorrent(home / (std::string("src-") + name), name, {{name, 20000}}));
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", made.back().torrentFile}}));
    }
    // Adding is asynchronous, so the test waits until the session holds all three.
    ASSERT_TRUE(waitFor([&] { return session->get_torrents().size() == 3; }));
    // Quit as the application does.
    engine->mustQuit = true;
    engine->saveResumeData();
    engine->saveSessionState();
    ASSERT_TRUE(engine->saveTorrentListSync());
    for (const auto& t : made) {
        EXPECT_TRUE(fs::exists(home / ("dl/.resume/" + t.hash + ".resume"))) << t.name;
        EXPECT_TRUE(fs::exists(home / ("dl/.resume/" + t.name + "." + t.hash + ".torrent")));
        // With the sources gone, a restart can only use the resume files and the .torrent copies
        // kept in dl/.resume.
        fs::remove_all(home / ("src-" + t.name));  // only the saved copies remain
    }
    EXPECT_TRUE(fs::exists(home / "dl/.resume/.session_state"));

    // The engine is released before the session, then both are started again from what is on disk.
    engine.reset();
    session.reset();
    startEngine();
    EXPECT_TRUE(engine->migrateOldTorrentsJsonUrlIfNeeded(std::nullopt));
    engine->loadAndStartTorrents();
    ASSERT_TRUE(waitFor([&] { return session->get_torrents().size() == 3; }));
    auto data = engine->ltData();
    for (size_t i = 0; i < made.size(); ++i) {
        auto info = data->downloadInfoByString(made[i].hash);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->inSession());
        EXPECT_EQ(info->torrentName(), made[i].name);
        for (const auto& h : session->get_torrents()) {
            if (sha1Hash2String(keyHash(h.info_hashes())) == made[i].hash) {
                // The saved order comes back as queue positions 0, 1 and 2 in the order the
                // torrents were added.
                EXPECT_EQ(static_cast<int>(h.status().queue_position), static_cast<int>(i));
            }
        }
    }
    EXPECT_EQ(crashLog().find("can't start"), std::string::npos);
}

// Downloads can reach the engine before the saved list is loaded (a file
// opened while the page loads), and the page can load again later.
TEST_F(TorrentList, EarlyAdditionsSurviveTheLoadAndReloadsKeepTheStore) {
    // A saved list with one confirmed magnet whose hash is 40 'a's.
    std::vector<TVFDownloadInfo::Ptr> saved = {TVFDownloadInfo::initWithDictionary(
        {{"url", "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=saved"},
         {"addConfirmed", 1}})};
    DirUtils::saveFile(listPath(), TVFennTorrentData::initWithArray(saved)->archiveJsonStr());
    // Added before any load, so only this download is in the session at first.
    addMagnet('b');  // before the first load
    ASSERT_TRUE(waitFor([&] { return session->get_torrents().size() == 1; }));

    engine->loadAndStartTorrents();
    ASSERT_TRUE(waitFor([&] { return session->get_torrents().size() == 2; }));
    auto data = engine->ltData();
    std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    ASSERT_TRUE(data->downloadInfoByString(a));
    ASSERT_TRUE(data->downloadInfoByString(b));
    // The early download comes after the saved one, and the saved one is
    // kept under its hash alone once that is known.
    EXPECT_EQ(data->torrentKeysByPriority(), (std::vector<std::string>{a, b}));
    // The early addition gets a larger id than the loaded one, so it sorts after it.
    EXPECT_GT(data->downloadInfoByString(b)->torrentId(),
              data->downloadInfoByString(a)->torrentId());

    // Changes since the last save are not undone by loading again, and no
    // running download is marked as a duplicate of itself.
    addMagnet('c');
    // Removed from the store without a save, so the file on disk still lists it.
    data->removeDownloadInfo(data->downloadInfoByString(a));  // removed, not saved yet
    // A second load must not bring back the removed record or flag the running downloads as
    // duplicates.
    engine->loadAndStartTorrents();
    data = engine->ltData();
    EXPECT_FALSE(data->downloadInfoByString(a));
    ASSERT_TRUE(data->downloadInfoByString(b));
    ASSERT_TRUE(data->downloadInfoByString(c));
    EXPECT_FALSE(data->downloadInfoByString(b)->errorMsg());
    EXPECT_FALSE(data->downloadInfoByString(c)->errorMsg());
    EXPECT_EQ(crashLog().find("can't start"), std::string::npos);
}

TEST_F(TorrentList, ARecordThatCannotStartIsLoggedAndKeptUnlessItNeverCan) {
    auto good = makeTorrent(home / "src", "good.bin", {{"good.bin", 1000}});
    std::string missing = (home / "unmounted/x.torrent");
    // Three records: an ftp link, a .torrent file that does not exist, and a usable .torrent file.
    std::vector<TVFDownloadInfo::Ptr> records = {
        TVFDownloadInfo::initWithDictionary({{"url", "ftp://nowhere.invalid/x.torrent"}}),
        TVFDownloadInfo::initWithDictionary({{"file", missing}, {"addConfirmed", 1}}),
        TVFDownloadInfo::initWithDictionary({{"file", good.torrentFile}, {"addConfirmed", 1}}),
    };
    DirUtils::saveFile(listPath(), TVFennTorrentData::initWithArray(records)->archiveJsonStr());
    engine->loadAndStartTorrents();
    // A link of a kind never fetched cannot ever load: dropped, with a log
    // line naming it. A missing file may come back: kept (the warning goes
    // to the terminal).
    EXPECT_FALSE(engine->ltData()->downloadInfoByString("ftp://nowhere.invalid/x.torrent"));
    EXPECT_NE(crashLog().find("ftp://nowhere.invalid/x.torrent"), std::string::npos);
    // Two remain: the ftp record is dropped while the missing file's record is kept, and only the
    // usable one reaches the session.
    EXPECT_EQ(engine->ltData()->count(), 2u);
    EXPECT_TRUE(engine->ltData()->downloadInfoByString(good.hash));
    ASSERT_TRUE(waitFor([&] { return session->get_torrents().size() == 1; }));
}

TEST_F(TorrentList, DamagedListIsKeptAsideAndTheStoreStartsEmpty) {
    // Content that does not parse as the list.
    DirUtils::saveFile(listPath(), "{\"ltData\": not json");
    engine->loadAndStartTorrents();
    EXPECT_EQ(engine->ltData()->count(), 0u);
    EXPECT_FALSE(fs::exists(listPath()));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(home / "dl/.resume")) {
        // rfind with position 0 is a starts-with check for the moved-aside copy's name.
        if (e.path().filename().string().rfind(".ltData.damaged-", 0) == 0) {
            ++aside;
            EXPECT_EQ(DirUtils::readFile(e.path()), "{\"ltData\": not json");
        }
    }
    // Exactly one copy is set aside, holding the damaged bytes unchanged.
    EXPECT_EQ(aside, 1);
    EXPECT_NE(crashLog().find("is damaged"), std::string::npos);
    // A later save writes a fresh list and leaves the damaged copy alone.
    EXPECT_TRUE(engine->saveTorrentListSync());
    EXPECT_TRUE(TVFennTorrentData::fromArchiveJsonStr(*DirUtils::readFile(listPath())));
}

TEST_F(TorrentList, MissingListGivesAnEmptyStore) {
    engine->loadAndStartTorrents();
    EXPECT_EQ(engine->ltData()->count(), 0u);
    EXPECT_TRUE(session->get_torrents().empty());
    // Loading sets a last-saved time even when no file exists.
    EXPECT_TRUE(engine->torrentListLastSaved.get().has_value());
}

TEST_F(TorrentList, LegacyListMigration) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        bool result;
        bool flagSet;
        bool fileKept;
        size_t records;
    };
    // Three entries: a magnet, an object with only a category, and a .torrent file entry; the
    // middle one has no link, so two records come in.
    std::string two = R"([{"url":"magnet:?xt=urn:btih:)" + std::string(40, 'c') +
                      R"("},{"category":"x"},{"file":"/tmp/a.torrent","name":"A"}])";
    const Case cases[] = {
        {"two usable, one without a link", two, true, true, false, 2},
        {"empty array", "[]", true, true, false, 0},
        {"not JSON", "{{{", false, false, true, 0},
        {"an object", R"({"url":"magnet:?"})", false, false, true, 0},
        {"no file", std::nullopt, true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a cleared flag, an empty store, no list file and no legacy file,
        // so no case sees what an earlier one left.
        store.removeObject("migratedTorrentsJson");
        engine->setLtData(TVFennTorrentData::init());
        fs::remove(listPath());
        std::string legacy = home / "data/tovinfenn/torrents.json";
        fs::create_directories(home / "data/tovinfenn");
        fs::remove(legacy);
        if (c.content) DirUtils::saveFile(legacy, *c.content);
        // The two cases that are not a JSON array return false, leave the flag unset and keep the
        // legacy file; the other cases set the flag and remove it.
        EXPECT_EQ(engine->migrateOldTorrentsJsonUrlIfNeeded(legacy), c.result);
        EXPECT_EQ(store.boolForKey("migratedTorrentsJson"), c.flagSet);
        EXPECT_EQ(fs::exists(legacy), c.fileKept);
        EXPECT_EQ(engine->ltData()->count(), c.records);
        // A list file is written only when some record was imported.
        EXPECT_EQ(fs::exists(listPath()), c.records > 0);
        for (const auto& [key, info] : engine->ltData()->downloadsInfo()) {
            // Every imported record is marked as auto-confirmed.
            EXPECT_EQ(info->addConfirmed(), TVFAddAutoConfirmed);
        }
        if (c.flagSet) {
            // A second start does nothing, even with a new file there.
            DirUtils::saveFile(legacy, two);
            // Once the flag is set, a call returns true without reading or removing a new legacy
            // file.
            EXPECT_TRUE(engine->migrateOldTorrentsJsonUrlIfNeeded(legacy));
            EXPECT_TRUE(fs::exists(legacy));
        }
    }
}

TEST_F(TorrentList, SaveResumeDataWithNothingToSaveReturnsAtOnce) {
    engine->saveResumeData();
    // With no torrents, the call returns with the session paused and no resume alert counted.
    EXPECT_TRUE(session->is_paused());
    EXPECT_EQ(engine->iResumeAlerts.load(), 0);
}

TEST_F(TorrentList, TorrentFilePaths) {
    auto t = makeTorrent(home / "src", "film.mkv", {{"film.mkv", 1000}});
    auto info = TVFDownloadInfo::initWithDictionary({{"file", t.torrentFile}, {"hash", t.hash}});
    ASSERT_TRUE(info);
    // A file and a hash alone give no local copy path while the torrent name is unknown.
    EXPECT_FALSE(engine->localTorrentFilePath(*info));  // no name yet
    std::string copy = engine->localTorrentFilePathFromStringHash(t.hash, "film.mkv");
    // The copy is named "<name>.<hash>.torrent" in dl/.resume.
    EXPECT_EQ(copy, home / ("dl/.resume/film.mkv." + t.hash + ".torrent"));
    fs::copy_file(t.torrentFile, copy);
    // An empty name likewise gives no path.
    info->setTorrentName("");
    EXPECT_FALSE(engine->localTorrentFilePath(*info));
    info->setTorrentName("film.mkv");
    EXPECT_EQ(engine->localTorrentFilePath(*info), copy);
    EXPECT_EQ(engine->firstTorrentFilePath(*info), copy);
    // The record's own file, the one the copy came from.
    EXPECT_EQ(TVFennTorrent::otherTorrentFilePath(*info), t.torrentFile);

    auto magnet = TVFDownloadInfo::initWithDictionary({{"url", "magnet:?xt=urn:btih:" + t.hash}});
    // A magnet has no .torrent file to point to.
    EXPECT_FALSE(TVFennTorrent::otherTorrentFilePath(*magnet));

    // The link's file is gone but the one it came from is there.
    std::string other = home / "other.torrent";
    fs::copy_file(t.torrentFile, other);
    auto moved = TVFDownloadInfo::initWithDictionary(
        {{"file", home / "gone.torrent"}, {"origUrl", fileUrlFromPath(other)}});
    // When the record's file is gone, the path comes from the file URL in origUrl.
    EXPECT_EQ(TVFennTorrent::otherTorrentFilePath(*moved), other);

    EXPECT_EQ(engine->resumeFilePathFromTorrentHash(t.hash),
              home / ("dl/.resume/" + t.hash + ".resume"));
    EXPECT_EQ(engine->tListDataPath(), listPath());
}

TEST_F(TorrentList, UnsafeNamesGiveNoLocalCopyPath) {
    std::string hash(40, 'd');
    struct Case {
        std::string name;
        bool usable;
    };
    const Case cases[] = {
        {"Movie.mkv", true},
        {"a/b", false},
        {"..", false},
        {".", false},
        {"", false},
        {std::string("x\0y", 3), false},
        {std::string(256, 'n'), false},
        {std::string(230, 'n'), true},
        {"..hidden", true},
    };
    for (const auto& c : cases) {
        // Trims the trace so the long names stay readable.
        SCOPED_TRACE(c.name.substr(0, 20));
        std::string path = engine->localTorrentFilePathFromStringHash(hash, c.name);
        EXPECT_EQ(!path.empty(), c.usable);
        if (!path.empty()) {
            EXPECT_EQ(fs::path(path).parent_path(), home / "dl/.resume");
            EXPECT_LE(fs::path(path).filename().string().size(), 255u);
            EXPECT_TRUE(path.ends_with("." + hash + ".torrent"));
        }
    }
}

TEST_F(TorrentList, FilesFromStorage) {
    auto single = makeTorrent(home / "s1", "song.mp3", {{"song.mp3", 1234}});
    auto files = TVFennTorrent::filesFromStorage(lt::torrent_info(single.torrentFile).files());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->path(), "song.mp3");
    EXPECT_EQ(files[0]->size(), 1234);
    // A single-file torrent gives one entry named like the file, with its size and priority 1.
    EXPECT_EQ(files[0]->prio(), 1);

    auto multi = makeTorrent(home / "s2", "Album", {{"Album/cd1/a.mp3", 100}, {"Album/b.txt", 0}});
    files = TVFennTorrent::filesFromStorage(lt::torrent_info(multi.torrentFile).files());
    std::vector<std::pair<std::string, int64_t>> seen;
    for (const auto& f : files) {
        // Padding files that the torrent may add are skipped by their "/.pad/" path.
        if (f->path().find("/.pad/") == std::string::npos) seen.emplace_back(f->path(), f->size());
    }
    // A zero-length file is listed with size 0, and the entries are expected in this order.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"Album/b.txt", 0},
                                                                  {"Album/cd1/a.mp3", 100}}));
}

}  // namespace
}  // namespace tvf
