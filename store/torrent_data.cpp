/*
 * Keeps one store's download records in a map from key (a hash or a link) to record, alongside an
 * index by torrent number, hash and link that downloadInfoMatchingAnyId searches. The map and the
 * index are guarded by mutex_, and each change to the map takes a fresh lookup generation. After
 * construction, the stop, resume, priority and removal requests and the completed-file and media
 * caches are touched only inside queued(), which runs the work on the one process-wide
 * ltDataQueue. A record stored under several keys is indexed once, with a count of its keys. The
 * list is saved as a Json archive or as text built directly by archiveJsonStr, and read back by
 * initWithArchive, which rejects the whole list when a member has the wrong shape.
 */
#include "store/torrent_data.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <type_traits>

#include "store/json_read.h"
#include "store/keys.h"

namespace tvf {

using namespace store_detail;

namespace {

// The class name written under $class and checked on reading; the other constants are the
// archive's keys for the request collections and the journal number.
constexpr const char* kStoreClassName = "TVFennTorrentData";
constexpr const char* kTorrentsKey = "torrents";
constexpr const char* kStoppedKey = "stopped_torrents";
constexpr const char* kResumedKey = "resumed_torrents";
constexpr const char* kRemovedKey = "removed_torrents";
constexpr const char* kJournalSeqKey = "journalSeq";
constexpr const char* kUpdatedPriosKey = "updatedFilesPrios_torrents";
// Written in place of a record that disappeared while the list was written.
constexpr const char* kPlaceholderFile = "./_not_a_valid_entry";
// Media metadata counts in hasAvFile only when it holds this member.
constexpr const char* kAvmKey = "avm";

// Keys are sorted so that the same set always gives the same array, whatever the hash order.
Json sortedArray(const std::unordered_set<std::string>& set) {
    std::vector<std::string> keys(set.begin(), set.end());
    std::sort(keys.begin(), keys.end());
    return Json(keys);
}

// A list of strings; false when the value is not one.
bool readStringList(const Json& obj, const char* key,
                    std::optional<std::vector<std::string>>& out) {
    const Json* v = member(obj, key);
    // An absent member is fine and leaves out untouched; only a present value of the wrong shape
    // fails.
    if (!v) return true;
    if (!v->is_array()) return false;
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& el : *v) {
        // One non-string element rejects the whole list, and out is then left as it was.
        if (!el.is_string()) return false;
        list.push_back(el.get<std::string>());
    }
    out = std::move(list);
    return true;
}

}  // namespace

namespace {

// Lookup generations come from one counter for all stores.
uint64_t nextLookupGeneration() {
    // Shared by every store, so no two stores and no two states of one store get the same
    // generation; the +1 makes the first value 1, never 0.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// One serial queue for all stores: the queued() work of any store runs one item at a time.
SerialQueue& ltDataQueue() {
    // Never destroyed: stores may be used until the very end of the process.
    static SerialQueue* queue = new SerialQueue("com.halvorn.ltdataqueue");
    return *queue;
}

// Runs body on ltDataQueue through sync and returns its result; the optional lets R lack a default
// constructor, and the result is read right after sync returns.
template <typename F>
auto TVFennTorrentData::queued(F&& body) -> decltype(body()) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        ltDataQueue().sync([&] { body(); });
    } else {
        std::optional<R> result;
        ltDataQueue().sync([&] { result.emplace(body()); });
        return std::move(*result);
    }
}

// An empty store: no records and no requests.
TVFennTorrentData::TVFennTorrentData() : TVFennTorrentData(std::vector<TVFDownloadInfo::Ptr>{}) {}

TVFennTorrentData::TVFennTorrentData(const std::vector<TVFDownloadInfo::Ptr>& records,
                                     const Requests* requests)
    : watch_(std::make_shared<TVFIdentityWatch>()), generation_(nextLookupGeneration()) {
    {
        // The map and the index are built under the write lock; the request sets are filled after
        // it, directly rather than through queued().
        std::unique_lock lock(mutex_);
        for (const auto& info : records) {
            if (!info) continue;
            // A record without a number gets the next one before it is stored; a record with no
            // key is left out.
            if (!info->torrentId()) info->setTorrentId(nextTorrentId());
            if (auto key = info->torrentKey()) putLocked(*key, info);
        }
    }
    if (requests) {
        if (requests->stopped)
            stopped_torrents.insert(requests->stopped->begin(), requests->stopped->end());
        if (requests->resumed)
            resumed_torrents.insert(requests->resumed->begin(), requests->resumed->end());
        if (requests->removed)
            removed_torrents.insert(requests->removed->begin(), requests->removed->end());
        if (requests->updatedFilesPrios) {
            updatedFilesPrios_torrents.insert(requests->updatedFilesPrios->begin(),
                                              requests->updatedFilesPrios->end());
        }
    }
}

