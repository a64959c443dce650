#include "shell/web/web_shell.h"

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
#include "engine/torrent_engine.h"
#include "shell/headless/headless_shell.h"
#include "system/log.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;

// The page's own policy, except that it may reach this server's WebSocket; no
// other site may frame it.
constexpr const char* kPageConnectNone = "connect-src 'none'";
constexpr const char* kPageConnectSelf = "connect-src 'self'";
constexpr const char* kFrameAncestors = "; frame-ancestors 'none'";
constexpr const char* kLoginPolicy =
    "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
// RFC 6585; libsoup has no name for it.
constexpr guint kStatusTooManyRequests = 429;
constexpr const char* kBootScript = "<script src=\"js/boot.js\"></script>";
constexpr const char* kWebScript = "<script src=\"js/web.js\"></script>\n";
constexpr const char* kCommandsMarker = "var COMMANDS = [];";
constexpr const char* kNoInstallMessage = "Updates can't be installed from a browser";
constexpr const char* kNoInstallInfo =
    "TovinFenn runs on a server: its owner installs new versions there.";

std::string dump(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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

std::string header(SoupServerMessage* msg, const char* name) {
    const char* v =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
    return v ? v : "";
}

void setCommonHeaders(SoupServerMessage* msg) {
    auto* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "same-origin");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
}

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

std::string loginPage(const std::string& notice) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta name=\"color-scheme\" content=\"light dark\">"
        "<title>TovinFenn – Log in</title></head>\n<body>\n"
        "<main><h1>TovinFenn</h1>\n"
        "<form method=\"post\" action=\"/login\">\n"
        "<p><label for=\"password\">Password</label><br>"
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
    setCommonHeaders(msg);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Content-Security-Policy", kLoginPolicy);
    soup_server_message_set_status(msg, status, nullptr);
    std::string page = loginPage(notice);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, page.data(),
                                     page.size());
}

}  // namespace

struct WebShell::Client {
    unsigned id = 0;
    SoupWebsocketConnection* connection = nullptr;
    gulong messageHandler = 0;
    gulong closedHandler = 0;
    std::string session;     // the session it logged in with; empty without password
    bool ready = false;      // the page asked for the state
    ReplySequencer replies;  // replies to its calls, in call order
};

WebShell::WebShell(GMainLoop* loop, std::string uiFolder, std::string passwordHash)
    : loop_(loop), uiFolder_(std::move(uiFolder)), passwordHash_(std::move(passwordHash)) {}

WebShell::~WebShell() {
    if (drainSource_) g_source_remove(drainSource_);
    stop();
}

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

bool WebShell::listen(const web::ListenAddress& address, GTlsCertificate* certificate,
                      std::string* error) {
    server_ = certificate ? soup_server_new("server-header", "TovinFenn", "tls-certificate",
                                            certificate, nullptr)
                          : soup_server_new("server-header", "TovinFenn", nullptr);
    soup_server_add_handler(server_, nullptr, onHttp, this, nullptr);
    soup_server_add_handler(server_, "/upload", onHttp, this, nullptr);
    soup_server_add_handler(server_, "/bridge", onBridgeCheck, this, nullptr);
    soup_server_add_websocket_handler(server_, "/bridge", nullptr, nullptr, onWebSocket, this,
                                      nullptr);
    // An upload too large or not allowed is refused before its body is read.
    soup_server_add_early_handler(
        server_, "/upload",
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
            auto* shell = static_cast<WebShell*>(self);
            auto length = soup_message_headers_get_content_length(
                soup_server_message_get_request_headers(msg));
            if (!shell->authenticated(msg)) {
                shell->refuse(msg, SOUP_STATUS_FORBIDDEN, "upload without a session");
            } else if (soup_message_headers_get_encoding(soup_server_message_get_request_headers(
                           msg)) != SOUP_ENCODING_CONTENT_LENGTH) {
                shell->refuse(msg, SOUP_STATUS_LENGTH_REQUIRED, "upload without a length");
            } else if (length > static_cast<goffset>(kMaxUploadBytes)) {
                shell->refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "upload too large");
            }
        },
        this, nullptr);

    GError* err = nullptr;
    std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
    GInetAddress* inet = g_inet_address_new_from_string(host.c_str());
    if (!inet) {
        if (error) *error = "not an IP address: " + address.host;
        return false;
    }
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
    logInfo("web: listening on %@ port %@%@", address.host, std::to_string(address.port),
            std::string(certificate ? " with TLS" : ""));
    return true;
}

