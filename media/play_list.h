// The page's play list: finds the audio and video files of the download
// folder, reads their records on the shared pool and tells the page about
// every change. The engine calls it when files complete, move or go away.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/queues.h"
#include "media/av_metadata_reader.h"

namespace tvf {

// Where play item records are kept between events (the torrent data store's
// AV-file cache implements it). Called from several pool threads at once.
class AvFileCache {
  public:
    virtual ~AvFileCache() = default;
    // Stores a record under a path, replacing any earlier one.
    virtual void addAvFile(const std::string& path, const Json& record) = 0;
    virtual void removeAvFile(const std::string& path) = 0;
    // Moves a record to a new path and sets its "file" to that path.
    virtual void moveAvFileAt(const std::string& from, const std::string& to) = 0;
    // True only when a record with "avm" is stored under the path.
    virtual bool hasAvFile(const std::string& path) = 0;
    virtual void clearAvFilesDataCache() = 0;
};

// Hands one page function call (name, JSON text arguments) towards the page,
// keeping the order of hand-over; called on a pool thread, the media queue or
// the caller's thread, must not wait for the main thread.
using PageCall =
    std::function<void(const std::string& function, const std::vector<std::string>& args)>;

// What examining one file's content found: its type (nothing: not media)
// and the reader's part of its record (nothing: no readable metadata).
struct MediaExamination {
    std::optional<std::string> type;
    std::optional<Json> reader;
};

// Examines one regular file's content; `type` is set when the file's name
// already decided it.
using MediaExaminer = std::function<MediaExamination(const std::string& path,
                                                     const std::optional<std::string>& type)>;
// In the media helper process (the program's way, and the default).
MediaExamination examineInHelper(const std::string& path, const std::optional<std::string>& type);
// In this process (the helper itself, and comparisons).
MediaExamination examineInProcess(const std::string& path, const std::optional<std::string>& type);

inline constexpr const char* kPlayItemAddedFunction = "PlayItemAdded";
inline constexpr const char* kPlayItemDeletedFunction = "PlayItemDeleted";
inline constexpr const char* kPlayItemMovedFunction = "PlayItemMoved";
inline constexpr const char* kClearPlayListFunction = "ClearPlayList";
inline constexpr const char* kNewFileKey = "newFile";
inline constexpr const char* kAvQueueLabel = "com.halvorn.TovinFenn.avqueue";

class TVFPlayList {
  public:
    TVFPlayList(std::shared_ptr<TVFAVMetadataReader> reader, std::shared_ptr<AvFileCache> cache,
                PageCall pageCall, WorkPool& pool = WorkPool::shared(),
                MediaExaminer examiner = {});
    ~TVFPlayList();  // waits for the tasks it started
    TVFPlayList(const TVFPlayList&) = delete;
    TVFPlayList& operator=(const TVFPlayList&) = delete;

    // The media queue: folder scans run there, one at a time.
    SerialQueue& avQueue() { return avQueue_; }

    // Scans a folder on the media queue and waits for the scan (not for the
    // metadata): every file gets an add task.
    void getPlayItemsFromPath(const std::string& folder);
    void p_getPlayItemsFromPath(const std::string& folder);

    // Background task: examines one file and announces it when it is media.
    void avMetadataTaskAdd(const std::string& path);
    // Background task: forgets one path and announces it, media or not.
    void avMetadataTaskDelete(const std::string& path);
    // Moves cached records, announces all moves in one call, then examines
    // moved files that the cache did not know. Runs on the caller's thread.
    // `moves` is an array of {"file": old path, "newFile": new path}.
    void avMetadataTaskMove(const Json& moves);

    void addPlayItem(const Json& record);
    void deletePlayItem(const Json& payload);
    void movePlayItems(const Json& moves);
    // "ClearPlayList", handed over on the caller's thread before this
    // returns (so it precedes every announcement started afterwards), then
    // the cache is emptied.
    void removeAllPlayItemsData();
    // The play list announced afresh without waiting: on the media queue,
    // "ClearPlayList" is handed over first, then the folder is scanned as
    // getPlayItemsFromPath does. waitUntilIdle() covers it.
    void refreshFromPath(const std::string& folder);

    // The play item record of one file, or nothing when it is not media: the
    // name tests first, then one content examination. A file is examined
    // once per content: what a file without reader data turned out to be is
    // kept by its identity (device, inode, size, modification time), which
    // a move out of the incomplete folder keeps.
    std::optional<Json> recordForFile(const std::string& path);
    // How many content examinations have run (tests and benchmarks).
    size_t examinations() const { return examinations_.load(); }

    // Blocks until every task started so far (and the page calls they
    // started) has finished.
    void waitUntilIdle();

    // For quitting: tasks not yet begun are dropped and new ones refused;
    // then waits at most `bound` for the tasks that run. True when none runs
    // any more. After false the running tasks still use this object, which
    // must then outlive them (the program keeps it until it exits).
    bool stop(std::chrono::milliseconds bound);
    bool stopped() const { return stopped_.load(); }

  private:
    void submit(Task task);
    void callPage(std::string function, std::vector<std::string> args);

    std::shared_ptr<TVFAVMetadataReader> reader_;
    std::shared_ptr<AvFileCache> cache_;
    PageCall pageCall_;
    WorkPool& pool_;
    SerialQueue avQueue_{kAvQueueLabel};

    MediaExaminer examiner_;
    std::atomic<size_t> examinations_{0};
    std::atomic<bool> stopped_{false};
    // File identity -> type ("" for not media) of files without reader data.
    std::mutex verdictMutex_;
    std::map<std::array<uint64_t, 4>, std::string> verdicts_;

    std::mutex pendingMutex_;
    std::condition_variable pendingCv_;
    size_t pending_ = 0;
};

}  // namespace tvf
