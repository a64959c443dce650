// What the engine does with libtorrent's alerts.
#include <sys/stat.h>
#include <unistd.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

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
// A finished torrent's move out of the incomplete folder is scheduled this long after its finish;
// onTorrentFinished converts it to milliseconds for scheduleAfter_.
constexpr auto kStorageMoveDelay = std::chrono::seconds(7);
// Name of the subfolder that holds unfinished data; onStorageMoved rebuilds the old folder as the
// new folder plus this name, and the move-failure log names it.
constexpr const char* kIncomplete = ".incomplete";
// The start of a download's error text when its files could not be moved.
constexpr const char* kMoveFailedPrefix = "Can't move the files out of .incomplete: ";

// Uses std::filesystem's operator/, so an absolute rel replaces folder outright; for example,
// folder "/dl" and rel "a/b.mkv" give "/dl/a/b.mkv".
std::string joinPath(const std::string& folder, const std::string& rel) {
    return (fs::path(folder) / rel).string();
}

// Both states mean every wanted piece is on disk; the resync and finish logic treat them alike.
bool finishedOrSeeding(const lt::torrent_status& st) {
    return st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
}

// Callers take a result equal to savePath as meaning the data already sits in its final folder, so
// no move is needed.
std::string finalFolder(const std::string& savePath) {
    return finalFolderOf(savePath);
}

// DroppedAlerts needs one bit per alert type libtorrent knows, so resyncWithSession can test any
// alert_type value as a bit index.
static_assert(lt::abi_alert_count == TVFennTorrent::DroppedAlerts().size());
}  // namespace

// The list holds pointers into the set's entries, so it is rebuilt from the set after entries
// change; its order follows the set's iteration order.
void TVFennTorrent::updateFilteredTorrents(StatusList& list, StatusSet& set) {
    list.clear();
    list.reserve(set.size());
    for (auto& [handle, entry] : set) list.push_back(&entry);
}

// Each request brings back exactly one save_resume_data_alert or save_resume_data_failed_alert,
// and both decrement iResumeAlerts, so the counter tracks requests still in flight.
void TVFennTorrent::askResumeData(const lt::torrent_handle& h) {
    h.save_resume_data({});
    iResumeAlerts.fetch_add(1);
}

// Without a delegate the call is silently dropped; an argument, when given, is moved into the call
// args.
void TVFennTorrent::callPage(const std::string& function, std::optional<std::string> arg) {
    auto d = delegate();
    if (!d) return;
    d->callJsOnMainThreadWithArgs(arg ? NKTJSCallArgs(function, std::move(*arg))
                                      : NKTJSCallArgs(function));
}

// Yields null when no store is loaded.
DownloadInfoPtr TVFennTorrent::downloadInfoByString(const std::string& key) const {
    auto data = ltData();
    return data ? data->downloadInfoByString(key) : nullptr;
}