void WebShell::stop() {
    for (auto& c : clients_) {
        g_signal_handler_disconnect(c->connection, c->messageHandler);
        g_signal_handler_disconnect(c->connection, c->closedHandler);
        if (soup_websocket_connection_get_state(c->connection) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(c->connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY,
                                            nullptr);
        }
    }
    // The last messages (the quit among them) and the closing handshakes go
    // out before the program ends: at most a second.
    bool late = false;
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
        soup_server_disconnect(server_);
        g_object_unref(server_);
        server_ = nullptr;
    }
}

bool WebShell::tls(SoupServerMessage* msg) const {
    if (server_ && soup_server_is_https(server_)) return true;
    // A reverse proxy that ends TLS says so; the Origin the browser sends is
    // then https. (A browser cannot set this header on a page's requests.)
    return g_ascii_strcasecmp(header(msg, "X-Forwarded-Proto").c_str(), "https") == 0;
}

std::string WebShell::peerAddress(SoupServerMessage* msg) const {
    const char* host = soup_server_message_get_remote_host(msg);
    return host ? host : "?";
}

void WebShell::refuse(SoupServerMessage* msg, guint status, const std::string& why) {
    logWarn("web: refused %@ %@ from %@: %@", soup_server_message_get_method(msg),
            g_uri_get_path(soup_server_message_get_uri(msg)), peerAddress(msg), why);
    setCommonHeaders(msg);
    soup_server_message_set_status(msg, status, nullptr);
    std::string body = std::string(soup_status_get_phrase(status)) + "\n";
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                     body.data(), body.size());
}

bool WebShell::authenticated(SoupServerMessage* msg) {
    if (passwordHash_.empty()) {
        // Without a password only this machine's names are served, so that a
        // site whose name resolves to 127.0.0.1 cannot drive the program.
        return web::isLoopbackHost(web::hostWithoutPort(header(msg, "Host")));
    }
    auto token = web::cookieValue(header(msg, "Cookie"), web::kSessionCookie);
    return token && sessions_.touch(*token, web::Clock::now());
}

// --- HTTP ---------------------------------------------------------------------------

void WebShell::onHttp(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    std::string p = path ? path : "/";
    std::string method = soup_server_message_get_method(msg);
    if (p == "/login") {
        shell->serveLogin(msg);
    } else if (p == "/logout" && method == "POST") {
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
        if (soup_server_message_get_status(msg) == 0) shell->serveUpload(msg);
    } else if (method != "GET" && method != "HEAD") {
        shell->refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    } else if (!shell->authenticated(msg)) {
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
    auto file = web::pageFileForPath(path ? path : "/");
    if (!file) {
        refuse(msg, SOUP_STATUS_NOT_FOUND, "no such file");
        return;
    }
    auto content = DirUtils::readFile(uiFolder_ + "/" + *file);
    std::error_code ec;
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
        auto at = page.find(kPageConnectNone);
        if (at != std::string::npos) page.replace(at, strlen(kPageConnectNone), kPageConnectSelf);
        auto boot = page.find(kBootScript);
        if (boot == std::string::npos) {
            refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "page without its first script");
            return;
        }
        page.insert(boot, kWebScript);
        auto start = page.find("content=\"", page.find("Content-Security-Policy"));
        if (start != std::string::npos) {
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
            for (const auto& command : jsSelectors())
                names.push_back(std::string(command.pageName));
            content->replace(at, strlen(kCommandsMarker), "var COMMANDS = " + dump(names) + ";");
        }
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
    if (!origin.empty() && !web::originMatchesHost(origin, header(msg, "Host"), tls(msg))) {
        refuse(msg, SOUP_STATUS_FORBIDDEN, "login from another site (" + origin + ")");
        return;
    }
    auto now = web::Clock::now();
    if (!limiter_.allowed(address, now)) {
        logWarn("web: login refused for %@: too many attempts", address);
        answer(kStatusTooManyRequests, "Too many attempts. Try again in a minute.");
        return;
    }
    std::string password;
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string encoded(data ? data : "", size);
    g_bytes_unref(bytes);
    if (GHashTable* form = soup_form_decode(encoded.c_str())) {
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(form, "password"))) password = v;
        g_hash_table_destroy(form);
    }
    // Counted as a failure until the check says otherwise, so that attempts
    // sent at once cannot pass the limit while they are being checked.
    limiter_.failed(address, now);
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
    soup_server_message_pause(msg);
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
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* c = static_cast<Check*>(data);
        c->ok = web::verifyPassword(c->password, c->hash);
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
}

