/*
 * Serves the program's page to browsers in place of a desktop window: static files over HTTP or
 * HTTPS, a password login with session cookies, .torrent uploads, and a WebSocket bridge that
 * carries command calls and the program's page calls. libsoup's request-started signal counts
 * connections and starts a header deadline. On got-headers, checkRequestHeaders answers refused
 * requests before any body is read. onHttp and onBridgeCheck then handle what is left, and
 * startWebSocket turns an accepted handshake into a Client. Browser messages are queued and
 * handled from an idle source in time slices. Dialogs run the main loop until a browser answers
 * through `receive`. Callbacks that can outlive the shell check the weak pointer `alive_` first.
 */
#include "shell/web/web_shell.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/app_delegate.h"
#include "app/bridge_commands.h"
#include "app/folders.h"
#include "app/integration/process_paths.h"
#include "common/dir_utils.h"
#include "common/preferences.h"
#include "common/queues.h"
#include "common/strings.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "shell/headless/headless_shell.h"
#include "shell/web/web_socket_limits.h"
#include "store/download_info.h"
#include "store/keys.h"
#include "store/url.h"
#include "system/log.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;

// The page's own policy, except that it may reach this server's WebSocket; no
// other site may frame it.
constexpr const char* kPageConnectNone = "connect-src 'none'";
// Replaces kPageConnectNone in main.html's own policy, so that the page may open this server's
// WebSocket.
constexpr const char* kPageConnectSelf = "connect-src 'self'";
// Appended to the copy of main.html's policy that goes out as a header.
constexpr const char* kFrameAncestors = "; frame-ancestors 'none'";
// The login page may load only its own style sheet and post its form only to this origin.
constexpr const char* kLoginPolicy =
    "default-src 'none'; style-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";
// The login page's own style sheet, served before anyone has logged in.
constexpr const char* kLoginStyle = "/login.css";
// RFC 6585; libsoup has no name for it.
constexpr guint kStatusTooManyRequests = 429;
// The insertion point in main.html: kWebScript goes in front of it, so that the bridge exists
// before boot.js runs.
constexpr const char* kBootScript = "<script src=\"js/boot.js\"></script>";
constexpr const char* kWebScript = "<script src=\"js/web.js\"></script>\n";
// Replaced in js/web.js with the JSON array of command names; a script without it is refused with
// 500.
constexpr const char* kCommandsMarker = "var COMMANDS = [];";
constexpr const char* kNoInstallMessage = "Updates can't be installed from a browser";
constexpr const char* kNoServerFilesMessage =
    "Files on the server can't be added from a browser: upload the .torrent file instead.";
constexpr const char* kNoOwnPortMessage =
    "Links to this program's own web interface can't be used.";
constexpr const char* kFolderOutsideMessage =
    "A download's folder must lie inside the download folder.";
constexpr const char* kUploadDeclinedMessage = "An earlier upload was declined";
constexpr const char* kUploadDeclinedInfo =
    "At most 5 uploaded .torrent files (50 MB) wait for their file selection at once: the "
    "oldest was declined. Upload it again to add it.";
constexpr const char* kNoInstallInfo =
    "TovinFenn runs on a server: its owner installs new versions there.";

// Compact output (indent -1). Invalid UTF-8 is replaced instead of making dump throw, so text from
// any source can go to a browser.
std::string dump(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Matched on the exact extension, with case. Anything else goes out as application/octet-stream,
// which the nosniff header keeps browsers from reinterpreting.
const char* contentType(const std::string& file) {
    auto ext = fs::path(file).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

// A missing header and an empty one both give "", so callers treat them alike.
std::string header(SoupServerMessage* msg, const char* name) {
    const char* v =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
    return v ? v : "";
}

// The headers are replaced rather than appended, so calling this twice for one answer does no
// harm.
void setCommonHeaders(SoupServerMessage* msg) {
    auto* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "same-origin");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
}

// The addresses of this machine's interfaces, as text.
std::vector<std::string> localAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and only loopback addresses and the owner's names count as
    // this machine.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        // Large enough for the longest IPv6 text; the list is rebuilt on each call, so address
        // changes show up in the next request.
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                      sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

// Escapes the four characters that matter in element text and in double-quoted attributes; a
// single quote passes unchanged.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The form posts to /login, where serveLogin reads its "password" field; a notice is escaped
// before it goes into the page.
std::string loginPage(const std::string& notice) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta name=\"color-scheme\" content=\"light dark\">"
        "<title>TovinFenn – Log in</title>"
        "<link rel=\"stylesheet\" href=\"/login.css\"></head>\n<body>\n"
        "<main><h1>TovinFenn</h1>\n"
        "<form method=\"post\" action=\"/login\">\n"
        "<p><label for=\"password\">Password</label>"
        "<input type=\"password\" id=\"password\" name=\"password\" "
        "autocomplete=\"current-password\" "
        "autofocus required></p>\n"
        "<p><button type=\"submit\" id=\"login\">Log in</button></p>\n";
    if (!notice.empty()) page += "<p id=\"notice\" role=\"alert\">" + htmlEscape(notice) + "</p>\n";
    page += "</form></main>\n</body></html>\n";
    return page;
}

// The login page, with a notice when there is one.
void answerLogin(SoupServerMessage* msg, guint status, const std::string& notice) {
    // The login page gets its own stricter policy, set after the common headers.
    setCommonHeaders(msg);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Content-Security-Policy", kLoginPolicy);
    soup_server_message_set_status(msg, status, nullptr);
    std::string page = loginPage(notice);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, page.data(),
                                     page.size());
}

// Trims each line and drops blank ones. For "a\n\n b \n" the result is {"a", "b"}: the empty
// middle line and the empty segment after the last newline are both trimmed to nothing. `start <=
// size` lets the text after the final newline be seen.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = trim(text.substr(start, end == std::string::npos ? end : end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Whether `path` is `folder` or lies below it, once links are followed.
bool liesInside(const std::string& path, const std::string& folder) {
    // Relative paths and an empty folder are refused. weakly_canonical resolves links and dots in
    // the part that exists. Trailing slashes come off the folder, except for "/". The check after
    // the prefix compare stops "/data/dl2/x" from counting as inside "/data/dl", while
    // "/data/dl/x" does.
    if (path.empty() || path[0] != '/' || folder.empty()) return false;
    std::error_code ec;
    std::string p = fs::weakly_canonical(path, ec).string();
    if (ec) return false;
    std::string f = fs::weakly_canonical(folder, ec).string();
    if (ec) return false;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 &&
                      (f == "/" || p[f.size()] == '/'));
}

}  // namespace

// One browser connected over the WebSocket, owned by `clients_` and looked up by `id` from signal
// callbacks.
struct WebShell::Client {
    // Signal callbacks carry this id, not the pointer, so a client dropped in between is simply
    // not found.
    unsigned id = 0;
    // Released by dropClient or stop, not by the destructor.
    SoupWebsocketConnection* connection = nullptr;
    // An extra reference, used to shut the connection from under libsoup when the browser falls
    // behind or sends too much.
    GSocket* socket = nullptr;
    // Counts the frames queued for it (an extension of its connection)...
    SoupWebsocketExtension* guard = nullptr;
    // ...and the bytes written of them.
    GOutputStream* counting = nullptr;
    // The peer address, for log lines.
    std::string address;
    // The three handler ids are disconnected before the connection is let go, so no callback runs
    // for a client that is gone.
    gulong messageHandler = 0;
    gulong errorHandler = 0;
    gulong closedHandler = 0;
    std::string session;      // the session it logged in with; empty without password
    bool ready = false;       // the page asked for the state
    bool fellBehind = false;  // being let go
    ReplySequencer replies;   // replies to its calls, in call order

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Only the socket and counting-stream references are held here.
    ~Client() {
        if (socket) g_object_unref(socket);
        if (counting) g_object_unref(counting);
    }
};

// The owner's extra host names from preferences; non-string entries are skipped. With a password
// set, these names are accepted in Host headers.
WebShell::WebShell(GMainLoop* loop, std::string uiFolder, std::string passwordHash)
    : loop_(loop), uiFolder_(std::move(uiFolder)), passwordHash_(std::move(passwordHash)) {
    Json names = PreferenceStore::standard().arrayForKey(kHostNamesKey);
    for (const auto& name : names) {
        if (name.is_string()) hostNames_.push_back(name.get<std::string>());
    }
}

WebShell::~WebShell() {
    // A pending drain callback would otherwise run on a freed shell.
    if (drainSource_) g_source_remove(drainSource_);
    stop();
}

// Tries the installed layout first: the data folder under the executable's grandparent folder,
// used only if both main.html and js/web.js exist there. Otherwise the source tree's ui folder is
// used.
std::string WebShell::pageFolder() {
    std::string exe = integration::selfExecutablePath();
    if (!exe.empty()) {
        fs::path ui =
            fs::path(exe).parent_path().parent_path() / TVF_INSTALL_DATADIR / "tovinfenn/ui";
        std::error_code ec;
        if (fs::exists(ui / "main.html", ec) && fs::exists(ui / "js/web.js", ec))
            return ui.string();
    }
    return std::string(TVF_SOURCE_DIR) + "/ui";
}

void WebShell::setDelegate(std::shared_ptr<TVFAppDelegate> delegate) {
    delegate_ = delegate;
}

