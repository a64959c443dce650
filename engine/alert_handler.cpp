// What the engine does with libtorrent's alerts.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <filesystem>

#include "common/dir_utils.h"
#include "common/strings.h"
#include "engine/status_entry.h"
#include "media/play_list.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "store/url.h"
#include "system/log.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {
constexpr auto kStorageMoveDelay = std::chrono::seconds(7);
constexpr const char* kIncomplete = ".incomplete";

std::string joinPath(const std::string& folder, const std::string& rel) {
    return (fs::path(folder) / rel).string();
}
}  // namespace

void TVFennTorrent::updateFilteredTorrents(StatusList& list, StatusSet& set) {
    list.clear();
    list.reserve(set.size());
    for (auto& [handle, entry] : set) list.push_back(&entry);
}

void TVFennTorrent::askResumeData(const lt::torrent_handle& h) {
    h.save_resume_data({});
    iResumeAlerts.fetch_add(1);
}

void TVFennTorrent::callPage(const std::string& function, std::optional<std::string> arg) {
    auto d = delegate();
    if (!d) return;
    d->callJsOnMainThreadWithArgs(arg ? NKTJSCallArgs(function, std::move(*arg))
                                      : NKTJSCallArgs(function));
}

DownloadInfoPtr TVFennTorrent::downloadInfoByString(const std::string& key) const {
    auto data = ltData();
    return data ? data->downloadInfoByString(key) : nullptr;
}

bool TVFennTorrent::handleAlert(lt::alert* alert, StatusSet& set, StatusList& list) {
    if (!alert) return false;
    switch (alert->type()) {
        case lt::add_torrent_alert::alert_type: {
            auto* a = static_cast<lt::add_torrent_alert*>(alert);
            if (!a->error) {
                lt::torrent_handle h = a->handle;
                h.set_max_connections(50);
                h.set_max_uploads(-1);
                h.set_upload_limit(0);
                h.set_download_limit(0);
                // Per-torrent outgoing interfaces are gone; the session's apply.
                auto [it, inserted] = set.try_emplace(h, h.status(lt::status_flags_t::all()));
                if (inserted) list.push_back(&it->second);
                return true;
            }
            logError("failed to add torrent, errCode = %d, msg = %s", a->error.value(),
                     a->error.message());
            // The refused download leaves the store.
            std::string hash;
            if (a->params.ti) {
                hash = sha1Hash2String(keyHash(a->params.ti->info_hashes()));
            } else {
                hash = sha1Hash2String(keyHash(a->params.info_hashes));
            }
            if (auto info = hash.empty() ? nullptr : downloadInfoByString(hash)) {
                if (auto data = ltData())
                    data->removeDownloadInfobyString(info->torrentHash().value_or(hash));
            }
            return true;
        }
        case lt::torrent_removed_alert::alert_type: {
            auto* a = static_cast<lt::torrent_removed_alert*>(alert);
            lt::sha1_hash ih = keyHash(a->info_hashes);
            std::string hash = sha1Hash2String(ih);
            auto info = hash.empty() ? nullptr : downloadInfoByString(hash);
            if (!info) return false;
            std::string localCopy;
            if (auto name = info->torrentName(); name && !name->empty()) {
                localCopy = localTorrentFilePathFromSha1Hash(ih, *name);
            }
            if (auto data = ltData()) data->removeDownloadInfo(info);
            deleteFile(resumeFilePathFromInfoHash(ih));
            if (!localCopy.empty()) deleteFile(localCopy);
            callPage("RemoveDownload", toJsonStr(Json::array({hash})));
            return true;
        }
        case lt::metadata_received_alert::alert_type:
            return onMetadataReceived(static_cast<lt::metadata_received_alert*>(alert)->handle);
        case lt::metadata_failed_alert::alert_type: {
            auto* a = static_cast<lt::metadata_failed_alert*>(alert);
            logWarn("metadata_failed_alert, errCode = %d, msg = %s", a->error.value(),
                    a->message());
            return false;
        }
        case lt::state_update_alert::alert_type: {
            auto* a = static_cast<lt::state_update_alert*>(alert);
            bool changed = false;
            for (const lt::torrent_status& st : a->status) {
                auto it = set.find(st.handle);
                if (it == set.end()) continue;
                const lt::torrent_status& old = it->second.status;
                if (old.state != st.state ||
                    bool(old.flags & lt::torrent_flags::paused) !=
                        bool(st.flags & lt::torrent_flags::paused) ||
                    bool(old.flags & lt::torrent_flags::auto_managed) !=
                        bool(st.flags & lt::torrent_flags::auto_managed)) {
                    changed = true;
                }
                it->second.update(st);
            }
            if (changed) updateFilteredTorrents(list, set);
            return changed;
        }
        case lt::tracker_error_alert::alert_type: {
            auto* a = static_cast<lt::tracker_error_alert*>(alert);
            auto it = set.find(a->handle);
            if (it == set.end()) return false;
            if (a->times_in_row >= 4) {
                it->second.errorText = "Tracker update error";
                updateFilteredTorrents(list, set);
            }
            return false;
        }
        case lt::torrent_finished_alert::alert_type: {
            lt::torrent_handle h = static_cast<lt::torrent_finished_alert*>(alert)->handle;
            if (!h.is_valid()) return false;
            h.set_max_connections(25);
            std::string savePath = h.status(lt::torrent_handle::query_save_path).save_path;
            std::string part =
                endsWithCharacter(savePath, u'/') ? std::string(kIncomplete) + "/" : kIncomplete;
            std::string finalPath = savePath;
            for (size_t at; (at = finalPath.find(part)) != std::string::npos;)
                finalPath.erase(at, part.size());
            // ".../dl/.incomplete" becomes ".../dl", like the download folder itself.
            while (finalPath.size() > 1 && finalPath.back() == '/') finalPath.pop_back();
            if (finalPath != savePath) {
                scheduleAfter_(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kStorageMoveDelay),
                    [h, finalPath] {
                        h.move_storage(finalPath, lt::move_flags_t::always_replace_files);
                    });
            }
            return false;
        }
        case lt::storage_moved_failed_alert::alert_type: {
            auto* a = static_cast<lt::storage_moved_failed_alert*>(alert);
            logError("storage_moved_failed_alert, errCode = %d, msg = %s", a->error.value(),
                     a->message());
            return false;
        }
        case lt::storage_moved_alert::alert_type:
            return onStorageMoved(static_cast<lt::storage_moved_alert*>(alert)->handle);
        case lt::save_resume_data_alert::alert_type: {
            auto* a = static_cast<lt::save_resume_data_alert*>(alert);
            iResumeAlerts.fetch_sub(1);
            std::vector<char> buf = lt::write_resume_data_buf(a->params);
            DirUtils::saveFile(resumeFilePathFromInfoHash(keyHash(a->params.info_hashes)),
                               std::string_view(buf.data(), buf.size()));
            return false;
        }
        case lt::save_resume_data_failed_alert::alert_type:
            iResumeAlerts.fetch_sub(1);
            return false;
        case lt::torrent_paused_alert::alert_type: {
            lt::torrent_handle h = static_cast<lt::torrent_paused_alert*>(alert)->handle;
            if (h.is_valid() && h.need_save_resume_data()) askResumeData(h);
            return false;
        }
        case lt::file_error_alert::alert_type: {
            auto* a = static_cast<lt::file_error_alert*>(alert);
            auto it = set.find(a->handle);
            if (it == set.end()) return false;
            it->second.errorText = a->error.message();
            updateFilteredTorrents(list, set);
            return false;
        }
        case lt::file_completed_alert::alert_type: {
            auto* a = static_cast<lt::file_completed_alert*>(alert);
            auto ti = a->handle.torrent_file();
            if (!ti) return false;
            auto info = downloadInfoByString(sha1Hash2String(keyHash(ti->info_hashes())));
            if (!info || !info->torrentFolder()) return false;
            std::string path = joinPath(*info->torrentFolder(), ti->files().file_path(a->index));
            if (addCompletedFile(path) && playList) playList->avMetadataTaskAdd(path);
            return false;
        }
        default:
            return false;
    }
}