TVFennTorrentData::~TVFennTorrentData() = default;

// The map's own keys are dropped: the constructor stores each record again under its own
// torrentKey().
TVFennTorrentData::Ptr TVFennTorrentData::initWithDictionary(const InfoMap& records) {
    std::vector<TVFDownloadInfo::Ptr> list;
    list.reserve(records.size());
    for (const auto& [key, info] : records) list.push_back(info);
    return initWithArray(list);
}

// ---- Index ----

namespace {

// Empty values are never indexed, so a lookup by an empty hash or link finds nothing.
void addTo(std::unordered_map<std::string, std::vector<const TVFDownloadInfo*>>& map,
           const std::string& value, const TVFDownloadInfo* info) {
    if (!value.empty()) map[value].push_back(info);
}

template <typename Map, typename K>
void removeFrom(Map& map, const K& value, const TVFDownloadInfo* info) {
    auto it = map.find(value);
    if (it == map.end()) return;
    auto& bucket = it->second;
    auto pos = std::find(bucket.begin(), bucket.end(), info);
    if (pos != bucket.end()) {
        *pos = bucket.back();
        bucket.pop_back();
    }
    // An emptied bucket is erased, so each map holds only values that some record has.
    if (bucket.empty()) map.erase(it);
}

}  // namespace

// A record whose two links are equal goes into that link's bucket once; removeFromBuckets mirrors
// each condition so it takes out exactly what was added.
void TVFennTorrentData::addToBuckets(const TVFDownloadInfo* info, const IdSnapshot& snap) const {
    if (snap.id) byId_[*snap.id].push_back(info);
    addTo(byHash_, snap.hash, info);
    addTo(byLink_, snap.url, info);
    if (snap.orig != snap.url) addTo(byLink_, snap.orig, info);
}

void TVFennTorrentData::removeFromBuckets(const TVFDownloadInfo* info,
                                          const IdSnapshot& snap) const {
    if (snap.id) removeFrom(byId_, *snap.id, info);
    if (!snap.hash.empty()) removeFrom(byHash_, snap.hash, info);
    if (!snap.url.empty()) removeFrom(byLink_, snap.url, info);
    if (!snap.orig.empty() && snap.orig != snap.url) removeFrom(byLink_, snap.orig, info);
}

// The identity values a record is bucketed under, kept in indexed_ so that the record can be taken
// out of its old buckets after its identity changes.
TVFennTorrentData::IdSnapshot TVFennTorrentData::snapshotOf(const TVFDownloadInfo& info) {
    return IdSnapshot{info.torrentId(), info.torrentHash().value_or(""), info.torrentUrl(),
                      info.origUrl()};
}

void TVFennTorrentData::indexLocked(const TVFDownloadInfo::Ptr& info) {
    // indexed_ counts the keys a record is stored under: a record kept under both its hash and its
    // link has refs 2 and is bucketed once. Only the first key builds the snapshot, fills the
    // buckets and hands the record the store's watch.
    Indexed& entry = indexed_[info.get()];
    if (entry.refs++ > 0) return;
    entry.info = info;
    entry.snap = snapshotOf(*info);
    addToBuckets(info.get(), entry.snap);
    info->setIdentityWatch(watch_);
}

void TVFennTorrentData::unindexLocked(const TVFDownloadInfo* info) {
    auto it = indexed_.find(info);
    // Buckets are left only when the last key goes: erasing the hash of a record with refs 2
    // leaves refs 1, and the record can still be found.
    if (it == indexed_.end() || --it->second.refs > 0) return;
    removeFromBuckets(info, it->second.snap);
    indexed_.erase(it);
}