// Neither file given means plain HTTP: true with a null certificate. Only one given is an error.
// `error` may be null, and `*certificate` is null after any failure.
bool WebShell::loadTlsCertificate(const std::string& certificateFile, const std::string& keyFile,
                                  GTlsCertificate** certificate, std::string* error) {
    *certificate = nullptr;
    if (certificateFile.empty() && keyFile.empty()) return true;
    if (certificateFile.empty() || keyFile.empty()) {
        if (error) {
            *error = std::string("TLS needs both preferences: ") + kTlsCertificateKey + " and " +
                     kTlsKeyKey;
        }
        return false;
    }
    GError* err = nullptr;
    *certificate = g_tls_certificate_new_from_files(certificateFile.c_str(), keyFile.c_str(), &err);
    if (!*certificate) {
        if (error) {
            *error = "can't use the certificate " + certificateFile + " with the key " + keyFile +
                     ": " + (err ? err->message : "unknown error");
        }
        g_clear_error(&err);
        return false;
    }
    return true;
}

// Creates the server, registers the handlers and signals, and listens on one address. The
// catch-all handler and the one for "/upload" both go to onHttp; "/bridge" goes to onBridgeCheck.
bool WebShell::listen(const web::ListenAddress& address, GTlsCertificate* certificate,
                      std::string* error) {
    server_ = certificate ? soup_server_new("server-header", "TovinFenn", "tls-certificate",
                                            certificate, nullptr)
                          : soup_server_new("server-header", "TovinFenn", nullptr);
    soup_server_add_handler(server_, nullptr, onHttp, this, nullptr);
    soup_server_add_handler(server_, "/upload", onHttp, this, nullptr);
    soup_server_add_handler(server_, "/bridge", onBridgeCheck, this, nullptr);
    // The bridge's handshake is answered by onBridgeCheck, with the
    // WebSocket limits libsoup's own handler lacks.
    web::setMaxInflatedMessageBytes(kMaxMessageBytes);
    // Every request passes the connection limits and, on its headers, the
    // body limits before libsoup reads a byte of its body.
    g_signal_connect(server_, "request-started", G_CALLBACK(onRequestStarted), this);
    g_signal_connect(server_, "request-finished", G_CALLBACK(onRequestFinished), this);

    GError* err = nullptr;
    // g_inet_address_new_from_string takes only literal addresses, so "localhost" is mapped by
    // hand and any other name fails below.
    std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
    GInetAddress* inet = g_inet_address_new_from_string(host.c_str());
    if (!inet) {
        if (error) *error = "not an IP address: " + address.host;
        return false;
    }
    // Assumes the port is already in 1..65535, as parseListenAddress returns it.
    GSocketAddress* sockaddr = g_inet_socket_address_new(inet, static_cast<guint16>(address.port));
    g_object_unref(inet);
    bool ok = soup_server_listen(
        server_, sockaddr,
        certificate ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(sockaddr);
    if (!ok) {
        if (error) *error = err ? err->message : "can't listen";
        g_clear_error(&err);
        return false;
    }
    // Kept so that linkRefusal can spot links that point back at this server.
    port_ = address.port;
    logInfo("web: listening on %@ port %@%@", address.host, std::to_string(address.port),
            std::string(certificate ? " with TLS" : ""));
    return true;
}

// Handlers are disconnected first, so that closing does not run dropClient while `clients_` is
// being walked. The connections are then released here directly.
void WebShell::stop() {
    for (auto& c : clients_) {
        g_signal_handler_disconnect(c->connection, c->messageHandler);
        g_signal_handler_disconnect(c->connection, c->errorHandler);
        g_signal_handler_disconnect(c->connection, c->closedHandler);
        if (soup_websocket_connection_get_state(c->connection) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(c->connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY,
                                            nullptr);
        }
    }
    // The last messages (the quit among them) and the closing handshakes go
    // out before the program ends: at most a second.
    bool late = false;
    // `late` lives on this stack frame; the timer is removed below if it has not fired, so it
    // never writes to the frame after return.
    guint timer = g_timeout_add(
        1000,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    auto allClosed = [this] {
        for (auto& c : clients_) {
            if (soup_websocket_connection_get_state(c->connection) != SOUP_WEBSOCKET_STATE_CLOSED)
                return false;
        }
        return true;
    };
    while (!late && !allClosed()) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    for (auto& c : clients_) g_object_unref(c->connection);
    clients_.clear();
    if (server_) {
        // Stops the listening sockets before the server object goes.
        soup_server_disconnect(server_);
        g_object_unref(server_);
        server_ = nullptr;
    }
}

// The result decides the scheme expected in Origin headers and whether the session cookie is
// marked Secure.
bool WebShell::tls(SoupServerMessage* msg) const {
    if (server_ && soup_server_is_https(server_)) return true;
    // A reverse proxy that ends TLS says so; the Origin the browser sends is
    // then https. (A browser cannot set this header on a page's requests.)
    return g_ascii_strcasecmp(header(msg, "X-Forwarded-Proto").c_str(), "https") == 0;
}

std::string WebShell::peerAddress(SoupServerMessage* msg) const {
    const char* host = soup_server_message_get_remote_host(msg);
    // "?" when libsoup has no remote host. All such peers then share one key in the limits.
    return host ? host : "?";
}

// The answer is left on the message for libsoup to send. refuseOnHeaders instead takes over the
// connection before any body is read.
void WebShell::refuse(SoupServerMessage* msg, guint status, const std::string& why) {
    logWarn("web: refused %@ %@ from %@: %@", soup_server_message_get_method(msg),
            g_uri_get_path(soup_server_message_get_uri(msg)), peerAddress(msg), why);
    setCommonHeaders(msg);
    soup_server_message_set_status(msg, status, nullptr);
    std::string body = std::string(soup_status_get_phrase(status)) + "\n";
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                     body.data(), body.size());
}

// Each accepted request refreshes the session's idle time through touch.
bool WebShell::authenticated(SoupServerMessage* msg) {
    if (passwordHash_.empty()) {
        // Without a password only this machine's names are served, so that a
        // site whose name resolves to 127.0.0.1 cannot drive the program.
        return web::isLoopbackHost(web::hostWithoutPort(header(msg, "Host")));
    }
    auto token = web::cookieValue(header(msg, "Cookie"), web::kSessionCookie);
    return token && sessions_.touch(*token, web::Clock::now());
}

// --- Connections and request limits -------------------------------------------------

namespace {

// The socket's qdata under this key is in one of three states. It is absent for a connection not
// yet seen. It is the socket itself for one refused or no longer counted. Otherwise it is its
// CountedConnection record.
GQuark connectionQuark() {
    static GQuark quark = g_quark_from_static_string("tvf-web-connection");
    return quark;
}

GQuark webSocketQuark() {
    static GQuark quark = g_quark_from_static_string("tvf-web-socket");
    return quark;
}

}  // namespace

// Marks a connection the counter holds; it is let go with its socket.
struct WebShell::CountedConnection {
    // Expired once the shell is gone; the count is then not released into a freed counter.
    std::weak_ptr<bool> alive;
    WebShell* shell;
    GSocket* socket;  // not a reference: this record lives on the socket
    // The key that was admitted, released with the same text.
    std::string network;
    // Between two requests of a kept-alive connection: a watch for the
    // browser leaving and the idle time limit.
    GSource* idleWatch = nullptr;
    guint idleTimer = 0;

    // Idempotent: both fields are cleared, so a second call does nothing.
    void disarm() {
        if (idleWatch) {
            g_source_destroy(idleWatch);
            g_source_unref(idleWatch);
            idleWatch = nullptr;
        }
        if (idleTimer) {
            g_source_remove(idleTimer);
            idleTimer = 0;
        }
    }
};

namespace {

// A shell reached from a libsoup signal that may come after it is gone.
struct ShellRef {
    std::weak_ptr<bool> alive;
    WebShell* shell;
};

// The destroy notify of a signal closure, freeing its ShellRef when the handler goes.
void deleteShellRef(gpointer data, GClosure*) {
    delete static_cast<ShellRef*>(data);
}

}  // namespace

// Runs at the start of every request, on new and on kept-alive connections.
void WebShell::onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    GSocket* socket = soup_server_message_get_socket(msg);
    // No qdata means a connection not seen before.
    if (socket && !g_object_get_qdata(G_OBJECT(socket), connectionQuark())) {
        // A new connection: libsoup keeps no idle limit, and takes any number.
        g_socket_set_timeout(socket, web::kIdleSeconds);
        std::string address = shell->peerAddress(msg);
        std::string network = web::networkOf(address);
        if (!shell->connections_.admit(network)) {
            logWarn("web: refused a connection from %@: too many connections", address);
            // The marker has no destroy notify, so a connection that was never counted is never
            // released.
            g_object_set_qdata(G_OBJECT(socket), connectionQuark(), socket);
            web::shutConnection(socket);
            return;
        }
        // The record's destroy notify runs when the qdata is cleared or the socket is finalized,
        // and releases the count exactly once.
        auto* record = new CountedConnection{shell->alive_, shell, socket, network};
        g_object_set_qdata_full(G_OBJECT(socket), connectionQuark(), record, [](gpointer data) {
            auto* c = static_cast<CountedConnection*>(data);
            c->disarm();
            if (!c->alive.expired()) c->shell->connections_.release(c->network);
            delete c;
        });
    } else if (socket) {
        // The next request of a kept-alive connection began.
        if (auto* record = static_cast<CountedConnection*>(
                g_object_get_qdata(G_OBJECT(socket), connectionQuark()));
            record && record != static_cast<void*>(socket))
            record->disarm();
    }
    // The count ends with the connection (libsoup may keep the socket
    // object for longer).
    if (socket) {
        // When the message's connection ends, the record is cleared, unless the qdata is the
        // refusal marker. That releases the count at once. The closure holds a socket reference,
        // which goes with the handler.
        g_signal_connect_data(
            msg, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                auto* s = static_cast<GSocket*>(data);
                if (g_object_get_qdata(G_OBJECT(s), connectionQuark()) != s)
                    g_object_set_qdata(G_OBJECT(s), connectionQuark(), nullptr);
            }),
            g_object_ref(socket), [](gpointer data, GClosure*) { g_object_unref(data); },
            GConnectFlags(0));
    }
    // Headers that trickle in hold a connection: they get a time limit.
    std::weak_ptr<bool> alive = shell->alive_;
    // The shell may be gone by the time the deadline passes, so `alive` is checked first; the
    // socket is shut so that libsoup drops the connection.
    web::watchHeaderTime(msg, web::kHeaderSeconds, [alive, shell, msg] {
        if (alive.expired()) return;
        logWarn("web: closed a connection from %@: its request headers took over %@ seconds",
                shell->peerAddress(msg), std::to_string(web::kHeaderSeconds));
        web::shutConnection(soup_server_message_get_socket(msg));
    });
    // The header deadline ends before the checks, so a slow check cannot trip it.
    g_signal_connect_data(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                              auto* ref = static_cast<ShellRef*>(data);
                              web::headersArrived(m);
                              if (!ref->alive.expired()) ref->shell->checkRequestHeaders(m);
                          }),
                          new ShellRef{shell->alive_, shell}, deleteShellRef, GConnectFlags(0));
}

