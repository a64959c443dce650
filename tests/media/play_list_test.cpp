/*
 * Tests the play list that scans a downloads folder, examines media files and announces them to
 * the page as a function name plus JSON text arguments. MemoryCache keeps the list's per-file
 * records in a locked map keyed by path. The PlayList fixture wires a list to that cache and
 * records every announcement. settledEvents waits for the list to go idle before handing the
 * recorded events over, so each test acts, settles, then checks events and cache together. The
 * tests cover scans, deletes, moves (including reuse of earlier examinations), work on the media
 * queue, and stopping.
 */
#include "media/play_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "media_fixtures.h"
#include "test_support.h"

namespace tvf {
namespace {

using test::TempDir;

// Every method takes m_, so calls from the list's worker threads and reads from the test cannot
// race on items_.
class MemoryCache : public AvFileCache {
  public:
    void addAvFile(const std::string& path, const Json& record) override {
        std::lock_guard lock(m_);
        items_[path] = record;
    }
    void removeAvFile(const std::string& path) override {
        std::lock_guard lock(m_);
        items_.erase(path);
    }
    // A path with no record is ignored. The record's "file" is rewritten so it matches its new
    // key, as the list's own records do.
    void moveAvFileAt(const std::string& from, const std::string& to) override {
        std::lock_guard lock(m_);
        auto it = items_.find(from);
        if (it == items_.end()) return;
        Json record = it->second;
        record["file"] = to;
        items_.erase(it);
        items_[to] = record;
    }
    // Only a record carrying "avm" counts as known. A base record makes this false, so such a file
    // is not treated as already examined with reader data.
    bool hasAvFile(const std::string& path) override {
        std::lock_guard lock(m_);
        auto it = items_.find(path);
        return it != items_.end() && it->second.contains("avm");
    }
    void clearAvFilesDataCache() override {
        std::lock_guard lock(m_);
        items_.clear();
    }
    // The map is returned by value under the lock, so a test checks a snapshot that later work
    // cannot change.
    std::map<std::string, Json> items() {
        std::lock_guard lock(m_);
        return items_;
    }

  private:
    std::mutex m_;
    std::map<std::string, Json> items_;
};

// One call from the list to the page: the function name and its JSON text arguments, in the order
// they were sent.
struct PageEvent {
    std::string function;
    std::vector<std::string> args;
};

class PlayList : public ::testing::Test {
  protected:
    // The list is built with the three-argument constructor, so it examines in its default way.
    // Downloads is created only after the list exists.
    PlayList() {
        reader_ = TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp_ / "cache");
        cache_ = std::make_shared<MemoryCache>();
        list_ = std::make_unique<TVFPlayList>(
            reader_, cache_, [this](const std::string& f, const std::vector<std::string>& a) {
                std::lock_guard lock(m_);
                events_.push_back({f, a});
            });
        std::filesystem::create_directories(downloads_);
    }

    // It waits for idle first, so no announcement is still in flight. It clears the recorded
    // events afterwards, so the next call returns only what happened since.
    std::vector<PageEvent> settledEvents() {
        list_->waitUntilIdle();
        std::lock_guard lock(m_);
        auto out = events_;
        events_.clear();
        return out;
    }