void TVFennTorrentData::refreshChangedLocked() const {
    // Takes the weak pointers listed in watch_->changed under the watch's own mutex. Outside that
    // mutex, it re-buckets each record that is still alive and still indexed, by removing its old
    // snapshot and adding a fresh one. Both callers hold mutex_ for writing, since this rewrites
    // the buckets.
    std::vector<std::weak_ptr<TVFDownloadInfo>> changed;
    {
        std::lock_guard lock(watch_->mutex);
        changed.swap(watch_->changed);
    }
    for (const auto& weak : changed) {
        auto info = weak.lock();
        if (!info) continue;
        auto it = indexed_.find(info.get());
        if (it == indexed_.end()) continue;
        removeFromBuckets(info.get(), it->second.snap);
        it->second.snap = snapshotOf(*info);
        addToBuckets(info.get(), it->second.snap);
    }
}

void TVFennTorrentData::changedLocked() {
    // A fresh value from the shared counter, stored with release order; every map change calls
    // this.
    generation_.store(nextLookupGeneration(), std::memory_order_release);
}

void TVFennTorrentData::putLocked(const std::string& key, const TVFDownloadInfo::Ptr& info) {
    // A key already holding the same record is left alone, with no new generation and no second
    // ref. A different record at that key is unindexed first, which hands back its ref for this
    // key.
    auto [it, inserted] = downloadsInfo_.try_emplace(key, info);
    if (!inserted) {
        if (it->second == info) return;
        unindexLocked(it->second.get());
        it->second = info;
    }
    changedLocked();
    indexLocked(info);
}

bool TVFennTorrentData::eraseLocked(const std::string& key) {
    auto it = downloadsInfo_.find(key);
    // A missing key changes nothing and takes no new generation.
    if (it == downloadsInfo_.end()) return false;
    unindexLocked(it->second.get());
    downloadsInfo_.erase(it);
    changedLocked();
    return true;
}

// ---- Records ----

TVFDownloadInfo::Ptr TVFennTorrentData::registerDownloadInfo(const TVFDownloadInfo::Ptr& info) {
    // A record without a key is refused before the queue is entered.
    if (!info || !info->torrentKey()) return nullptr;
    return queued([&]() -> TVFDownloadInfo::Ptr {
        // A record that matches a stored one by any identity is not added; the stored record is
        // returned instead, with its own number.
        if (auto existing = downloadInfoMatchingAnyId(*info)) return existing;
        info->setTorrentId(nextTorrentId());
        // The key is read again after the number is given, and the result is null if there is none
        // by then.
        auto key = info->torrentKey();
        if (!key) return nullptr;
        // downloadInfoMatchingAnyId takes mutex_ itself, so the write lock is taken only after it.
        std::unique_lock lock(mutex_);
        putLocked(*key, info);
        return info;
    });
}

TVFDownloadInfo::Ptr TVFennTorrentData::downloadInfoWithJsonStr(std::string_view json) {
    // Null when the text gives no record or the record has no key; otherwise as
    // registerDownloadInfo.
    return registerDownloadInfo(TVFDownloadInfo::initWithJsonStr(json));
}

void TVFennTorrentData::reRegisterDownloadInfoByHash(const TVFDownloadInfo::Ptr& info,
                                                     const std::optional<std::string>& oldKey) {
    if (!info) return;
    auto hash = info->torrentHash();
    // A record without a hash stays where it is.
    if (!hash || hash->empty()) return;
    queued([&] {
        // A record without a hash was kept under its link (an empty hash
        // text counts as none).
        std::string from = oldKey && !oldKey->empty() ? *oldKey : info->torrentUrl();
        const std::string& to = *hash;
        {
            std::unique_lock lock(mutex_);
            // The erase may find nothing; the record is then only added under its hash.
            eraseLocked(from);
            putLocked(to, info);
        }
        // Each pending request under the old key moves to the hash, and a removal request keeps
        // its value.
        for (auto* set : {&stopped_torrents, &resumed_torrents, &updatedFilesPrios_torrents}) {
            if (set->erase(from)) set->insert(to);
        }
        auto it = removed_torrents.find(from);
        if (it != removed_torrents.end()) {
            int32_t value = it->second;
            removed_torrents.erase(it);
            removed_torrents[to] = value;
        }
    });
}

