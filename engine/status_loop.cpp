// The status loop: once a second it handles alerts, carries out the page's
// requests and reports every download to the page.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cinttypes>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "engine/status_entry.h"
#include "engine/status_text.h"
#include "media/play_list.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

std::string etaText(int64_t secondsLeft) {
    int64_t s = secondsLeft < 0 ? 0 : secondsLeft;
    int64_t h = s / 3600;
    int64_t m = (s - h * 3600) / 60;
    int64_t r = s % 60;
    char buf[64];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "h %" PRId64 "m %" PRId64 "s", h, m, r);
    } else if (m != 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "m %" PRId64 "s", m, r);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRId64 "s", r);
    }
    return buf;
}

std::string ratioText(int64_t uploaded, int64_t downloaded) {
    float ratio =
        downloaded > 0 ? static_cast<float>(uploaded) / static_cast<float>(downloaded) : 0.0f;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(ratio));
    return buf;
}

int percentDone(bool finishedOrSeeding, int64_t wanted, int64_t wantedDone) {
    if (finishedOrSeeding || wanted == wantedDone) {
        return (wanted == 0 && wantedDone == 0) ? 0 : 100;
    }
    if (wanted <= 0) return 0;
    return static_cast<int>(static_cast<float>(wantedDone) * 100.0f / static_cast<float>(wanted));
}

namespace {

bool finishedOrSeeding(const lt::torrent_status& st) {
    return st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
}

bool reported(const lt::torrent_status& st) {
    return st.state == lt::torrent_status::downloading_metadata ||
           st.state == lt::torrent_status::downloading || finishedOrSeeding(st);
}

}  // namespace

