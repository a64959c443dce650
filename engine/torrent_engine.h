// The engine controller: the one libtorrent session, its settings, folders and
// work queues. libtorrent types appear here only as forward declarations, so
// this header stays cheap to include.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/queues.h"
#include "engine/engine_delegate.h"

// libtorrent's own forward declarations keep this header light.
#include <libtorrent/fwd.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/units.hpp>

namespace boost::system {
class error_code;
}

namespace tvf {

class PreferenceStore;
class ListJournal;
class TVFAVMetadataReader;
class TVFPlayList;
class TVFennTorrentData;
class TVFDownloadInfo;
class TVFFileEntryInStorage;
struct WebFetchResult;
using DownloadInfoPtr = std::shared_ptr<TVFDownloadInfo>;

// The engine's three serial queues, made on first use and kept for the process.
SerialQueue& ltQueue();   // "com.halvorn.TovinFenn.ltqueue": adds, list writes, loading
SerialQueue& vpnQueue();  // "com.halvorn.TovinFenn.vpnqueue": pause/resume, VPN mode
// The media queue ("com.halvorn.TovinFenn.avqueue") belongs to the play list.

// How an add answers for a download that is in the list already: this, then
// the key of that download ("listed:<hash>"). Keys never contain a colon.
inline constexpr const char* kAlreadyListedPrefix = "listed:";

// A library error code as the program's error object.
TVFError ec2err(const boost::system::error_code& ec);

// Reads a whole file into `buf`, refusing files larger than `limit` bytes.
// 0: read; -1: no file or it cannot be opened or measured; -2: larger than
// the limit (ec = "metadata too large"); -3: short read.
int libtorrent__load_file(const std::string& path, std::vector<char>& buf,
                          boost::system::error_code& ec, int64_t limit);

// The 40-digit lower-case hexadecimal text of an info-hash; "" for all zeros.
std::string sha1Hash2String(const libtorrent::sha1_hash& hash);
// The hash that names a torrent: the v1 SHA-1, or libtorrent's best 20-byte
// hash for a v2-only torrent.
libtorrent::sha1_hash keyHash(const libtorrent::info_hash_t& ih);
// The text of the v2 hash cut to 20 bytes; "" without a v2 hash.
std::string truncatedV2HashText(const libtorrent::info_hash_t& ih);
// Whether `link` is a magnet link that names the torrent by its v2 hash only;
// such a download keeps the truncated v2 hash as its key.
bool magnetNamesOnlyV2(const std::string& link);
// The size of a torrent's real files, without the padding files of hybrid
// and v2 torrents.
int64_t realTotalSize(const libtorrent::file_storage& files);
// A complete .torrent file for `ti`: its info section as it is, its
// trackers, web seeds and the piece layers it has. Empty when it has no
// metadata.
std::vector<char> torrentFileBytes(const libtorrent::torrent_info& ti);
// The folder a finished download's data moves to: `savePath` without its
// last ".incomplete" component; `savePath` itself when it has none.
std::string finalFolderOf(const std::string& savePath);
// Names the program keeps in the download folder, which no torrent may take.
bool isReservedTopLevelName(std::string_view name);
// New paths for the files of a torrent whose top-level name is reserved:
// "_" before it. Empty when the name is free.
std::vector<std::pair<libtorrent::file_index_t, std::string>> reservedNameRenames(
    const libtorrent::file_storage& files);

// A file priority as the records keep it (0 skip, 1 normal, 2..7 higher) in
// libtorrent's scale (0 skip, 4 default, 7 top).
std::uint8_t toLibtorrentPriority(int prio);

class TVFennTorrent {
  public:
    // --- Settings (class operations) -------------------------------------
    static const Json& defaultUserSettings();
    static const Json& defaultAppSettings();
    static void registerInitialSettings();
    static Json getUserSettings();
    // getUserSettings as the page may see it: search sources' keys only as
    // "set" or "not set".
    static Json getUserSettingsForPage();
    static bool shouldSetDefaultApp();
    static bool initialShouldSetDefaultApp();
    static const std::string& getDefaultDownloadFolder();
    static const std::string& getDefaultOpenTorrentsFolder();
    static std::string resumeDirectory(const std::string& folder);
    static std::string incompleteDirectory(const std::string& folder);
    static const std::string& tempDirectory();
    static void applyUserDefaultsToSessionSettings(libtorrent::settings_pack& s);
    static void applyAppDefaultsToSessionSettings(libtorrent::settings_pack& s);
    // The preference store every engine operation reads; the user's by default.
    static PreferenceStore& prefs();
    static void setPrefs(PreferenceStore* store);  // null: back to the user's

