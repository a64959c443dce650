// The in-memory registry of downloads: records by key, the requests the engine
// has yet to carry out, completed files and the media metadata cache.
//
// Every change runs on the serial queue "com.halvorn.ltdataqueue" (directly
// when the caller is already on it, else synchronously). Lookups read the
// record dictionary on the caller's thread under a reader lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/queues.h"
#include "store/download_info.h"

namespace tvf {

// The data store's queue, made on first use.
SerialQueue& ltDataQueue();

class TVFennTorrentData {
  public:
    using Ptr = std::shared_ptr<TVFennTorrentData>;
    using InfoMap = std::unordered_map<std::string, TVFDownloadInfo::Ptr>;

    // Values of removed_torrents.
    static constexpr int32_t kRemoveKeepFiles = 0;
    static constexpr int32_t kRemoveDeleteFiles = 1;
    static constexpr int32_t kRemoveMarked = -1;
    static constexpr int32_t kRemoveNone = -2;  // never stored

    // The saved request collections (an absent one starts empty).
    struct Requests {
        std::optional<std::vector<std::string>> stopped;
        std::optional<std::vector<std::string>> resumed;
        std::optional<std::map<std::string, int32_t>> removed;
        std::optional<std::vector<std::string>> updatedFilesPrios;
    };

    // An empty store.
    TVFennTorrentData();
    // Records in order: one without a number gets the next one; each is kept
    // under its key (a later record with the same key replaces an earlier).
    explicit TVFennTorrentData(const std::vector<TVFDownloadInfo::Ptr>& records,
                               const Requests* requests = nullptr);
    ~TVFennTorrentData();
    TVFennTorrentData(const TVFennTorrentData&) = delete;
    TVFennTorrentData& operator=(const TVFennTorrentData&) = delete;

    static Ptr init() { return std::make_shared<TVFennTorrentData>(); }
    static Ptr initWithDictionary(const InfoMap& records);
    static Ptr initWithArray(const std::vector<TVFDownloadInfo::Ptr>& records) {
        return std::make_shared<TVFennTorrentData>(records);
    }
    static Ptr initWithArray(const std::vector<TVFDownloadInfo::Ptr>& records,
                             const Requests* requests) {
        return std::make_shared<TVFennTorrentData>(records, requests);
    }

    // ---- The saved list ----
    // The store's archive form: "$class", "torrents" (records by number; a
    // record that vanishes while writing becomes a "./_not_a_valid_entry"
    // placeholder) and the four request collections.
    Json encodeArchive() const;
    // The same for a given key order (what encodeArchive uses after ordering).
    Json encodeArchiveWithKeys(const std::vector<std::string>& orderedKeys) const;
    // Reads the archive form; null for anything that is not one.
    static Ptr initWithArchive(const Json& obj);
    // The whole list file: {"ltData": <archive form>} as JSON text, with
    // "journalSeq" beside "ltData" when given: the last journal entry the
    // list holds.
    std::string archiveJsonStr(std::optional<uint64_t> journalSeq = std::nullopt) const;
    // Reads the list file's text; null when damaged or foreign. Its
    // "journalSeq" (0 when absent) goes to `journalSeq`.
    static Ptr fromArchiveJsonStr(std::string_view text, uint64_t* journalSeq = nullptr);

    // ---- Records ----
    int32_t nextTorrentId() { return m_torrentId.fetch_add(1) + 1; }
    // The record now registered for this download (an earlier one for the
    // same download, or this one), or null for a record without key.
    TVFDownloadInfo::Ptr registerDownloadInfo(const TVFDownloadInfo::Ptr& info);
    TVFDownloadInfo::Ptr downloadInfoWithJsonStr(std::string_view json);
    // Moves the record and its requests from the old key (default: its link
    // text) to its hash. Nothing happens without a hash.
    void reRegisterDownloadInfoByHash(const TVFDownloadInfo::Ptr& info,
                                      const std::optional<std::string>& oldKey);
    void removeDownloadInfo(const TVFDownloadInfo::Ptr& info);
    // Puts a record read back from the journal in place of the store's
    // record of the same download (which keeps its number and requests), or
    // adds it. The record now in the store, or null without a key.
    TVFDownloadInfo::Ptr restoreDownloadInfo(const TVFDownloadInfo::Ptr& info);
    void removeDownloadInfobyString(std::string_view key);
    TVFDownloadInfo::Ptr downloadInfoByString(std::string_view key) const;
    TVFDownloadInfo::Ptr downloadInfoMatchingAnyId(const TVFDownloadInfo& info) const;
    std::vector<std::string> torrentKeysByPriority() const;
    std::optional<int32_t> markDownloadInfoInSession(const TVFDownloadInfo::Ptr& info);
    // A copy of the record dictionary; replacing it takes the given one.
    InfoMap downloadsInfo() const;
    void setDownloadsInfo(const InfoMap& records);
    size_t count() const;
    // A number that changes whenever a key comes to name another record or
    // none, read before looking up: a lookup made after seeing generation g
    // still holds while the generation is g. No two stores, and no two states
    // of one store, share a number, and none is 0.
    uint64_t lookupGeneration() const { return generation_.load(std::memory_order_acquire); }

