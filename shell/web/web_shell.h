// The web shell: the page served to browsers over HTTP, with the bridge on a
// WebSocket. Browsers log in with the password set by
// `tovinfenn --set-web-password`; what the desktop shows in native windows
// (alerts, the links panel, the file selection window, the download-folder
// chooser, the .torrent file panel) becomes dialogs drawn by the page's web
// script (ui/js/web.js). Runs on the GLib default main context.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "common/json.h"
#include "shell/web/web_auth.h"
#include "shell/web/web_connections.h"

namespace tvf {

class TVFAppDelegate;

class WebShell : public Shell {
  public:
    // Preference keys: the port `--web` uses without one, and the stored
    // password hash.
    static constexpr const char* kPortKey = "webPort";
    static constexpr const char* kPasswordHashKey = "webPasswordHash";
    // Preference keys: the PEM files of the certificate (with its chain) and
    // its private key; both set: the web shell speaks HTTPS only.
    static constexpr const char* kTlsCertificateKey = "webTlsCertificate";
    static constexpr const char* kTlsKeyKey = "webTlsKey";
    static constexpr int kDefaultPort = 8095;
    // Larger uploads are refused.
    static constexpr size_t kMaxUploadBytes = 10 * 1024 * 1024;
    // Larger WebSocket messages close the connection.
    static constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
    // A browser with more waiting to be written to it is disconnected.
    static constexpr uint64_t kMaxQueuedBytes = 8 * 1024 * 1024;
    // A browser with more calls waiting to be handled is disconnected.
    static constexpr size_t kMaxPendingBytes = 32 * 1024 * 1024;
    static constexpr gint64 kDrainSliceMicroseconds = 10000;
    static constexpr size_t kMaxTitleBytes = 1024;
    // Uploads of one session waiting for their file selection; past these
    // the oldest is declined.
    static constexpr size_t kMaxWaitingUploads = 5;
    static constexpr size_t kMaxWaitingUploadBytes = 50 * 1000 * 1000;
    // Larger login forms are refused on their headers.
    static constexpr size_t kMaxLoginBytes = 4096;
    // Password checks running at once; more are answered "busy".
    static constexpr int kMaxPasswordChecks = 4;
    // Preference key: host names (besides this machine's addresses and
    // localhost) that browsers may use for the web interface, e.g. the
    // name a reverse proxy passes on.
    static constexpr const char* kHostNamesKey = "webHostNames";

    // `uiFolder` holds main.html; `passwordHash` empty: no password set.
    WebShell(GMainLoop* loop, std::string uiFolder, std::string passwordHash);
    ~WebShell() override;

    // The page's folder: installed beside the program (<prefix>/share/
    // tovinfenn/ui), else the source tree's for a build run in place.
    static std::string pageFolder();

    void setDelegate(std::shared_ptr<TVFAppDelegate> delegate);
    // Reads the certificate and key files named by the preferences. Nothing
    // when neither is set; false with `error` filled when only one is set or
    // the files can't be read or don't hold a certificate and its key.
    static bool loadTlsCertificate(const std::string& certificateFile, const std::string& keyFile,
                                   GTlsCertificate** certificate, std::string* error);
    // Starts listening, over TLS with `certificate` (may be null); false with
    // `error` filled when that fails.
    bool listen(const web::ListenAddress& address, GTlsCertificate* certificate,
                std::string* error);
    // Closes every connection and stops listening.
    void stop();

    // Shell.
    void loadPage() override;
    void callPageFunction(const NKTJSCallArgs& call) override;
    void showMainWindow() override;
    void bringMainWindowToFront() override;
    void setTitle(const std::string& text) override;
    void changeIcon(const std::string& imageName) override;
    void setStatusItemShown(bool shown) override;
    void deliverNotification(const std::string& title, const std::string& text) override;
    void showFilesInTorrentWindow(const std::shared_ptr<TVFDownloadInfo>& info,
                                  bool dontAsk) override;
    void closeFilesInTorrentWindow(const std::string& hash) override;
    void openDefault(const std::string& uri, OpenAnswer answered) override;
    void revealFolder(const std::string& path, OpenAnswer answered) override;
    void runAlert(const std::string& message, const std::string& info) override;
    bool runQuitConfirmation() override;
    std::optional<std::string> runDownloadFolderChooser(
        const std::string& startFolder, const TVFDownloadFolderPanelDelegate& validator) override;
    void showOpenPanel(const std::string& startFolder) override;
    void showLinksPanel() override;
    void terminate() override;

  private:
    struct Client;

