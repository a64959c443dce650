// The status loop: once a second it handles alerts, carries out the page's
// requests and reports every download to the page.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/status_entry.h"
#include "engine/status_text.h"
#include "media/play_list.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

bool finishedOrSeeding(const lt::torrent_status& st) {
    return st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
}

// Set on the status loop's thread while it runs a pass that alerts or a
// request brought between the second's passes: the totals keep the rhythm of
// once a second and go to the page on those passes only.
thread_local bool tExtraPass = false;

bool reported(const lt::torrent_status& st) {
    // A torrent that failed, or one stopped (by the user, or by libtorrent
    // on an error), is shown whatever its state: one whose file check failed
    // stays "checking" for good, and the user must see it to remove it. The
    // quick check of resume data at start is passed over.
    bool stopped = (st.flags & lt::torrent_flags::paused) &&
                   !(st.flags & lt::torrent_flags::auto_managed) &&
                   st.state != lt::torrent_status::checking_resume_data;
    return st.errc || stopped || st.state == lt::torrent_status::downloading_metadata ||
           st.state == lt::torrent_status::downloading || finishedOrSeeding(st);
}

}  // namespace

std::string_view TVFennTorrent::StatusEntry::hashText() {
    if (!(hashOf_ == status.info_hashes)) {
        hashOf_ = status.info_hashes;
        std::string text = sha1Hash2String(keyHash(hashOf_));
        hashSize_ = static_cast<uint8_t>(std::min(text.size(), sizeof hash_));
        std::memcpy(hash_, text.data(), hashSize_);
        std::string v2 = truncatedV2HashText(hashOf_);
        hasV2Hash_ = v2.size() == sizeof v2Hash_ && v2 != text;
        if (hasV2Hash_) std::memcpy(v2Hash_, v2.data(), sizeof v2Hash_);
        keyIsV2_ = false;
        infoGeneration_ = 0;
    }
    if (keyIsV2_) return {v2Hash_, sizeof v2Hash_};
    return {hash_, hashSize_};
}

const DownloadInfoPtr& TVFennTorrent::StatusEntry::record(const TVFennTorrentData* data,
                                                          uint64_t generation) {
    hashText();
    if (!data) {
        info_.reset();
        infoGeneration_ = 0;
    } else if (infoGeneration_ != generation || generation == 0) {
        info_ = data->downloadInfoByString(std::string_view(hash_, hashSize_));
        keyIsV2_ = false;
        if (!info_ && hasV2Hash_) {
            info_ = data->downloadInfoByString(std::string_view(v2Hash_, sizeof v2Hash_));
            keyIsV2_ = info_ != nullptr;
        }
        infoGeneration_ = generation;
    }
    return info_;
}

const std::string& TVFennTorrent::StatusEntry::torrentFilePath(std::string_view key,
                                                               const std::string& name,
                                                               const std::string& dir,
                                                               uint64_t dirSerial) {
    if (fileDirSerial_ != dirSerial || fileKey_ != key || fileName_ != name) {
        fileKey_ = key;
        fileName_ = name;
        fileDirSerial_ = dirSerial;
        file_ = localTorrentFilePathIn(dir, fileKey_, name);
    }
    return file_;
}

const std::string& TVFennTorrent::StatusEntry::ratio() {
    if (ratioUp_ != status.all_time_upload || ratioDown_ != status.all_time_download) {
        ratioUp_ = status.all_time_upload;
        ratioDown_ = status.all_time_download;
        ratio_ = ratioText(ratioUp_, ratioDown_);
    }
    return ratio_;
}