// Runs after each answered request. It arms a watch and an idle timer for the gap before the next
// request. Connections without a record, or with the refusal marker, are skipped.
void WebShell::onRequestFinished(SoupServer*, SoupServerMessage* msg, gpointer) {
    // libsoup 3.2 leaves a kept-alive connection open, unread, when its
    // browser closes it or it idles out between two requests: that end is
    // watched for here.
    GSocket* socket = soup_server_message_get_socket(msg);
    if (!socket || g_socket_is_closed(socket)) return;
    auto* record =
        static_cast<CountedConnection*>(g_object_get_qdata(G_OBJECT(socket), connectionQuark()));
    if (!record || record == static_cast<void*>(socket)) return;
    record->disarm();
    // Fires on readable data, hangup or error while no request is running.
    record->idleWatch = g_socket_create_source(
        socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(
        record->idleWatch, G_SOURCE_FUNC(+[](GSocket* s, GIOCondition, gpointer data) -> gboolean {
            auto* c = static_cast<CountedConnection*>(data);
            char byte = 0;
            // One byte is peeked, not read, so that libsoup still gets the whole next request. A
            // closed socket counts as gone.
            ssize_t n = g_socket_is_closed(s)
                            ? -1
                            : ::recv(g_socket_get_fd(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // A wake-up without data or error: keep watching.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            if (n > 0) {
                // A request: libsoup reads it.
                g_source_unref(c->idleWatch);
                c->idleWatch = nullptr;
                return G_SOURCE_REMOVE;
            }
            // The browser has gone.
            g_source_unref(c->idleWatch);
            c->idleWatch = nullptr;
            c->disarm();
            // Copied first: clearing the qdata runs the destroy notify, which releases the count
            // and deletes `c`.
            GSocket* sock = c->socket;
            g_object_set_qdata(G_OBJECT(sock), connectionQuark(), nullptr);
            if (!g_socket_is_closed(sock)) g_socket_close(sock, nullptr);
            return G_SOURCE_REMOVE;
        }),
        record, nullptr);
    g_source_attach(record->idleWatch, nullptr);
    record->idleTimer = g_timeout_add_seconds(
        web::kIdleSeconds,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<CountedConnection*>(data);
            // Cleared before disarm so it does not remove the timer that is running.
            c->idleTimer = 0;
            c->disarm();
            GSocket* sock = c->socket;
            g_object_set_qdata(G_OBJECT(sock), connectionQuark(), nullptr);
            if (!g_socket_is_closed(sock)) g_socket_close(sock, nullptr);
            return G_SOURCE_REMOVE;
        },
        record);
}

// The interface addresses are listed afresh on each call.
bool WebShell::hostAllowed(SoupServerMessage* msg) const {
    std::string host = web::hostWithoutPort(header(msg, "Host"));
    return web::hostNamesThisMachine(host, localAddresses(), hostNames_);
}

// Logs the refusal, then answers on the headers alone and closes; the connection is taken from
// libsoup, so the body is never read.
void WebShell::refuseOnHeaders(SoupServerMessage* msg, guint status, const std::string& why) {
    logWarn("web: refused %@ %@ from %@: %@", soup_server_message_get_method(msg),
            g_uri_get_path(soup_server_message_get_uri(msg)), peerAddress(msg), why);
    web::answerOnHeadersAndClose(
        msg, status, "text/plain; charset=utf-8",
        std::string(soup_status_get_phrase(status)) + "\n",
        {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
}

// Runs on got-headers, before libsoup reads a body. A length is known only for Content-Length. Any
// other body encoding (chunked, or until end) counts as a body. So a GET with "Content-Length: 0"
// has none, while a chunked POST has one.
void WebShell::checkRequestHeaders(SoupServerMessage* msg) {
    auto* headers = soup_server_message_get_request_headers(msg);
    SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    goffset length = encoding == SOUP_ENCODING_CONTENT_LENGTH
                         ? soup_message_headers_get_content_length(headers)
                         : 0;
    bool hasBody =
        length > 0 || (encoding != SOUP_ENCODING_NONE && encoding != SOUP_ENCODING_CONTENT_LENGTH);
    std::string method = soup_server_message_get_method(msg);
    std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    // A status set this early means libsoup has refused the request; a body is then not read, and
    // without one libsoup's own answer stands.
    if (guint status = soup_server_message_get_status(msg)) {
        // Refused by libsoup already (a malformed path): nothing of a body is read.
        if (hasBody) refuseOnHeaders(msg, status, "malformed request with a body");
        return;
    }
    // With a password, only names of this machine: a page whose name an
    // attacker points here (DNS rebinding) can neither guess the password
    // nor use up the owner's attempts.
    if (!passwordHash_.empty() && !hostAllowed(msg)) {
        refuseOnHeaders(
            msg, SOUP_STATUS_FORBIDDEN,
            "Host header names no address or name of this machine (" + header(msg, "Host") + ")");
        return;
    }
    bool post = method == "POST";
    // Two early refusals for a login post: a form over kMaxLoginBytes, and a network that used up
    // its attempts. The latter gets a 429 login page without reading the password. The failure
    // itself is recorded in serveLogin.
    if (path == "/login" && post) {
        if (encoding == SOUP_ENCODING_CHUNKED) {
            // Its length shows as it comes: counted, and refused on the
            // chunk that passes the limit.
            g_signal_connect_data(
                msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes*, gpointer data) {
                    auto* ref = static_cast<ShellRef*>(data);
                    if (ref->alive.expired()) return;
                    auto* body = soup_server_message_get_request_body(m);
                    // The body so far is re-measured on each chunk, so the chunk that passes the
                    // limit ends the request.
                    if (body && body->length > static_cast<goffset>(kMaxLoginBytes)) {
                        ref->shell->refuseOnHeaders(m, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                                    "login form too large");
                    }
                }),
                new ShellRef{alive_, this}, deleteShellRef, GConnectFlags(0));
        }
        if (length > static_cast<goffset>(kMaxLoginBytes)) {
            refuseOnHeaders(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "login form too large");
        } else if (!passwordHash_.empty() &&
                   !limiter_.allowed(web::networkOf(peerAddress(msg)), web::Clock::now())) {
            logWarn("web: login refused for %@: too many attempts", peerAddress(msg));
            web::answerOnHeadersAndClose(msg, kStatusTooManyRequests, "text/html; charset=utf-8",
                                         loginPage("Too many attempts. Try again in a minute."),
                                         {{"Content-Security-Policy", kLoginPolicy},
                                          {"Cache-Control", "no-store"},
                                          {"X-Content-Type-Options", "nosniff"}});
        }
    } else if (path == "/upload" && post) {
        if (!authenticated(msg)) {
            refuseOnHeaders(msg, SOUP_STATUS_FORBIDDEN, "upload without a session");
        } else if (!web::originMatchesHost(header(msg, "Origin"), header(msg, "Host"), tls(msg))) {
            refuseOnHeaders(msg, SOUP_STATUS_FORBIDDEN, "upload from another site");
        } else if (encoding != SOUP_ENCODING_CONTENT_LENGTH) {
            refuseOnHeaders(msg, SOUP_STATUS_LENGTH_REQUIRED, "upload without a length");
        } else if (length > static_cast<goffset>(kMaxUploadBytes)) {
            refuseOnHeaders(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "upload too large");
        }
    } else if (hasBody) {
        // Nothing else takes a body: it is not read.
        bool known = method == "GET" || method == "HEAD" || post;
        refuseOnHeaders(
            msg, known ? SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE : SOUP_STATUS_METHOD_NOT_ALLOWED,
            known ? "a request body where none is taken" : "method not allowed");
    }
}

// --- HTTP ---------------------------------------------------------------------------

void WebShell::onHttp(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    std::string p = path ? path : "/";
    std::string method = soup_server_message_get_method(msg);
    // Every method on /login goes to serveLogin, which sorts them.
    if (p == "/login") {
        shell->serveLogin(msg);
    } else if (p == "/logout" && method == "POST") {
        // The session is removed and each WebSocket opened with that token is closed. The redirect
        // to /login follows even without a known cookie.
        if (auto token = web::cookieValue(header(msg, "Cookie"), web::kSessionCookie)) {
            shell->sessions_.remove(*token);
            for (size_t i = shell->clients_.size(); i-- > 0;) {
                if (shell->clients_[i]->session == *token) {
                    soup_websocket_connection_close(shell->clients_[i]->connection,
                                                    SOUP_WEBSOCKET_CLOSE_NORMAL, "logged out");
                }
            }
        }
        setCommonHeaders(msg);
        soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/login");
    } else if (p == "/upload") {
        // Handled only when no status has been set on the message before this handler.
        if (soup_server_message_get_status(msg) == 0) shell->serveUpload(msg);
    } else if (p == kLoginStyle && (method == "GET" || method == "HEAD")) {
        shell->serveFile(msg, path);
    } else if (method != "GET" && method != "HEAD") {
        shell->refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    } else if (!shell->authenticated(msg)) {
        // The page's own addresses lead to the login page; other files get 401.
        if (p == "/" || p == "/main.html") {
            setCommonHeaders(msg);
            soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/login");
        } else {
            shell->refuse(msg, SOUP_STATUS_UNAUTHORIZED, "no session");
        }
    } else {
        shell->serveFile(msg, path);
    }
}

void WebShell::serveFile(SoupServerMessage* msg, const char* path) {
    // pageFileForPath has already refused hidden names, ".." and odd characters; "/" maps to the
    // page.
    auto file = web::pageFileForPath(path ? path : "/");
    if (!file) {
        refuse(msg, SOUP_STATUS_NOT_FOUND, "no such file");
        return;
    }
    // A link inside the page folder could lead anywhere: none is followed.
    fs::path at(uiFolder_);
    // Each prefix is checked, so "js/web.js" tests ui/js and then ui/js/web.js. is_symlink does
    // not follow the final link. A name that does not exist is not a link, and the read below
    // fails on it.
    for (const auto& part : fs::path(*file)) {
        at /= part;
        std::error_code linkError;
        if (fs::is_symlink(at, linkError)) {
            refuse(msg, SOUP_STATUS_NOT_FOUND, "a link in the page folder");
            return;
        }
    }
    auto content = DirUtils::readFile(uiFolder_ + "/" + *file);
    std::error_code ec;
    // Directories and other non-regular entries are refused, even when the read gave content.
    if (!content || !fs::is_regular_file(uiFolder_ + "/" + *file, ec)) {
        refuse(msg, SOUP_STATUS_NOT_FOUND, "no such file");
        return;
    }
    setCommonHeaders(msg);
    auto* h = soup_server_message_get_response_headers(msg);
    if (*file == "main.html") {
        // The page's policy, allowed to reach this server, and the script
        // that defines the bridge before the page's first script.
        std::string& page = *content;
        // Only the first occurrence is replaced.
        auto at = page.find(kPageConnectNone);
        if (at != std::string::npos) page.replace(at, strlen(kPageConnectNone), kPageConnectSelf);
        auto boot = page.find(kBootScript);
        if (boot == std::string::npos) {
            refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "page without its first script");
            return;
        }
        page.insert(boot, kWebScript);
        // Takes the content="..." after the first "Content-Security-Policy" text, by then already
        // rewritten to allow connecting to this server, and sends it as a header with
        // frame-ancestors added. For content="default-src 'self'; connect-src 'self'" the header
        // becomes that text plus "; frame-ancestors 'none'". Without such text no policy header is
        // set.
        auto start = page.find("content=\"", page.find("Content-Security-Policy"));
        if (start != std::string::npos) {
            // Skips the 9 characters of content=".
            start += 9;
            auto end = page.find('"', start);
            std::string policy = page.substr(start, end - start) + kFrameAncestors;
            soup_message_headers_replace(h, "Content-Security-Policy", policy.c_str());
        }
    } else {
        if (*file == "js/web.js") {
            // The bridge's command names, from the one table.
            auto at = content->find(kCommandsMarker);
            if (at == std::string::npos) {
                refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "bridge script without its table");
                return;
            }
            Json names = Json::array();
            // The names come from the bridge command table, so the page script always matches the
            // server's commands.
            for (const auto& command : jsSelectors())
                names.push_back(std::string(command.pageName));
            content->replace(at, strlen(kCommandsMarker), "var COMMANDS = " + dump(names) + ";");
        }
        // Every other file gets a policy that allows nothing and forbids framing.
        soup_message_headers_replace(h, "Content-Security-Policy",
                                     "default-src 'none'; frame-ancestors 'none'");
    }
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, contentType(*file), SOUP_MEMORY_COPY, content->data(),
                                     content->size());
}