    // The "file" of every PlayItemAdded, sorted.
    static std::vector<std::string> addedFiles(const std::vector<PageEvent>& events) {
        // The files are sorted because pool threads can announce in any order.
        std::vector<std::string> files;
        for (const auto& e : events) {
            if (e.function != "PlayItemAdded") continue;
            EXPECT_EQ(e.args.size(), 1u);
            auto record = jsonToDict(e.args[0]);
            EXPECT_TRUE(record);
            if (record) files.push_back((*record)["file"].get<std::string>());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // tmp_ must be declared before downloads_, since downloads_ is initialised from it in
    // declaration order.
    TempDir tmp_;
    std::string downloads_ = tmp_ / "Downloads";
    std::shared_ptr<TVFAVMetadataReader> reader_;
    std::shared_ptr<MemoryCache> cache_;
    std::unique_ptr<TVFPlayList> list_;
    std::mutex m_;
    std::vector<PageEvent> events_;
};

TEST_F(PlayList, RefreshOfAnEmptyFolderSendsOnlyClearPlayList) {
    // A stale record, which removeAllPlayItemsData must drop.
    cache_->addAvFile("/old/a.mp3", Json{{"avm", true}});
    list_->removeAllPlayItemsData();
    list_->getPlayItemsFromPath(downloads_);
    auto events = settledEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].function, "ClearPlayList");
    EXPECT_TRUE(events[0].args.empty());
    // ClearPlayList is the only announcement for an empty folder, and the cache holds nothing
    // afterwards.
    EXPECT_TRUE(cache_->items().empty());
}

TEST_F(PlayList, ScanAnnouncesMediaFilesOnlyAndSkipsHiddenFolders) {
    test::makeMedia(downloads_ + "/tone.mp3", "sine=d=1");
    std::filesystem::create_directories(downloads_ + "/album");
    // The uppercase extension is still recognised. cover.jpg holds MP3 data, but its image name
    // keeps it out of the list.
    std::filesystem::copy_file(downloads_ + "/tone.mp3", downloads_ + "/album/Song.MP3");
    std::filesystem::copy_file(downloads_ + "/tone.mp3", downloads_ + "/album/cover.jpg");
    test::writeBytes(downloads_ + "/album/album.cue", "FILE x");
    test::writeBytes(downloads_ + "/notes.txt", "x");
    test::writeBytes(downloads_ + "/broken.flac", std::string(100, '\0'));
    // Files under hidden folders such as .incomplete and .resume are never announced.
    for (const char* hidden : {"/.incomplete", "/.resume"}) {
        std::filesystem::create_directories(downloads_ + hidden);
        std::filesystem::copy_file(downloads_ + "/tone.mp3", downloads_ + hidden + "/x.mp3");
    }

    list_->getPlayItemsFromPath(downloads_);
    auto events = settledEvents();
    std::vector<std::string> expected = {downloads_ + "/album/Song.MP3",
                                         downloads_ + "/broken.flac", downloads_ + "/tone.mp3"};
    EXPECT_EQ(addedFiles(events), expected);
    // The total equals the added files, so the scan sent nothing besides PlayItemAdded.
    EXPECT_EQ(events.size(), expected.size());
    for (const auto& e : events) {
        auto record = jsonToDict(e.args[0]);
        if ((*record)["file"] == downloads_ + "/broken.flac") {
            EXPECT_EQ(record->size(), 5u);  // unreadable tags: the base record
        } else {
            EXPECT_EQ((*record)["avm"], true);
        }
    }
    // The cache holds all three records, broken.flac's base record included.
    EXPECT_EQ(cache_->items().size(), expected.size());
    EXPECT_EQ(cache_->items()[downloads_ + "/tone.mp3"]["type"], "audio");
}

TEST_F(PlayList, ScanRunsOnTheMediaQueueAndNestsWithoutDeadlock) {
    test::makeMedia(downloads_ + "/a.mp3", "sine=d=1");
    bool onQueue = false;
    // sync runs the block on the media queue and waits for it. A nested scan there must run inline
    // rather than wait on its own queue.
    list_->avQueue().sync([&] {
        onQueue = list_->avQueue().isCurrent();
        list_->getPlayItemsFromPath(downloads_);  // already on the queue: runs directly
    });
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(list_->avQueue().label(), "com.halvorn.TovinFenn.avqueue");
    EXPECT_EQ(addedFiles(settledEvents()), std::vector<std::string>{downloads_ + "/a.mp3"});
}

TEST_F(PlayList, DeleteAnnouncesEveryPathMediaOrNot) {
    cache_->addAvFile(downloads_ + "/a.mp3", Json{{"avm", true}, {"file", downloads_ + "/a.mp3"}});
    // Only a.mp3 is cached. The other two, one not media and one absent, must still be announced.
    for (const char* name : {"/a.mp3", "/readme.txt", "/gone.avi"}) {
        list_->avMetadataTaskDelete(downloads_ + name);
    }
    auto events = settledEvents();
    std::vector<std::string> deleted;
    for (const auto& e : events) {
        ASSERT_EQ(e.function, "PlayItemDeleted");
        ASSERT_EQ(e.args.size(), 1u);
        auto payload = jsonToDict(e.args[0]);
        ASSERT_TRUE(payload);
        // The payload is just {"file": path}.
        EXPECT_EQ(payload->size(), 1u);
        deleted.push_back((*payload)["file"].get<std::string>());
    }
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{downloads_ + "/a.mp3", downloads_ + "/gone.avi",
                                                 downloads_ + "/readme.txt"}));
    EXPECT_TRUE(cache_->items().empty());
}