    // ---- Requests (keys are torrentKeys) ----
    void addStopQueue(const std::string& key);
    bool removeStopQueue(const std::string& key);
    // Whether a stop for `key` waits, without copying the requests.
    bool hasStopRequest(const std::string& key);
    bool addResumeQueue(const std::string& key);
    bool removeResumeQueue(const std::string& key);
    bool addUpdatedFilesPriosQueue(const std::string& key);
    bool removeUpdatedFilesPriosQueue(const std::string& key);
    // Stores v (0, 1, or -1 over an existing entry); v, or -2 when refused.
    int32_t setRemoveDownload(const std::string& key, int32_t shouldRemoveFiles);
    int32_t getRemoveDownload(const std::string& key);
    bool removeRemoveDownload(const std::string& key);
    bool isTorrentRemoved(const std::string& key) { return getRemoveDownload(key) == -1; }
    // Drops requests whose key names no record; the keys dropped.
    std::vector<std::string> dropRequestsForUnknownKeys();
    // Copies of the collections, for the engine's loop and for tests.
    std::unordered_set<std::string> stoppedTorrents();
    std::unordered_set<std::string> resumedTorrents();
    std::unordered_set<std::string> updatedFilesPriosTorrents();
    std::unordered_map<std::string, int32_t> removedTorrents();

    // ---- Completed files and media cache (full paths; "" means none) ----
    bool addCompletedFile(std::string_view path);
    bool moveCompletedFile(std::string_view from, std::string_view to);
    bool removeCompletedFile(std::string_view path);
    bool hasCompletedFile(std::string_view path);
    bool hasAvFile(std::string_view path);
    void addAvFile(std::string_view path, Json metadata);
    std::optional<Json> avFileMetadata(std::string_view path);
    void moveAvFileAt(std::string_view from, std::string_view to);
    void removeAvFile(std::string_view path);
    void clearAvFilesDataCache();

  private:
    struct IdSnapshot {
        std::optional<int32_t> id;
        std::string hash, url, orig;
    };
    struct Indexed {
        TVFDownloadInfo::Ptr info;
        IdSnapshot snap;
        int refs = 0;  // entries of the dictionary holding this record
    };
    using Bucket = std::vector<const TVFDownloadInfo*>;

    // Runs the body on the store's queue.
    template <typename F>
    static auto queued(F&& body) -> decltype(body());

    static TVFDownloadInfo::Ptr placeholderRecord();
    Json requestsArchive() const;

    // With mutex_ held exclusively.
    void putLocked(const std::string& key, const TVFDownloadInfo::Ptr& info);
    bool eraseLocked(const std::string& key);
    void indexLocked(const TVFDownloadInfo::Ptr& info);
    void unindexLocked(const TVFDownloadInfo* info);
    static IdSnapshot snapshotOf(const TVFDownloadInfo& info);
    void addToBuckets(const TVFDownloadInfo* info, const IdSnapshot& snap) const;
    void removeFromBuckets(const TVFDownloadInfo* info, const IdSnapshot& snap) const;
    void refreshChangedLocked() const;
    // A new lookup generation, with mutex_ held exclusively.
    void changedLocked();

    std::atomic<int32_t> m_torrentId{0};

    // Only touched on the queue.
    std::unordered_set<std::string> stopped_torrents;
    std::unordered_set<std::string> resumed_torrents;
    std::unordered_set<std::string> m_completedFiles;
    std::unordered_map<std::string, int32_t> removed_torrents;
    std::unordered_map<std::string, Json> m_avFiles;
    std::unordered_set<std::string> updatedFilesPrios_torrents;

    // The record dictionary and its index of identity values, which lets
    // finding the same download look at a few candidates instead of all.
    mutable std::shared_mutex mutex_;
    InfoMap downloadsInfo_;
    mutable std::unordered_map<const TVFDownloadInfo*, Indexed> indexed_;
    mutable std::unordered_map<int32_t, Bucket> byId_;
    mutable std::unordered_map<std::string, Bucket> byHash_;
    mutable std::unordered_map<std::string, Bucket> byLink_;  // torrentUrl and origUrl
    std::shared_ptr<TVFIdentityWatch> watch_;
    std::atomic<uint64_t> generation_;
};

}  // namespace tvf