std::string TVFennTorrent::statusRecord(StatusEntry& entry, const TVFDownloadInfo& info,
                                        const std::string& resumeDir, uint64_t resumeDirSerial,
                                        bool sessionPaused, bool vpnBlocked, int64_t& downSpeed,
                                        int64_t& upSpeed) {
    static const std::string kRetrieving = "Retrieving metadata ...";
    static const std::string kNoName;
    const lt::torrent_status& st = entry.status;
    // A torrent without peers has a record made of its status, its store
    // record and the pass's settings only: while none of them changed, the
    // text made last time is the text. The record's revision is read before
    // any of its fields.
    StatusEntry::RecordInputs inputs{entry.serial(),  &info,         info.revision(),
                                     resumeDirSerial, sessionPaused, vpnBlocked};
    bool keep = st.num_peers == 0;
    if (keep) {
        if (const std::string* kept = entry.keptRecord(inputs)) {
            downSpeed = 0;
            upSpeed = 0;
            return *kept;
        }
    }
    auto ti = st.torrent_file.lock();
    bool metadataValid = ti && ti->piece_length() > 0;
    const std::string* name = &kNoName;
    const std::string* file = &kNoName;
    if (metadataValid) {
        name = &ti->name();
        if (!name->empty())
            file = &entry.torrentFilePath(entry.hashText(), *name, resumeDir, resumeDirSerial);
    } else if (st.state == lt::torrent_status::downloading_metadata) {
        name = &kRetrieving;
    }

    // Speeds and peer figures come from the peer list; a torrent without
    // connected peers has an empty one.
    downSpeed = 0;
    upSpeed = 0;
    int64_t peers = 0, seeders = 0;
    if (st.num_peers > 0 && st.handle.is_valid()) {
        std::vector<lt::peer_info> list;
        st.handle.get_peer_info(list);
        peers = static_cast<int64_t>(list.size());
        for (const auto& p : list) {
            downSpeed += p.down_speed;
            upSpeed += p.up_speed;
            if (p.flags & lt::peer_info::seed) ++seeders;
        }
    }

    bool completed = info.isCompleted();
    std::string eta;
    if (completed) {
        eta = "-";
    } else if (downSpeed != 0) {
        eta = etaText((st.total_wanted - st.total_wanted_done) / downSpeed);
    } else {
        eta = "\u221E";
    }

    std::optional<std::string> recordError = info.errorMsg();
    std::string_view error;
    if (sessionPaused && vpnBlocked) {
        error = "Stopped due to VPN setting";
    } else if (recordError && !recordError->empty()) {
        error = *recordError;
    } else if (downSpeed == 0 && upSpeed == 0 && !finishedOrSeeding(st)) {
        error = entry.errorText();
    }

    auto sessId = info.torrentSessId();
    std::string id = sessId ? std::to_string(*sessId) : std::string();
    std::string url = info.torrentUrl();
    std::string origUrl = info.origUrl();
    std::string category = info.torrentCategory();
    std::optional<std::string> folder = info.torrentFolder();
    StatusRecordFields f;
    f.id = id;
    f.url = url;
    f.origUrl = origUrl;
    f.hash = entry.hashText();
    f.category = category;
    if (folder) f.folder = *folder;
    f.name = *name;
    f.size = info.torrentSize().value_or(0);
    f.file = *file;
    f.paused = bool(st.flags & lt::torrent_flags::paused) || sessionPaused;
    f.completed = completed;
    f.percent = percentDone(finishedOrSeeding(st), st.total_wanted, st.total_wanted_done);
    f.downSpeed = downSpeed;
    f.upSpeed = upSpeed;
    f.eta = eta;
    f.peers = peers;
    f.seeders = seeders;
    f.leechers = peers - seeders;
    f.ratio = entry.ratio();
    f.error = error;
    f.added = info.addedTime();
    std::string text = statusRecordText(f);
    if (keep) entry.keepRecord(inputs, text);
    return text;
}