void WebShell::serveLogin(SoupServerMessage* msg) {
    std::string method = soup_server_message_get_method(msg);
    auto answer = [msg](guint status, const std::string& notice) {
        answerLogin(msg, status, notice);
    };
    // Without a password every method is sent on to "/".
    if (passwordHash_.empty()) {
        // Nothing to log in to.
        setCommonHeaders(msg);
        soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
        return;
    }
    if (method == "GET" || method == "HEAD") {
        answer(SOUP_STATUS_OK, "");
        return;
    }
    if (method != "POST") {
        refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
        return;
    }
    std::string address = peerAddress(msg);
    std::string origin = header(msg, "Origin");
    // A present Origin must match. A post without one is let through here, unlike the WebSocket
    // and upload checks.
    if (!origin.empty() && !web::originMatchesHost(origin, header(msg, "Host"), tls(msg))) {
        refuse(msg, SOUP_STATUS_FORBIDDEN, "login from another site (" + origin + ")");
        return;
    }
    auto now = web::Clock::now();
    std::string network = web::networkOf(address);
    // Checked again now that the body has arrived: attempts may have failed while it was on its
    // way.
    if (!limiter_.allowed(network, now)) {
        logWarn("web: login refused for %@: too many attempts", address);
        answer(kStatusTooManyRequests, "Too many attempts. Try again in a minute.");
        return;
    }
    // Caps how many slow hashes run at once across all clients.
    if (passwordChecks_ >= kMaxPasswordChecks) {
        // The slow checks share the machine with everything else.
        logWarn("web: login refused for %@: too many password checks running", address);
        answer(SOUP_STATUS_SERVICE_UNAVAILABLE, "Busy. Try again in a moment.");
        return;
    }
    std::string password;
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string encoded(data ? data : "", size);
    g_bytes_unref(bytes);
    // An absent or undecodable field leaves the password empty, which is still checked and counted
    // as a failure.
    if (GHashTable* form = soup_form_decode(encoded.c_str())) {
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(form, "password"))) password = v;
        g_hash_table_destroy(form);
    }
    // Counted as a failure until the check says otherwise, so that attempts
    // sent at once cannot pass the limit while they are being checked.
    limiter_.failed(network, now);
    ++passwordChecks_;
    // The slow hash runs on a worker thread; the answer waits meanwhile and
    // the program goes on serving.
    struct Check {
        std::weak_ptr<bool> alive;
        WebShell* shell;
        SoupServerMessage* msg;
        std::string address;
        std::string password;
        std::string hash;
        bool ok = false;
    };
    auto* check = new Check;
    check->alive = alive_;
    check->shell = this;
    check->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
    check->address = address;
    check->password = std::move(password);
    check->hash = passwordHash_;
    // Paused so that libsoup sends nothing until finishLogin has set the answer.
    soup_server_message_pause(msg);
    // The completion callback runs on the main context, where finishLogin may touch the shell.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* c = static_cast<Check*>(g_task_get_task_data(G_TASK(result)));
            if (!c->alive.expired()) c->shell->finishLogin(c->msg, c->address, c->ok);
        },
        nullptr);
    g_task_set_task_data(task, check, [](gpointer data) {
        auto* c = static_cast<Check*>(data);
        g_object_unref(c->msg);
        delete c;
    });
    // The worker writes only `c->ok`, read by the completion callback after the task has returned.
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* c = static_cast<Check*>(data);
        c->ok = web::verifyPassword(c->password, c->hash);
        g_task_return_boolean(t, TRUE);
    });
    // The task keeps itself alive until it completes.
    g_object_unref(task);
}