TVFDownloadInfo::Ptr TVFennTorrentData::restoreDownloadInfo(const TVFDownloadInfo::Ptr& info) {
    if (!info || !info->torrentKey()) return nullptr;
    return queued([&]() -> TVFDownloadInfo::Ptr {
        auto key = info->torrentKey();
        if (!key) return nullptr;
        // Looked up before the write lock, since the match takes mutex_ itself.
        auto existing = downloadInfoMatchingAnyId(*info);
        std::unique_lock lock(mutex_);
        if (existing) {
            // The restored record takes over the matching record's number and replaces it under
            // each of that record's keys: its hash and both of its links.
            info->setTorrentId(existing->torrentId());
            for (const auto& old : {existing->torrentHash().value_or(""), existing->torrentUrl(),
                                    existing->origUrl()}) {
                auto it = old.empty() ? downloadsInfo_.end() : downloadsInfo_.find(old);
                // A key is erased only while it still maps to the matching record, so another
                // record stored under the same text stays.
                if (it != downloadsInfo_.end() && it->second == existing) eraseLocked(old);
            }
            // Requests filed under the record's link follow it to its hash.
            if (auto oldKey = existing->torrentKey(); oldKey && *oldKey != *key) {
                for (auto* set :
                     {&stopped_torrents, &resumed_torrents, &updatedFilesPrios_torrents})
                    if (set->erase(*oldKey)) set->insert(*key);
                if (auto it = removed_torrents.find(*oldKey); it != removed_torrents.end()) {
                    int32_t v = it->second;
                    removed_torrents.erase(it);
                    removed_torrents[*key] = v;
                }
            }
        } else {
            // With no match, the record gets a fresh number, as a new record does.
            info->setTorrentId(nextTorrentId());
        }
        putLocked(*key, info);
        return info;
    });
}

void TVFennTorrentData::removeDownloadInfo(const TVFDownloadInfo::Ptr& info) {
    if (!info) return;
    auto key = info->torrentKey();
    if (!key) return;
    queued([&] {
        // Requests are dropped under the key the record gives now.
        stopped_torrents.erase(*key);
        resumed_torrents.erase(*key);
        // A priority request for a download that is gone is never acted on.
        updatedFilesPrios_torrents.erase(*key);
        removed_torrents.erase(*key);
        std::unique_lock lock(mutex_);
        // Each of the record's three keys is erased in turn; eraseLocked skips the ones that are
        // missing.
        if (auto hash = info->torrentHash(); hash && !hash->empty()) eraseLocked(*hash);
        if (auto url = info->torrentUrl(); !url.empty()) eraseLocked(url);
        if (auto orig = info->origUrl(); !orig.empty()) eraseLocked(orig);
    });
}

void TVFennTorrentData::removeDownloadInfobyString(std::string_view key) {
    if (key.empty()) return;
    std::string k(key);
    queued([&] {
        // The record is looked up to drop its requests, which are filed under its own
        // torrentKey(). Only the given key is erased, so the record stays under its other keys.
        TVFDownloadInfo::Ptr info = downloadInfoByString(k);
        if (!info) return;
        if (auto tk = info->torrentKey()) {
            stopped_torrents.erase(*tk);
            resumed_torrents.erase(*tk);
            updatedFilesPrios_torrents.erase(*tk);
            removed_torrents.erase(*tk);
        }
        std::unique_lock lock(mutex_);
        eraseLocked(k);
    });
}

TVFDownloadInfo::Ptr TVFennTorrentData::downloadInfoByString(std::string_view key) const {
    if (key.empty()) return nullptr;
    // Takes only a shared lock and does an exact key match, with no index refresh.
    std::shared_lock lock(mutex_);
    auto it = downloadsInfo_.find(std::string(key));
    return it == downloadsInfo_.end() ? nullptr : it->second;
}

TVFDownloadInfo::Ptr TVFennTorrentData::downloadInfoMatchingAnyId(
    const TVFDownloadInfo& info) const {
    // The snapshot is taken before the lock, from the record being matched.
    auto s = snapshotOf(info);
    // A write lock although this only reads the map, because refreshChangedLocked first re-buckets
    // the records whose identity changed.
    std::unique_lock lock(mutex_);
    refreshChangedLocked();
    // Candidates in the order the identity pairs are tested: number, hash,
    // then the links (each stored record is indexed under both of its links).
    auto test = [&](const Bucket& bucket) -> TVFDownloadInfo::Ptr {
        for (const TVFDownloadInfo* p : bucket) {
            // Every pointer in a bucket has an entry in indexed_, so at() finds one. Sharing a
            // bucket only makes a record a candidate; hasSameIdAs decides.
            const auto& entry = indexed_.at(p);
            if (entry.info->hasSameIdAs(info)) return entry.info;
        }
        return nullptr;
    };
    if (s.id) {
        if (auto it = byId_.find(*s.id); it != byId_.end()) {
            if (auto found = test(it->second)) return found;
        }
    }
    for (auto pair : {std::make_pair(&byHash_, &s.hash), std::make_pair(&byLink_, &s.url),
                      std::make_pair(&byLink_, &s.orig)}) {
        // Empty hash or link texts are never bucketed, so they are skipped.
        if (pair.second->empty()) continue;
        auto it = pair.first->find(*pair.second);
        if (it == pair.first->end()) continue;
        if (auto found = test(it->second)) return found;
    }
    return nullptr;
}

