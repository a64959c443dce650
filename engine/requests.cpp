// The page's requests (stop, resume, remove), completed files and the user
// notifications, as the engine files and shows them.
#include <glib.h>

#include "engine/store_av_cache.h"
#include "engine/torrent_engine.h"
#include "media/av_metadata_reader.h"
#include "media/play_list.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace tvf {

namespace {

// The play list's cache is the data store of the moment (loading the saved
// list replaces the store).
class StoreAvFileCache : public AvFileCache {
  public:
    // The engine is held weakly and each call below looks up its current store through data(), so
    // calls made after the engine is gone, or while it has no store, do nothing and hasAvFile
    // answers false.
    explicit StoreAvFileCache(std::weak_ptr<TVFennTorrent> engine) : engine_(std::move(engine)) {}
    void addAvFile(const std::string& path, const Json& record) override {
        if (auto d = data()) d->addAvFile(path, record);
    }
    void removeAvFile(const std::string& path) override {
        if (auto d = data()) d->removeAvFile(path);
    }
    void moveAvFileAt(const std::string& from, const std::string& to) override {
        if (auto d = data()) d->moveAvFileAt(from, to);
    }
    bool hasAvFile(const std::string& path) override {
        auto d = data();
        return d && d->hasAvFile(path);
    }
    void clearAvFilesDataCache() override {
        if (auto d = data()) d->clearAvFilesDataCache();
    }

  private:
    // Null when the engine has expired or ltData() returns no store.
    std::shared_ptr<TVFennTorrentData> data() {
        auto e = engine_.lock();
        return e ? e->ltData() : nullptr;
    }
    std::weak_ptr<TVFennTorrent> engine_;
};

}  // namespace

std::shared_ptr<AvFileCache> makeStoreAvFileCache(std::weak_ptr<TVFennTorrent> engine) {
    return std::make_shared<StoreAvFileCache>(std::move(engine));
}

// Declares a local `data` from ltData() and returns `fallback` when it is null; used empty, as
// TVF_DATA_OR(), it suits void methods. It is undefined after the last wrapper so the name cannot
// reach later code.
#define TVF_DATA_OR(fallback) \
    auto data = ltData();     \
    if (!data) return fallback;

namespace {

// A request names a download the store knows, or it is not kept.
bool knownRequestKey(const TVFennTorrentData& data, const std::string& key, const char* what) {
    // Only keys the store can resolve to a download record pass. Unknown keys are logged cut to
    // their first 80 characters plus "...", so a 100-character key shows as 80 characters and an
    // ellipsis.
    if (data.downloadInfoByString(key)) return true;
    std::string shown = key.size() > 80 ? key.substr(0, 80) + "..." : key;
    logWarn("%s request for an unknown download ignored: %@", what, toJsonStr(Json(shown)));
    return false;
}

}  // namespace

void TVFennTorrent::addStopQueue(const std::string& key) {
    TVF_DATA_OR()
    if (!knownRequestKey(*data, key, "stop")) return;
    // The latest of stop and resume is the one that counts.
    data->removeResumeQueue(key);
    // The request is queued before it is journalled, so nothing is journalled for a request the
    // store never took.
    data->addStopQueue(key);
    journalRequest("stop", key);
}
bool TVFennTorrent::removeStopQueue(const std::string& key) {
    TVF_DATA_OR(false)
    return data->removeStopQueue(key);
}
void TVFennTorrent::addResumeQueue(const std::string& key) {
    TVF_DATA_OR()
    if (!knownRequestKey(*data, key, "resume")) return;
    // Mirror of addStopQueue: a pending stop for the same key is dropped before the resume is
    // queued.
    data->removeStopQueue(key);
    data->addResumeQueue(key);
    journalRequest("resume", key);
}
bool TVFennTorrent::removeResumeQueue(const std::string& key) {
    TVF_DATA_OR(false)
    return data->removeResumeQueue(key);
}
// Keyed by hash and taken without the known-download check that stop and resume requests pass.
bool TVFennTorrent::addUpdatedFilesPriosQueue(const std::string& hash) {
    TVF_DATA_OR(false)
    return data->addUpdatedFilesPriosQueue(hash);
}
bool TVFennTorrent::removeUpdatedFilesPriosQueue(const std::string& hash) {
    TVF_DATA_OR(false)
    return data->removeUpdatedFilesPriosQueue(hash);
}
// With no store this answers kRemoveNone; removeTorrent and the status loop treat only 0 and 1 as
// a removal to carry out.
int32_t TVFennTorrent::setRemoveDownload(const std::string& key, int32_t shouldRemoveFiles) {
    TVF_DATA_OR(TVFennTorrentData::kRemoveNone)
    return data->setRemoveDownload(key, shouldRemoveFiles);
}
int32_t TVFennTorrent::getRemoveDownload(const std::string& key) {
    TVF_DATA_OR(TVFennTorrentData::kRemoveNone)
    return data->getRemoveDownload(key);
}
bool TVFennTorrent::isTorrentRemoved(const std::string& key) {
    TVF_DATA_OR(false)
    return data->isTorrentRemoved(key);
}
bool TVFennTorrent::addCompletedFile(const std::string& path) {
    TVF_DATA_OR(false)
    return data->addCompletedFile(path);
}
bool TVFennTorrent::moveCompletedFile(const std::string& from, const std::string& to) {
    TVF_DATA_OR(false)
    return data->moveCompletedFile(from, to);
}
bool TVFennTorrent::removeCompletedFile(const std::string& path) {
    TVF_DATA_OR(false)
    return data->removeCompletedFile(path);
}

