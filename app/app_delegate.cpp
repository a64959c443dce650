#include "app/app_delegate.h"

#include <glib.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <libtorrent/session.hpp>

#include "app/search_result_add.h"
#include "app/torrent_sources.h"
#include "app/update_feed.h"
#include "bridge/search/search_client.h"
#include "common/dir_utils.h"
#include "common/file_kinds.h"
#include "common/preferences.h"
#include "common/queues.h"
#include "common/strings.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "engine/web_fetch.h"
#include "media/play_list.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "store/url.h"
#include "system/app_version.h"
#include "system/log.h"

namespace tvf {

namespace {

constexpr const char* kLegacyTorrentsListName = "torrents.json";

bool onMainThread() {
    return g_main_context_is_owner(g_main_context_default());
}

// Runs at once when already on the main thread, else queued there.
void onMain(Task task) {
    if (onMainThread()) {
        task();
    } else {
        runOnMain(std::move(task));
    }
}

// A boolean as JSON carries it: true, false, or a number (0 is false).
bool jsonTruth(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    return false;
}

bool valueOfJson(const std::string& json) {
    auto d = jsonToDict(json);
    if (!d || !d->is_object()) return false;
    auto it = d->find("value");
    return it != d->end() && jsonTruth(*it);
}

std::string nowText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The application support folder with `name` in it, creating the folder;
// nothing when it cannot be made.
std::optional<std::string> fileUrlInAppSupDirectory(const std::string& name) {
    std::string dir = DirUtils::applicationSupportDirectory();
    if (!DirUtils::createDir(dir)) return std::nullopt;
    return dir + "/" + name;
}

}  // namespace

// --- Creation ------------------------------------------------------------------

TVFAppDelegate::TVFAppDelegate(Shell& shell, std::unique_ptr<TVFSystemIntegration> integration)
    : shell_(shell),
      integration_(integration ? std::move(integration) : unavailableSystemIntegration()) {}

std::shared_ptr<TVFAppDelegate> TVFAppDelegate::create(
    Shell& shell, std::unique_ptr<TVFSystemIntegration> integration, std::string logFolder,
    DesktopDefaults defaults) {
    std::shared_ptr<TVFAppDelegate> d(new TVFAppDelegate(shell, std::move(integration)));
    d->init(logFolder, defaults);
    return d;
}

void TVFAppDelegate::init(const std::string& logFolder, DesktopDefaults defaults) {
    std::string folder = logFolder.empty() ? DirUtils::applicationSupportDirectory() : logFolder;
    DirUtils::createDir(folder);
    // The profile (logs, the download list, settings) is the user's alone.
    DirUtils::makePrivate(folder);
    DirUtils::makePrivate(DirUtils::applicationSupportDirectory());
    DirUtils::makePrivate(DirUtils::applicationConfigDirectory());
    configureLogging(folder);
    // Magnet links come with the shell's open requests (handleMagnetURL); there
    // is nothing to register beforehand on this desktop.
    TVFennTorrent::registerInitialSettings();
    if (defaults == DesktopDefaults::applyStoredWish) {
        // Until the user answered the page's question the desktop's
        // handlers are left alone.
        setDefaultAppFromUserDefaults();
    } else {
        // The desktop's handlers stay as they are; the stored wish is kept
        // for the next desktop start.
        logInfo("Default handler left unchanged: desktop registrations only on request");
    }
    startupOperations_.clear();
}

TVFAppDelegate::~TVFAppDelegate() {
    std::shared_ptr<TVFennTorrent> engine;
    {
        std::lock_guard lock(engineMutex_);
        engine = ltController_;
    }
    if (engine) {
        engine->mustQuit = true;
        engine->wakeStatusLoop();
    }
    if (statusLoop_.joinable()) statusLoop_.join();
    {
        std::lock_guard lock(observerMutex_);
        if (nwObserver_) nwObserver_.reset();
    }
    // Work handed to the engine's queues may still hold the engine; it ends
    // before the session it uses.
    ltQueue().sync([] {});
    vpnQueue().sync([] {});
    {
        std::lock_guard lock(engineMutex_);
        ltController_.reset();
    }
    engine.reset();
    session_.reset();
}

std::shared_ptr<TVFennTorrent> TVFAppDelegate::ltController() const {
    std::lock_guard lock(engineMutex_);
    return ltController_;
}

// --- Start-up --------------------------------------------------------------------

void TVFAppDelegate::applicationWillFinishLaunching() {
    shell_.loadPage();
}

void TVFAppDelegate::applicationDidFinishLaunching() {
    logInfo("Application started!");
    auto& version = KXAppVersion::sharedInstance();
    logInfo("%@ - Build: %@ - OS version: %ld.%ld", version.versionString(), version.buildString(),
            version.operatingSystemVersion().majorVersion,
            version.operatingSystemVersion().minorVersion);
    PreferenceStore& prefs = TVFennTorrent::prefs();
    Json all = prefs.dictionaryRepresentation();
    if (!all.contains(kLifeTimeUserDefault)) prefs.setObject(kLifeTimeUserDefault, nowText());
    if (!all.contains(kUUIDUserDefault)) prefs.setObject(kUUIDUserDefault, System::uuid());
    prefs.synchronize();
    if (prefs.boolForKey(pkShowStatusMenu)) addStatusItem();
}

void TVFAppDelegate::webViewDidClearWindowObject() {
    startSession();
    // The bridge is reachable from now on: the shell routes the page's calls
    // to callBridgeCommand.
}

void TVFAppDelegate::startSession() {
    std::call_once(sessionOnce_, [this] {
        std::unique_ptr<libtorrent::session> session;
        try {
            session = TVFennTorrent::createSession();
        } catch (...) {
            return;  // no engine for this run
        }
        if (!session) return;
        auto engine = TVFennTorrent::initWithSession(session.get(), weak_from_this());
        if (!engine) return;
        {
            std::lock_guard lock(engineMutex_);
            session_ = std::move(session);
            ltController_ = engine;
        }
        // The observer's first report may have come while the engine was
        // starting, before it could be told: evaluate once more now.
        if (engine->vpnTrafficEnabled) engine->vpnChanged();
        statusLoop_ = std::thread([engine] { engine->getTorrentAlertsLoop(); });
    });
}

bool TVFAppDelegate::loadTorrents() {
    auto engine = ltController();
    if (!engine) return false;
    engine->migrateOldTorrentsJsonUrlIfNeeded(fileUrlInAppSupDirectory(kLegacyTorrentsListName));
    engine->loadAndStartTorrents();
    return true;
}

void TVFAppDelegate::runStartupOperations() {
    if (!ltController()) {
        logWarn("ltController supposed to be init-ed to run startupOperations !");
        return;
    }
    // An operation may defer nothing now that the engine exists, but take the
    // list first so the loop never sees it change.
    std::vector<StartupOperation> ops;
    ops.swap(startupOperations_);
    for (const auto& op : ops) {
        if (op.many) {
            addTorrents(op.json);
        } else {
            addTorrent(op.json);
        }
    }
    startupOperations_.clear();
    isLaunched_ = true;
}

void TVFAppDelegate::webViewDidFinishLoad(Task loaded) {
    bool reloaded = pageLoads_++ > 0;
    auto engine = ltController();
    if (!reloaded || !engine) {
        // The first load is part of the start: the saved list is loaded
        // before anything else happens.
        if (loadTorrents()) {
            runStartupOperations();
            callJsOnMainThreadWithArgs(NKTJSCallArgs("GetAndDrawFeaturedContent"));
        }
        if (loaded) loaded();
        return;
    }
    // A later load (reload, restarted web process) while the program runs:
    // the engine may be busy, so its part is handed over and the rest follows
    // here once it is done.
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    ltQueue().async([engine, weak, loaded] {
        engine->loadAndStartTorrents();
        runOnMain([weak, loaded] {
            auto self = weak.lock();
            if (!self || self->quitting_) return;
            self->runStartupOperations();
            self->callJsOnMainThreadWithArgs(NKTJSCallArgs("GetAndDrawFeaturedContent"));
            // The page starts with an empty play list; the engine's start
            // announced it only to the first.
            self->refreshPlayItemsList();
            if (loaded) loaded();
        });
    });
}

// --- Quit ----------------------------------------------------------------------------

void TVFAppDelegate::applicationShouldTerminate() {
    if (quitting_.exchange(true)) return;
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    runOnMain([weak] {
        if (auto self = weak.lock()) self->shutDownTheApp();
    });
}

void TVFAppDelegate::quitWithConfirm() {
    if (shell_.runQuitConfirmation()) applicationShouldTerminate();
}

TVFAppDelegate::WindowClose TVFAppDelegate::mainWindowShouldClose() {
    if (statusItemShown_ && TVFennTorrent::prefs().boolForKey(pkShouldKeepRunningInStatusBar)) {
        logInfo("Main window closed: downloads and seeds go on in the status bar");
        return WindowClose::hide;
    }
    auto engine = ltController();
    // Closing must not end transfers without the question that Quit asks.
    if (engine && engine->runningTransfers() > 0 && !shell_.runQuitConfirmation()) {
        return WindowClose::keepOpen;
    }
    return WindowClose::quit;
}

namespace {

// How long quitting waits for media examinations already running.
constexpr auto kPlayListQuitBound = std::chrono::seconds(5);

std::atomic<bool> workLeftRunning{false};

// Drops the play list's waiting work and waits for its running work within
// the bound. Work still running then keeps its play list until the process
// ends, which does not wait for it.
void stopPlayList(const std::shared_ptr<TVFPlayList>& list) {
    if (!list || list->stop(kPlayListQuitBound)) return;
    logWarn(
        "quit: media examinations still run after %d seconds; the program does not wait "
        "for them",
        static_cast<int>(kPlayListQuitBound.count()));
    static auto* kept = new std::vector<std::shared_ptr<TVFPlayList>>();
    kept->push_back(list);
    workLeftRunning = true;
}

}  // namespace

bool quitLeftWorkRunning() {
    return workLeftRunning;
}

void TVFAppDelegate::shutDownTheApp() {
    quitting_ = true;
    if (auto engine = ltController()) {
        engine->mustQuit = true;
        // No fetch keeps the program: links still being fetched stay in the
        // list and are fetched at the next start.
        WebFetcher::shared().cancelAll();
        // Media examinations may wait on a stuck helper: quit waits for them
        // only so long.
        stopPlayList(engine->playList);
        engine->wakeStatusLoop();
        // The status loop reads the session's alerts; it must be gone before
        // the resume data is collected from the same alert queue.
        if (statusLoop_.joinable()) statusLoop_.join();
        unobserveVPNChanges();
        engine->saveResumeData();
        engine->saveSessionState();
        engine->saveTorrentListSync();
    } else {
        unobserveVPNChanges();
    }
    flushLogs();
    {
        std::lock_guard lock(shutDownMutex_);
        shutDown_ = true;
    }
    shutDownCv_.notify_all();
    shell_.terminate();
}

bool TVFAppDelegate::waitUntilShutDown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shutDownMutex_);
    return shutDownCv_.wait_for(lock, timeout, [this] { return shutDown_; });
}