std::vector<std::string> TVFennTorrentData::torrentKeysByPriority() const {
    std::vector<std::pair<std::optional<int32_t>, std::string>> order;
    {
        std::shared_lock lock(mutex_);
        order.reserve(downloadsInfo_.size());
        // The pairs are copied under the shared lock and sorted after it is released. Example:
        // keys b (number 3), c (number 1), and a and 0 (no number) come out as c, b, 0, a.
        for (const auto& [key, info] : downloadsInfo_) order.emplace_back(info->torrentId(), key);
    }
    // Numbered records first, by number; the others after, by key.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first < *b.first;
        return a.second < b.second;
    });
    std::vector<std::string> keys;
    keys.reserve(order.size());
    for (auto& [id, key] : order) keys.push_back(std::move(key));
    return keys;
}

std::optional<int32_t> TVFennTorrentData::markDownloadInfoInSession(
    const TVFDownloadInfo::Ptr& info) {
    if (!info) return std::nullopt;
    // The session number is set once, from the torrent number, while the record is not in session;
    // later calls return it unchanged.
    if (!info->inSession()) info->setTorrentSessId(info->torrentId());
    return info->torrentSessId();
}

TVFennTorrentData::InfoMap TVFennTorrentData::downloadsInfo() const {
    std::shared_lock lock(mutex_);
    // A copy of the map; the records in it are shared pointers to the stored ones.
    return downloadsInfo_;
}

void TVFennTorrentData::setDownloadsInfo(const InfoMap& records) {
    std::unique_lock lock(mutex_);
    // Pending identity changes are drained before the index is cleared and rebuilt through
    // putLocked.
    refreshChangedLocked();
    changedLocked();
    downloadsInfo_.clear();
    indexed_.clear();
    byId_.clear();
    byHash_.clear();
    byLink_.clear();
    for (const auto& [key, info] : records) {
        // Null records are skipped; the given keys are used as they stand, not the records' own
        // keys.
        if (info) putLocked(key, info);
    }
}

size_t TVFennTorrentData::count() const {
    std::shared_lock lock(mutex_);
    return downloadsInfo_.size();
}

// ---- Requests ----

std::vector<std::string> TVFennTorrentData::dropRequestsForUnknownKeys() {
    return queued([&] {
        std::vector<std::string> dropped;
        auto unknown = [&](const std::string& key) {
            // A request is unknown when no record is stored under that exact key.
            if (downloadInfoByString(key)) return false;
            dropped.push_back(key);
            return true;
        };
        for (auto* set : {&stopped_torrents, &resumed_torrents, &updatedFilesPrios_torrents}) {
            std::erase_if(*set, unknown);
        }
        std::erase_if(removed_torrents, [&](const auto& entry) { return unknown(entry.first); });
        // A key found in several collections is reported once: the list is sorted and duplicates
        // are removed.
        std::sort(dropped.begin(), dropped.end());
        dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
        return dropped;
    });
}

void TVFennTorrentData::addStopQueue(const std::string& key) {
    queued([&] { stopped_torrents.insert(key); });
}

bool TVFennTorrentData::removeStopQueue(const std::string& key) {
    return queued([&] { return stopped_torrents.erase(key) > 0; });
}

bool TVFennTorrentData::hasStopRequest(const std::string& key) {
    return queued([&] { return stopped_torrents.count(key) > 0; });
}

bool TVFennTorrentData::addResumeQueue(const std::string& key) {
    // True only when the key was newly added.
    return queued([&] { return resumed_torrents.insert(key).second; });
}

bool TVFennTorrentData::removeResumeQueue(const std::string& key) {
    return queued([&] { return resumed_torrents.erase(key) > 0; });
}

bool TVFennTorrentData::addUpdatedFilesPriosQueue(const std::string& key) {
    return queued([&] { return updatedFilesPrios_torrents.insert(key).second; });
}