    static void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self);
    // The limits on a request's headers, before anything of its body is read.
    void checkRequestHeaders(SoupServerMessage* msg);
    void refuseOnHeaders(SoupServerMessage* msg, guint status, const std::string& why);
    bool hostAllowed(SoupServerMessage* msg) const;
    struct CountedConnection;
    static void onRequestFinished(SoupServer*, SoupServerMessage* msg, gpointer self);
    static void onHttp(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                       gpointer self);
    static void onBridgeCheck(SoupServer*, SoupServerMessage* msg, const char* path,
                              GHashTable* query, gpointer self);
    // Makes the connection of a handshake just answered the bridge's WebSocket.
    void startWebSocket(SoupServerMessage* msg, GList* extensions);

    void serveFile(SoupServerMessage* msg, const char* path);
    void serveLogin(SoupServerMessage* msg);
    // The end of a login whose password was checked off the main thread.
    void finishLogin(SoupServerMessage* msg, const std::string& address, bool passwordOk);
    void serveUpload(SoupServerMessage* msg);
    std::string sessionOf(SoupServerMessage* msg) const;
    void makeRoomForUpload(SoupServerMessage* msg, size_t bytes);
    bool authenticated(SoupServerMessage* msg);
    // Whether the browser reached the program over TLS.
    bool tls(SoupServerMessage* msg) const;
    void refuse(SoupServerMessage* msg, guint status, const std::string& why);
    std::string peerAddress(SoupServerMessage* msg) const;

    void receive(unsigned client, const std::string& text);
    void drain();
    void handle(unsigned client, const Json& message);
    void handleShellInput(unsigned client, const Json& message);
    void runLoad();
    // A page that connected gets the state a freshly loaded page gets, alone.
    void sendStateTo(unsigned client);
    // Keeps the play list as the pages were told it.
    // Why a call from a browser is refused before it runs: a path outside
    // the download folder, a folder the chooser refuses, a file on the
    // server, a link to this program's own port.
    std::optional<std::string> refusalOfCall(TVFAppDelegate& d, const std::string& call,
                                             const Json& args) const;
    std::optional<std::string> linkRefusal(const std::string& link) const;
    bool reachesThisMachine(const std::string& host) const;
    void notePlayListCall(const std::string& function, const Json& args);
    void broadcast(const Json& message);
    // Clients are named by number: one may go while its call runs.
    Client* findClient(unsigned id);
    void send(unsigned client, const Json& message);
    void sendText(Client& client, const std::string& text);
    void dropClient(unsigned client);
    // Runs the main context until `done` or every browser has gone.
    void waitFor(const std::function<bool()>& done);

    GMainLoop* loop_;
    std::string uiFolder_;
    std::string passwordHash_;
    SoupServer* server_ = nullptr;
    int port_ = 0;
    std::weak_ptr<TVFAppDelegate> delegate_;
    std::vector<std::unique_ptr<Client>> clients_;
    // Calls wait here while one is handled (a modal dialog runs the loop).
    std::deque<std::pair<unsigned, std::string>> pending_;
    std::map<unsigned, size_t> pendingBytes_;  // by client
    unsigned nextClientId_ = 1;
    bool handling_ = false;
    guint drainSource_ = 0;
    // Replies that come after the shell is gone are dropped.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    web::SessionStore sessions_;
    web::LoginLimiter limiter_;
    int passwordChecks_ = 0;  // running on worker threads
    web::ConnectionCounter connections_;
    std::vector<std::string> hostNames_;
    unsigned uploadCounter_ = 0;
    struct WaitingUpload {
        std::string path;
        size_t bytes = 0;
    };
    std::map<std::string, std::deque<WaitingUpload>> uploadsBySession_;
    // Upload file → hash of its open file selection.
    std::map<std::string, std::string> confirmByUpload_;
    // The answers of the modal dialogs, by their serial number.
    unsigned dialogSerial_ = 0;
    std::optional<Json> dialogAnswer_;
    unsigned dialogAnswerSerial_ = 0;
    bool quitting_ = false;
    // Lets work finished on other threads know whether the shell is there.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The play list the pages were told, by file: given to a page that
    // connects, so that the other pages are not told it again.
    std::map<std::string, Json> playItems_;
    // Remembered for browsers that connect later.
    std::string title_;
    Json openConfirms_ = Json::object();
};

// Reads a password twice from the terminal (echo off) or once from standard
// input when it is not a terminal, and stores its hash in the preferences.
// Returns the process's exit status.
int setWebPasswordInteractively();

}  // namespace tvf