// --- Page commands ------------------------------------------------------------------

namespace {

// Page text in the log: one line of at most this many bytes, and at most
// kPageLogLines such lines in each kPageLogWindow.
constexpr size_t kPageLogLineBytes = 4096;
constexpr int kPageLogLines = 30;
constexpr auto kPageLogWindow = std::chrono::seconds(10);

}  // namespace

void TVFAppDelegate::logPageText(LogLevel level, const char* prefix, const std::string& text) {
    int dropped = 0;
    {
        std::lock_guard lock(pageLogMutex_);
        auto now = std::chrono::steady_clock::now();
        if (now - pageLogWindowStart_ >= kPageLogWindow) {
            dropped = pageLogLinesDropped_;
            pageLogWindowStart_ = now;
            pageLogLinesInWindow_ = 0;
            pageLogLinesDropped_ = 0;
        }
        if (++pageLogLinesInWindow_ > kPageLogLines) {
            ++pageLogLinesDropped_;
            return;
        }
    }
    if (dropped > 0) logInfo("%d lines of the page were not logged (too many)", dropped);
    std::string line = utf8Prefix(text, kPageLogLineBytes);
    // One text, one line.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (line.size() < text.size()) line += " [" + std::to_string(text.size()) + " bytes]";
    logText(level, formatLogText(std::string(prefix) + "%@", {line}));
}

