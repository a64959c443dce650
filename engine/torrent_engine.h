// The engine controller: the one libtorrent session, its settings, folders and
// work queues. libtorrent types appear here only as forward declarations, so
// this header stays cheap to include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/queues.h"
#include "engine/engine_delegate.h"

namespace libtorrent {
struct session;
struct settings_pack;
}  // namespace libtorrent

namespace boost::system {
class error_code;
}

namespace tvf {

class PreferenceStore;

// The engine's three serial queues, made on first use and kept for the process.
SerialQueue& ltQueue();   // "com.halvorn.TovinFenn.ltqueue": adds, list writes, loading
SerialQueue& vpnQueue();  // "com.halvorn.TovinFenn.vpnqueue": pause/resume, VPN mode
SerialQueue& avQueue();   // "com.halvorn.TovinFenn.avqueue": play-list folder scans

// A library error code as the program's error object.
TVFError ec2err(const boost::system::error_code& ec);

// Reads a whole file into `buf`, refusing files larger than `limit` bytes.
// 0: read; -1: no file or it cannot be opened or measured; -2: larger than
// the limit (ec = "metadata too large"); -3: short read.
int libtorrent__load_file(const std::string& path, std::vector<char>& buf,
                          boost::system::error_code& ec, int64_t limit);

class TVFennTorrent {
  public:
    // --- Settings (class operations) -------------------------------------
    static const Json& defaultUserSettings();
    static const Json& defaultAppSettings();
    static void registerInitialSettings();
    static Json getUserSettings();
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
    void saveUserSettings(const Json& values);
    void saveAndApplyUserSettings(const Json& values);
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

    libtorrent::session* session() const { return m_ses; }
    std::shared_ptr<TVFEngineDelegate> delegate() const { return appDelegate.lock(); }

    // --- Fields -------------------------------------------------------------
    std::atomic<int32_t> iResumeAlerts{0};
    std::atomic<bool> vpnTrafficEnabled{false};
    std::atomic<bool> vpnWarningVisible{false};
    std::atomic<bool> mustQuit{false};
    std::atomic<int32_t> torrentListSaveRequests{0};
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
    TVFennTorrent() = default;
    void listen();

    libtorrent::session* m_ses = nullptr;
};

}  // namespace tvf