    // --- Start ------------------------------------------------------------
    // Creates the session with the program's parameters and the saved session
    // state (read with an 8,000,000-byte limit). Not listening yet. Throws
    // what libtorrent throws when the session cannot be made.
    static std::unique_ptr<libtorrent::session> createSession();

    // The controller around `session`, or null when the folder layout cannot
    // be made. `session` must outlive the controller.
    static std::shared_ptr<TVFennTorrent> initWithSession(
        libtorrent::session* session, std::weak_ptr<TVFEngineDelegate> appDelegate);

    ~TVFennTorrent();
    TVFennTorrent(const TVFennTorrent&) = delete;
    TVFennTorrent& operator=(const TVFennTorrent&) = delete;

    // --- Settings (instance operations) ------------------------------------
    // Stores the user settings `values` holds. When the preference file
    // cannot be written nothing of it is kept or applied, and the answer
    // names the file and the system's reason.
    std::optional<std::string> saveUserSettings(const Json& values);
    // Why `values` cannot be saved (a setting of the wrong type or out of
    // range, or not an object), or nothing when every setting it holds is
    // usable. Keys that are not user settings are not looked at.
    static std::optional<std::string> checkUserSettings(const Json& values);
    // saveUserSettings, then the rate limits go to the running session.
    std::optional<std::string> saveAndApplyUserSettings(const Json& values);
    void restoreDefaultSettings();
    void setDownloadFolderUI();
    bool saveAppDirs();
    void applySavedSettingsToSession();

    // --- Session control ----------------------------------------------------
    void pauseSession(bool pause);    // on the VPN queue
    void p_pauseSession(bool pause);  // its body
    // VPN-only mode, on the VPN queue.
    void changeVpnTrafficEnabled(bool enabled);
    void p_changeVpnTrafficEnabled(bool enabled);
    void vpnChanged();
    void p_vpnChanged();

    // --- Adding downloads ------------------------------------------------------
    // The page's identifier of the added download (hash, else sequence
    // number), that identifier after kAlreadyListedPrefix when the download
    // was in the list already, or nothing for text that gives no record. Runs
    // on the engine queue and waits for it: not for the main thread.
    std::optional<std::string> addTorrentWithJsonStr(std::string_view json);
    void addTorrentsWithJsonStr(std::string_view json);
    // The same, handed to the engine queue: they return at once, and
    // `answered`/`done` run on the engine queue once the additions are in the
    // list's journal on disk.
    using AddAnswer = std::function<void(std::optional<std::string>)>;
    void addTorrentWithJsonStrAsync(std::string json, AddAnswer answered);
    void addTorrentsWithJsonStrAsync(std::string json, Task done);
    // addTorrentWithJsonStr without the journal write, on the engine queue;
    // `added` is the record the store keeps for it, if any.
    std::optional<std::string> addOneTorrent(std::string_view json, DownloadInfoPtr& added);
    void p_addTorrentsWithJsonStr(std::string_view json);
    TVFError addTorrentWithDownloadInfo(const DownloadInfoPtr& info);
    boost::system::error_code downloadWithDownloadInfo(const DownloadInfoPtr& info);
    boost::system::error_code downloadWithTorrentFile(const DownloadInfoPtr& info);
    boost::system::error_code downloadWithMagnetLink(const DownloadInfoPtr& info);
    boost::system::error_code downloadWithRemoteTorrent(const DownloadInfoPtr& info);
    boost::system::error_code updateFilePriosAndResumeWithDownloadInfo(const DownloadInfoPtr& info);
    boost::system::error_code addConfirmedTorrentWithDownloadInfo(const DownloadInfoPtr& info);
    // Removes a download: through the status loop when it is in the session,
    // at once otherwise.
    void removeTorrentWithDownloadInfo(const DownloadInfoPtr& info);
    bool shouldConfirmTorrentAdd() const;
    // Web fetches in flight, by link text.
    bool isFetching(const std::string& url) const;
    // Whether an add's result means the download cannot be (the user is told).
    static bool isRefusal(const boost::system::error_code& ec);
    // Whether a saved record that gave this result can never be added.
    static bool neverLoads(const boost::system::error_code& ec);
    // Tells the user that `r` cannot become a download and why (its errorMsg,
    // else the error's), and drops the record unless it is in the session.
    void refuseAdd(const DownloadInfoPtr& r, const boost::system::error_code& ec);
    // The same for input that gave no record: `what` names it.
    void refuseAdd(const DownloadInfoPtr& r, const std::string& what, const std::string& why);
    // Deletes the fetched .torrent file a record points at in the temporary
    // folder, once it is no longer needed.
    void dropFetchedFile(const TVFDownloadInfo& info) const;