void WebShell::finishLogin(SoupServerMessage* msg, const std::string& address, bool passwordOk) {
    // Decremented first, so every completed check frees its slot, whatever the result.
    --passwordChecks_;
    soup_server_message_unpause(msg);
    // A wrong password leaves the failure recorded before the check.
    if (!passwordOk) {
        logWarn("web: login refused for %@: wrong password", address);
        answerLogin(msg, SOUP_STATUS_UNAUTHORIZED, "Wrong password.");
        return;
    }
    // Clears the network's recorded failures, this attempt's included.
    limiter_.succeeded(web::networkOf(address));
    std::string token = sessions_.create(web::Clock::now());
    if (token.empty()) {
        refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "no random source for a session");
        return;
    }
    logInfo("web: %@ logged in", address);
    setCommonHeaders(msg);
    // Appended, not replaced. The cookie is marked Secure when the request came over TLS, directly
    // or through a proxy.
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                web::sessionCookie(token, tls(msg)).c_str());
    soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
}

void WebShell::serveUpload(SoupServerMessage* msg) {
    if (std::string(soup_server_message_get_method(msg)) != "POST") {
        refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
        return;
    }
    if (!web::originMatchesHost(header(msg, "Origin"), header(msg, "Host"), tls(msg))) {
        refuse(msg, SOUP_STATUS_FORBIDDEN, "upload from another site");
        return;
    }
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string content(data ? data : "", size);
    g_bytes_unref(bytes);
    // Checked again on the full body; an empty upload is refused as well.
    if (content.empty() || content.size() > kMaxUploadBytes) {
        refuse(msg, SOUP_STATUS_BAD_REQUEST, "empty or too large upload");
        return;
    }
    // Older waiting uploads of the same session are declined before this one is saved.
    makeRoomForUpload(msg, content.size());
    gchar* name = g_uri_unescape_string(header(msg, "X-File-Name").c_str(), nullptr);
    // The prefix of process id and a counter keeps names unique even when browsers send the same
    // file name.
    std::string fileName = web::safeUploadName(
        name ? name : "", std::to_string(getpid()) + "-" + std::to_string(++uploadCounter_));
    g_free(name);
    const std::string& folder = TVFennTorrent::tempDirectory();
    std::string path = folder + "/" + fileName;
    if (!DirUtils::createDir(folder) || DirUtils::saveFile(path, content) != 0) {
        refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "can't save the upload");
        return;
    }
    logInfo("web: .torrent file uploaded by %@ saved as %@", peerAddress(msg), path);
    // Keyed by session; without a password every browser shares the empty key and one list.
    uploadsBySession_[sessionOf(msg)].push_back({path, content.size()});
    setCommonHeaders(msg);
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    // Added once the answer is on its way, as the desktop's file panel does
    // after it closed.
    // The program deletes the file once the download has its own copy or
    // was refused.
    runOnMain([this, path] {
        // Without a delegate nothing takes the file, so it is removed.
        if (auto d = delegate_.lock()) {
            d->openPanelDidEnd(true, {path}, std::nullopt);
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
    });
}

// Empty without a password, and also when the cookie is missing.
std::string WebShell::sessionOf(SoupServerMessage* msg) const {
    if (passwordHash_.empty()) return {};
    return web::cookieValue(header(msg, "Cookie"), web::kSessionCookie).value_or(std::string());
}

// First forgets uploads whose files are gone, since answered ones are deleted. It then declines
// the oldest until one more fits both kMaxWaitingUploads and kMaxWaitingUploadBytes. With the
// count limit N and N uploads waiting, the oldest is declined. A single upload above the byte
// limit empties the list and then stops.
void WebShell::makeRoomForUpload(SoupServerMessage* msg, size_t bytes) {
    std::string session = sessionOf(msg);
    auto& waiting = uploadsBySession_[session];
    // Uploads answered are gone from the temporary folder.
    std::erase_if(waiting, [](const WaitingUpload& u) {
        std::error_code ec;
        return !fs::exists(u.path, ec);
    });
    size_t total = 0;
    for (const auto& u : waiting) total += u.bytes;
    while (!waiting.empty() &&
           (waiting.size() + 1 > kMaxWaitingUploads || total + bytes > kMaxWaitingUploadBytes)) {
        WaitingUpload oldest = waiting.front();
        waiting.pop_front();
        total -= oldest.bytes;
        logWarn("web: declined the upload %@ of %@: too many uploads wait for their file selection",
                oldest.path, peerAddress(msg));
        // An open file selection for it is answered as declined, which deletes the file with it;
        // otherwise the file is removed here.
        auto hash = confirmByUpload_.find(oldest.path);
        auto d = delegate_.lock();
        if (d && hash != confirmByUpload_.end()) {
            // Declined as in its file selection dialog: the file goes with it.
            applyConfirmAnswer(*d, Json{{"hash", hash->second}, {"ok", false}});
        } else {
            std::error_code ec;
            fs::remove(oldest.path, ec);
        }
        // Only browsers of the uploading session, and only those whose page is ready, are told.
        for (auto& c : clients_) {
            if (c->ready && c->session == session) {
                send(c->id, Json{{"shell", "alert"},
                                 {"message", kUploadDeclinedMessage},
                                 {"info", kUploadDeclinedInfo}});
            }
        }
    }
}

// --- WebSocket ----------------------------------------------------------------------

namespace {

// A handshake answered, waiting for its answer to go out.
struct Upgrade {
    std::weak_ptr<bool> alive;
    WebShell* shell;
    // The extensions accepted in the handshake, owned here until startWebSocket takes them.
    GList* extensions;
};

}  // namespace

// The handshake is accepted only with a matching Origin (a missing one is refused) and a session.
// The bounded deflate extension is the only one offered. On success the 101 answer is set on the
// message, and the WebSocket starts once that answer has been written.
void WebShell::onBridgeCheck(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                             gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    std::string origin = header(msg, "Origin");
    if (!web::originMatchesHost(origin, header(msg, "Host"), shell->tls(msg))) {
        shell->refuse(msg, SOUP_STATUS_FORBIDDEN,
                      "WebSocket from another origin (" + (origin.empty() ? "none" : origin) + ")");
        return;
    }
    if (!shell->authenticated(msg)) {
        shell->refuse(msg, SOUP_STATUS_FORBIDDEN, "WebSocket without a session");
        return;
    }
    // The array holds class references, which its free function drops.
    GPtrArray* types = g_ptr_array_new_with_free_func(g_type_class_unref);
    g_ptr_array_add(types, g_type_class_ref(web::boundedDeflateExtensionType()));
    GList* accepted = nullptr;
    gboolean ok = soup_websocket_server_process_handshake(msg, nullptr, nullptr, types, &accepted);
    g_ptr_array_unref(types);
    // Only logged here.
    if (!ok) {
        logWarn("web: refused GET /bridge from %@: not a WebSocket handshake",
                shell->peerAddress(msg));
        return;
    }
    // Once the handshake's answer is out, the connection becomes the
    // WebSocket.
    g_signal_connect_data(
        msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
            auto* up = static_cast<Upgrade*>(data);
            // Taken once; what is left in the record is freed by the destroy notify below.
            GList* extensions = std::exchange(up->extensions, nullptr);
            // An empty list still starts the WebSocket; only a gone shell stops here.
            if (up->alive.expired() || !extensions) {
                g_list_free_full(extensions, g_object_unref);
                if (up->alive.expired()) return;
            }
            up->shell->startWebSocket(m, extensions);
        }),
        new Upgrade{shell->alive_, shell, accepted},
        [](gpointer data, GClosure*) {
            auto* up = static_cast<Upgrade*>(data);
            g_list_free_full(up->extensions, g_object_unref);
            delete up;
        },
        GConnectFlags(0));
}

