#include "media/play_list.h"

#include <sys/stat.h>

#include "media/media_helper_client.h"
#include "system/log.h"

namespace tvf {

namespace {

// Kept verdicts are few bytes each; a folder of this many unknown files
// starts the memory over.
constexpr size_t kMaxVerdicts = 100000;

}  // namespace

MediaExamination examineInProcess(const std::string& path, const std::optional<std::string>& type) {
    MediaExamination out;
    out.type = type ? type : TVFAVMetadataReader::avFileTypeByMagic(path);
    if (out.type) out.reader = TVFAVMetadataReader::readerMetadataForType(path, *out.type);
    return out;
}

MediaExamination examineInHelper(const std::string& path, const std::optional<std::string>& type) {
    return MediaHelperClient::shared().examine(path, type);
}

TVFPlayList::TVFPlayList(std::shared_ptr<TVFAVMetadataReader> reader,
                         std::shared_ptr<AvFileCache> cache, PageCall pageCall, WorkPool& pool,
                         MediaExaminer examiner)
    : reader_(std::move(reader)),
      cache_(std::move(cache)),
      pageCall_(std::move(pageCall)),
      pool_(pool),
      examiner_(examiner ? std::move(examiner) : MediaExaminer(examineInHelper)) {}

TVFPlayList::~TVFPlayList() {
    waitUntilIdle();
}

namespace {

// Set while a play list task runs on the pool.
thread_local bool tlsInPlayListTask = false;

}  // namespace

void TVFPlayList::submit(Task task) {
    if (stopped_) return;
    {
        std::lock_guard lock(pendingMutex_);
        ++pending_;
    }
    pool_.submit([this, task = std::move(task)] {
        // Dropped when the program quit while it waited for its turn.
        if (!stopped_) {
            tlsInPlayListTask = true;
            task();
            tlsInPlayListTask = false;
        }
        std::lock_guard lock(pendingMutex_);
        if (--pending_ == 0) pendingCv_.notify_all();
    });
}

void TVFPlayList::waitUntilIdle() {
    std::unique_lock lock(pendingMutex_);
    pendingCv_.wait(lock, [&] { return pending_ == 0; });
}

bool TVFPlayList::stop(std::chrono::milliseconds bound) {
    stopped_ = true;
    std::unique_lock lock(pendingMutex_);
    return pendingCv_.wait_for(lock, bound, [&] { return pending_ == 0; });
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
    if (!reader_ || stopped_) return;
    for (const auto& path : reader_->fileURLsForPath(folder)) {
        if (stopped_) return;
        avMetadataTaskAdd(path);
    }
}

std::optional<Json> TVFPlayList::recordForFile(const std::string& path) {
    using R = TVFAVMetadataReader;
    if (R::noAVFileByExt(path)) return std::nullopt;
    // Only regular files are media: opening a named pipe would block the
    // examination for good, and folders or devices have no tags to read.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::array<uint64_t, 4> identity{static_cast<uint64_t>(st.st_dev),
                                     static_cast<uint64_t>(st.st_ino),
                                     static_cast<uint64_t>(st.st_size),
                                     static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                         static_cast<uint64_t>(st.st_mtim.tv_nsec)};
    {
        std::lock_guard lock(verdictMutex_);
        auto it = verdicts_.find(identity);
        if (it != verdicts_.end()) {
            if (it->second.empty()) return std::nullopt;
            return R::baseRecordForFile(path, it->second);
        }
    }

    auto byName = R::avFileTypeByName(path);
    ++examinations_;
    MediaExamination found = examiner_(path, byName);
    std::optional<Json> record;
    if (found.type) {
        if (auto base = R::baseRecordForFile(path, *found.type))
            record = R::recordFrom(std::move(*base), found.reader);
    }
    // Records with reader data travel with the file in the AV-file cache;
    // what is left to remember is the rest. The file may have moved on while
    // it was examined (out of the incomplete folder): what it is still holds.
    if (!found.reader || !found.reader->contains(kPlayItemAvmKey)) {
        std::lock_guard lock(verdictMutex_);
        if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
        verdicts_[identity] = found.type.value_or(std::string());
    }
    return record;
}

void TVFPlayList::avMetadataTaskAdd(const std::string& path) {
    submit([this, path] {
        auto record = recordForFile(path);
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
    if (stopped_) return;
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