void TVFAppDelegate::doOutputToLog(const std::string& text) {
    logPageText(LogLevel::Info, "LOG: ", text);
}

void TVFAppDelegate::bringMainWindowToFront() {
    shell_.bringMainWindowToFront();
}

void TVFAppDelegate::changeIcon(const std::string& name) {
    shell_.changeIcon(name);
}

void TVFAppDelegate::logJsError(const std::string& text) {
    logPageText(LogLevel::Error, "JsError: ", text);
}

void TVFAppDelegate::javaScriptErrorOccurred() {}

void TVFAppDelegate::setTitle(const std::string& text) {
    shell_.setTitle(text);
}

namespace {

// The shell's answer for `what`: a failure is logged, then passed on.
Shell::OpenAnswer loggedAnswer(std::string what, Shell::OpenAnswer answered) {
    return [what = std::move(what),
            answered = std::move(answered)](std::optional<std::string> failure) {
        if (failure) logWarn("Can't open %@: %@", what, *failure);
        if (answered) answered(std::move(failure));
    };
}

void answerNow(const Shell::OpenAnswer& answered, std::optional<std::string> failure = {}) {
    if (answered) answered(std::move(failure));
}

}  // namespace

void TVFAppDelegate::openContainingFolderForTorrentWithKey(const std::string& key,
                                                           OpenAnswer answered) {
    auto engine = ltController();
    auto info = engine ? engine->downloadInfoByString(key) : nullptr;
    auto folder = info ? info->containingFolder() : std::nullopt;
    if (!folder) return answerNow(answered);
    openContainingFolderWithPath(*folder, std::move(answered));
}