bool TVFennTorrent::runStatusPass() {
    if (mustQuit) return false;
    if (!statusSet_) statusSet_ = std::make_unique<StatusSet>();
    StatusSet& set = *statusSet_;
    StatusList& list = statusList_;
    bool changed = std::exchange(alertsChanged_, false);
    // Writes that failed (a full disk) are tried again until they get through.
    retryJournal();
    if (listSaveFailing_ && torrentListSaveRequestsQueued.load() == 0) saveTorrentListAsync();
    if (m_ses) {
        m_ses->post_torrent_updates(kStatusQuery);
        std::vector<lt::alert*> alerts;
        m_ses->pop_alerts(&alerts);
        for (lt::alert* a : alerts) changed = handleAlert(a, set, list) || changed;
    }

    int64_t totalDown = 0, totalUp = 0;
    int running = 0;
    bool sessionPaused = m_ses && m_ses->is_paused();
    bool vpnBlocked = false;
    if (sessionPaused && vpnTrafficEnabled) {
        auto d = delegate();
        vpnBlocked = !(d && d->isVpnConnected());
    }
    auto data = ltData();
    // Records are looked up again only after the store's keys changed.
    uint64_t generation = data ? data->lookupGeneration() : 0;
    auto pageDelegate = delegate();
    // The page's requests as they stand at the start of the pass: asking the
    // store once per pass, not four times per torrent, keeps an idle pass
    // cheap with thousands of torrents. A request filed during the pass is
    // carried out on the next one.
    std::unordered_set<std::string> stopRequests, resumeRequests, prioRequests;
    std::unordered_map<std::string, int32_t> removeRequests;
    if (data) {
        stopRequests = data->stoppedTorrents();
        resumeRequests = data->resumedTorrents();
        prioRequests = data->updatedFilesPriosTorrents();
        removeRequests = data->removedTorrents();
    }
    // The records' local .torrent paths lie in the resume folder as it
    // stands at the start of the pass.
    std::string resumeDir = m_strResumeDir.get();
    if (resumeDir != resumeDirSeen_) {
        resumeDirSeen_ = resumeDir;
        ++resumeDirSerial_;
    }
    bool keyRequests = !stopRequests.empty() || !resumeRequests.empty() || !removeRequests.empty();
    // The list holds the torrents of the session: entries come with the add
    // alerts and go with the removal alerts, and lost alerts make the list
    // read anew from the session. So an idle torrent's handle is not asked
    // whether it is valid; requests, which act on it, still ask.
    for (StatusEntry* entry : list) {
        if (mustQuit) break;
        lt::torrent_status& st = entry->status;
        const lt::torrent_handle& h = st.handle;
        const DownloadInfoPtr& info = entry->record(data.get(), generation);
        std::string_view hash = entry->hashText();
        if (!info) {
            logError(
                "abnormal: filtered torrent status not found in self.ltdata.downloadsInfo, "
                "torrentHash = %@",
                std::string(hash));
            continue;
        }
        // Without requests by key, an idle pass needs no key.
        std::string key =
            keyRequests ? info->torrentKey().value_or(std::string(hash)) : std::string();
        bool stop = keyRequests && stopRequests.count(key);
        bool resume = keyRequests && resumeRequests.count(key);
        int32_t removal = keyRequests && removeRequests.count(key) ? getRemoveDownload(key)
                                                                   : TVFennTorrentData::kRemoveNone;
        bool remove = removal == 0 || removal == 1;
        bool prio = !prioRequests.empty() && prioRequests.count(std::string(hash));
        // Requests act on the handle, which must still name a torrent.
        if ((stop || resume || remove || prio) && !h.is_valid())
            stop = resume = remove = prio = false;

        if (stop && removeStopQueue(key)) {
            h.unset_flags(lt::torrent_flags::auto_managed);
            h.pause();
            changed = true;
        }
        if (resume && removeResumeQueue(key)) {
            h.set_flags(lt::torrent_flags::auto_managed);
            // A torrent held back by a full disk or another file error
            // downloads again once the user resumes it (space freed, say).
            h.unset_flags(lt::torrent_flags::upload_mode);
            h.clear_error();
            h.resume();
            // Saved at once, so that a crash does not bring back the stop.
            askResumeData(h);
            changed = true;
        }
        // Asked of libtorrent already: the record goes with its removal alert.
        if (removal == TVFennTorrentData::kRemoveMarked || removing_.count(h)) continue;
        if (remove) {
            auto ti = st.torrent_file.lock();
            bool metadataValid = ti && ti->piece_length() > 0;
            if (metadataValid && info->torrentFolder()) {
                for (lt::file_index_t f : ti->files().file_range()) {
                    if (ti->files().pad_file_at(f)) continue;
                    std::string path =
                        (fs::path(*info->torrentFolder()) / ti->files().file_path(f)).string();
                    removeCompletedFile(path);
                    if (playList) playList->avMetadataTaskDelete(path);
                }
            }
            m_ses->remove_torrent(h,
                                  removal == 1 ? lt::session::delete_files : lt::remove_flags_t{});
            // Carried out: later passes must not remove it again before the
            // session confirms. The request itself stays saved until then, so
            // that a program that ends first carries it out at its next start.
            removing_.insert(h);
            changed = true;
            continue;
        }
        if (prio && removeUpdatedFilesPriosQueue(std::string(hash))) {
            if (auto files = info->files()) {
                std::vector<lt::download_priority_t> prios;
                prios.reserve(files->size());
                for (const auto& f : *files) {
                    prios.push_back(
                        lt::download_priority_t(toLibtorrentPriority(f ? f->prio() : 1)));
                }
                h.prioritize_files(prios);
                // The hold kept while the user chose ends.
                h.set_download_limit(0);
                info->setAddConfirmed(TVFAddSelectionApplied);
                h.set_flags(lt::torrent_flags::auto_managed);
                h.resume();
                changed = true;
            }
        }
        info->setCompleted(finishedOrSeeding(st));
        // Lists of earlier versions kept no time: libtorrent's, which its
        // resume data has kept since the download was first added, stands in.
        if (info->addedTime() <= 0 && st.added_time > 0)
            info->setAddedTime(static_cast<int64_t>(st.added_time) * 1000);
        if (!(st.flags & lt::torrent_flags::paused) && !st.errc) ++running;
        if (changed) {
            if (mustQuit) return false;
            saveTorrentListAsync();
        }
        if (!reported(st)) continue;
        int64_t down = 0, up = 0;
        std::string text = statusRecord(*entry, *info, resumeDir, resumeDirSerial_, sessionPaused,
                                        vpnBlocked, down, up);
        if (pageDelegate) {
            pageDelegate->callJsOnMainThreadWithArgs(
                NKTJSCallArgs("UpdateDownloads", std::move(text)));
        }
        totalDown += down;
        totalUp += up;
    }
    if (changed && list.empty() && !mustQuit) saveTorrentListAsync();
    runningTransfers_ = sessionPaused ? 0 : running;
    if (!tExtraPass) {
        callPage("ShowTotalSpeeds",
                 toJsonStr(Json{{"totalDownloadSpeed", totalDown}, {"totalUploadSpeed", totalUp}}));
    }
    return !mustQuit;
}

