// Changes the user has been told about are on disk before they are told: an
// addition, a stop, a resume, a file choice, a removal request and a
// download's removal go to the list's journal (one small synced append each)
// before the page hears of them. The saved list, written at most every 30
// seconds, folds the journal in; at start the journal is replayed over it.
#include <cerrno>
#include <system_error>

#include "engine/torrent_engine.h"
#include "store/download_info.h"
#include "store/file_entry.h"
#include "store/list_journal.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace tvf {

namespace {

constexpr const char* kJournalSuffix = ".journal";

Json recordEntry(const TVFDownloadInfo& info) {
    Json e{{"op", "put"}, {"record", info.encodeArchive()}};
    // The file choice is libtorrent's once applied; until then only this
    // entry has it.
    if (auto files = info.files()) {
        Json list = Json::array();
        for (const auto& f : *files) {
            if (f) list.push_back({{"path", f->path()}, {"size", f->size()}, {"prio", f->prio()}});
        }
        e["files"] = std::move(list);
    }
    return e;
}

}  // namespace

ListJournal& TVFennTorrent::journal() {
    std::string path = tListDataPath() + kJournalSuffix;
    std::lock_guard lock(journalMutex_);
    if (!journal_ || journal_->path() != path) {
        uint64_t seq = journal_ ? journal_->lastSeq() : 0;
        journal_ = std::make_unique<ListJournal>(path);
        journal_->startAfter(seq);
    }
    return *journal_;
}

bool TVFennTorrent::journalEntries(std::vector<Json> entries,
                                   const std::vector<DownloadInfoPtr>& records) {
    if (entries.empty()) return true;
    ListJournal& j = journal();
    auto written = j.append(std::move(entries));
    std::string reason = written ? std::string() : written.error().reason;
    std::lock_guard lock(journalMutex_);
    if (!written) {
        if (!journalFailing_ || reason != journalFailReason_)
            logError("can't write the download list %@: %@", j.path(), reason);
        journalFailReason_ = reason;
        // The downloads show it until a write gets through.
        std::string text = "Not saved: " + reason;
        for (const auto& r : records) {
            if (!r) continue;
            r->setErrorMsg(text);
            unsavedRecords_.push_back(r);
        }
        journalFailing_ = true;
        noteListWriteLocked(false, j.path(), reason);
        return false;
    }
    if (journalFailing_) {
        logInfo("the download list %@ is written again", j.path());
        for (const auto& weak : unsavedRecords_) {
            if (auto r = weak.lock();
                r && r->errorMsg() && r->errorMsg()->rfind("Not saved: ", 0) == 0)
                r->setErrorMsg(std::nullopt);
        }
        unsavedRecords_.clear();
        journalFailing_ = false;
    }
    noteListWriteLocked(true, j.path(), {});
    return true;
}

void TVFennTorrent::noteListWriteLocked(bool ok, const std::string& path,
                                        const std::string& reason) {
    if (ok) {
        // Told again at the next failure once both files are written.
        if (!journalFailing_ && !listSaveFailing_) listFailureShown_ = false;
        return;
    }
    // Once per run of failures, not at every retry.
    if (listFailureShown_) return;
    listFailureShown_ = true;
    if (auto d = delegate()) d->listWriteFailed(path, reason);
}

bool TVFennTorrent::retryJournal() {
    {
        std::lock_guard lock(journalMutex_);
        if (!journalFailing_) return true;
    }
    // The kept entries go first, then this one.
    return journalEntries({Json{{"op", "noop"}}});
}

bool TVFennTorrent::journalRecord(const DownloadInfoPtr& info) {
    if (!info || !info->torrentKey()) return true;
    return journalEntries({recordEntry(*info)}, {info});
}

bool TVFennTorrent::journalRecords(const std::vector<DownloadInfoPtr>& infos) {
    std::vector<Json> entries;
    for (const auto& info : infos) {
        if (info && info->torrentKey()) entries.push_back(recordEntry(*info));
    }
    return journalEntries(std::move(entries), infos);
}

bool TVFennTorrent::journalGone(const std::string& key) {
    return journalEntries({Json{{"op", "del"}, {"key", key}}});
}

bool TVFennTorrent::journalRequest(const char* op, const std::string& key, int value) {
    Json e{{"op", op}, {"key", key}};
    if (std::string_view(op) == "remove") e["files"] = value;
    return journalEntries({std::move(e)}, {downloadInfoByString(key)});
}

void TVFennTorrent::replayJournal(TVFennTorrentData& data, uint64_t afterSeq) {
    std::string path = tListDataPath() + kJournalSuffix;
    auto held = ListJournal::read(path, afterSeq);
    if (!held) {
        // Left as it is: the appends that follow fail rather than write over
        // it, and the downloads say "Not saved" until it can be read.
        logError("%@; the changes it holds are not restored", held.error().message);
        return;
    }
    std::vector<Json> entries = std::move(held).value();
    uint64_t last = afterSeq;
    for (const Json& e : entries) {
        last = std::max(last, e["seq"].get<uint64_t>());
        std::string op = e.value("op", "");
        std::string key;
        if (auto k = e.find("key"); k != e.end() && k->is_string()) key = k->get<std::string>();
        if (op == "put") {
            auto record = e.find("record");
            auto info = record == e.end() ? nullptr : TVFDownloadInfo::initWithArchive(*record);
            if (!info) continue;
            if (auto files = e.find("files"); files != e.end() && files->is_array()) {
                auto list = std::make_shared<TVFDownloadInfo::Files>();
                for (const auto& f : *files) {
                    if (!f.is_object()) continue;
                    list->push_back(TVFFileEntryInStorage::fileEntryWithPath(
                        f.value("path", ""), f.value("size", int64_t{0}), f.value("prio", 1)));
                }
                info->setFiles(std::move(list));
            }
            data.restoreDownloadInfo(info);
        } else if (key.empty()) {
            continue;
        } else if (op == "del") {
            data.removeDownloadInfobyString(key);
        } else if (op == "stop") {
            data.removeResumeQueue(key);
            data.addStopQueue(key);
        } else if (op == "resume") {
            data.removeStopQueue(key);
            data.addResumeQueue(key);
        } else if (op == "remove") {
            data.setRemoveDownload(key, e.value("files", 0) == 1 ? 1 : 0);
        }
    }
    journal().startAfter(last);
    if (!entries.empty()) {
        logInfo("the download list takes %d changes from %@", static_cast<int>(entries.size()),
                path);
    }
}

}  // namespace tvf