TEST_F(PlayList, MovesAreAnnouncedTogetherThenUnknownMediaIsAddedUnderTheNewPath) {
    const std::string inc = downloads_ + "/.incomplete/T";
    const std::string done = downloads_ + "/T";
    std::filesystem::create_directories(done);
    test::makeMedia(done + "/known.mp3", "sine=d=1");
    std::filesystem::copy_file(done + "/known.mp3", done + "/unknown.mp3");
    test::writeBytes(done + "/info.txt", "x");
    // Only known.mp3 has a record, and it sits under the incomplete path.
    cache_->addAvFile(inc + "/known.mp3", Json{{"avm", true}, {"file", inc + "/known.mp3"}});

    // Each entry maps "file" to "newFile". The same array must reach the page unchanged as the
    // single PlayItemMoved argument.
    Json moves = Json::array();
    for (const char* name : {"/known.mp3", "/unknown.mp3", "/info.txt"}) {
        moves.push_back(Json{{"file", inc + name}, {"newFile", done + name}});
    }
    list_->avMetadataTaskMove(moves);
    auto events = settledEvents();
    ASSERT_EQ(events.size(), 2u);
    // The move call is made before any examination starts.
    EXPECT_EQ(events[0].function, "PlayItemMoved");
    ASSERT_EQ(events[0].args.size(), 1u);
    EXPECT_EQ(jsonToArray(events[0].args[0]), moves);
    // known.mp3 already had a record, and info.txt is not media, so only unknown.mp3 is examined
    // and added under its new path.
    EXPECT_EQ(addedFiles(events), std::vector<std::string>{done + "/unknown.mp3"});

    auto items = cache_->items();
    EXPECT_EQ(items.count(inc + "/known.mp3"), 0u);
    EXPECT_EQ(items[done + "/known.mp3"]["file"], done + "/known.mp3");
    EXPECT_TRUE(items.count(done + "/unknown.mp3"));
}

TEST_F(PlayList, AMoveOutOfTheIncompleteFolderReusesTheFirstExamination) {
    namespace fs = std::filesystem;
    const std::string inc = downloads_ + "/.incomplete/T";
    const std::string done = downloads_ + "/T";
    fs::create_directories(inc);
    fs::create_directories(done);
    // Unknown to the name tests, so only the content test can judge them: a
    // text file, and an MP3 without an extension. Plus a named FLAC whose tags
    // cannot be read (the base record).
    test::writeBytes(inc + "/notes.nfo0", std::string(100000, 'n'));
    test::makeMedia(inc + "/tune", "sine=d=1", "-f mp3");
    test::writeBytes(inc + "/broken.flac", std::string(8192, '\0'));
    const char* names[] = {"/notes.nfo0", "/tune", "/broken.flac"};
    // The first pass examines all three. notes.nfo0 turns out not to be media, so it gets no
    // record.
    for (const char* name : names) list_->avMetadataTaskAdd(inc + name);
    auto first = settledEvents();
    EXPECT_EQ(addedFiles(first), (std::vector<std::string>{inc + "/broken.flac", inc + "/tune"}));
    EXPECT_EQ(list_->examinations(), 3u);

    Json moves = Json::array();
    for (const char* name : names) {
        fs::rename(inc + name, done + name);
        // Both the files on disk and the cache records move before the list hears of it.
        cache_->moveAvFileAt(inc + name, done + name);  // as the store does
        moves.push_back(Json{{"file", inc + name}, {"newFile", done + name}});
    }
    list_->avMetadataTaskMove(moves);
    auto events = settledEvents();
    EXPECT_EQ(list_->examinations(), 3u);  // nothing examined again
    // The base record is announced again under its new path; the tune's
    // record moved with the file.
    EXPECT_EQ(addedFiles(events), std::vector<std::string>{done + "/broken.flac"});
    auto items = cache_->items();
    EXPECT_EQ(items[done + "/broken.flac"].size(), 5u);
    EXPECT_EQ(items[done + "/broken.flac"]["file"], done + "/broken.flac");
    EXPECT_EQ(items[done + "/tune"]["type"], "audio");
    EXPECT_EQ(items.count(done + "/notes.nfo0"), 0u);

    // Changed content is examined afresh.
    test::writeBytes(done + "/notes.nfo0", "changed, and shorter");
    list_->avMetadataTaskAdd(done + "/notes.nfo0");
    settledEvents();
    EXPECT_EQ(list_->examinations(), 4u);
}