void WebShell::finishLogin(SoupServerMessage* msg, const std::string& address, bool passwordOk) {
    soup_server_message_unpause(msg);
    if (!passwordOk) {
        logWarn("web: login refused for %@: wrong password", address);
        answerLogin(msg, SOUP_STATUS_UNAUTHORIZED, "Wrong password.");
        return;
    }
    limiter_.succeeded(address);
    std::string token = sessions_.create(web::Clock::now());
    if (token.empty()) {
        refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "no random source for a session");
        return;
    }
    logInfo("web: %@ logged in", address);
    setCommonHeaders(msg);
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
    if (content.empty() || content.size() > kMaxUploadBytes) {
        refuse(msg, SOUP_STATUS_BAD_REQUEST, "empty or too large upload");
        return;
    }
    gchar* name = g_uri_unescape_string(header(msg, "X-File-Name").c_str(), nullptr);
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
    setCommonHeaders(msg);
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    // Added once the answer is on its way, as the desktop's file panel does
    // after it closed.
    // The program deletes the file once the download has its own copy or
    // was refused.
    runOnMain([this, path] {
        if (auto d = delegate_.lock()) {
            d->openPanelDidEnd(true, {path}, std::nullopt);
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
    });
}

// --- WebSocket ----------------------------------------------------------------------

void WebShell::onBridgeCheck(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                             gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    std::string origin = header(msg, "Origin");
    if (!web::originMatchesHost(origin, header(msg, "Host"), shell->tls(msg))) {
        shell->refuse(msg, SOUP_STATUS_FORBIDDEN,
                      "WebSocket from another origin (" + (origin.empty() ? "none" : origin) + ")");
    } else if (!shell->authenticated(msg)) {
        shell->refuse(msg, SOUP_STATUS_FORBIDDEN, "WebSocket without a session");
    }
    // Otherwise the WebSocket handler answers the handshake.
}

void WebShell::onWebSocket(SoupServer*, SoupServerMessage* msg, const char*,
                           SoupWebsocketConnection* connection, gpointer self) {
    auto* shell = static_cast<WebShell*>(self);
    auto client = std::make_unique<Client>();
    client->id = shell->nextClientId_++;
    client->connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    client->session =
        web::cookieValue(header(msg, "Cookie"), web::kSessionCookie).value_or(std::string());
    soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxMessageBytes);
    soup_websocket_connection_set_keepalive_interval(connection, 30);
    logInfo("web: browser connected from %@", shell->peerAddress(msg));

    struct Ctx {
        WebShell* shell;
        unsigned id;
    };
    client->messageHandler = g_signal_connect_data(
        connection, "message",
        G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
            gsize size = 0;
            const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
            c->shell->receive(c->id, std::string(text ? text : "", size));
        }),
        new Ctx{shell, client->id},
        [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    client->closedHandler = g_signal_connect_data(
        connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            c->shell->dropClient(c->id);
        }),
        new Ctx{shell, client->id},
        [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    shell->clients_.push_back(std::move(client));
}

WebShell::Client* WebShell::findClient(unsigned id) {
    for (auto& c : clients_) {
        if (c->id == id) return c.get();
    }
    return nullptr;
}

void WebShell::dropClient(unsigned id) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if ((*it)->id != id) continue;
        SoupWebsocketConnection* connection = (*it)->connection;
        g_signal_handler_disconnect(connection, (*it)->messageHandler);
        g_signal_handler_disconnect(connection, (*it)->closedHandler);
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

void WebShell::send(unsigned id, const Json& message) {
    Client* client = findClient(id);
    if (!client ||
        soup_websocket_connection_get_state(client->connection) != SOUP_WEBSOCKET_STATE_OPEN)
        return;
    std::string text = dump(message);
    soup_websocket_connection_send_text(client->connection, text.c_str());
}

