// The application delegate: the hub between the shell (window, page, panels),
// the page bridge and the torrent engine. It brings the program up in order,
// holds torrents that arrive before the engine exists, answers the page's 33
// commands and quits in order. The start-up steps and the quit order are
// described in docs/architecture.md.
//
// Everything here runs on the main thread (the GLib default main context),
// except the engine delegate operations, which may be called from any thread
// and move their work to the main thread themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/folders.h"
#include "app/shell.h"
#include "app/system_integration.h"
#include "common/json.h"
#include "common/queues.h"
#include "engine/engine_delegate.h"
#include "system/log.h"

#ifdef TVF_HAVE_NETWORK_OBSERVER
#include "system/network/network_observer.h"
#endif

namespace libtorrent {
class session;
}

namespace tvf {

// True once a quit stopped waiting for work still running on other threads
// (media examinations past their bound): the process must then end without
// running static destructors, which that work may still be using.
bool quitLeftWorkRunning();

class TVFennTorrent;
class TVFDownloadInfo;
class NKTNetworkObserver;

#ifndef TVF_HAVE_NETWORK_OBSERVER
// Stand-in until the network observer is part of the build.
class NKTVpnConnectionsObserver {
  public:
    virtual ~NKTVpnConnectionsObserver() = default;
    virtual void observeVPNChanges() = 0;
    virtual void unobserveVPNChanges() = 0;
    virtual bool isVpnConnected() = 0;
    virtual void vpnChanged() = 0;
};
#endif

class TVFAppDelegate : public TVFEngineDelegate,
                       public NKTVpnConnectionsObserver,
                       public std::enable_shared_from_this<TVFAppDelegate> {
  public:
    // A torrent addition held until the engine exists.
    struct StartupOperation {
        bool many = false;  // addTorrents rather than addTorrent
        std::string json;
    };

    // Whether start-up may touch the desktop's registrations (default
    // handler, desktop entry). The desktop program applies the stored wish
    // ("shouldSetDefaultApp"); the headless program never changes them by
    // itself, only when a command asks (SetDefaultApp, SetStartupApp).
    enum class DesktopDefaults { applyStoredWish, onlyOnRequest };

    // Start-up (docs/architecture.md, step 2): logging, preference defaults,
    // the default handler claim when wanted. `logFolder` empty: the application support folder.
    static std::shared_ptr<TVFAppDelegate> create(
        Shell& shell, std::unique_ptr<TVFSystemIntegration> integration = nullptr,
        std::string logFolder = {}, DesktopDefaults defaults = DesktopDefaults::applyStoredWish);
    ~TVFAppDelegate() override;
    TVFAppDelegate(const TVFAppDelegate&) = delete;
    TVFAppDelegate& operator=(const TVFAppDelegate&) = delete;

    Shell& shell() { return shell_; }

    // --- Start-up ----------------------------------------------------------
    // The steps of docs/architecture.md, "Start-up".
    void applicationWillFinishLaunching();  // step 3: the page starts loading
    void applicationDidFinishLaunching();   // step 5: records, status item
    void webViewDidClearWindowObject();     // step 4: engine, then bridge
    // Step 6, after every page load; `loaded` runs on the main thread once
    // the load's steps are done (a later load hands the engine's part over).
    void webViewDidFinishLoad(Task loaded = {});
    void startSession();  // once per process
    bool loadTorrents();
    void runStartupOperations();

    // --- Quit ----------------------------------------------------------------
    // The platform's terminate request (quit item, last window closed,
    // SIGTERM/SIGINT, the crash handler): schedules shutDownTheApp.
    void applicationShouldTerminate();
    void quitWithConfirm();
    // What the main window's close button does: hide the window while the
    // user keeps the program running in the status bar
    // ("shouldKeepRunningInStatusBar" with the status icon shown); else quit,
    // after the quit question while downloads or seeds are active; nothing
    // when the user answers No.
    enum class WindowClose { hide, quit, keepOpen };
    WindowClose mainWindowShouldClose();
    // Saves the engine's state in order, then lets the shell end the program.
    void shutDownTheApp();
    // Blocks until shutDownTheApp has finished, at most `timeout`.
    bool waitUntilShutDown(std::chrono::milliseconds timeout);
    bool isQuitting() const { return quitting_.load(); }

    // --- State ---------------------------------------------------------------
    bool isLaunched() const { return isLaunched_; }
    std::shared_ptr<TVFennTorrent> ltController() const;
    const std::vector<StartupOperation>& startupOperations() const { return startupOperations_; }

    // --- Page commands (the bridge table in bridge_commands.cpp) -------------
    void doOutputToLog(const std::string& text);
    void bringMainWindowToFront();
    void changeIcon(const std::string& name);
    void logJsError(const std::string& text);
    void javaScriptErrorOccurred();
    void setTitle(const std::string& text);
    // `answered` (main thread) gets why the desktop showed or opened
    // nothing, or nothing; failures are logged as warnings too.
    using OpenAnswer = Shell::OpenAnswer;
    void openContainingFolderForTorrentWithKey(const std::string& key, OpenAnswer answered = {});
    void openFileDefault(const std::string& text, OpenAnswer answered = {});
    std::string getSettings();
    // Nothing when saved; otherwise why nothing of `json` was saved.
    std::optional<std::string> saveSettings(const std::string& json);
    void search(const std::string& json);
    // Asks a Torznab source's capabilities; answered through ShowResult.
    void testSearchSource(const std::string& json);
    // Adds a search result by its download link (search_result_add.h).
    void addSearchResult(const std::string& json);
    // The commands that change the downloads hand their work to the engine's
    // queue and return at once; `answered`/`done` then run on the main
    // thread once the change is made and on disk (an addition held until the
    // engine exists is answered at once with an empty key).
    using KeyAnswer = std::function<void(std::string key)>;
    void addTorrent(const std::string& json, KeyAnswer answered = {});
    void addTorrents(const std::string& json, Task done = {});
    void stopTorrent(const std::string& key, Task done = {});
    void resumeTorrent(const std::string& key, Task done = {});
    void removeTorrent(const std::string& key, bool shouldRemoveFiles, Task done = {});
    // On the VPN queue, which owns the session's paused state.
    void pauseSession(bool pause, Task done = {});
    void setDefaultAppWithJson(const std::string& json);
    bool shouldSetDefaultApp();
    bool isDefaultApp();
    void setStartAtLogin(const std::string& json);
    bool isStartAtLogin();
    void setDownloadFolder();
    std::string getDefaultDownloadFolder();
    void showMainWindow();
    std::string appVersion();
    void downloadInstallerAndLaunch(const std::string& url);
    void refreshPlayItemsList();
    void addTorrentsFromLocalFiles();
    void showTorrentLinksPanel();
    // Reads the update feed at "updateFeedUrl" in the background and answers
    // with the page function ShowUpdate (app/update_feed.h).
    void checkForUpdate();

    // --- Default handler ----------------------------------------------------
    void setDefaultAppWithBool(bool wish);
    void setDefaultAppFromUserDefaults();

    // --- Folders --------------------------------------------------------------
    std::string getDownloadFolderPath();
    std::string getLastOpenTorrentsFolder();
    void setLastOpenTorrentsFolder(const std::string& folder);
    void openContainingFolderWithPath(const std::optional<std::string>& text,
                                      OpenAnswer answered = {});

    // --- Torrent sources (answers of the shell) --------------------------------
    bool openFile(const std::string& path);
    bool openFiles(const std::vector<std::string>& paths);
    void handleMagnetURL(const std::string& url);
    bool performDrop(const std::vector<std::string>& paths);
    void openPanelDidEnd(bool confirmed, const std::vector<std::string>& paths,
                         const std::optional<std::string>& shownFolder);
    // The links panel's OK: the text to keep in the panel, and whether the
    // panel closes.
    struct LinksPanelAnswer {
        std::string keepText;
        bool close = true;
    };
    LinksPanelAnswer okButtonTorrentLinksPanel(const std::string& text);

    // --- File selection windows -------------------------------------------------
    bool hasFilesInTorrentWindow(const std::string& hash) const;
    std::shared_ptr<TVFDownloadInfo> filesInTorrentWindowRecord(const std::string& hash) const;
    void finishEditingTorrentFilesPrio(const std::string& hash, bool shouldDownload);
    void closeFilesInTorrentWindowForTorrentKey(const std::optional<std::string>& key);
    // The window's "start later downloads without asking" box was clicked.
    void handleConfirmationCheckBox(bool checked);

    // --- TVFEngineDelegate ----------------------------------------------------------
    void callJsOnMainThreadWithArgs(const NKTJSCallArgs& args) override;
    void addStatusItem() override;
    void removeStatusItem() override;
    void observeVPNChanges() override;
    void unobserveVPNChanges() override;
    bool isVpnConnected() override;
    void vpnChanged() override;
    void confirmTorrentAdd(const std::shared_ptr<TVFDownloadInfo>& info) override;
    void deliverUserNotification(const std::string& title, const std::string& text) override;
    void addRefused(const std::string& what, const std::string& why) override;
    void listWriteFailed(const std::string& path, const std::string& reason) override;

  private:
    // Runs `work` on the engine on `queue`, then `done` on the main thread;
    // without an engine, `done` at once.
    void handToEngine(SerialQueue& queue, std::function<void(TVFennTorrent&)> work, Task done);
    TVFAppDelegate(Shell& shell, std::unique_ptr<TVFSystemIntegration> integration);
    void init(const std::string& logFolder, DesktopDefaults defaults);
    void confirmOnMain(const std::shared_ptr<TVFDownloadInfo>& info);
    void setStatusItemShown(bool shown);
    // Writes page text to the log: at most kPageLogLineBytes a line, and at
    // most kPageLogLines lines in kPageLogWindow (the rest are counted).
    void logPageText(LogLevel level, const char* prefix, const std::string& text);
    void showRefusals();
    // Paths that are not .torrent files are refused (the user is told).
    void refuseOtherFiles(const std::vector<std::string>& paths);

    Shell& shell_;
    std::unique_ptr<TVFSystemIntegration> integration_;

    bool isLaunched_ = false;
    int pageLoads_ = 0;  // completed page loads
    std::vector<StartupOperation> startupOperations_;
    std::map<std::string, std::shared_ptr<TVFDownloadInfo>> tfwDict_;
    bool statusItemShown_ = false;

    mutable std::mutex engineMutex_;
    std::once_flag sessionOnce_;
    std::unique_ptr<libtorrent::session> session_;
    std::shared_ptr<TVFennTorrent> ltController_;
    std::thread statusLoop_;

    std::mutex observerMutex_;
    std::unique_ptr<NKTNetworkObserver> nwObserver_;

    std::mutex pageLogMutex_;
    std::chrono::steady_clock::time_point pageLogWindowStart_{};
    int pageLogLinesInWindow_ = 0;
    int pageLogLinesDropped_ = 0;

    // Refusals not shown yet: shown together in one alert.
    std::mutex refusalsMutex_;
    std::vector<std::pair<std::string, std::string>> refusals_;
    size_t refusalsMore_ = 0;

    std::atomic<bool> quitting_{false};
    std::mutex shutDownMutex_;
    std::condition_variable shutDownCv_;
    bool shutDown_ = false;
};

}  // namespace tvf