void TVFAppDelegate::openContainingFolderWithPath(const std::optional<std::string>& text,
                                                  OpenAnswer answered) {
    if (!text) return answerNow(answered);
    auto folder = folderToReveal(*text, getDownloadFolderPath());
    if (!folder) {
        // A download's folder that is gone (moved or deleted by hand).
        std::string path = trim(*text);
        if (path.empty()) return answerNow(answered);
        return loggedAnswer(path, std::move(answered))("the folder is not there any more");
    }
    shell_.revealFolder(*folder, loggedAnswer(*folder, std::move(answered)));
}

void TVFAppDelegate::openFileDefault(const std::string& text, OpenAnswer answered) {
    auto uri = uriToOpen(text);
    if (!uri) return answerNow(answered);
    shell_.openDefault(*uri, loggedAnswer(text, std::move(answered)));
}

std::string TVFAppDelegate::getSettings() {
    return toJsonStr(TVFennTorrent::getUserSettingsForPage());
}

std::optional<std::string> TVFAppDelegate::saveSettings(const std::string& json) {
    auto parsed = jsonToDict(json);
    std::optional<std::string> refused =
        parsed ? TVFennTorrent::checkUserSettings(*parsed)
               : std::optional<std::string>("settings must be a JSON object");
    if (refused) {
        // Nothing of this call is kept.
        logError("settings not saved: %@", *refused);
        return refused;
    }
    auto engine = ltController();
    if (!engine) {
        Json shown = *parsed;
        shown.erase(pkSearchSources);  // may hold keys
        logWarn("trying to saveAndApplyUserSettings with %@, but self.ltController is nil !!!",
                shown.dump(-1, ' ', false, Json::error_handler_t::replace));
        return std::nullopt;
    }
    // A write that failed is never answered as saved.
    return engine->saveAndApplyUserSettings(*parsed);
}

void TVFAppDelegate::search(const std::string& json) {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    TVFSearchClient::shared().search(json, [weak](const NKTJSCallArgs& call) {
        if (auto self = weak.lock()) self->callJsOnMainThreadWithArgs(call);
    });
}

void TVFAppDelegate::testSearchSource(const std::string& json) {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    TVFSearchClient::shared().testSource(json, [weak](const NKTJSCallArgs& call) {
        if (auto self = weak.lock()) self->callJsOnMainThreadWithArgs(call);
    });
}

void TVFAppDelegate::addSearchResult(const std::string& json) {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    std::string name = trim(jsonToDict(json).value_or(Json::object()).value("name", ""));
    SearchResultAdd then;
    then.add = [weak](Json record) {
        runOnMain([weak, text = toJsonStr(record)] {
            if (auto self = weak.lock()) self->addTorrent(text);
        });
    };
    then.failed = [weak, name](std::string reason) {
        if (auto self = weak.lock()) {
            self->callJsOnMainThreadWithArgs(
                NKTJSCallArgs(kShowResultFunction, searchAddFailedPayload(name, reason)));
        }
    };
    auto sources = sourcesFromJson(TVFennTorrent::prefs().object(pkSearchSources));
    tvf::addSearchResult(json, sources, TVFennTorrent::tempDirectory(), std::move(then));
}