#undef TVF_DATA_OR

void TVFennTorrent::removeTorrent(const std::string& key, bool shouldRemoveFiles) {
    auto data = ltData();
    if (!data || !knownRequestKey(*data, key, "remove")) return;
    // true maps to 1 (files deleted too), false to 0. Only those two answers are journalled, with
    // v, so the journal records whether the files go; any other answer leaves no journal entry.
    int32_t v = setRemoveDownload(key, shouldRemoveFiles ? 1 : 0);
    if (v == 0 || v == 1) journalRequest("remove", key, v);
}

void TVFennTorrent::removeTorrentWithDownloadInfo(const DownloadInfoPtr& r) {
    if (!r) return;
    // A download in the session is removed through the request queue, which the status loop
    // carries out; files are deleted only when the user declined the add. With no torrent key
    // nothing is done.
    if (r->inSession()) {
        if (auto key = r->torrentKey()) removeTorrent(*key, r->addConfirmed() == TVFAddDeclined);
        return;
    }
    // Outside the session the cleanup happens here: the resume file and the local .torrent copy
    // are deleted by hash, the fetched file is dropped, the stored record is removed and
    // journalled as gone, and the page is told.
    std::string key;
    if (auto hash = r->torrentHash(); hash && !hash->empty()) {
        deleteFile(resumeFilePathFromTorrentHash(*hash));
        if (auto name = r->torrentName(); name && !name->empty()) {
            std::string copy = localTorrentFilePathFromStringHash(*hash, *name);
            if (!copy.empty()) deleteFile(copy);
        }
        key = *hash;
    } else {
        // With no hash the key is the torrent id as decimal text, for example "17", or "0" when
        // there is no id either.
        key = std::to_string(r->torrentId().value_or(0));
    }
    dropFetchedFile(*r);
    if (auto data = ltData()) {
        if (auto stored = data->downloadInfoMatchingAnyId(*r)) {
            auto storedKey = stored->torrentKey();
            data->removeDownloadInfo(stored);
            if (storedKey) journalGone(*storedKey);
        }
    }
    // The page gets a one-element array, for example ["17"].
    callPage("RemoveDownload", toJsonStr(Json::array({key})));
    saveTorrentListAsync();
}

void TVFennTorrent::deliverUserNotification(const std::string& title, const std::string& text) {
    // Without a delegate the notification is dropped.
    if (auto d = delegate()) d->deliverUserNotification(title, text);
}

void TVFennTorrent::deliverTorrentAddedNotification(const TVFDownloadInfo& info) {
    auto name = info.torrentName();
    // No notification is sent for a torrent without a name.
    if (!name || name->empty()) return;
    deliverUserNotification("Torrent added.", *name);
}

// Always sent, even with an empty name ("Name: "). A category line follows only for the audio or
// video type, compared ignoring ASCII case, for example "Name: X\nCategory: video".
void TVFennTorrent::deliverTorrentCompletedNotification(const TVFDownloadInfo& info) {
    std::string text = "Name: " + info.torrentName().value_or("");
    std::string category = info.torrentCategory();
    if (g_ascii_strcasecmp(category.c_str(), kFTypeAudio) == 0 ||
        g_ascii_strcasecmp(category.c_str(), kFTypeVideo) == 0) {
        text += "\nCategory: " + category;
    }
    deliverUserNotification("Torrent completed.", text);
}

void TVFennTorrent::getPlayItemsFromDwnFolder() {
    // Does nothing while there is no play list.
    if (playList) playList->getPlayItemsFromPath(m_strDwndFolder.get());
}

}  // namespace tvf