Json TVFennTorrent::statusRecord(const StatusEntry& entry, const TVFDownloadInfo& info,
                                 bool sessionPaused, bool vpnBlocked, int64_t& downSpeed,
                                 int64_t& upSpeed) {
    const lt::torrent_status& st = entry.status;
    auto ti = st.torrent_file.lock();
    bool metadataValid = ti && ti->piece_length() > 0;
    std::string name;
    std::string file;
    if (metadataValid) {
        name = ti->name();
        if (!name.empty())
            file = localTorrentFilePathFromSha1Hash(keyHash(ti->info_hashes()), name);
    } else if (st.state == lt::torrent_status::downloading_metadata) {
        name = "Retrieving metadata ...";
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
    std::string eta = "\u221E";
    if (completed) {
        eta = "-";
    } else if (downSpeed != 0) {
        eta = etaText((st.total_wanted - st.total_wanted_done) / downSpeed);
    }

    std::string error;
    std::string recordError = info.errorMsg().value_or("");
    if (sessionPaused && vpnBlocked) {
        error = "Stopped due to VPN setting";
    } else if (!recordError.empty()) {
        error = recordError;
    } else if (downSpeed == 0 && upSpeed == 0 && !finishedOrSeeding(st)) {
        error = entry.errorText;
    }

    Json r = Json::object();
    r["id"] = info.torrentSessId() ? std::to_string(*info.torrentSessId()) : std::string();
    r["url"] = info.torrentUrl();
    r["origUrl"] = info.origUrl();
    r["hash"] = sha1Hash2String(keyHash(st.info_hashes));
    r["category"] = info.torrentCategory();
    r["folder"] = info.torrentFolder().value_or("");
    r["name"] = name;
    r["size"] = info.torrentSize().value_or(0);
    r["file"] = file;
    r["paused"] = bool(st.flags & lt::torrent_flags::paused) || sessionPaused;
    r["completed"] = completed;
    r["percent"] = percentDone(finishedOrSeeding(st), st.total_wanted, st.total_wanted_done);
    r["downSpeed"] = downSpeed;
    r["upSpeed"] = upSpeed;
    r["eta"] = eta;
    r["peers"] = peers;
    r["seeders"] = seeders;
    r["leechers"] = peers - seeders;
    r["ratio"] = ratioText(st.all_time_upload, st.all_time_download);
    r["error"] = error;
    return r;
}

bool TVFennTorrent::runStatusPass() {
    if (mustQuit) return false;
    if (!statusSet_) statusSet_ = std::make_unique<StatusSet>();
    StatusSet& set = *statusSet_;
    StatusList& list = statusList_;
    bool changed = false;
    if (m_ses) {
        m_ses->post_torrent_updates(kStatusQuery);
        std::vector<lt::alert*> alerts;
        m_ses->pop_alerts(&alerts);
        for (lt::alert* a : alerts) changed = handleAlert(a, set, list) || changed;
    }

    int64_t totalDown = 0, totalUp = 0;
    bool sessionPaused = m_ses && m_ses->is_paused();
    bool vpnBlocked = false;
    if (sessionPaused && vpnTrafficEnabled) {
        auto d = delegate();
        vpnBlocked = !(d && d->isVpnConnected());
    }
    auto data = ltData();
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
    for (size_t i = 0; i < list.size();) {
        if (mustQuit) break;
        StatusEntry* entry = list[i];
        lt::torrent_status& st = entry->status;
        lt::torrent_handle h = st.handle;
        if (!h.is_valid()) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            set.erase(h);
            continue;
        }
        ++i;
        std::string hash = sha1Hash2String(keyHash(st.info_hashes));
        auto info = data ? data->downloadInfoByString(hash) : nullptr;
        if (!info) {
            logError(
                "abnormal: filtered torrent status not found in self.ltdata.downloadsInfo, "
                "torrentHash = %@",
                hash);
            continue;
        }
        std::string key = info->torrentKey().value_or(hash);
        auto ti = st.torrent_file.lock();
        bool metadataValid = ti && ti->piece_length() > 0;

        if (stopRequests.count(key) && removeStopQueue(key)) {
            h.unset_flags(lt::torrent_flags::auto_managed);
            h.pause();
            changed = true;
        }
        if (resumeRequests.count(key) && removeResumeQueue(key)) {
            h.set_flags(lt::torrent_flags::auto_managed);
            h.resume();
            changed = true;
        }
        int32_t removal =
            removeRequests.count(key) ? getRemoveDownload(key) : TVFennTorrentData::kRemoveNone;
        if (removal == TVFennTorrentData::kRemoveMarked) continue;
        if (removal == 0 || removal == 1) {
            if (metadataValid && info->torrentFolder()) {
                for (lt::file_index_t f : ti->files().file_range()) {
                    std::string path =
                        (fs::path(*info->torrentFolder()) / ti->files().file_path(f)).string();
                    removeCompletedFile(path);
                    if (playList) playList->avMetadataTaskDelete(path);
                }
            }
            m_ses->remove_torrent(h,
                                  removal == 1 ? lt::session::delete_files : lt::remove_flags_t{});
            // Carried out: later passes must not remove it again before the
            // session confirms.
            setRemoveDownload(key, TVFennTorrentData::kRemoveMarked);
            changed = true;
            continue;
        }
        if (prioRequests.count(hash) && removeUpdatedFilesPriosQueue(hash)) {
            if (auto files = info->files()) {
                std::vector<lt::download_priority_t> prios;
                prios.reserve(files->size());
                for (const auto& f : *files) {
                    prios.push_back(
                        lt::download_priority_t(toLibtorrentPriority(f ? f->prio() : 1)));
                }
                h.prioritize_files(prios);
                info->setAddConfirmed(TVFAddSelectionApplied);
                h.set_flags(lt::torrent_flags::auto_managed);
                h.resume();
                changed = true;
            }
        }
        info->setCompleted(finishedOrSeeding(st));
        if (changed) {
            if (mustQuit) return false;
            saveTorrentListAsync();
        }
        if (!reported(st)) continue;
        int64_t down = 0, up = 0;
        Json record = statusRecord(*entry, *info, sessionPaused, vpnBlocked, down, up);
        callPage("UpdateDownloads", toJsonStr(Json::array({std::move(record)})));
        totalDown += down;
        totalUp += up;
    }
    if (changed && list.empty() && !mustQuit) saveTorrentListAsync();
    callPage("ShowTotalSpeeds",
             toJsonStr(Json{{"totalDownloadSpeed", totalDown}, {"totalUploadSpeed", totalUp}}));
    return !mustQuit;
}

void TVFennTorrent::wakeStatusLoop() {
    { std::lock_guard lock(loopMutex_); }
    loopCv_.notify_all();
}

void TVFennTorrent::getTorrentAlertsLoop() {
    while (runStatusPass()) {
        std::unique_lock lock(loopMutex_);
        loopCv_.wait_for(lock, std::chrono::seconds(1), [this] { return mustQuit.load(); });
    }
}

}  // namespace tvf