TEST_F(PlayList, AFileMovedWhileItIsExaminedIsAnnouncedUnderItsNewPath) {
    namespace fs = std::filesystem;
    const std::string from = downloads_ + "/.incomplete/clip.mkv";
    const std::string to = downloads_ + "/clip.mkv";
    fs::create_directories(downloads_ + "/.incomplete");
    test::writeBytes(from, std::string(5000, '\x07'));
    std::atomic<int> examined{0};
    TVFPlayList list(
        reader_, cache_,
        [this](const std::string& f, const std::vector<std::string>& a) {
            std::lock_guard lock(m_);
            events_.push_back({f, a});
        },
        WorkPool::shared(),
        [&](const std::string& path, const std::optional<std::string>& type) {
            ++examined;
            fs::rename(path, to);  // the torrent moves out meanwhile
            return MediaExamination{type, std::nullopt};
        });
    list.avMetadataTaskAdd(from);
    list.waitUntilIdle();
    list.avMetadataTaskMove(Json::array({Json{{"file", from}, {"newFile", to}}}));
    list.waitUntilIdle();
    auto events = settledEvents();
    // The addition comes out under the new path only, and the file was examined once, not again
    // after the move.
    EXPECT_EQ(addedFiles(events), std::vector<std::string>{to});
    EXPECT_EQ(examined.load(), 1);
}

TEST_F(PlayList, AddTaskIgnoresFilesThatAreNotMedia) {
    test::writeBytes(downloads_ + "/a.txt", "x");
    list_->avMetadataTaskAdd(downloads_ + "/a.txt");
    // A missing .mp3 is neither announced nor cached.
    list_->avMetadataTaskAdd(downloads_ + "/missing.mp3");
    EXPECT_TRUE(settledEvents().empty());
    EXPECT_TRUE(cache_->items().empty());
}

// Quitting: work not begun is dropped, running work is waited for only
// within the bound, and a list that stopped takes no new work.
TEST(PlayListStop, DropsWaitingWorkAndWaitsForRunningWorkWithinItsBound) {
    TempDir tmp;
    const std::string dl = tmp / "dl";
    std::filesystem::create_directories(dl);
    // These twelve one-byte files are named as MP3, so each is queued for examination.
    for (int i = 0; i < 12; ++i) test::writeBytes(dl + "/f" + std::to_string(i) + ".mp3", "x");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> examined{0};
    // A pool of two threads means exactly two examinations can block at once while the other ten
    // wait.
    WorkPool pool(2);
    auto reader = TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "cache");
    TVFPlayList list(
        reader, nullptr, [](const std::string&, const std::vector<std::string>&) {}, pool,
        [&](const std::string&, const std::optional<std::string>& type) {
            ++examined;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            return MediaExamination{type, std::nullopt};
        });
    list.getPlayItemsFromPath(dl);
    // The wait polls every 10 ms, for 6000 × 10 ms = 60 s at most, until both threads are inside
    // the examiner.
    for (int i = 0; i < 6000 && examined < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(examined, 2);
    // Both pool threads are held: the bound passes.
    EXPECT_FALSE(list.stop(std::chrono::milliseconds(200)));
    EXPECT_TRUE(list.stopped());
    // This add comes after stop, so it must be dropped.
    list.avMetadataTaskAdd(dl + "/f0.mp3");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    list.waitUntilIdle();
    // The ten waiting files and the late one were never examined.
    EXPECT_EQ(examined, 2);
    // Nothing is running now, so even a zero bound succeeds.
    EXPECT_TRUE(list.stop(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tvf