// A null alert returns false; otherwise the result is whatever the matching case returns, and for
// state updates that is whether a shown state changed.
bool TVFennTorrent::handleAlert(lt::alert* alert, StatusSet& set, StatusList& list) {
    if (!alert) return false;
    // Wrapped in a lambda so that one try block below covers every case.
    auto handle = [&]() -> bool {
        switch (alert->type()) {
            case lt::add_torrent_alert::alert_type: {
                auto* a = static_cast<lt::add_torrent_alert*>(alert);
                if (!a->error) {
                    lt::torrent_handle h = a->handle;
                    onTorrentAdded(h);
                    // try_emplace leaves an existing entry and its status untouched, and the list
                    // only gains a pointer when a new entry was actually inserted, so a repeated
                    // add alert is not listed twice.
                    auto [it, inserted] = set.try_emplace(h, h.status(lt::status_flags_t::all()));
                    if (inserted) list.push_back(&it->second);
                    return true;
                }
                logError("failed to add torrent, errCode = %d, msg = %s", a->error.value(),
                         a->error.message());
                // A torrent already in the session is the one its record names:
                // that record stays. Any other refused download leaves the store.
                if (a->error == lt::errors::duplicate_torrent) return true;
                // With metadata the hashes come from the torrent file; a magnet add has only the
                // params' info_hashes.
                auto info = downloadInfoByHashes(a->params.ti ? a->params.ti->info_hashes()
                                                              : a->params.info_hashes);
                if (info) {
                    auto key = info->torrentKey();
                    if (auto data = ltData()) data->removeDownloadInfo(info);
                    // The key is read before the record leaves the store, then its journal entry
                    // is dropped.
                    if (key) journalGone(*key);
                }
                return true;
            }
            case lt::torrent_removed_alert::alert_type: {
                auto* a = static_cast<lt::torrent_removed_alert*>(alert);
                removing_.erase(a->handle);
                // The handle no longer names a torrent but still compares equal
                // to the entry's.
                if (auto it = set.find(a->handle); it != set.end()) {
                    // The pointer leaves the list before the entry leaves the set, so the list
                    // never points at a freed entry.
                    list.erase(std::remove(list.begin(), list.end(), &it->second), list.end());
                    set.erase(it);
                }
                // A pending move for this torrent can no longer finish, so it is forgotten.
                movesPending_.erase(a->handle);
                return onTorrentRemoved(a->info_hashes);
            }
            case lt::metadata_received_alert::alert_type:
                return onMetadataReceived(static_cast<lt::metadata_received_alert*>(alert)->handle);
            case lt::metadata_failed_alert::alert_type: {
                auto* a = static_cast<lt::metadata_failed_alert*>(alert);
                logWarn("metadata_failed_alert, errCode = %d, msg = %s", a->error.value(),
                        a->message());
                // A metadata failure only logs; the torrent stays as it is.
                return false;
            }
            case lt::state_update_alert::alert_type: {
                auto* a = static_cast<lt::state_update_alert*>(alert);
                bool changed = false;
                // Only torrents already in the set are updated; statuses of handles whose add
                // alert has not been handled yet are skipped.
                for (const lt::torrent_status& st : a->status) {
                    auto it = set.find(st.handle);
                    if (it == set.end()) continue;
                    const lt::torrent_status& old = it->second.status;
                    // Only a change of state, paused flag or auto-managed flag counts and rebuilds
                    // the list; progress and other fields are refreshed in place by update.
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
                // times_in_row counts consecutive failures; the first three are ignored, and from
                // the fourth on the download shows the error.
                if (a->times_in_row >= 4) {
                    it->second.setErrorText("Tracker update error");
                    updateFilteredTorrents(list, set);
                }
                return false;
            }
            case lt::torrent_finished_alert::alert_type: {
                lt::torrent_handle h = static_cast<lt::torrent_finished_alert*>(alert)->handle;
                // A handle whose torrent is already gone is ignored.
                if (!h.is_valid()) return false;
                // query_save_path is needed for save_path to be filled in the returned status.
                onTorrentFinished(h, h.status(lt::torrent_handle::query_save_path).save_path);
                return false;
            }
            case lt::storage_moved_failed_alert::alert_type: {
                auto* a = static_cast<lt::storage_moved_failed_alert*>(alert);
                // With the move ended, even in failure, a later finish may schedule a new one.
                movesPending_.erase(a->handle);
                onStorageMoveFailed(a->handle, a->error, a->file_path());
                return false;
            }
            case lt::storage_moved_alert::alert_type: {
                lt::torrent_handle h = static_cast<lt::storage_moved_alert*>(alert)->handle;
                movesPending_.erase(h);
                return onStorageMoved(h);
            }
            case lt::alerts_dropped_alert::alert_type: {
                auto* a = static_cast<lt::alerts_dropped_alert*>(alert);
                logWarn(
                    "libtorrent dropped alerts of %d types; reading the torrents from the session",
                    static_cast<int>(a->dropped_alerts.count()));
                // Without the lost alerts, the set, list and store are brought back in line by
                // reading every torrent from the session.
                return resyncWithSession(a->dropped_alerts, set, list);
            }
            case lt::save_resume_data_alert::alert_type: {
                auto* a = static_cast<lt::save_resume_data_alert*>(alert);
                iResumeAlerts.fetch_sub(1);
                // The resume data is bencoded and written to a file named from the torrent's
                // info-hash text.
                std::vector<char> buf = lt::write_resume_data_buf(a->params);
                DirUtils::saveFile(resumeFilePathFromTorrentHash(keyTextOf(a->params.info_hashes)),
                                   std::string_view(buf.data(), buf.size()));
                return false;
            }
            case lt::save_resume_data_failed_alert::alert_type:
                // A failed save still ends the request, so the counter is decremented here too.
                iResumeAlerts.fetch_sub(1);
                return false;
            case lt::torrent_paused_alert::alert_type: {
                lt::torrent_handle h = static_cast<lt::torrent_paused_alert*>(alert)->handle;
                // A paused torrent with unsaved changes has its resume data written now.
                if (h.is_valid() && h.need_save_resume_data()) askResumeData(h);
                return false;
            }
            case lt::file_error_alert::alert_type: {
                auto* a = static_cast<lt::file_error_alert*>(alert);
                auto it = set.find(a->handle);
                if (it == set.end()) return false;
                // The file error is shown on the download, and the list is rebuilt so it appears.
                it->second.setFileErrorText(a->error.message());
                updateFilteredTorrents(list, set);
                return false;
            }
            case lt::file_completed_alert::alert_type: {
                auto* a = static_cast<lt::file_completed_alert*>(alert);
                // A torrent without metadata has no file list, so nothing is recorded.
                auto ti = a->handle.torrent_file();
                if (!ti) return false;
                auto info = downloadInfoByHashes(ti->info_hashes());
                if (!info || !info->torrentFolder()) return false;
                std::string path =
                    joinPath(*info->torrentFolder(), ti->files().file_path(a->index));
                // The file goes to the play list's metadata queue only when addCompletedFile
                // returns true.
                if (addCompletedFile(path) && playList) playList->avMetadataTaskAdd(path);
                return false;
            }
            case lt::listen_succeeded_alert::alert_type:
                // Sockets reopened later: a new address, a new interface.
                widenUdpReceiveBuffer(*static_cast<lt::listen_succeeded_alert*>(alert));
                return false;
            default:
                return false;
        }
    };
    // A torrent removed while its alert waited (a removal carried out at
    // start, say) has a handle that throws on use; its removal alert
    // follows and tidies up.
    try {
        return handle();
    } catch (const lt::system_error& e) {
        logWarn("%s for a torrent that is gone: %s", alert->what(), e.what());
        return true;
    }
}

void TVFennTorrent::onTorrentAdded(const lt::torrent_handle& h) {
    // Each added torrent gets 50 connections, no cap on upload slots (-1), and no rate limits (0
    // means unlimited in libtorrent).
    h.set_max_connections(50);
    h.set_max_uploads(-1);
    h.set_upload_limit(0);
    h.set_download_limit(0);
    // Per-torrent outgoing interfaces are gone; the session's apply.
}

namespace {

// libtorrent keeps no link of a torrent that points outside it (an absolute
// target, or one climbing out with ".."): such a link is made to point to
// itself, and its own move would then fail on it for good. Those links are
// left out: deleted before the move, with a log line.
void dropLinksPointingOutside(const lt::torrent_handle& h, const std::string& savePath) {
    // Without metadata there is no file list to check.
    auto ti = h.torrent_file();
    if (!ti) return;
    const lt::file_storage& files = ti->files();
    for (lt::file_index_t f : files.file_range()) {
        if (!(files.file_flags(f) & lt::file_storage::flag_symlink)) continue;
        std::string rel = files.file_path(f);
        // Only links whose target equals their own path are touched, which is the self-pointing
        // form described above.
        if (files.symlink(f) != rel) continue;
        std::string path = joinPath(savePath, rel);
        struct stat st {};
        // lstat inspects the entry itself without following it; a missing entry or one that is not
        // a link is skipped.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        // A failed unlink is passed over without a log line.
        if (::unlink(path.c_str()) == 0) {
            logWarn("download %@: the link %@ points outside the download and is left out",
                    ti->name(), rel);
        }
    }
}

}  // namespace

void TVFennTorrent::onTorrentFinished(const lt::torrent_handle& h, const std::string& savePath) {
    // A finished torrent drops from 50 to 25 connections.
    h.set_max_connections(25);
    std::string finalPath = finalFolder(savePath);
    // One move at a time: a second finish before the first move is done
    // changes nothing.
    if (finalPath == savePath || !movesPending_.insert(h).second) return;
    // The lambda holds the handle and both paths by value, since it runs after this call has
    // returned.
    scheduleAfter_(std::chrono::duration_cast<std::chrono::milliseconds>(kStorageMoveDelay),
                   [h, finalPath, savePath] {
                       try {
                           // Links are dropped first, so the move does not fail on them.
                           dropLinksPointingOutside(h, savePath);
                           // always_replace_files overwrites files of the same name already in the
                           // final folder.
                           h.move_storage(finalPath, lt::move_flags_t::always_replace_files);
                       } catch (const std::exception&) {
                           // removed meanwhile
                       }
                   });
}

bool TVFennTorrent::onTorrentRemoved(const lt::info_hash_t& hashes) {
    auto info = downloadInfoByHashes(hashes);
    if (!info) return false;
    // Without a hash nothing is deleted and false is returned.
    std::string hash = info->torrentHash().value_or("");
    if (hash.empty()) return false;
    std::string localCopy;
    // The local .torrent path is worked out while the record still exists, since the record is
    // removed just below.
    if (auto name = info->torrentName(); name && !name->empty()) {
        localCopy = localTorrentFilePathFromStringHash(hash, *name);
    }
    if (auto data = ltData()) data->removeDownloadInfo(info);
    // Gone for good before the page hears of it.
    journalGone(hash);
    // Both the resume file and any local .torrent copy are deleted.
    deleteFile(resumeFilePathFromTorrentHash(hash));
    if (!localCopy.empty()) deleteFile(localCopy);
    // The page receives a JSON array holding the one hash.
    callPage("RemoveDownload", toJsonStr(Json::array({hash})));
    return true;
}

bool TVFennTorrent::resyncWithSession(const DroppedAlerts& dropped, StatusSet& set,
                                      StatusList& list) {
    // Without a session nothing can be read, and false is returned.
    if (!m_ses) return false;
    auto lost = [&](int type) { return dropped.test(static_cast<size_t>(type)); };
    std::vector<lt::torrent_status> statuses =
        m_ses->get_torrent_status([](const lt::torrent_status&) { return true; }, kStatusQuery);
    // Handles seen in the session; any entry of the set not among them has left the session.
    std::unordered_set<lt::torrent_handle> present;
    present.reserve(statuses.size());
    for (const lt::torrent_status& st : statuses) {
        const lt::torrent_handle& h = st.handle;
        present.insert(h);
        // A torrent removed meanwhile refuses what is asked of it; its
        // removal alert follows.
        try {
            auto it = set.find(h);
            bool known = it != set.end();
            // wasFinished is taken before update overwrites the stored status.
            bool wasFinished = known && finishedOrSeeding(it->second.status);
            if (known) {
                it->second.update(st);
            } else {
                // Its add alert was lost.
                onTorrentAdded(h);
                // The new entry gets its list pointer when the list is rebuilt at the end.
                set.try_emplace(h, st);
            }
            auto ti = st.torrent_file.lock();
            auto info = ti ? downloadInfoByHashes(ti->info_hashes()) : nullptr;
            // onMetadataReceived replaces the magnet URL with a file URL, so a torrent already
            // handled no longer matches and is not handled twice.
            if (lost(lt::metadata_received_alert::alert_type) && ti && info &&
                info->torrentUrl().rfind("magnet:", 0) == 0) {
                onMetadataReceived(h);
            }
            if (lost(lt::save_resume_data_alert::alert_type) && st.need_save_resume)
                askResumeData(h);
            bool finished = finishedOrSeeding(st);
            // A save path other than its final folder means the data still sits in the incomplete
            // folder.
            bool inIncomplete = finalFolder(st.save_path) != st.save_path;
            // The finish is replayed for an entry that is new here or whose finish alert may have
            // been lost; onTorrentFinished itself ignores a move already pending.
            if (finished && inIncomplete &&
                (!known || lost(lt::torrent_finished_alert::alert_type))) {
                onTorrentFinished(h, st.save_path);
            }
            // erase returns 1 only when a move was pending, so onStorageMoved runs once per move.
            if (!inIncomplete && lost(lt::storage_moved_alert::alert_type) &&
                movesPending_.erase(h)) {
                onStorageMoved(h);
            }
            // Files that completed while their alerts were lost: those of a
            // torrent still downloading, and all of one that finished meanwhile.
            if (lost(lt::file_completed_alert::alert_type) && known && ti && info &&
                info->torrentFolder() && !(finished && wasFinished)) {
                std::vector<std::int64_t> done;
                // A seeding torrent has every file, so its per-file progress is not fetched.
                if (st.state != lt::torrent_status::seeding) h.file_progress(done);
                const lt::file_storage& files = ti->files();
                for (lt::file_index_t f : files.file_range()) {
                    auto i = static_cast<size_t>(static_cast<int>(f));
                    // A file counts only when its bytes done equal its size: for a 1000-byte file,
                    // 1000 done is complete and 999 is not.
                    bool complete = st.state == lt::torrent_status::seeding ||
                                    (i < done.size() && done[i] == files.file_size(f));
                    // Pad files hold no user data and are skipped.
                    if (!complete || files.pad_file_at(f)) continue;
                    std::string path = joinPath(*info->torrentFolder(), files.file_path(f));
                    if (addCompletedFile(path) && playList) playList->avMetadataTaskAdd(path);
                }
            }
        } catch (const lt::system_error& e) {
            logWarn("torrent left the session while read anew: %s", e.what());
        }
    }
    // Torrents that left the session while their removal alerts were lost.
    for (auto it = set.begin(); it != set.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        // The hashes are copied out before the entry is erased.
        lt::info_hash_t hashes = it->second.status.info_hashes;
        movesPending_.erase(it->first);
        removing_.erase(it->first);
        it = set.erase(it);
        // The store and its files are cleaned here only when removal alerts were among those lost;
        // otherwise that is left to the torrent_removed_alert case.
        if (lost(lt::torrent_removed_alert::alert_type)) onTorrentRemoved(hashes);
    }
    // Entries were added and removed above, so the list is rebuilt.
    updateFilteredTorrents(list, set);
    return true;
}

void TVFennTorrent::makeRoomForAlerts(size_t moreTorrents) {
    // Starting a torrent brings a handful of alerts, the add alert among
    // them; the passes take them once a second.
    constexpr size_t kPerTorrent = 8;
    constexpr size_t kLeast = 10000;
    constexpr size_t kMost = 4000000;
    if (!m_ses) return;
    // For 1000 more torrents, wanted is 10000 + 8 * 1000 = 18000; it reaches the 4000000 cap at
    // 498750 torrents.
    int wanted = static_cast<int>(std::min(kMost, kLeast + kPerTorrent * moreTorrents));
    int current = alertQueueSize_.load();
    // The queue size only ever grows. A failed compare_exchange reloads current, and the loop ends
    // once current is already at or above wanted; only the thread whose exchange succeeds applies
    // the setting.
    while (wanted > current) {
        if (alertQueueSize_.compare_exchange_weak(current, wanted)) {
            lt::settings_pack pack;
            pack.set_int(lt::settings_pack::alert_queue_size, wanted);
            m_ses->apply_settings(pack);
            break;
        }
    }
}

bool TVFennTorrent::onMetadataReceived(const lt::torrent_handle& h) {
    // Stale handles and torrents without metadata are passed over as handled.
    if (!h.is_valid()) return true;
    auto ti = h.torrent_file();
    if (!ti) return true;
    auto info = downloadInfoByHashes(ti->info_hashes());
    // Without a record the torrent cannot be tied to a download, so nothing else is done.
    if (!info) {
        logError(
            "assertion failed: identify the torrent by hash when metadata is received; "
            "torrentHash = %@",
            sha1Hash2String(keyHash(ti->info_hashes())));
        return false;
    }
    std::string key = info->torrentHash().value_or("");
    bool confirm = info->shouldConfirmTorrentAdd();
    // The throttle is put in place before the remaining steps, which come before the user's file
    // choice.
    if (confirm) holdForFileChoice(h);
    info->setTorrentName(ti->name());
    info->setTorrentSize(realTotalSize(ti->files()));
    renameReservedTopLevel(h, *ti);
    std::string saved;
    // If the local .torrent cannot be saved, the URL, journal, resume data and notification are
    // all left as they were.
    if (auto ec = saveTorrentFileInResumeDir(*ti, key, saved)) {
        logError("Can't save local .torrent file, error code: %d", ec.value());
        return true;
    }
    // Swapping the magnet URL for a file URL pointing at the saved copy also marks the metadata as
    // handled, which the resync relies on.
    if (info->torrentUrl().rfind("magnet:", 0) == 0) info->setTorrentUrl(fileUrlFromPath(saved));
    journalRecord(info);
    askResumeData(h);
    if (confirm) {
        // A weak pointer lets the queued task do nothing if the engine is gone by the time it
        // runs.
        std::weak_ptr<TVFennTorrent> weak = self_;
        runOnMain([weak, info] {
            if (auto e = weak.lock()) e->downloadWithTorrentFile(info);
        });
    } else {
        deliverTorrentAddedNotification(*info);
    }
    return true;
}

void TVFennTorrent::holdForFileChoice(const lt::torrent_handle& h) {
    // While the user chooses the files the torrent stays connected but takes
    // (next to) nothing: a byte a second completes no block, so nothing
    // reaches the disk. Pausing would drop the peers, and libtorrent waits a
    // minute before it calls them again; a torrent wanting no piece at all
    // counts as finished, which makes seeders hang up just the same.
    h.set_download_limit(kHeldDownloadLimit);
}

void TVFennTorrent::renameReservedTopLevel(const lt::torrent_handle& h,
                                           const lt::torrent_info& ti) {
    // Each pair gives a file index and its new path; when the list is empty there is nothing to
    // rename.
    auto renames = reservedNameRenames(ti.files());
    if (renames.empty()) return;
    logWarn("the torrent's name %@ is one the program keeps for itself; its data goes to _%@",
            ti.name(), ti.name());
    for (auto& [index, path] : renames) h.rename_file(index, path);
}

void TVFennTorrent::onStorageMoveFailed(const lt::torrent_handle& h, const lt::error_code& error,
                                        const std::string& file) {
    // For a stale handle there is no torrent file or record, so the log falls back to the
    // torrent's name or an empty one.
    auto ti = h.is_valid() ? h.torrent_file() : nullptr;
    auto info = ti ? downloadInfoByHashes(ti->info_hashes()) : nullptr;
    std::string reason = error.message();
    // The failing file, when known, is appended in parentheses.
    if (!file.empty()) reason += " (" + file + ")";
    logError("can't move download %@ out of %@: %@",
             info && info->torrentName() ? *info->torrentName() : (ti ? ti->name() : ""),
             kIncomplete, reason);
    // The download shows why it stays where it is.
    if (info) info->setErrorMsg(std::string(kMoveFailedPrefix) + reason);
}

bool TVFennTorrent::onStorageMoved(const lt::torrent_handle& h) {
    if (!h.is_valid()) return true;
    // The save path has changed, so fresh resume data is asked for.
    askResumeData(h);
    lt::torrent_status st =
        h.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
    std::string newFolder = st.save_path;
    // The incomplete folder sits inside the final one: a save path "/dl" gives an old folder
    // "/dl/.incomplete/".
    std::string oldFolder = joinPath(newFolder, std::string(kIncomplete) + "/");
    auto ti = h.torrent_file();
    auto info = ti ? downloadInfoByHashes(ti->info_hashes()) : nullptr;
    // The completed files move with the data before the record says it
    // moved, so that whoever sees the new folder finds them there.
    Json moves = Json::array();
    if (ti) {
        for (lt::file_index_t i : ti->files().file_range()) {
            if (ti->files().pad_file_at(i)) continue;
            std::string rel = ti->files().file_path(i);
            std::string from = joinPath(oldFolder, rel);
            std::string to = joinPath(newFolder, rel);
            // Each non-pad file's completed-file entry follows it, and the pair is collected for
            // the play list.
            moveCompletedFile(from, to);
            moves.push_back({{"file", from}, {"newFile", to}});
        }
    }
    if (info) {
        info->setTorrentFolder(newFolder);
        info->setCompleted(true);
        // Only an error starting with the move-failure prefix is cleared; any other error stays.
        if (auto e = info->errorMsg(); e && e->rfind(kMoveFailedPrefix, 0) == 0)
            info->setErrorMsg(std::nullopt);
        // The record shown from now on names the new folder: so must the
        // one read back after a crash.
        journalRecord(info);
        deliverTorrentCompletedNotification(*info);
    } else {
        logError("cant find downloadInfo in downloadsInfo after storage_moved !");
    }
    // The play list is told about every moved file in a single call.
    if (!moves.empty() && playList) playList->avMetadataTaskMove(moves);
    return true;
}

}  // namespace tvf
