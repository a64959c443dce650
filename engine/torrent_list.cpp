// The saved torrent list, resume data and session state: when they are
// written and read, and the one-time take-over of the legacy list.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/dir_utils.h"
#include "common/preferences.h"
#include "engine/torrent_engine.h"
#include "store/download_info.h"
#include "store/list_journal.h"
#include "store/torrent_data.h"
#include "system/log.h"
#include "system/log_files.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {
constexpr auto kListSaveInterval = std::chrono::seconds(30);
constexpr auto kResumeAlertWait = std::chrono::seconds(10);
constexpr const char* kMigratedTorrentsJson = "migratedTorrentsJson";
}  // namespace

void TVFennTorrent::saveTorrentListAsync() {
    static std::mutex blockMutex;
    {
        std::lock_guard lock(blockMutex);
        if (!condSaveTorrentListBlock_) {
            std::weak_ptr<TVFennTorrent> weak = self_;
            condSaveTorrentListBlock_ = std::make_shared<Task>([weak] {
                auto e = weak.lock();
                if (!e || e->torrentListSaveRequestsQueued <= 0) return;
                e->p_saveTorrentList();
                --e->torrentListSaveRequestsQueued;
            });
        }
    }
    ++torrentListSaveRequests;
    // Only one deferred save at a time; it covers every request made before it runs.
    int32_t expected = 0;
    if (!torrentListSaveRequestsQueued.compare_exchange_strong(expected, 1)) return;
    auto now = clock_();
    std::chrono::milliseconds wait = kListSaveInterval;
    if (auto last = torrentListLastSaved.get()) {
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
        wait =
            since >= kListSaveInterval ? std::chrono::milliseconds(0) : kListSaveInterval - since;
    }
    auto block = condSaveTorrentListBlock_;
    scheduleAfter_(wait, [block] { (*block)(); });
}

bool TVFennTorrent::saveTorrentListSync() {
    return p_saveTorrentList();
}

bool TVFennTorrent::p_saveTorrentList() {
    bool ok = false;
    ltQueue().sync([&] { ok = pp_saveTorrentList(); });
    return ok;
}

bool TVFennTorrent::pp_saveTorrentList() {
    auto data = ltData();
    if (!data) return false;
    // Every journal entry up to this number changed the store before the
    // list is taken from it, so the list holds it.
    ListJournal& j = journal();
    uint64_t seq = j.lastSeq();
    std::string path = tListDataPath();
    // The download list is personal: the user's alone.
    DirUtils::makePrivate(fs::path(path).parent_path().string());
    if (DirUtils::saveFile(path, data->archiveJsonStr(seq), 0600) != 0) {
        std::string reason = std::system_category().message(errno);
        if (!listSaveFailing_ || reason != listSaveFailReason_)
            logError("can't write the download list %@: %@", path, reason);
        listSaveFailReason_ = reason;
        listSaveFailing_ = true;
        std::lock_guard lock(journalMutex_);
        noteListWriteLocked(false, path, reason);
        return false;
    }
    if (listSaveFailing_) logInfo("the download list %@ is written again", path);
    listSaveFailing_ = false;
    {
        std::lock_guard lock(journalMutex_);
        noteListWriteLocked(true, path, {});
    }
    if (auto dropped = j.dropUpTo(seq); !dropped) {
        // Harmless: the entries are replayed over the list they are in.
        logWarn("%@", dropped.error().message);
    }
    torrentListLastSaved.set(clock_());
    torrentListSaveRequests = 0;
    return true;
}

void TVFennTorrent::loadAndStartTorrents() {
    ltQueue().sync([&] { p_loadAndStartTorrents(); });
}

void TVFennTorrent::p_loadAndStartTorrents() {
    loadSavedTorrents();
    startLoadedTorrents();
}

void TVFennTorrent::loadSavedTorrents() {
    // The list on disk is read once per engine. A later load (the page loaded
    // again) keeps the store in memory: the file may lag up to 30 s behind
    // it, and reading it again would drop new downloads and bring back
    // removed ones.
    auto previous = ltData();
    if (savedListLoaded_.exchange(true) && previous) return;
    std::string path = tListDataPath();
    std::shared_ptr<TVFennTorrentData> data;
    std::error_code ec;
    uint64_t journalSeq = 0;
    // The list, its journal and the resume data are personal: the user's
    // alone, also where earlier versions let everyone read them.
    DirUtils::makePrivate(fs::path(path).parent_path().string());
    if (fs::exists(path, ec)) {
        DirUtils::makePrivate(path);
        auto text = DirUtils::readFile(path);
        if (text) data = TVFennTorrentData::fromArchiveJsonStr(*text, &journalSeq);
        if (!data) {
            // Keep the damaged list for the user; the next save must not
            // overwrite it.
            std::string aside = path + ".damaged-" + formatLocalTime(Clock::now(), "%Y%m%d-%H%M%S");
            fs::rename(path, aside, ec);
            logError("the saved torrent list %@ is damaged, kept as %@; starting with no downloads",
                     path, aside);
        }
    }
    if (!data) data = TVFennTorrentData::init();
    // What was acknowledged after the list was written.
    replayJournal(*data, journalSeq);
    // Earlier versions marked a removal as carried out before libtorrent
    // confirmed it; such a download is removed again, keeping its files.
    for (const auto& [key, value] : data->removedTorrents()) {
        if (value == TVFennTorrentData::kRemoveMarked) data->setRemoveDownload(key, 0);
    }
    // Downloads handed over while the engine waited for its first page load
    // are in the session already: they stay, after the saved ones.
    if (previous) {
        auto early = previous->downloadsInfo();
        std::vector<DownloadInfoPtr> ordered;
        for (const auto& [key, info] : early) {
            if (info) ordered.push_back(info);
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            return a->torrentId().value_or(0) < b->torrentId().value_or(0);
        });
        for (const auto& info : ordered) {
            // Numbers are per store: match on the download's key, then give
            // it the next number of the loaded store.
            auto key = info->torrentKey();
            if (!key || data->downloadInfoByString(*key)) continue;
            info->setTorrentId(std::nullopt);
            data->registerDownloadInfo(info);
        }
    }
    setLtData(data);
    torrentListLastSaved.set(clock_());
    torrentListSaveRequests = 0;
}