    // --- Files of a torrent ------------------------------------------------------
    static std::vector<std::shared_ptr<TVFFileEntryInStorage>> filesFromStorage(
        const libtorrent::file_storage& fs);

    // --- Paths -----------------------------------------------------------------
    std::string resumeFilePathFromTorrentHash(const std::string& hash) const;
    std::string resumeFilePathFromInfoHash(const libtorrent::sha1_hash& hash) const;
    // "" when the name cannot be a file name (separator, "..", NUL, too long).
    std::string localTorrentFilePathFromStringHash(const std::string& hash,
                                                   const std::string& name) const;
    std::string localTorrentFilePathFromSha1Hash(const libtorrent::sha1_hash& hash,
                                                 const std::string& name) const;
    std::string tListDataPath() const;
    std::optional<std::string> localTorrentFilePath(const TVFDownloadInfo& info) const;
    static std::optional<std::string> otherTorrentFilePath(const TVFDownloadInfo& info);
    std::optional<std::string> firstTorrentFilePath(const TVFDownloadInfo& info) const;

    // --- The saved list, resume data, session state ------------------------------
    void saveTorrentListAsync();
    bool saveTorrentListSync();
    bool p_saveTorrentList();
    bool pp_saveTorrentList();
    void loadAndStartTorrents();
    void p_loadAndStartTorrents();
    void loadSavedTorrents();
    void startLoadedTorrents();
    bool migrateOldTorrentsJsonUrlIfNeeded(const std::optional<std::string>& legacyPath);
    void saveResumeData();
    void saveSessionState();
    // The local copy of `ti` under the download's key.
    boost::system::error_code saveTorrentFileInResumeDir(const libtorrent::torrent_info& ti,
                                                         const std::string& key,
                                                         std::string& savedFileName);
    static bool deleteFile(const std::string& path);

    // How the list saver tells time and schedules its deferred write; tests
    // replace both so they need not wait 30 seconds.
    using ClockFn = std::function<std::chrono::system_clock::time_point()>;
    using ScheduleFn = std::function<void(std::chrono::milliseconds, Task)>;
    void setListSaveTiming(ClockFn clock, ScheduleFn schedule);

    std::shared_ptr<TVFennTorrentData> ltData() const { return ltData_.get(); }
    void setLtData(std::shared_ptr<TVFennTorrentData> data) { ltData_.set(std::move(data)); }