namespace {

// `done` on the main thread, after what was scheduled there before.
void answerOnMain(Task done) {
    if (done) runOnMain(std::move(done));
}

}  // namespace

void TVFAppDelegate::addTorrent(const std::string& json, KeyAnswer answered) {
    auto engine = ltController();
    if (!engine) {
        startupOperations_.push_back({false, json});
        if (answered) answered("");
        return;
    }
    showMainWindow();
    engine->addTorrentWithJsonStrAsync(json, [answered](std::optional<std::string> key) {
        if (!answered) return;
        answerOnMain([answered, key = key.value_or("")] { answered(key); });
    });
}

void TVFAppDelegate::addTorrents(const std::string& json, Task done) {
    auto engine = ltController();
    if (!engine) {
        startupOperations_.push_back({true, json});
        if (done) done();
        return;
    }
    showMainWindow();
    engine->addTorrentsWithJsonStrAsync(json, [done] { answerOnMain(done); });
}

void TVFAppDelegate::handToEngine(SerialQueue& queue, std::function<void(TVFennTorrent&)> work,
                                  Task done) {
    auto engine = ltController();
    if (!engine) {
        if (done) done();
        return;
    }
    queue.async([engine, work = std::move(work), done = std::move(done)] {
        work(*engine);
        answerOnMain(done);
    });
}

// Requests on a download go through the engine's queue behind the additions
// handed over before them, so a request for a download just added finds it.
void TVFAppDelegate::stopTorrent(const std::string& key, Task done) {
    handToEngine(
        ltQueue(), [key](TVFennTorrent& e) { e.addStopQueue(key); }, std::move(done));
}

void TVFAppDelegate::resumeTorrent(const std::string& key, Task done) {
    handToEngine(
        ltQueue(), [key](TVFennTorrent& e) { e.addResumeQueue(key); }, std::move(done));
}

void TVFAppDelegate::removeTorrent(const std::string& key, bool shouldRemoveFiles, Task done) {
    closeFilesInTorrentWindowForTorrentKey(key);
    handToEngine(
        ltQueue(),
        [key, shouldRemoveFiles](TVFennTorrent& e) { e.removeTorrent(key, shouldRemoveFiles); },
        std::move(done));
}

void TVFAppDelegate::pauseSession(bool pause, Task done) {
    handToEngine(
        vpnQueue(), [pause](TVFennTorrent& e) { e.pauseSession(pause); }, std::move(done));
}

void TVFAppDelegate::setDefaultAppWithJson(const std::string& json) {
    setDefaultAppWithBool(valueOfJson(json));
}

bool TVFAppDelegate::shouldSetDefaultApp() {
    return TVFennTorrent::shouldSetDefaultApp();
}

bool TVFAppDelegate::isDefaultApp() {
    return integration_->isDefaultApp();
}

void TVFAppDelegate::setDefaultAppWithBool(bool wish) {
    // The user's answer (the page's question or its switch). Only claims: a
    // false wish leaves the current handlers as they are.
    if (wish) integration_->claimDefaultHandlers();
    PreferenceStore& prefs = TVFennTorrent::prefs();
    if (prefs.boolForKey(pkShouldSetDefaultApp) != wish || !prefs.boolForKey(pkDidAskDefaultApp)) {
        // Kept only when written: the page reads the choice back and says so.
        std::string error;
        Json answer{{std::string(pkShouldSetDefaultApp), wish},
                    {std::string(pkDidAskDefaultApp), true}};
        if (!prefs.setObjects(answer, &error))
            logError("the default-application choice is not kept: %@", error);
    }
}

void TVFAppDelegate::setDefaultAppFromUserDefaults() {
    PreferenceStore& prefs = TVFennTorrent::prefs();
    if (!prefs.boolForKey(pkDidAskDefaultApp)) {
        logInfo("Default handler left unchanged: the user has not answered yet");
        return;
    }
    // Each start takes the roles back while the user's answer is yes.
    if (TVFennTorrent::shouldSetDefaultApp()) integration_->claimDefaultHandlers();
}

void TVFAppDelegate::setStartAtLogin(const std::string& json) {
    bool value = valueOfJson(json);
    if (value != integration_->isStartAtLogin()) integration_->setStartAtLogin(value);
}

bool TVFAppDelegate::isStartAtLogin() {
    return integration_->isStartAtLogin();
}