// Takes the connection from libsoup and builds the WebSocket over a stream whose writes are
// counted. The message guard, appended to the extensions, counts what is queued. The difference
// between the two counts is what waits for the browser. The connection takes over the extension
// list.
void WebShell::startWebSocket(SoupServerMessage* msg, GList* extensions) {
    // Held across the steal, since the message's header and URI are still read below.
    g_object_ref(msg);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (!stream) {
        g_list_free_full(extensions, g_object_unref);
        g_object_unref(msg);
        return;
    }
    auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(stream), "GSocket"));
    // A page may say nothing for long; one that stops reading is let go by
    // the limit on what waits for it.
    if (socket) {
        g_socket_set_timeout(socket, 0);
        g_object_set_qdata(G_OBJECT(socket), webSocketQuark(), socket);
    }
    // Its reference passes to the client, which releases it.
    GOutputStream* counting = web::newCountingOutput(stream);
    // The WebSocket reads the raw input and writes through the counting stream.
    GIOStream* io = g_simple_io_stream_new(g_io_stream_get_input_stream(stream), counting);
    SoupWebsocketExtension* guard = web::newMessageGuard(kMaxMessageBytes);
    extensions = g_list_append(extensions, guard);
    std::string origin = header(msg, "Origin");
    SoupWebsocketConnection* connection = soup_websocket_connection_new(
        io, soup_server_message_get_uri(msg), SOUP_WEBSOCKET_CONNECTION_SERVER, origin.c_str(),
        nullptr, extensions);
    // The connection holds its own reference to the stream.
    g_object_unref(io);

    auto client = std::make_unique<Client>();
    client->id = nextClientId_++;
    client->connection = connection;
    client->socket = socket ? G_SOCKET(g_object_ref(socket)) : nullptr;
    client->guard = guard;
    client->counting = counting;  // the reference made above
    client->address = peerAddress(msg);
    client->session =
        web::cookieValue(header(msg, "Cookie"), web::kSessionCookie).value_or(std::string());
    // The stolen stream's reference; the wrapping stream keeps its parts.
    g_object_unref(stream);
    g_object_unref(msg);
    soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxMessageBytes);
    // Sends a ping every 30 seconds.
    soup_websocket_connection_set_keepalive_interval(connection, 30);
    logInfo("web: browser connected from %@", client->address);

    // Callbacks look up the client by id each time, so a dropped one is found missing.
    struct Ctx {
        WebShell* shell;
        unsigned id;
    };
    client->messageHandler = g_signal_connect_data(
        connection, "message",
        G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            // Only text frames carry calls; binary frames are dropped.
            if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
            gsize size = 0;
            const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
            c->shell->receive(c->id, std::string(text ? text : "", size));
        }),
        new Ctx{this, client->id}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
        GConnectFlags(0));
    client->errorHandler = g_signal_connect_data(
        connection, "error",
        G_CALLBACK(+[](SoupWebsocketConnection*, GError* error, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            Client* client = c->shell->findClient(c->id);
            // A message over kMaxMessageBytes: reading stops, but sending stays open for libsoup's
            // close.
            if (client && error && error->domain == SOUP_WEBSOCKET_ERROR &&
                error->code == SOUP_WEBSOCKET_CLOSE_TOO_BIG) {
                logWarn("web: closed the WebSocket of %@: a message over %@ bytes", client->address,
                        std::to_string(kMaxMessageBytes));
                // Nothing more of it is read; the 1009 close still goes out.
                if (client->socket) g_socket_shutdown(client->socket, TRUE, FALSE, nullptr);
            }
        }),
        new Ctx{this, client->id}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
        GConnectFlags(0));
    client->closedHandler = g_signal_connect_data(
        connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            // Every end of the connection, the browser's or ours, removes the client here.
            c->shell->dropClient(c->id);
        }),
        new Ctx{this, client->id}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
        GConnectFlags(0));
    clients_.push_back(std::move(client));
}

WebShell::Client* WebShell::findClient(unsigned id) {
    for (auto& c : clients_) {
        if (c->id == id) return c.get();
    }
    return nullptr;
}

// Disconnects the handlers and forgets the client's pending byte count. Erasing it releases its
// socket and counting stream. Calls already queued for it stay queued; their replies find no
// client and are dropped by send.
void WebShell::dropClient(unsigned id) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if ((*it)->id != id) continue;
        SoupWebsocketConnection* connection = (*it)->connection;
        g_signal_handler_disconnect(connection, (*it)->messageHandler);
        g_signal_handler_disconnect(connection, (*it)->errorHandler);
        g_signal_handler_disconnect(connection, (*it)->closedHandler);
        pendingBytes_.erase(id);
        clients_.erase(it);
        // Let go once the connection's signal has returned.
        g_idle_add(
            [](gpointer c) -> gboolean {
                g_object_unref(c);
                return G_SOURCE_REMOVE;
            },
            connection);
        logInfo("web: browser disconnected");
        return;
    }
}

// Messages for an unknown or closing client are dropped silently.
void WebShell::send(unsigned id, const Json& message) {
    Client* client = findClient(id);
    if (!client ||
        soup_websocket_connection_get_state(client->connection) != SOUP_WEBSOCKET_STATE_OPEN)
        return;
    sendText(*client, dump(message));
}