    // --- Alerts and the status loop ------------------------------------------------
    // The last known status of every torrent that entered the session, with
    // the error text the engine keeps beside it (libtorrent statuses hold an
    // error code only).
    struct StatusEntry;
    using StatusSet = std::unordered_map<libtorrent::torrent_handle, StatusEntry>;
    using StatusList = std::vector<StatusEntry*>;
    bool handleAlert(libtorrent::alert* alert, StatusSet& allHandles, StatusList& filteredHandles);
    // After libtorrent dropped alerts (`dropped`: the alert types, as in
    // alerts_dropped_alert): the statuses are read anew from the session,
    // and what the lost alerts of those types would have done is done.
    using DroppedAlerts = std::bitset<128>;  // libtorrent's abi_alert_count
    bool resyncWithSession(const DroppedAlerts& dropped, StatusSet& allHandles,
                           StatusList& filteredHandles);
    // Raises the session's alert queue to hold the alerts of starting this
    // many more torrents at once.
    void makeRoomForAlerts(size_t moreTorrents);
    static void updateFilteredTorrents(StatusList& list, StatusSet& set);
    // Runs until mustQuit, one pass a second.
    void getTorrentAlertsLoop();
    // One pass; false when the loop must end.
    bool runStatusPass();
    // Wakes the loop's sleep so that it sees mustQuit at once.
    void wakeStatusLoop();
    // Downloads and seeds that were transferring, or free to, at the last
    // status pass: neither paused nor stopped by an error. Any thread.
    int runningTransfers() const { return runningTransfers_.load(); }
    // Between passes: takes the alerts libtorrent has waiting. True when one
    // of them changes what the page must hear of at once (a finish, an
    // error, metadata, a move, a removal); those torrents' statuses are
    // read anew.
    bool takeAlertsBetweenPasses();
    // The download limit of a torrent held while the user chooses its files.
    static constexpr int kHeldDownloadLimit = 1;  // bytes per second
    // Asks for a pass at once, for a request the user waits on.
    void requestStatusPass();

    // --- Requests, removal, notifications ------------------------------------------
    void addStopQueue(const std::string& key);
    bool removeStopQueue(const std::string& key);
    void addResumeQueue(const std::string& key);
    bool removeResumeQueue(const std::string& key);
    bool addUpdatedFilesPriosQueue(const std::string& hash);
    bool removeUpdatedFilesPriosQueue(const std::string& hash);
    int32_t setRemoveDownload(const std::string& key, int32_t shouldRemoveFiles);
    int32_t getRemoveDownload(const std::string& key);
    bool isTorrentRemoved(const std::string& key);
    bool addCompletedFile(const std::string& path);
    bool moveCompletedFile(const std::string& from, const std::string& to);
    bool removeCompletedFile(const std::string& path);
    void removeTorrent(const std::string& key, bool shouldRemoveFiles);
    void deliverUserNotification(const std::string& title, const std::string& text);
    void deliverTorrentAddedNotification(const TVFDownloadInfo& info);
    void deliverTorrentCompletedNotification(const TVFDownloadInfo& info);
    DownloadInfoPtr downloadInfoByString(const std::string& key) const;
    // The record of the torrent with these hashes: under its v1 (or best)
    // hash text, else under its truncated v2 hash text.
    DownloadInfoPtr downloadInfoByHashes(const libtorrent::info_hash_t& ih) const;
    // The key of the torrent with these hashes: its record's, else the v1
    // (or best) hash text. Resume data and local copies are named by it.
    std::string keyTextOf(const libtorrent::info_hash_t& ih) const;
    // A record other than `info` that the store keeps for the same torrent.
    DownloadInfoPtr otherRecordOfTorrent(const DownloadInfoPtr& info,
                                         const libtorrent::info_hash_t& ih) const;

    // --- Changes made durable before they are reported ---------------------------
    // The list's journal beside the list file of the current resume folder.
    ListJournal& journal();
    // Appends and syncs; on failure logs the file and the reason, and the
    // records show "Not saved: <reason>" until a later write gets through.
    bool journalEntries(std::vector<Json> entries,
                        const std::vector<DownloadInfoPtr>& records = {});
    bool journalRecord(const DownloadInfoPtr& info);
    bool journalRecords(const std::vector<DownloadInfoPtr>& infos);
    // The download under `key` left the store.
    bool journalGone(const std::string& key);
    // A request of the page: "stop", "resume" or "remove" (value: delete files).
    bool journalRequest(const char* op, const std::string& key, int value = 0);
    // Writes what a failed write kept, once a pass; true when nothing waits.
    bool retryJournal();
    // Applies the journal's entries after `afterSeq` to `data`.
    void replayJournal(TVFennTorrentData& data, uint64_t afterSeq);

    // --- Media -------------------------------------------------------------------
    std::shared_ptr<TVFAVMetadataReader> avMetadataReader;
    std::shared_ptr<TVFPlayList> playList;
    // Scans the download folder for the play list.
    void getPlayItemsFromDwnFolder();