void TVFAppDelegate::setDownloadFolder() {
    TVFDownloadFolderPanelDelegate validator;
    auto chosen = shell_.runDownloadFolderChooser(getDownloadFolderPath(), validator);
    if (!chosen) return;
    // Without engine the choice is not saved.
    auto engine = ltController();
    if (!engine) return;
    if (auto failed = engine->saveUserSettings(Json{{pkDownloadFolder, *chosen}})) {
        shell_.runAlert("The download folder was not changed", *failed);
    }
}

std::string TVFAppDelegate::getDefaultDownloadFolder() {
    return TVFennTorrent::getDefaultDownloadFolder();
}

void TVFAppDelegate::showMainWindow() {
    shell_.showMainWindow();
}

std::string TVFAppDelegate::appVersion() {
    return KXAppVersion::sharedInstance().versionString();
}

void TVFAppDelegate::downloadInstallerAndLaunch(const std::string& url) {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    integration_->downloadInstallerAndLaunch(url, [weak] {
        if (auto self = weak.lock()) self->applicationShouldTerminate();
    });
}

void TVFAppDelegate::checkForUpdate() {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    const KXAppVersion& version = KXAppVersion::sharedInstance();
    checkUpdateFeed(TVFennTorrent::prefs().stringForKey(pkUpdateFeedUrl), version.versionString(),
                    version.buildString(), [weak](Json payload) {
                        if (auto self = weak.lock()) {
                            self->callJsOnMainThreadWithArgs(
                                NKTJSCallArgs(kShowUpdateFunction, toJsonStr(payload)));
                        }
                    });
}

void TVFAppDelegate::refreshPlayItemsList() {
    auto engine = ltController();
    if (!engine || !engine->playList) return;
    // Cleared and scanned on the media queue: the main thread does not wait
    // for the folder, and "ClearPlayList" reaches the page before the first
    // item of the new scan.
    engine->playList->refreshFromPath(engine->m_strDwndFolder.get());
}

void TVFAppDelegate::addTorrentsFromLocalFiles() {
    shell_.showOpenPanel(getLastOpenTorrentsFolder());
}

void TVFAppDelegate::showTorrentLinksPanel() {
    shell_.showLinksPanel();
}

// --- Folders ---------------------------------------------------------------------------

std::string TVFAppDelegate::getDownloadFolderPath() {
    std::string stored = TVFennTorrent::prefs().stringForKey(pkDownloadFolder);
    if (auto path = filePathFromUrl(stored)) return *path;
    return stored;
}

std::string TVFAppDelegate::getLastOpenTorrentsFolder() {
    std::string stored = TVFennTorrent::prefs().stringForKey(pkLastOpenTorrentsFolder);
    std::error_code ec;
    if (!stored.empty() && std::filesystem::is_directory(stored, ec)) return stored;
    return TVFennTorrent::getDefaultOpenTorrentsFolder();
}

void TVFAppDelegate::setLastOpenTorrentsFolder(const std::string& folder) {
    PreferenceStore& prefs = TVFennTorrent::prefs();
    prefs.setObject(pkLastOpenTorrentsFolder, folder);
    prefs.synchronize();
}

// --- Torrent sources -----------------------------------------------------------------------

void TVFAppDelegate::refuseOtherFiles(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        if (!isAcceptedTorrentPath(p)) addRefused(p, "only .torrent files can be added");
    }
}

bool TVFAppDelegate::openFile(const std::string& path) {
    refuseOtherFiles({path});
    if (!isAcceptedTorrentPath(path)) return false;
    addTorrent(
        toJsonStr(openedFileRecord(path, isLaunched_ ? kCategoryOutside : kCategoryStartup)));
    return true;
}

bool TVFAppDelegate::openFiles(const std::vector<std::string>& paths) {
    refuseOtherFiles(paths);
    const char* category = isLaunched_ ? kCategoryOutside : kCategoryStartup;
    Json records = Json::array();
    for (const auto& p : paths) {
        if (isAcceptedTorrentPath(p)) records.push_back(openedFileRecord(p, category));
    }
    if (records.empty()) return false;
    addTorrents(toJsonStr(records));
    return true;
}

void TVFAppDelegate::handleMagnetURL(const std::string& url) {
    addTorrent(
        toJsonStr(magnetEventRecord(url, isLaunched_ ? kCategoryOutside : kCategoryStartup)));
}