bool TVFennTorrentData::removeUpdatedFilesPriosQueue(const std::string& key) {
    return queued([&] { return updatedFilesPrios_torrents.erase(key) > 0; });
}

int32_t TVFennTorrentData::setRemoveDownload(const std::string& key, int32_t shouldRemoveFiles) {
    int32_t v = shouldRemoveFiles;
    // Values outside kRemoveMarked to kRemoveDeleteFiles are refused and report kRemoveNone.
    if (v < kRemoveMarked || v > kRemoveDeleteFiles) return kRemoveNone;
    int32_t current = getRemoveDownload(key);
    // kRemoveMarked never files a new removal request; it only replaces one already filed.
    if (v == kRemoveMarked && current == kRemoveNone) return kRemoveNone;
    // The map is written only when the value differs from the current one.
    if (v != current) queued([&] { removed_torrents[key] = v; });
    return v;
}

int32_t TVFennTorrentData::getRemoveDownload(const std::string& key) {
    return queued([&] {
        auto it = removed_torrents.find(key);
        // A key with no request reads as kRemoveNone.
        return it == removed_torrents.end() ? kRemoveNone : it->second;
    });
}

bool TVFennTorrentData::removeRemoveDownload(const std::string& key) {
    return queued([&] { return removed_torrents.erase(key) > 0; });
}

std::unordered_set<std::string> TVFennTorrentData::stoppedTorrents() {
    // Each getter returns a copy taken on the queue.
    return queued([&] { return stopped_torrents; });
}

std::unordered_set<std::string> TVFennTorrentData::resumedTorrents() {
    return queued([&] { return resumed_torrents; });
}

std::unordered_set<std::string> TVFennTorrentData::updatedFilesPriosTorrents() {
    return queued([&] { return updatedFilesPrios_torrents; });
}

std::unordered_map<std::string, int32_t> TVFennTorrentData::removedTorrents() {
    return queued([&] { return removed_torrents; });
}

// ---- Completed files and media cache ----

bool TVFennTorrentData::addCompletedFile(std::string_view path) {
    if (path.empty()) return false;
    // True only for a path not yet listed.
    return queued([&] { return m_completedFiles.emplace(path).second; });
}

bool TVFennTorrentData::moveCompletedFile(std::string_view from, std::string_view to) {
    if (from.empty() || to.empty()) return false;
    queued([&] {
        // The new path is listed even when the old one was not, any media metadata is carried
        // along, and non-empty paths always report true.
        m_completedFiles.erase(std::string(from));
        m_completedFiles.emplace(to);
        moveAvFileAt(from, to);
    });
    return true;
}

bool TVFennTorrentData::removeCompletedFile(std::string_view path) {
    if (path.empty()) return false;
    return queued([&] {
        std::string p(path);
        // The path's media metadata goes with it; the result says only whether the path was a
        // completed file.
        m_avFiles.erase(p);
        return m_completedFiles.erase(p) > 0;
    });
}

bool TVFennTorrentData::hasCompletedFile(std::string_view path) {
    if (path.empty()) return false;
    return queued([&] { return m_completedFiles.count(std::string(path)) > 0; });
}

bool TVFennTorrentData::hasAvFile(std::string_view path) {
    return queued([&] {
        auto it = m_avFiles.find(std::string(path));
        // An entry counts only when it is an object holding the avm member; other metadata is
        // stored but not counted.
        return it != m_avFiles.end() && it->second.is_object() && it->second.contains(kAvmKey);
    });
}

void TVFennTorrentData::addAvFile(std::string_view path, Json metadata) {
    if (path.empty()) return;
    // Replaces any metadata already stored for the path.
    queued([&] { m_avFiles[std::string(path)] = std::move(metadata); });
}

std::optional<Json> TVFennTorrentData::avFileMetadata(std::string_view path) {
    return queued([&]() -> std::optional<Json> {
        auto it = m_avFiles.find(std::string(path));
        if (it == m_avFiles.end()) return std::nullopt;
        // A copy of the stored metadata.
        return it->second;
    });
}

void TVFennTorrentData::moveAvFileAt(std::string_view from, std::string_view to) {
    if (from.empty() || to.empty()) return;
    queued([&] {
        auto it = m_avFiles.find(std::string(from));
        if (it == m_avFiles.end()) return;
        Json moved = std::move(it->second);
        m_avFiles.erase(it);
        // Object metadata has its file member rewritten to the new path, and whatever was stored
        // at the new path is replaced.
        if (moved.is_object()) moved[kFileKey] = std::string(to);
        m_avFiles[std::string(to)] = std::move(moved);
    });
}