    libtorrent::session* session() const { return m_ses; }
    std::shared_ptr<TVFEngineDelegate> delegate() const { return appDelegate.lock(); }

    // --- Fields -------------------------------------------------------------
    std::atomic<int32_t> iResumeAlerts{0};
    std::atomic<bool> vpnTrafficEnabled{false};
    std::atomic<bool> vpnWarningVisible{false};
    std::atomic<bool> mustQuit{false};
    std::atomic<int32_t> torrentListSaveRequests{0};
    // Whether the saved list was read from disk (once per engine).
    std::atomic<bool> savedListLoaded_{false};
    std::atomic<int32_t> torrentListSaveRequestsQueued{0};

    Guarded<std::string> m_strIncompleteDir;
    Guarded<std::string> m_strResumeDir;
    Guarded<std::string> m_strDwndFolder;
    Guarded<std::string> m_strCacheFolder;
    Guarded<std::string> m_tmpDir;

    std::weak_ptr<TVFEngineDelegate> appDelegate;
    Guarded<std::optional<std::chrono::system_clock::time_point>> torrentListLastSaved;

    // Where the session state is kept: <download folder>/.resume/.session_state.
    std::string sessionStatePath() const;
    static std::string sessionStatePathForDownloadFolder(const std::string& folder);

  private:
    TVFennTorrent();
    void listen();
    // Puts every peer under the session's speed limits, local ones included.
    static void limitEveryPeer(libtorrent::session& session);
    // Gives a UDP socket libtorrent just opened (uTP and the DHT read from it)
    // a receive buffer that holds a fast sender's bursts.
    static void widenUdpReceiveBuffer(const libtorrent::listen_succeeded_alert& a);
    // Reads a torrent's resume file into the add parameters (logged when it
    // exists but cannot be read). False when there is none: a new download.
    bool readResumeData(const std::string& key, libtorrent::add_torrent_params& p) const;
    // A new download runs at once rather than at the queue's next pass.
    void startAtOnce(libtorrent::add_torrent_params& p) const;
    // A completed download brought back with its resume data, and not
    // stopped by the user, seeds at once, out of libtorrent's queue until the
    // queue can tell whether it is idle.
    void seedAtOnce(const TVFDownloadInfo& r, libtorrent::add_torrent_params& p);
    // Hands the seeds held out of the queue back to it.
    void returnSeedsToQueue();
    // Adds a download stopped when a stop request for it waits.
    void applyPendingStop(const std::string& key, libtorrent::add_torrent_params& p) const;
    // Another record has the torrent of `r`: `r` leaves the store and the
    // add carries on with the existing record.
    boost::system::error_code joinRecord(const DownloadInfoPtr& r, const DownloadInfoPtr& existing);
    // A saved record of a hybrid torrent under its truncated v2 hash moves to
    // the v1 hash, with its files (only while saved downloads are started).
    void migrateKeyIfNeeded(const DownloadInfoPtr& r, const libtorrent::torrent_info& ti);
    // Saves the list after key moves and removes the old file names.
    void finishKeyMigrations();
    bool migratingKeys_ = false;  // engine queue only
    std::vector<std::string> keyMigrationLeftovers_;
    boost::system::error_code parseTorrentFile(const TVFDownloadInfo& info,
                                               std::shared_ptr<libtorrent::torrent_info>& ti,
                                               bool& isSavedCopy) const;
    void rekey(const DownloadInfoPtr& info, const std::string& newHash);
    void fetchFinished(const DownloadInfoPtr& info, const std::string& url, WebFetchResult result);
    // Goes on with an add after a fetch or a retry delay; refuses what fails.
    void continueAdd(const DownloadInfoPtr& info);