void WebShell::broadcast(const Json& message) {
    std::string text = dump(message);
    for (auto& c : clients_) {
        if (!c->ready) continue;
        if (soup_websocket_connection_get_state(c->connection) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_send_text(c->connection, text.c_str());
    }
}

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

void WebShell::drain() {
    handling_ = true;
    while (!pending_.empty()) {
        auto [client, text] = std::move(pending_.front());
        pending_.pop_front();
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
    std::weak_ptr<int> alive = lifetime_;
    BridgeAnswer answer = [this, alive, client, id](BridgeReply reply) {
        if (alive.expired()) return;
        if (reply.error) {
            send(client, Json{{"id", id}, {"error", *reply.error}});
        } else {
            send(client, Json{{"id", id}, {"result", std::move(reply.result)}});
        }
    };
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
    if (*call == "DownloadAndInstall") {
        // An installer would run on the server, not where the browser is:
        // the server's owner updates the program there.
        logWarn("web: refused an update install asked from a browser");
        refuse(kNoInstallMessage);
        send(client,
             Json{{"shell", "alert"}, {"message", kNoInstallMessage}, {"info", kNoInstallInfo}});
        return;
    }
    callBridgeCommand(*d, call->get<std::string>(), args, std::move(answer));
}

void WebShell::handleShellInput(unsigned id, const Json& m) {
    auto d = delegate_.lock();
    const std::string kind = m["shell"].is_string() ? m["shell"].get<std::string>() : "";
    if (!d) return;
    if (kind == "ready") {
        // A page finished loading: it gets the state as a loaded page does.
        Client* c = findClient(id);
        if (!c) return;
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
        auto answer = d->okButtonTorrentLinksPanel(*text);
        send(id, Json{{"shell", "linksPanelAnswer"},
                      {"keepText", answer.keepText},
                      {"close", answer.close}});
    } else {
        send(id, Json{{"error", "unknown shell input"}});
    }
}

// --- Shell --------------------------------------------------------------------------

void WebShell::loadPage() {
    runOnMain([this] { runLoad(); });
}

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
        send(client, Json{{"page", "PlayItemAdded"}, {"args", Json::array({dump(records)})}});
    }
}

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
            if (playItems_.count(to)) return;  // known at its new place already
            record["file"] = to;
            playItems_[to] = std::move(record);
        });
    }
}

void WebShell::callPageFunction(const NKTJSCallArgs& call) {
    Json args = Json::array();
    if (call.arg) args.push_back(*call.arg);
    notePlayListCall(call.functionName, args);
    broadcast(Json{{"page", call.functionName}, {"args", std::move(args)}});
}

void WebShell::showMainWindow() {}

void WebShell::bringMainWindowToFront() {}

void WebShell::setTitle(const std::string& text) {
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
    openConfirms_[hash] = message;
    broadcast(message);
}

void WebShell::closeFilesInTorrentWindow(const std::string& hash) {
    openConfirms_.erase(hash);
    broadcast(Json{{"shell", "closeConfirm"}, {"hash", hash}});
}

void WebShell::openDefault(const std::string& uri) {
    logInfo("web: not opened on the server: %@", uri);
}

void WebShell::revealFolder(const std::string& path) {
    logInfo("web: not shown on the server: %@", path);
}

void WebShell::runAlert(const std::string& message, const std::string& info) {
    // Shown in every browser; the program does not wait for it.
    broadcast(Json{{"shell", "alert"}, {"message", message}, {"info", info}});
}

void WebShell::waitFor(const std::function<bool()>& done) {
    while (!done() && !quitting_) {
        bool anyReady = false;
        for (auto& c : clients_) anyReady = anyReady || c->ready;
        if (!anyReady) return;
        g_main_context_iteration(nullptr, TRUE);
    }
}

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
    broadcast(
        Json{{"shell", "openPanel"},
             {"message", "To add a torrent to Fenn please select one or more local .torrent files"},
             {"maxBytes", kMaxUploadBytes}});
}

void WebShell::showLinksPanel() {
    broadcast(Json{{"shell", "linksPanel"}});
}

void WebShell::terminate() {
    quitting_ = true;  // a dialog waiting for an answer gives up
    broadcast(Json{{"shell", "quit"}});
    g_main_loop_quit(loop_);
}

// --- Password ------------------------------------------------------------------------

int setWebPasswordInteractively() {
    auto readLine = [](bool echoOff, const char* prompt) -> std::optional<std::string> {
        termios saved{};
        bool tty = echoOff && isatty(0) && tcgetattr(0, &saved) == 0;
        if (tty) {
            std::fprintf(stderr, "%s", prompt);
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(0, TCSAFLUSH, &quiet);
        }
        std::string line;
        bool got = static_cast<bool>(std::getline(std::cin, line));
        if (tty) {
            tcsetattr(0, TCSAFLUSH, &saved);
            std::fprintf(stderr, "\n");
        }
        if (!got) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    bool tty = isatty(0);
    auto first = readLine(true, "New password for the web interface: ");
    if (!first || first->empty()) {
        std::fprintf(stderr, "tovinfenn: no password given; nothing changed\n");
        return 1;
    }
    if (first->size() > web::kMaxPasswordBytes) {
        std::fprintf(stderr, "tovinfenn: the password is too long; nothing changed\n");
        return 1;
    }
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
    if (!prefs.synchronize()) {
        std::fprintf(stderr, "tovinfenn: can't write %s\n", prefs.path().c_str());
        return 1;
    }
    std::fprintf(stderr, "tovinfenn: the web interface password is set\n");
    return 0;
}

}  // namespace tvf