void TVFennTorrentData::removeAvFile(std::string_view path) {
    queued([&] { m_avFiles.erase(std::string(path)); });
}

void TVFennTorrentData::clearAvFilesDataCache() {
    queued([&] { m_avFiles.clear(); });
}

// ---- The saved list ----

Json TVFennTorrentData::encodeArchive() const {
    // The records are written in torrentKeysByPriority() order.
    return encodeArchiveWithKeys(torrentKeysByPriority());
}

Json TVFennTorrentData::encodeArchiveWithKeys(const std::vector<std::string>& orderedKeys) const {
    Json torrents = Json::array();
    for (const auto& key : orderedKeys) {
        auto info = downloadInfoByString(key);
        // A key whose record was removed after the keys were listed gets the placeholder, so the
        // array still has one element per listed key.
        if (!info) info = placeholderRecord();
        torrents.push_back(info->encodeArchive());
    }
    Json out = Json::object();
    out[kClassKey] = kStoreClassName;
    out[kTorrentsKey] = std::move(torrents);
    Json requests = requestsArchive();
    // The request collections become top-level members beside torrents.
    for (auto& [key, value] : requests.items()) out[key] = value;
    return out;
}

TVFDownloadInfo::Ptr TVFennTorrentData::placeholderRecord() {
    Json placeholder = Json::object();
    placeholder[kFileKey] = kPlaceholderFile;
    // A record built from nothing but the placeholder file path.
    return TVFDownloadInfo::initWithDictionary(placeholder);
}

Json TVFennTorrentData::requestsArchive() const {
    Json out = Json::object();
    // All four collections are read in one queue item, so no queued change lands between them.
    queued([&] {
        out[kStoppedKey] = sortedArray(stopped_torrents);
        out[kResumedKey] = sortedArray(resumed_torrents);
        // Copied into a std::map so that the removal requests are written in key order.
        std::map<std::string, int32_t> removed(removed_torrents.begin(), removed_torrents.end());
        out[kRemovedKey] = Json::object();
        for (const auto& [key, value] : removed) out[kRemovedKey][key] = value;
        out[kUpdatedPriosKey] = sortedArray(updatedFilesPrios_torrents);
    });
    return out;
}

TVFennTorrentData::Ptr TVFennTorrentData::initWithArchive(const Json& obj) {
    if (!obj.is_object()) return nullptr;
    // $class may be absent, but any other class name rejects the list.
    if (const Json* cls = member(obj, kClassKey); cls && *cls != kStoreClassName) return nullptr;
    const Json* torrents = member(obj, kTorrentsKey);
    if (!torrents || !torrents->is_array()) return nullptr;
    std::vector<TVFDownloadInfo::Ptr> records;
    records.reserve(torrents->size());
    for (const auto& el : *torrents) {
        // One element of the wrong shape rejects the whole list, not just itself.
        if (!el.is_object()) return nullptr;
        if (const Json* cls = member(el, kClassKey); cls && *cls != TVFDownloadInfo::kClassName) {
            return nullptr;
        }
        // A record without a link cannot be started; it is left out.
        if (auto info = TVFDownloadInfo::initWithArchive(el)) records.push_back(std::move(info));
    }
    Requests requests;
    // Request lists may be absent; a present one of the wrong shape rejects the list.
    if (!readStringList(obj, kStoppedKey, requests.stopped) ||
        !readStringList(obj, kResumedKey, requests.resumed) ||
        !readStringList(obj, kUpdatedPriosKey, requests.updatedFilesPrios)) {
        return nullptr;
    }
    if (const Json* removed = member(obj, kRemovedKey)) {
        if (!removed->is_object()) return nullptr;
        std::map<std::string, int32_t> values;
        for (const auto& [key, value] : removed->items()) {
            // Removal values must be integers; numberAsInt32 then clamps each into range, so the
            // dereference always has a value.
            if (!value.is_number_integer()) return nullptr;
            values[key] = *numberAsInt32(&value);
        }
        requests.removed = std::move(values);
    }
    // The constructor numbers the records that lack a number and leaves out those without a key.
    return std::make_shared<TVFennTorrentData>(records, &requests);
}