    void callPage(const std::string& function, std::optional<std::string> arg = std::nullopt);
    void askResumeData(const libtorrent::torrent_handle& h);
    bool onMetadataReceived(const libtorrent::torrent_handle& h);
    // Keeps a torrent with its peers but without transfer while the user
    // chooses its files; applying the choice lifts the hold.
    static void holdForFileChoice(const libtorrent::torrent_handle& h);
    bool onStorageMoved(const libtorrent::torrent_handle& h);
    // The move out of the incomplete folder failed: logged, and the
    // download's record says why.
    void onStorageMoveFailed(const libtorrent::torrent_handle& h,
                             const boost::system::error_code& error, const std::string& file);
    // Moves the data of a torrent whose name is reserved out of the way.
    static void renameReservedTopLevel(const libtorrent::torrent_handle& h,
                                       const libtorrent::torrent_info& ti);
    // A torrent entered the session: its per-torrent limits.
    static void onTorrentAdded(const libtorrent::torrent_handle& h);
    // A torrent finished: its data leaves the incomplete folder.
    void onTorrentFinished(const libtorrent::torrent_handle& h, const std::string& savePath);
    // A torrent left the session: its record, resume data and local copy go.
    bool onTorrentRemoved(const libtorrent::info_hash_t& hashes);
    // One download's UpdateDownloads argument; its speeds go to the totals.
    std::string statusRecord(StatusEntry& entry, const TVFDownloadInfo& info,
                             const std::string& resumeDir, uint64_t resumeDirSerial,
                             bool sessionPaused, bool vpnBlocked, int64_t& downSpeed,
                             int64_t& upSpeed);
    // The local .torrent copy's path in the resume folder `dir`.
    static std::string localTorrentFilePathIn(const std::string& dir, const std::string& hash,
                                              const std::string& name);

    std::weak_ptr<TVFennTorrent> self_;
    std::unique_ptr<StatusSet> statusSet_;
    // Torrents whose storage move is scheduled or under way (status loop only).
    std::set<libtorrent::torrent_handle> movesPending_;
    // The alert queue size the engine set last (0: libtorrent's own).
    std::atomic<int> alertQueueSize_{0};
    // Written by each status pass, read by the quit question.
    std::atomic<int> runningTransfers_{0};
    StatusList statusList_;
    // The resume folder the last pass saw and its number, which changes
    // with it (status entries take 0 for "no path made yet").
    std::string resumeDirSeen_;
    uint64_t resumeDirSerial_ = 1;
    // The loop's sleep, which libtorrent's thread cuts short when alerts
    // arrive (it only sets `alerts` and notifies) and quitting ends.
    struct LoopWake {
        std::mutex mutex;
        std::condition_variable cv;
        bool alerts = false;
        bool pass = false;
    };
    std::shared_ptr<LoopWake> loopWake_ = std::make_shared<LoopWake>();
    // Alerts taken between passes changed the list (status loop only).
    bool alertsChanged_ = false;
    Guarded<std::shared_ptr<TVFennTorrentData>> ltData_;
    ClockFn clock_;
    ScheduleFn scheduleAfter_;
    std::shared_ptr<Task> condSaveTorrentListBlock_;
    std::mutex journalMutex_;
    std::unique_ptr<ListJournal> journal_;
    std::vector<std::weak_ptr<TVFDownloadInfo>> unsavedRecords_;
    bool journalFailing_ = false;
    std::atomic<bool> listSaveFailing_{false};  // written by the list saver, read by the loop
    // The reasons last logged for a failing journal (journalMutex_) and list
    // (list saver): retries that fail the same way are not logged again, so a
    // full disk does not fill the log with a line a second.
    std::string journalFailReason_;
    std::string listSaveFailReason_;
    // The user was told that the list cannot be written; cleared once the
    // list and its journal are both written again (under journalMutex_).
    bool listFailureShown_ = false;
    // A write of the list or its journal failed, or got through: tells the
    // user at the start of a run of failures (journalMutex_ held).
    void noteListWriteLocked(bool ok, const std::string& path, const std::string& reason);
    // Torrents whose removal the status loop asked of libtorrent, until the
    // removal alert (status loop only).
    std::set<libtorrent::torrent_handle> removing_;
    std::mutex fetchMutex_;
    std::set<std::string> openedRemoteUrls_;
    // Seeds started out of the queue, until they are handed back to it.
    std::mutex heldSeedsMutex_;
    std::vector<libtorrent::info_hash_t> heldSeeds_;

    libtorrent::session* m_ses = nullptr;
};

}  // namespace tvf