void TVFennTorrent::wakeStatusLoop() {
    { std::lock_guard lock(loopWake_->mutex); }
    loopWake_->cv.notify_all();
}

void TVFennTorrent::requestStatusPass() {
    {
        std::lock_guard lock(loopWake_->mutex);
        loopWake_->pass = true;
    }
    loopWake_->cv.notify_all();
}

namespace {

// Alerts whose outcome the page shows at once rather than at the next pass.
bool reportAtOnce(const lt::alert* a) {
    switch (a->type()) {
        case lt::torrent_finished_alert::alert_type:
        case lt::torrent_error_alert::alert_type:
        case lt::file_error_alert::alert_type:
        case lt::metadata_received_alert::alert_type:
        case lt::metadata_failed_alert::alert_type:
        case lt::storage_moved_alert::alert_type:
        case lt::storage_moved_failed_alert::alert_type:
        case lt::torrent_removed_alert::alert_type:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool TVFennTorrent::takeAlertsBetweenPasses() {
    if (mustQuit || !m_ses) return false;
    if (!statusSet_) statusSet_ = std::make_unique<StatusSet>();
    StatusSet& set = *statusSet_;
    StatusList& list = statusList_;
    std::vector<lt::alert*> alerts;
    m_ses->pop_alerts(&alerts);
    bool urgent = false;
    for (lt::alert* a : alerts) {
        if (reportAtOnce(a)) {
            urgent = true;
            // The status the next pass reports is the one after this alert,
            // not the one libtorrent sent before it.
            auto* ta = dynamic_cast<lt::torrent_alert*>(a);
            if (ta && a->type() != lt::torrent_removed_alert::alert_type) {
                if (auto it = set.find(ta->handle); it != set.end()) {
                    try {
                        it->second.update(ta->handle.status(kStatusQuery));
                    } catch (const lt::system_error&) {
                        // removed meanwhile: its removal alert follows
                    }
                }
            }
        }
        alertsChanged_ = handleAlert(a, set, list) || alertsChanged_;
    }
    if (urgent) updateFilteredTorrents(list, set);
    return urgent;
}

void TVFennTorrent::getTorrentAlertsLoop() {
    // Passes start a second apart, however long each takes. After a pass
    // that overran its second the next follows at once, and the rhythm goes
    // on from there rather than running missed passes back to back.
    // Alerts arriving in between are handled as they come; a finish, an
    // error, metadata or a move, and a request the user waits on, bring an
    // extra pass at once, and the rhythm stays.
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    std::shared_ptr<LoopWake> wake = loopWake_;
    if (m_ses) {
        // Called on libtorrent's thread: nothing there but the wake-up.
        m_ses->set_alert_notify([wake] {
            {
                std::lock_guard lock(wake->mutex);
                wake->alerts = true;
            }
            wake->cv.notify_all();
        });
    }
    while (runStatusPass()) {
        next += std::chrono::seconds(1);
        next = std::max(next, Clock::now());
        for (;;) {
            bool pass = false;
            {
                std::unique_lock lock(wake->mutex);
                if (!wake->cv.wait_until(lock, next, [&] {
                        return mustQuit.load() || wake->alerts || wake->pass;
                    })) {
                    break;
                }
                if (mustQuit) return;
                wake->alerts = false;
                pass = std::exchange(wake->pass, false);
            }
            if (takeAlertsBetweenPasses() || pass) {
                tExtraPass = true;
                bool goOn = runStatusPass();
                tExtraPass = false;
                if (!goOn) return;
            }
        }
    }
}

}  // namespace tvf