namespace {

// JSON text of a string. Text that is not valid UTF-8 goes through the JSON
// library, which replaces the bad bytes, so the list always reads back.
void appendJsonString(std::string& out, const std::string& s) {
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
        out += toJsonStr(Json(s));
        return;
    }
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The key is written without escaping, so only keys that need none may be passed; every caller
// here passes a fixed constant.
void appendKey(std::string& out, const char* key) {
    out.push_back('"');
    out += key;
    out += "\":";
}

// A record's archive form, written straight to text: the list is written
// often and may hold many records.
void appendRecord(std::string& out, const TVFDownloadInfo& info) {
    out += "{";
    appendKey(out, kClassKey);
    appendJsonString(out, TVFDownloadInfo::kClassName);
    // Missing optional texts are written as empty strings, so every record has the same members in
    // the same order.
    const std::pair<const char*, std::string> texts[] = {
        {kCategoryKey, info.torrentCategory()},
        {kFolderKey, info.torrentFolder().value_or("")},
        {kHashKey, info.torrentHash().value_or("")},
        {kNameKey, info.torrentName().value_or("")},
    };
    for (const auto& [key, value] : texts) {
        out.push_back(',');
        appendKey(out, key);
        appendJsonString(out, value);
    }
    out.push_back(',');
    appendKey(out, kSizeKey);
    // A missing size is written as 0.
    out += std::to_string(info.torrentSize().value_or(0));
    out.push_back(',');
    appendKey(out, kAddConfirmedKey);
    out += std::to_string(info.addConfirmed());
    out.push_back(',');
    appendKey(out, kUrlKey);
    appendJsonString(out, info.torrentUrl());
    out.push_back(',');
    appendKey(out, kOrigUrlKey);
    appendJsonString(out, info.origUrl());
    out.push_back(',');
    appendKey(out, kCompletedKey);
    out += info.isCompleted() ? "true" : "false";
    // A time of 0 or less leaves the member out.
    if (int64_t added = info.addedTime(); added > 0) {
        out.push_back(',');
        appendKey(out, kAddedKey);
        out += std::to_string(added);
    }
    out.push_back('}');
}

}  // namespace

std::string TVFennTorrentData::archiveJsonStr(std::optional<uint64_t> journalSeq) const {
    // Same records and order as encodeArchive, but the text is built directly as
    // {"ltData":{...},"journalSeq":n}, with the number only when one is given.
    auto keys = torrentKeysByPriority();
    std::string out;
    // A guess of about 400 bytes per record to avoid regrowing; the string grows past it as
    // needed.
    out.reserve(keys.size() * 400 + 256);
    out += "{";
    appendKey(out, kLtDataKey);
    out += "{";
    appendKey(out, kClassKey);
    appendJsonString(out, kStoreClassName);
    out.push_back(',');
    appendKey(out, kTorrentsKey);
    out.push_back('[');
    bool first = true;
    for (const auto& key : keys) {
        if (!first) out.push_back(',');
        first = false;
        auto info = downloadInfoByString(key);
        // As in encodeArchiveWithKeys, a record gone since the keys were listed is written as the
        // placeholder.
        if (!info) info = placeholderRecord();
        appendRecord(out, *info);
    }
    out.push_back(']');
    // The request collections are small: the JSON library writes them.
    Json requests = requestsArchive();
    // Each request collection becomes a member of ltData, after torrents.
    for (auto& [key, value] : requests.items()) {
        out.push_back(',');
        appendKey(out, key.c_str());
        out += toJsonStr(value);
    }
    out += "}";
    // journalSeq sits in the root object, beside ltData rather than inside it.
    if (journalSeq) {
        out.push_back(',');
        appendKey(out, kJournalSeqKey);
        out += std::to_string(*journalSeq);
    }
    out += "}";
    return out;
}

TVFennTorrentData::Ptr TVFennTorrentData::fromArchiveJsonStr(std::string_view text,
                                                             uint64_t* journalSeq) {
    // Null when jsonToDict gives nothing or there is no ltData member.
    auto root = jsonToDict(text);
    if (!root) return nullptr;
    const Json* data = member(*root, kLtDataKey);
    if (!data) return nullptr;
    if (journalSeq) {
        const Json* seq = member(*root, kJournalSeqKey);
        *journalSeq = seq && seq->is_number_unsigned() ? seq->get<uint64_t>() : 0;
    }
    return initWithArchive(*data);
}

}  // namespace tvf