bool TVFAppDelegate::performDrop(const std::vector<std::string>& paths) {
    refuseOtherFiles(paths);
    Json records = dropRecords(paths);
    if (records.empty()) return false;
    addTorrents(toJsonStr(records));
    return true;
}

void TVFAppDelegate::openPanelDidEnd(bool confirmed, const std::vector<std::string>& paths,
                                     const std::optional<std::string>& shownFolder) {
    if (shownFolder && !shownFolder->empty()) setLastOpenTorrentsFolder(*shownFolder);
    if (!confirmed) return;
    refuseOtherFiles(paths);
    Json records = openPanelRecords(paths);
    if (!records.empty()) addTorrents(toJsonStr(records));
}

TVFAppDelegate::LinksPanelAnswer TVFAppDelegate::okButtonTorrentLinksPanel(
    const std::string& text) {
    TorrentLinks links = splitTorrentLinks(text);
    LinksPanelAnswer answer;
    if (!links.invalid.empty()) {
        for (size_t i = 0; i < links.invalid.size(); ++i) {
            if (i) answer.keepText += "\n";
            answer.keepText += links.invalid[i];
        }
        answer.close = false;
        shell_.runAlert(kInvalidLinksMessage, kInvalidLinksInfo);
    }
    if (!links.valid.empty()) {
        Json records = Json::array();
        for (const auto& line : links.valid) records.push_back(linksPanelRecord(line));
        addTorrents(toJsonStr(records));
    }
    return answer;
}

// --- File selection windows ----------------------------------------------------------------

void TVFAppDelegate::confirmTorrentAdd(const std::shared_ptr<TVFDownloadInfo>& info) {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    runOnMain([weak, info] {
        if (auto self = weak.lock()) self->confirmOnMain(info);
    });
}

void TVFAppDelegate::confirmOnMain(const std::shared_ptr<TVFDownloadInfo>& r) {
    auto engine = ltController();
    if (!engine || !r || quitting_) return;
    auto data = engine->ltData();
    auto s = data ? data->downloadInfoMatchingAnyId(*r) : nullptr;
    if (!s) return;
    auto hash = s->torrentHash();
    auto files = s->files();
    if (!hash || hash->empty() || !files || files->empty()) return;
    tfwDict_.try_emplace(*hash, s);
    bool dontAsk = !TVFennTorrent::prefs().boolForKey(pkShouldConfirmTorrentAdd);
    shell_.showFilesInTorrentWindow(s, dontAsk);
}

bool TVFAppDelegate::hasFilesInTorrentWindow(const std::string& hash) const {
    return tfwDict_.count(hash) > 0;
}

std::shared_ptr<TVFDownloadInfo> TVFAppDelegate::filesInTorrentWindowRecord(
    const std::string& hash) const {
    auto it = tfwDict_.find(hash);
    return it == tfwDict_.end() ? nullptr : it->second;
}

void TVFAppDelegate::finishEditingTorrentFilesPrio(const std::string& hash, bool shouldDownload) {
    auto info = filesInTorrentWindowRecord(hash);
    closeFilesInTorrentWindowForTorrentKey(hash);
    auto engine = ltController();
    if (!info || !engine) return;
    auto data = engine->ltData();
    auto s = data ? data->downloadInfoMatchingAnyId(*info) : nullptr;
    if (!s) return;
    // Handed to the engine's queue, never waited for: a busy engine (a
    // large batch of additions, say) must not freeze the window.
    if (shouldDownload) {
        s->setAddConfirmed(TVFAddUserConfirmed);
        ltQueue().async([engine, s] {
            auto ec = engine->downloadWithDownloadInfo(s);
            if (TVFennTorrent::isRefusal(ec)) {
                engine->refuseAdd(s, ec);
            } else {
                // The choice is on disk before the window's answer has effect.
                engine->journalRecord(s);
            }
        });
    } else {
        s->setAddConfirmed(TVFAddDeclined);
        ltQueue().async([engine, s] { engine->removeTorrentWithDownloadInfo(s); });
    }
}

void TVFAppDelegate::closeFilesInTorrentWindowForTorrentKey(const std::optional<std::string>& key) {
    if (!key) return;
    auto it = tfwDict_.find(*key);
    if (it == tfwDict_.end()) return;
    tfwDict_.erase(it);
    shell_.closeFilesInTorrentWindow(*key);
}