bool TVFennTorrent::onMetadataReceived(const lt::torrent_handle& h) {
    if (!h.is_valid()) return true;
    auto ti = h.torrent_file();
    if (!ti) return true;
    std::string hash = sha1Hash2String(keyHash(ti->info_hashes()));
    auto info = downloadInfoByString(hash);
    if (!info) {
        logError(
            "assertion failed: identify the torrent by hash when metadata is received; "
            "torrentHash = %@",
            hash);
        return false;
    }
    bool confirm = info->shouldConfirmTorrentAdd();
    if (confirm) {
        h.unset_flags(lt::torrent_flags::auto_managed);
        h.pause();
    }
    info->setTorrentName(ti->name());
    info->setTorrentSize(ti->total_size());
    std::string saved;
    if (auto ec = saveTorrentFileInResumeDir(*ti, saved)) {
        logError("Can't save local .torrent file, error code: %d", ec.value());
        return true;
    }
    if (info->torrentUrl().rfind("magnet:", 0) == 0) info->setTorrentUrl(fileUrlFromPath(saved));
    askResumeData(h);
    if (confirm) {
        std::weak_ptr<TVFennTorrent> weak = self_;
        runOnMain([weak, info] {
            if (auto e = weak.lock()) e->downloadWithTorrentFile(info);
        });
    } else {
        deliverTorrentAddedNotification(*info);
    }
    return true;
}

bool TVFennTorrent::onStorageMoved(const lt::torrent_handle& h) {
    if (!h.is_valid()) return true;
    askResumeData(h);
    lt::torrent_status st =
        h.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
    std::string newFolder = st.save_path;
    std::string oldFolder = joinPath(newFolder, std::string(kIncomplete) + "/");
    auto ti = h.torrent_file();
    auto info = ti ? downloadInfoByString(sha1Hash2String(keyHash(ti->info_hashes()))) : nullptr;
    if (info) {
        info->setTorrentFolder(newFolder);
        info->setCompleted(true);
        deliverTorrentCompletedNotification(*info);
    } else {
        logError("cant find downloadInfo in downloadsInfo after storage_moved !");
    }
    if (!ti) return true;
    Json moves = Json::array();
    for (lt::file_index_t i : ti->files().file_range()) {
        std::string rel = ti->files().file_path(i);
        std::string from = joinPath(oldFolder, rel);
        std::string to = joinPath(newFolder, rel);
        moveCompletedFile(from, to);
        moves.push_back({{"file", from}, {"newFile", to}});
    }
    if (!moves.empty() && playList) playList->avMetadataTaskMove(moves);
    return true;
}

}  // namespace tvf