void TVFennTorrent::startLoadedTorrents() {
    auto data = ltData();
    if (!data) return;
    std::vector<std::string> keys = data->torrentKeysByPriority();
    // A start with thousands of saved downloads must not lose their alerts.
    makeRoomForAlerts(keys.size());
    migratingKeys_ = true;
    std::vector<std::string> unusable;
    for (const std::string& key : keys) {
        auto info = data->downloadInfoByString(key);
        // A download in the session runs already: nothing to start.
        if (!info || info->inSession()) continue;
        auto ec = downloadWithDownloadInfo(info);
        if (!ec) continue;
        if (neverLoads(ec)) {
            // Saved by an earlier version that kept what could not be added.
            data->removeDownloadInfo(info);
            journalGone(key);
            unusable.push_back(key);
            continue;
        }
        // A download the user removed goes even when it cannot start.
        if (int32_t r = data->getRemoveDownload(key); r == 0 || r == 1) {
            removeTorrentWithDownloadInfo(info);
            continue;
        }
        TVFError err = ec2err(ec);
        logWarn("can't start loaded torrent, key = %@, errCode = %d, errMsg = %@", key, err.code,
                err.message);
    }
    std::vector<std::string> requests = data->dropRequestsForUnknownKeys();
    if (!unusable.empty() || !requests.empty()) {
        Json named = Json::object();
        named["downloads"] = unusable;
        named["requests"] = requests;
        std::string text = toJsonStr(named);
        if (text.size() > 4096) text = text.substr(0, 4096) + "...";
        logError(
            "dropped %lu saved downloads that can never load and %lu requests for unknown "
            "downloads: %@",
            static_cast<unsigned long>(unusable.size()),
            static_cast<unsigned long>(requests.size()), text);
        saveTorrentListAsync();
    }
    migratingKeys_ = false;
    finishKeyMigrations();
}

bool TVFennTorrent::migrateOldTorrentsJsonUrlIfNeeded(const std::optional<std::string>& legacy) {
    PreferenceStore& p = prefs();
    if (p.boolForKey(kMigratedTorrentsJson)) return true;
    std::error_code ec;
    if (!legacy || !fs::exists(*legacy, ec)) {
        p.setObject(kMigratedTorrentsJson, true);
        return true;
    }
    auto text = DirUtils::readFile(*legacy);
    std::optional<Json> list;
    if (text) list = jsonToArray(*text);
    if (!list || !list->is_array()) {
        logError("can't read JSON file at %@", *legacy);
        return false;
    }
    std::vector<DownloadInfoPtr> records;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        if (auto info = TVFDownloadInfo::initWithDictionary(element)) {
            info->setAddConfirmed(TVFAddAutoConfirmed);
            records.push_back(std::move(info));
        }
    }
    if (!records.empty()) {
        auto data = TVFennTorrentData::initWithArray(records);
        setLtData(data);
        if (data && !saveTorrentListSync()) return false;
    }
    deleteFile(*legacy);
    p.setObject(kMigratedTorrentsJson, true);
    return true;
}

void TVFennTorrent::saveResumeData() {
    if (!m_ses) return;
    m_ses->pause();
    auto statuses = m_ses->get_torrent_status([](const lt::torrent_status&) { return true; }, {});
    for (const auto& st : statuses) {
        if (st.handle.is_valid() && st.has_metadata && st.need_save_resume) {
            st.handle.save_resume_data(lt::torrent_handle::save_info_dict);
            iResumeAlerts.fetch_add(1);
        }
    }
    while (iResumeAlerts.load() > 0) {
        if (!m_ses->wait_for_alert(kResumeAlertWait)) break;
        std::vector<lt::alert*> alerts;
        m_ses->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (iResumeAlerts.load() <= 0) break;
            if (auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
                // A removal confirmed while quitting is done, not redone.
                onTorrentRemoved(removed->info_hashes);
            } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
                iResumeAlerts.fetch_sub(1);
            } else if (auto* rd = lt::alert_cast<lt::save_resume_data_alert>(a)) {
                iResumeAlerts.fetch_sub(1);
                std::vector<char> buf = lt::write_resume_data_buf(rd->params);
                DirUtils::saveFile(resumeFilePathFromTorrentHash(keyTextOf(rd->params.info_hashes)),
                                   std::string_view(buf.data(), buf.size()));
            }
        }
    }
}

void TVFennTorrent::saveSessionState() {
    if (!m_ses) return;
    std::vector<char> buf =
        lt::write_session_params_buf(m_ses->session_state(lt::save_state_flags_t::all()));
    DirUtils::saveFile(sessionStatePath(), std::string_view(buf.data(), buf.size()), 0600);
}

}  // namespace tvf