void TVFAppDelegate::handleConfirmationCheckBox(bool checked) {
    PreferenceStore& prefs = TVFennTorrent::prefs();
    prefs.setObject(pkShouldConfirmTorrentAdd, !checked);
    prefs.synchronize();
}

// --- Engine delegate ------------------------------------------------------------------------

void TVFAppDelegate::callJsOnMainThreadWithArgs(const NKTJSCallArgs& args) {
    // Always queued, also from the main thread, so calls keep their order and
    // never run inside the code that scheduled them.
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    runOnMain([weak, args] {
        if (auto self = weak.lock()) self->shell_.callPageFunction(args);
    });
}

void TVFAppDelegate::setStatusItemShown(bool shown) {
    if (statusItemShown_ == shown) return;
    statusItemShown_ = shown;
    shell_.setStatusItemShown(shown);
}

void TVFAppDelegate::addStatusItem() {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    onMain([weak] {
        if (auto self = weak.lock()) self->setStatusItemShown(true);
    });
}

void TVFAppDelegate::removeStatusItem() {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    onMain([weak] {
        if (auto self = weak.lock()) self->setStatusItemShown(false);
    });
}

void TVFAppDelegate::deliverUserNotification(const std::string& title, const std::string& text) {
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    onMain([weak, title, text] {
        if (auto self = weak.lock()) self->shell_.deliverNotification(title, text);
    });
}

namespace {

constexpr size_t kRefusalsListed = 10;

}  // namespace

void TVFAppDelegate::addRefused(const std::string& what, const std::string& why) {
    bool first;
    {
        std::lock_guard lock(refusalsMutex_);
        first = refusals_.empty() && refusalsMore_ == 0;
        if (refusals_.size() < kRefusalsListed) {
            refusals_.emplace_back(utf8Prefix(what, 300), utf8Prefix(why, 300));
        } else {
            ++refusalsMore_;
        }
    }
    // Refusals that come together are shown together, in one alert.
    if (!first) return;
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    runOnMain([weak] {
        if (auto self = weak.lock()) self->showRefusals();
    });
}

void TVFAppDelegate::showRefusals() {
    std::vector<std::pair<std::string, std::string>> list;
    size_t more = 0;
    {
        std::lock_guard lock(refusalsMutex_);
        list.swap(refusals_);
        std::swap(more, refusalsMore_);
    }
    if (list.empty() || quitting_) return;
    std::string message =
        list.size() + more == 1 ? "This can't be downloaded" : "These can't be downloaded";
    std::string info;
    for (const auto& [what, why] : list) {
        if (!info.empty()) info += "\n";
        info += what + ": " + why;
    }
    if (more > 0) info += "\nand " + std::to_string(more) + " more";
    shell_.runAlert(message, info);
}

void TVFAppDelegate::listWriteFailed(const std::string& path, const std::string& reason) {
    std::string info = "TovinFenn can't write " + path + ": " + reason +
                       ".\nWhat you add, stop, resume or remove now is kept only while TovinFenn "
                       "runs. It keeps trying and saves it all once the disk takes it again.";
    std::weak_ptr<TVFAppDelegate> weak = weak_from_this();
    runOnMain([weak, info] {
        auto self = weak.lock();
        if (!self || self->quitting_) return;
        self->shell_.runAlert("The download list can't be saved", info);
    });
}

void TVFAppDelegate::observeVPNChanges() {
#ifdef TVF_HAVE_NETWORK_OBSERVER
    std::lock_guard lock(observerMutex_);
    if (!nwObserver_) {
        nwObserver_ = std::make_unique<NKTNetworkObserver>(
            std::weak_ptr<NKTVpnConnectionsObserver>(weak_from_this()));
    }
    nwObserver_->attach();
#endif
}

void TVFAppDelegate::unobserveVPNChanges() {
#ifdef TVF_HAVE_NETWORK_OBSERVER
    std::lock_guard lock(observerMutex_);
    if (nwObserver_) nwObserver_->detach();
#endif
}

bool TVFAppDelegate::isVpnConnected() {
#ifdef TVF_HAVE_NETWORK_OBSERVER
    std::lock_guard lock(observerMutex_);
    return nwObserver_ && nwObserver_->isVpnConnected();
#else
    return false;
#endif
}

void TVFAppDelegate::vpnChanged() {
    if (auto engine = ltController()) engine->vpnChanged();
}

}  // namespace tvf
