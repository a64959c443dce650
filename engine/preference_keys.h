// Preference keys and folder names shared by the engine and its callers.
#pragma once

namespace tvf {

// User settings: shown and edited by the page.
inline constexpr const char* pkDownloadFolder = "downloadFolder";
inline constexpr const char* pkDownloadSpeed = "downloadSpeed";
inline constexpr const char* pkUploadSpeed = "uploadSpeed";
inline constexpr const char* pkShowStatusMenu = "enableSystemTray";
inline constexpr const char* pkEnableVPNTraffic = "enableVPNTraffic";
inline constexpr const char* pkShouldSetDefaultApp = "shouldSetDefaultApp";
inline constexpr const char* pkLastUpdCheck = "lastCheckForUpdate";
inline constexpr const char* pkUpdCheckInterval = "updateInterval";
inline constexpr const char* pkLastOpenTorrentsFolder = "openTorrentsFolder";
inline constexpr const char* pkShouldConfirmTorrentAdd = "shouldConfirmTorrentAdd";
// Closing the main window hides it while the status icon is shown; the
// program goes on downloading and seeding until it is quit.
inline constexpr const char* pkShouldKeepRunningInStatusBar = "shouldKeepRunningInStatusBar";
// Whether the user answered the question about opening magnet links and
// .torrent files (the page asks once); until then the desktop program
// leaves the desktop's handlers alone.
inline constexpr const char* pkDidAskDefaultApp = "didAskDefaultApp";
// Address of the torrent search service ("host", "host:port", optionally with
// "http://" or "https://"); empty: searching is off.
inline constexpr const char* pkSearchServiceHost = "searchServiceHost";
// Torznab search sources: a list of {"id", "name", "url", "apiKey", "enabled"}
// (bridge/search/torznab.h); the page never sees the keys.
inline constexpr const char* pkSearchSources = "searchSources";
// https address of the update feed (docs/update-feed.md); empty: no checks.
inline constexpr const char* pkUpdateFeedUrl = "updateFeedUrl";

// Engine defaults: registered only, never written by the program.
inline constexpr const char* pkListenPort = "listenPort";
inline constexpr const char* pkBindToInterface = "bindToInterface";
inline constexpr const char* pkActiveDownloads = "activeDownloads";
inline constexpr const char* pkActiveSeeds = "activeSeeds";
inline constexpr const char* pkUserAgent = "userAgent";
inline constexpr const char* pkChokingAlgorithm = "chokingAlgorithm";
inline constexpr const char* pkDiskCacheAlgorithm = "diskCacheAlgorithm";
inline constexpr const char* pkVolatileReadCache = "volatileReadCache";
inline constexpr const char* pkUseDhtAsFallback = "useDhtAsFallback";
inline constexpr const char* pkDHTRouters = "DHTRouters";
// "kept-open", "posix" or "mmap": how pieces are read and written (engine/disk/disk_modes.h).
inline constexpr const char* pkDiskIOMode = "diskIOMode";

// Written at first start.
inline constexpr const char* kLifeTimeUserDefault = "lifeTimeUserDefault";
inline constexpr const char* kUUIDUserDefault = "uuidUserDefault";

// Folder and file names.
inline constexpr const char* pkDefaultDownloadFolder = "FennTorrents";
inline constexpr const char* kResumeSubPathName = ".resume";
inline constexpr const char* kIncompleteSubPathName = ".incomplete";
inline constexpr const char* kTmpTorrentsSubPathName = ".TovinFennTmpTorrents";

inline constexpr const char* kUserAgentWord = "libtorrent_fenn";
inline constexpr const char* kLibtorrentVersionText = "1.0.9.0";

}  // namespace tvf