// After queuing, the guard's queued total minus the counting stream's written total is what still
// waits. Above kMaxQueuedBytes the browser is cut off. fellBehind keeps this to one log line and
// one shutdown.
void WebShell::sendText(Client& client, const std::string& text) {
    if (soup_websocket_connection_get_state(client.connection) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(client.connection, text.c_str());
    uint64_t queued = web::guardQueuedBytes(client.guard);
    uint64_t written = web::countedBytes(client.counting);
    if (queued > written + kMaxQueuedBytes && !client.fellBehind) {
        // It stopped reading: let it go rather than keep what piles up. Its
        // page reconnects and gets a fresh state.
        client.fellBehind = true;
        logWarn("web: disconnected the browser at %@: %@ bytes wait for it", client.address,
                std::to_string(queued - written));
        web::shutConnection(client.socket);
    }
}

// Serialized once for all ready clients; pages that have not sent "ready" get nothing until they
// have the state.
void WebShell::broadcast(const Json& message) {
    std::string text = dump(message);
    for (auto& c : clients_) {
        if (c->ready) sendText(*c, text);
    }
}

// Only the first answer carrying the current dialog serial is kept. Stale serials and later
// answers are dropped. Invalid JSON is not an object, so it is queued and drain answers it with an
// error.
void WebShell::receive(unsigned client, const std::string& text) {
    // Answers to a dialog that holds the loop go straight through; everything
    // else waits its turn.
    Json message = Json::parse(text, nullptr, false);
    auto kind = message.is_object() ? message.find("shell") : message.end();
    if (message.is_object() && kind != message.end() && *kind == "dialog") {
        auto serial = message.find("serial");
        if (serial != message.end() && serial->is_number_unsigned() &&
            serial->get<unsigned>() == dialogSerial_ && !dialogAnswer_) {
            dialogAnswer_ = message.value("answer", Json());
            dialogAnswerSerial_ = dialogSerial_;
        }
        return;
    }
    // Each client may have at most kMaxPendingBytes of calls waiting. A message over that
    // disconnects the client, and the message is dropped.
    size_t& waiting = pendingBytes_[client];
    if (waiting + text.size() > kMaxPendingBytes) {
        // A browser that sends faster than its calls are handled.
        if (Client* c = findClient(client); c && !c->fellBehind) {
            c->fellBehind = true;
            logWarn("web: disconnected the browser at %@: over %@ bytes of calls wait", c->address,
                    std::to_string(kMaxPendingBytes));
            web::shutConnection(c->socket);
        }
        return;
    }
    waiting += text.size();
    pending_.emplace_back(client, text);
    // Handled from the main loop, not inside the connection's signal: a call
    // that opens a dialog runs the loop until a browser answers, and the
    // answer comes through this same connection.
    if (!handling_ && !drainSource_) {
        drainSource_ = g_idle_add(
            [](gpointer self) -> gboolean {
                auto* shell = static_cast<WebShell*>(self);
                shell->drainSource_ = 0;
                shell->drain();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

// Handles queued calls in order, one time slice at a time.
void WebShell::drain() {
    handling_ = true;
    // A few milliseconds of calls at a time: requests and other browsers get
    // their turn in between.
    const gint64 until = g_get_monotonic_time() + kDrainSliceMicroseconds;
    while (!pending_.empty()) {
        // When the slice is used up, the rest waits for the next idle turn.
        if (g_get_monotonic_time() >= until) {
            handling_ = false;
            if (!drainSource_) {
                drainSource_ = g_idle_add(
                    [](gpointer self) -> gboolean {
                        auto* shell = static_cast<WebShell*>(self);
                        shell->drainSource_ = 0;
                        shell->drain();
                        return G_SOURCE_REMOVE;
                    },
                    this);
            }
            return;
        }
        auto [client, text] = std::move(pending_.front());
        pending_.pop_front();
        if (auto it = pendingBytes_.find(client); it != pendingBytes_.end())
            it->second -= std::min(it->second, text.size());
        // Checked before parsing, so deeply nested input never reaches the parser.
        if (jsonNestsDeeperThan(text, HeadlessShell::kMaxNesting)) {
            send(client, Json{{"error", "JSON nested too deeply"}});
            continue;
        }
        Json message = Json::parse(text, nullptr, false);
        if (!message.is_object()) {
            send(client, Json{{"error", "not a JSON object"}});
            continue;
        }
        handle(client, message);
    }
    handling_ = false;
}

// Shell inputs and command calls are both handled here. A call needs an "id" and a string "call",
// and "args" defaults to an empty array. Replies carry the call's id.
void WebShell::handle(unsigned client, const Json& message) {
    auto d = delegate_.lock();
    if (message.contains("shell")) {
        handleShellInput(client, message);
        return;
    }
    auto idIt = message.find("id");
    auto call = message.find("call");
    if (idIt == message.end() || call == message.end() || !call->is_string()) {
        send(client, Json{{"error", "a call needs an id and a command name"}});
        return;
    }
    // Replies go out as the commands answer: the page matches them by id, and
    // a command that waits for the engine holds back no other.
    Json id = *idIt;
    // Replies can come after the shell is gone; the weak pointer drops them then.
    std::weak_ptr<int> alive = lifetime_;
    BridgeAnswer answer = [this, alive, client, id](BridgeReply reply) {
        if (alive.expired()) return;
        if (reply.error) {
            send(client, Json{{"id", id}, {"error", *reply.error}});
        } else {
            send(client, Json{{"id", id}, {"result", std::move(reply.result)}});
        }
    };
    // Sends an error reply through the same path as a command's answer.
    auto refuse = [&answer](const std::string& text) { answer(BridgeReply{Json(), text}); };
    Json args = message.value("args", Json::array());
    if (!args.is_array()) {
        refuse("args must be an array");
        return;
    }
    if (!d) {
        refuse("not ready");
        return;
    }
    // Refused with an error reply and also with an alert in that browser.
    if (*call == "DownloadAndInstall") {
        // An installer would run on the server, not where the browser is:
        // the server's owner updates the program there.
        logWarn("web: refused an update install asked from a browser");
        refuse(kNoInstallMessage);
        send(client,
             Json{{"shell", "alert"}, {"message", kNoInstallMessage}, {"info", kNoInstallInfo}});
        return;
    }
    if (auto refusal = refusalOfCall(*d, call->get<std::string>(), args)) {
        Client* c = findClient(client);
        logWarn("web: refused %@ from %@: %@", call->get<std::string>(),
                c ? c->address : std::string("?"), *refusal);
        refuse(*refusal);
        return;
    }
    // The answer is moved in, and the command calls it when done.
    callBridgeCommand(*d, call->get<std::string>(), args, std::move(answer));
}

// Handles what a page sends to the shell rather than to a command. A non-string "shell" gives an
// empty kind and ends as unknown input. Nothing happens without a delegate.
void WebShell::handleShellInput(unsigned id, const Json& m) {
    auto d = delegate_.lock();
    const std::string kind = m["shell"].is_string() ? m["shell"].get<std::string>() : "";
    if (!d) return;
    if (kind == "ready") {
        // A page finished loading: it gets the state as a loaded page does.
        Client* c = findClient(id);
        if (!c) return;
        // From now on broadcasts reach this page; it gets the hello, the open file selections and
        // the state first.
        c->ready = true;
        send(id, Json{{"shell", "hello"}, {"title", title_}, {"remote", true}});
        for (auto it = openConfirms_.begin(); it != openConfirms_.end(); ++it) send(id, *it);
        sendStateTo(id);
    } else if (kind == "answerConfirm") {
        if (auto refusal = applyConfirmAnswer(*d, m)) send(id, Json{{"error", *refusal}});
    } else if (kind == "quit") {
        // The desktop's Quit menu item: "Quit?" in the browsers first.
        if (!d->isQuitting()) d->quitWithConfirm();
    } else if (kind == "linksPanel") {
        auto text = jsonString(m, "text");
        if (!text) {
            send(id, Json{{"error", "linksPanel needs a text"}});
            return;
        }
        // Every line with a scheme is checked before any is added. The first refusal shows an
        // alert and leaves the panel open with the text kept.
        for (const auto& line : splitLines(*text)) {
            // Lines without a scheme are no links there: the panel says so.
            if (!hasUrlScheme(line)) continue;
            if (auto refusal = linkRefusal(line)) {
                Client* c = findClient(id);
                logWarn("web: refused links from %@: %@", c ? c->address : std::string("?"),
                        *refusal);
                send(id, Json{{"shell", "alert"}, {"message", *refusal}, {"info", ""}});
                send(id,
                     Json{{"shell", "linksPanelAnswer"}, {"keepText", *text}, {"close", false}});
                return;
            }
        }
        auto answer = d->okButtonTorrentLinksPanel(*text);
        send(id, Json{{"shell", "linksPanelAnswer"},
                      {"keepText", answer.keepText},
                      {"close", answer.close}});
    } else {
        send(id, Json{{"error", "unknown shell input"}});
    }
}

// --- Paths and links a browser names -------------------------------------------------

std::optional<std::string> WebShell::linkRefusal(const std::string& link) const {
    std::string url = urlFromUrlStr(link);
    if (g_ascii_strncasecmp(url.c_str(), "file:", 5) == 0) {
        // One answer whatever the file: a browser learns nothing of the
        // server's files from it.
        return std::string(kNoServerFilesMessage);
    }
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NON_DNS, nullptr);
    if (!uri) return std::nullopt;  // the command says what is wrong with it
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    bool http = g_ascii_strcasecmp(scheme.c_str(), "http") == 0;
    bool https = g_ascii_strcasecmp(scheme.c_str(), "https") == 0;
    if (!http && !https) return std::nullopt;
    if (port < 0) port = https ? 443 : 80;
    if (port == port_ && reachesThisMachine(host)) return std::string(kNoOwnPortMessage);
    return std::nullopt;
}

bool WebShell::reachesThisMachine(const std::string& host) const {
    std::string h = host;
    // Brackets are taken off IPv6 literals, and wildcard addresses count as this machine.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "0.0.0.0" || h == "::" || h == "0") return true;
    return web::hostNamesThisMachine(h, localAddresses(), hostNames_);
}

// Only saveSettings, AddTorrent and AddTorrents are checked, on their first argument parsed as
// JSON. Anything malformed is left to the command to refuse.
std::optional<std::string> WebShell::refusalOfCall(TVFAppDelegate& d, const std::string& call,
                                                   const Json& args) const {
    if (call != "saveSettings" && call != "AddTorrent" && call != "AddTorrents")
        return std::nullopt;
    if (args.empty() || !args[0].is_string()) return std::nullopt;  // refused by the command
    Json given = Json::parse(args[0].get_ref<const std::string&>(), nullptr, false);
    if (call == "saveSettings") {
        if (!given.is_object()) return std::nullopt;
        // A changed download folder must pass the folder chooser's own validation; an unchanged
        // one is not checked again.
        auto folder = given.find(pkDownloadFolder);
        if (folder != given.end() && folder->is_string() &&
            folder->get_ref<const std::string&>() != d.getDownloadFolderPath()) {
            // The download-folder chooser's own rules.
            FolderRefusal refusal;
            if (!TVFDownloadFolderPanelDelegate().validateFolder(folder->get<std::string>(),
                                                                 &refusal))
                return refusal.localizedDescription;
        }
        auto host = given.find(pkSearchServiceHost);
        if (host != given.end() && host->is_string()) {
            std::string text = trim(host->get<std::string>());
            if (!text.empty() &&
                linkRefusal(text.find("://") == std::string::npos ? "https://" + text : text))
                return std::string(kNoOwnPortMessage);
        }
        return std::nullopt;
    }
    // A record's folder must lie inside the download folder. Its file and url fields are checked
    // as links.
    auto recordRefusal = [&](const Json& record) -> std::optional<std::string> {
        if (!record.is_object()) return std::nullopt;
        auto folder = record.find(kFolderKey);
        if (folder != record.end() && folder->is_string()) {
            std::string path = trim(folder->get<std::string>());
            if (!path.empty() && !liesInside(path, d.getDownloadFolderPath()))
                return std::string(kFolderOutsideMessage);
        }
        for (const char* key : {kFileKey, kUrlKey}) {
            auto link = record.find(key);
            if (link == record.end() || !link->is_string()) continue;
            std::string text = trim(link->get<std::string>());
            if (text.empty()) continue;
            if (auto refusal = linkRefusal(text)) return refusal;
        }
        return std::nullopt;
    };
    if (call == "AddTorrent") return recordRefusal(given);
    // AddTorrents takes an array of records; anything else passes here.
    if (given.is_array()) {
        for (const auto& record : given) {
            if (auto refusal = recordRefusal(record)) return refusal;
        }
    }
    return std::nullopt;
}

// --- Shell --------------------------------------------------------------------------

void WebShell::loadPage() {
    runOnMain([this] { runLoad(); });
}

// Runs the delegate's page hooks as a desktop web view would, unless the program is quitting.
void WebShell::runLoad() {
    auto d = delegate_.lock();
    if (!d || d->isQuitting()) return;
    d->webViewDidClearWindowObject();
    d->webViewDidFinishLoad();
}

void WebShell::sendStateTo(unsigned client) {
    // What the program tells a page after it loaded: the page asks for the
    // rest itself, and the downloads come with the next second's report. The
    // play list is the one the other pages have.
    send(client, Json{{"page", "GetAndDrawFeaturedContent"}, {"args", Json::array()}});
    send(client, Json{{"page", "ClearPlayList"}, {"args", Json::array()}});
    if (!playItems_.empty()) {
        Json records = Json::array();
        for (const auto& [file, record] : playItems_) records.push_back(record);
        // All records go in one call, as one JSON text argument.
        send(client, Json{{"page", "PlayItemAdded"}, {"args", Json::array({dump(records)})}});
    }
}

// Keeps `playItems_` keyed by file name, so that a page that connects later gets the list the
// others show. The first argument is parsed as JSON; text that does not parse is kept as a string.
// An array argument is handled one element at a time.
void WebShell::notePlayListCall(const std::string& function, const Json& args) {
    // The same rules as the page's play list (ui/js/play.js).
    auto argument = [&]() -> Json {
        if (args.empty() || !args[0].is_string()) return Json();
        const std::string& text = args[0].get_ref<const std::string&>();
        Json parsed = Json::parse(text, nullptr, false);
        return parsed.is_discarded() ? Json(text) : parsed;
    };
    auto each = [](const Json& data, const std::function<void(const Json&)>& f) {
        if (data.is_array()) {
            for (const auto& e : data) f(e);
        } else {
            f(data);
        }
    };
    auto fileOf = [](const Json& e, const char* key) -> std::string {
        if (e.is_string()) return e.get<std::string>();
        if (e.is_object() && e.contains(key) && e[key].is_string())
            return e[key].get<std::string>();
        return {};
    };
    if (function == "ClearPlayList") {
        playItems_.clear();
    } else if (function == "PlayItemAdded") {
        each(argument(), [&](const Json& record) {
            if (!record.is_object()) return;
            std::string file = fileOf(record, "file");
            // Names made only of whitespace are skipped.
            if (file.find_first_not_of(" \t\r\n") == std::string::npos) return;
            playItems_[file] = record;
        });
    } else if (function == "PlayItemDeleted") {
        each(argument(), [&](const Json& entry) { playItems_.erase(fileOf(entry, "file")); });
    } else if (function == "PlayItemMoved") {
        each(argument(), [&](const Json& move) {
            if (!move.is_object()) return;
            std::string from = fileOf(move, "file");
            std::string to = fileOf(move, "newFile");
            auto it = playItems_.find(from);
            if (from.empty() || to.empty() || from == to || it == playItems_.end()) return;
            Json record = std::move(it->second);
            playItems_.erase(it);
            // When the new name is already listed, the moved record is dropped and the old name is
            // gone.
            if (playItems_.count(to)) return;  // known at its new place already
            record["file"] = to;
            playItems_[to] = std::move(record);
        });
    }
}

// Recorded before the broadcast, so the play list copy is up to date when the browsers get the
// call.
void WebShell::callPageFunction(const NKTJSCallArgs& call) {
    Json args = Json::array();
    if (call.arg) args.push_back(*call.arg);
    notePlayListCall(call.functionName, args);
    broadcast(Json{{"page", call.functionName}, {"args", std::move(args)}});
}

void WebShell::showMainWindow() {}

void WebShell::bringMainWindowToFront() {}

void WebShell::setTitle(const std::string& given) {
    // Kept for every browser that connects later: a title, not a document.
    std::string text = utf8Prefix(given, kMaxTitleBytes);
    title_ = text;
    broadcast(Json{{"shell", "title"}, {"text", text}});
}

void WebShell::changeIcon(const std::string&) {}

void WebShell::setStatusItemShown(bool) {}

void WebShell::deliverNotification(const std::string& title, const std::string& text) {
    broadcast(Json{{"shell", "notification"}, {"title", title}, {"text", text}});
}

void WebShell::showFilesInTorrentWindow(const std::shared_ptr<TVFDownloadInfo>& info,
                                        bool dontAsk) {
    Json message = confirmWindowMessage(*info, dontAsk);
    std::string hash = message["hash"].get<std::string>();
    // Kept by hash until it closes, so that a page that becomes ready later gets it too.
    openConfirms_[hash] = message;
    // An upload's file selection: declined when too many wait.
    if (auto file = filePathFromUrl(info->torrentUrl())) confirmByUpload_[*file] = hash;
    broadcast(message);
}

void WebShell::closeFilesInTorrentWindow(const std::string& hash) {
    openConfirms_.erase(hash);
    std::erase_if(confirmByUpload_, [&](const auto& entry) { return entry.second == hash; });
    broadcast(Json{{"shell", "closeConfirm"}, {"hash", hash}});
}

// Nothing is opened on the server; the answer comes back at once, empty.
void WebShell::openDefault(const std::string& uri, OpenAnswer answered) {
    logInfo("web: not opened on the server: %@", uri);
    if (answered) answered(std::nullopt);
}

void WebShell::revealFolder(const std::string& path, OpenAnswer answered) {
    logInfo("web: not shown on the server: %@", path);
    if (answered) answered(std::nullopt);
}

void WebShell::runAlert(const std::string& message, const std::string& info) {
    // Shown in every browser; the program does not wait for it.
    broadcast(Json{{"shell", "alert"}, {"message", message}, {"info", info}});
}

// Runs the main loop until `done` or quitting. It returns at once when no page is ready, so a
// dialog with nobody to answer does not wait forever.
void WebShell::waitFor(const std::function<bool()>& done) {
    while (!done() && !quitting_) {
        bool anyReady = false;
        for (auto& c : clients_) anyReady = anyReady || c->ready;
        if (!anyReady) return;
        g_main_context_iteration(nullptr, TRUE);
    }
}

// A fresh serial keeps answers to an earlier dialog out. Only a boolean true means yes, so no
// ready browser, a quit, or any other answer counts as no. dialogClosed lets the other browsers
// close their copy.
bool WebShell::runQuitConfirmation() {
    unsigned serial = ++dialogSerial_;
    dialogAnswer_.reset();
    broadcast(Json{{"shell", "quitConfirm"},
                   {"serial", serial},
                   {"message", "Quit?"},
                   {"info", "Are you sure you want to quit?"}});
    waitFor([&] { return dialogAnswer_.has_value(); });
    bool yes = dialogAnswer_ && dialogAnswerSerial_ == serial && dialogAnswer_->is_boolean() &&
               dialogAnswer_->get<bool>();
    dialogAnswer_.reset();
    broadcast(Json{{"shell", "dialogClosed"}, {"serial", serial}});
    return yes;
}

// Repeats until a path passes the validator or the answer is not a string (a cancel, no ready
// browser, or a quit). A refused path is shown in the dialog, with default texts when the
// validator gives none.
std::optional<std::string> WebShell::runDownloadFolderChooser(
    const std::string& startFolder, const TVFDownloadFolderPanelDelegate& validator) {
    unsigned serial = ++dialogSerial_;
    dialogAnswer_.reset();
    broadcast(Json{{"shell", "chooseFolder"}, {"serial", serial}, {"start", startFolder}});
    std::optional<std::string> chosen;
    while (true) {
        waitFor([&] { return dialogAnswer_.has_value(); });
        if (!dialogAnswer_ || !dialogAnswer_->is_string()) break;  // cancelled or gone
        std::string path = dialogAnswer_->get<std::string>();
        dialogAnswer_.reset();
        FolderRefusal refusal;
        if (validator.validateFolder(path, &refusal)) {
            chosen = path;
            break;
        }
        if (refusal.localizedDescription.empty()) {
            refusal.localizedDescription = "This folder can't be used.";
            refusal.localizedRecoverySuggestion =
                "Give the full path of a folder you can write to.";
        }
        // The refusal shows in the dialog, which stays open.
        broadcast(Json{{"shell", "chooseFolderRefused"},
                       {"serial", serial},
                       {"message", refusal.localizedDescription},
                       {"info", refusal.localizedRecoverySuggestion}});
    }
    dialogAnswer_.reset();
    broadcast(Json{{"shell", "dialogClosed"}, {"serial", serial}});
    return chosen;
}

void WebShell::showOpenPanel(const std::string&) {
    // The page uploads the chosen files to /upload.
    broadcast(Json{
        {"shell", "openPanel"}, {"message", kOpenPanelMessage}, {"maxBytes", kMaxUploadBytes}});
}

void WebShell::showLinksPanel() {
    broadcast(Json{{"shell", "linksPanel"}});
}

void WebShell::terminate() {
    // The quit message is only queued here; stop later gives it up to a second to go out.
    quitting_ = true;  // a dialog waiting for an answer gives up
    broadcast(Json{{"shell", "quit"}});
    g_main_loop_quit(loop_);
}

// --- Password ------------------------------------------------------------------------

int setWebPasswordInteractively() {
    // Echo is turned off, and the prompt shown, only when stdin is a terminal. Piped input is read
    // as one line without a prompt.
    auto readLine = [](bool echoOff, const char* prompt) -> std::optional<std::string> {
        termios saved{};
        bool tty = echoOff && isatty(0) && tcgetattr(0, &saved) == 0;
        if (tty) {
            std::fprintf(stderr, "%s", prompt);
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also drops input typed before the prompt.
            tcsetattr(0, TCSAFLUSH, &quiet);
        }
        std::string line;
        bool got = static_cast<bool>(std::getline(std::cin, line));
        if (tty) {
            tcsetattr(0, TCSAFLUSH, &saved);
            std::fprintf(stderr, "\n");
        }
        if (!got) return std::nullopt;
        // A trailing carriage return from input with CRLF line ends is dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    bool tty = isatty(0);
    auto first = readLine(true, "New password for the web interface: ");
    if (!first || first->empty()) {
        std::fprintf(stderr, "tovinfenn: no password given; nothing changed\n");
        return 1;
    }
    // Compared in bytes, the same limit the login side uses.
    if (first->size() > web::kMaxPasswordBytes) {
        std::fprintf(stderr, "tovinfenn: the password is too long; nothing changed\n");
        return 1;
    }
    // The second entry is asked for only on a terminal; piped input gives one line.
    if (tty) {
        auto second = readLine(true, "The same password again: ");
        if (!second || *second != *first) {
            std::fprintf(stderr, "tovinfenn: the passwords differ; nothing changed\n");
            return 1;
        }
    }
    std::string hash = web::hashPassword(*first);
    if (hash.empty()) {
        std::fprintf(stderr, "tovinfenn: can't hash the password; nothing changed\n");
        return 1;
    }
    auto& prefs = PreferenceStore::standard();
    prefs.setObject(WebShell::kPasswordHashKey, hash);
    // The hash counts as set only once the preferences are written.
    if (!prefs.synchronize()) {
        std::fprintf(stderr, "tovinfenn: can't write %s\n", prefs.path().c_str());
        return 1;
    }
    std::fprintf(stderr, "tovinfenn: the web interface password is set\n");
    return 0;
}

}  // namespace tvf
