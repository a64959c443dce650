#include "media/play_list.h"

#include "system/log.h"

namespace tvf {

TVFPlayList::TVFPlayList(std::shared_ptr<TVFAVMetadataReader> reader,
                         std::shared_ptr<AvFileCache> cache, PageCall pageCall, WorkPool& pool)
    : reader_(std::move(reader)),
      cache_(std::move(cache)),
      pageCall_(std::move(pageCall)),
      pool_(pool) {}

TVFPlayList::~TVFPlayList() {
    waitUntilIdle();
}

namespace {

// Set while a play list task runs on the pool.
thread_local bool tlsInPlayListTask = false;

}  // namespace

void TVFPlayList::submit(Task task) {
    {
        std::lock_guard lock(pendingMutex_);
        ++pending_;
    }
    pool_.submit([this, task = std::move(task)] {
        tlsInPlayListTask = true;
        task();
        tlsInPlayListTask = false;
        std::lock_guard lock(pendingMutex_);
        if (--pending_ == 0) pendingCv_.notify_all();
    });
}

void TVFPlayList::waitUntilIdle() {
    std::unique_lock lock(pendingMutex_);
    pendingCv_.wait(lock, [&] { return pending_ == 0; });
}

void TVFPlayList::callPage(std::string function, std::vector<std::string> args) {
    if (!pageCall_) return;
    // A task already runs on the pool: hand over from here, or the call would
    // queue behind every file a large scan has still to examine.
    if (tlsInPlayListTask) {
        pageCall_(function, args);
        return;
    }
    // Other callers never wait for the page: the hand-over runs on the pool.
    submit([this, function = std::move(function), args = std::move(args)] {
        pageCall_(function, args);
    });
}

void TVFPlayList::getPlayItemsFromPath(const std::string& folder) {
    avQueue_.sync([&] { p_getPlayItemsFromPath(folder); });
}

void TVFPlayList::p_getPlayItemsFromPath(const std::string& folder) {
    if (!reader_) return;
    for (const auto& path : reader_->fileURLsForPath(folder)) avMetadataTaskAdd(path);
}

void TVFPlayList::avMetadataTaskAdd(const std::string& path) {
    submit([this, path] {
        if (!TVFAVMetadataReader::avFileTypeForFileUrl(path)) return;
        auto record = TVFAVMetadataReader::metadataForFileUrl(path);
        if (!record) return;
        if (cache_) cache_->addAvFile(path, *record);
        addPlayItem(*record);
    });
}

void TVFPlayList::avMetadataTaskDelete(const std::string& path) {
    submit([this, path] {
        Json payload = Json::object();
        payload[kPlayItemFileKey] = path;
        if (cache_) cache_->removeAvFile(path);
        deletePlayItem(payload);
    });
}

void TVFPlayList::avMetadataTaskMove(const Json& moves) {
    if (!moves.is_array()) return;
    auto entry = [](const Json& move, const char* key) { return jsonString(move, key); };
    for (const auto& move : moves) {
        auto from = entry(move, kPlayItemFileKey);
        auto to = entry(move, kNewFileKey);
        if (from && to && cache_) cache_->moveAvFileAt(*from, *to);
    }
    movePlayItems(moves);
    for (const auto& move : moves) {
        auto to = entry(move, kNewFileKey);
        if (!to || (cache_ && cache_->hasAvFile(*to))) continue;
        // The type test (a content test for unknown extensions) runs in the
        // task on the shared pool, not on the caller's thread: moves come
        // from the engine's status loop.
        avMetadataTaskAdd(*to);
    }
}

void TVFPlayList::addPlayItem(const Json& record) {
    callPage(kPlayItemAddedFunction, {toJsonStr(record)});
}

void TVFPlayList::deletePlayItem(const Json& payload) {
    callPage(kPlayItemDeletedFunction, {toJsonStr(payload)});
}

void TVFPlayList::movePlayItems(const Json& moves) {
    callPage(kPlayItemMovedFunction, {toJsonStr(moves)});
}

void TVFPlayList::removeAllPlayItemsData() {
    // Not through the pool: a scan started after this returns must not
    // announce a file before the page has been told to clear its list.
    if (pageCall_) pageCall_(kClearPlayListFunction, {});
    if (cache_) cache_->clearAvFilesDataCache();
}

void TVFPlayList::refreshFromPath(const std::string& folder) {
    {
        std::lock_guard lock(pendingMutex_);
        ++pending_;
    }
    avQueue_.async([this, folder] {
        removeAllPlayItemsData();
        p_getPlayItemsFromPath(folder);
        std::lock_guard lock(pendingMutex_);
        if (--pending_ == 0) pendingCv_.notify_all();
    });
}

}  // namespace tvf
