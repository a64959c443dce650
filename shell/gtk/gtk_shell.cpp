/*
 * Puts the program's page in a WebKitGTK view inside a GTK main window, and carries out the
 * shell's requests with GTK, GIO and D-Bus: window, title, icon, notifications, panels, and
 * opening links and folders. The WebBridge takes the page's commands and hands them to the
 * delegate. The delegate is held only weakly, so each callback locks it first and skips or falls
 * back when it is gone. Navigation is limited to the page URI, and files dropped from other
 * programs become paths for the delegate. Closing is decided by the delegate on a later main-loop
 * turn, and the window's normal geometry is tracked on configure events and saved on close and
 * terminate.
 */
#include "shell/gtk/gtk_shell.h"

#include "app/app_delegate.h"
#include "app/bridge_commands.h"
#include "common/queues.h"
#include "shell/gtk/files_window.h"
#include "shell/gtk/main_menu.h"
#include "shell/gtk/panels.h"
#include "shell/gtk/resources.h"
#include "shell/gtk/status_item.h"
#include "shell/gtk/web_bridge.h"
#include "store/download_info.h"
#include "system/log.h"

namespace tvf::gtk {
namespace {

// Tried first as an image file through imagePath; when no file is found, it is used as a theme
// icon name.
constexpr const char* kAppIconName = "com.halvorn.TovinFenn";

std::string withoutFragment(const char* uri) {
    std::string text = uri ? uri : "";
    auto hash = text.find('#');
    return hash == std::string::npos ? text : text.substr(0, hash);
}

// Only http, https and mailto count as web links; other schemes, and strings with no parsable
// scheme (empty result), return false.
bool isWebLink(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    std::string s = scheme ? scheme : "";
    g_free(scheme);
    return s == "http" || s == "https" || s == "mailto";
}

// Drops from other programs: file names only; drags inside the page are the
// page's own.
bool isOutsideFileDrag(GtkWidget* view, GdkDragContext* context) {
    // A non-null source widget means the drag started inside this program, for example in the
    // page, so it is left to the view.
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
    // Both conditions are needed: the view must accept one of the offered targets, and the offered
    // targets must include a URI list.
    return gtk_drag_dest_find_target(view, context, nullptr) != GDK_NONE &&
           g_list_find(gdk_drag_context_list_targets(context), uriList) != nullptr;
}

}  // namespace

// The window and view are built at once, but the window is not shown here; showMainWindow or
// bringMainWindowToFront shows it.
GtkShell::GtkShell(GtkApplication* application, std::string pageUri)
    : application_(application), pageUri_(std::move(pageUri)) {
    buildWindow();
}

// The order matters: the menu's destructor removes its accelerator group from window_, so it runs
// while the window still exists. Disconnecting the handlers that carry `this` keeps show, hide and
// other signals sent during gtk_widget_destroy from reaching a half-destroyed shell. The bridge
// goes last because its view is still needed for the disconnect.
GtkShell::~GtkShell() {
    filesWindows_.clear();
    linksPanel_.reset();
    statusItem_.reset();
    menu_.reset();
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(bridge_->view(), this);
        gtk_widget_destroy(window_);
    }
    bridge_.reset();
}

// Only a weak reference is kept: the shell never keeps the delegate alive.
void GtkShell::setDelegate(std::shared_ptr<TVFAppDelegate> delegate) {
    delegate_ = delegate;
}

void GtkShell::buildWindow() {
    // Commands from the page are answered with the error "not ready" while no delegate is set or
    // after it is gone, so a page script never waits forever for a reply.
    bridge_ = std::make_unique<WebBridge>(
        pageUri_, [this](const std::string& name, const Json& args, BridgeAnswer answer) {
            auto delegate = delegate_.lock();
            if (!delegate) return answer(BridgeReply{Json(), std::string("not ready")});
            callBridgeCommand(*delegate, name, args, std::move(answer));
        });
    // Without an application, a plain toplevel window is used. Notifications, native panels and
    // quitting then do nothing, since each of them checks application_.
    window_ = application_ ? gtk_application_window_new(application_)
                           : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kProgramName);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
    gtk_window_set_role(GTK_WINDOW(window_), wnkMainWindowName);
    // A bundled image file is preferred. If there is none, the icon theme is asked for the same
    // name.
    if (auto icon = imagePath(kAppIconName)) {
        gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon->c_str(), nullptr);
    } else {
        gtk_window_set_icon_name(GTK_WINDOW(window_), kAppIconName);
    }
    // Runs after the default size is set, so saved geometry overrides the 1100 by 720 default.
    restoreWindowGeometry(GTK_WINDOW(window_));
    menu_ = std::make_unique<MainMenu>(GTK_WINDOW(window_),
                                       MainMenu::Actions{
                                           [this](const std::string& fn) { showPageTab(fn); },
                                           [this] { quitFromMenu(); },
                                       });
    // The menu bar keeps its natural height and the view takes all remaining space.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menu_->widget(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(bridge_->view()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Only the contents are shown, so the window itself stays hidden until it is presented.
    gtk_widget_show(GTK_WIDGET(bridge_->view()));
    gtk_widget_show(box);

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigureEvent), this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         // fullscreen_ follows the real window state rather than the F11 presses,
                         // so full screen entered or left by other means still toggles correctly.
                         shell->fullscreen_ =
                             (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         if (shell->statusItem_) shell->statusItem_->refreshTitles();
                         return FALSE;
                     }),
                     this);
    // The status item's titles depend on isHidden, so they are refreshed whenever visibility
    // changes.
    for (const char* signal : {"show", "hide"}) {
        g_signal_connect_swapped(window_, signal, G_CALLBACK(+[](GtkShell* shell) {
                                     if (shell->statusItem_) shell->statusItem_->refreshTitles();
                                 }),
                                 this);
    }
    // Full screen on F11, as in other desktop programs.
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* event, gpointer self) -> gboolean {
                         // Other keys return FALSE so they reach the view and the menu
                         // accelerators.
                         if (event->keyval != GDK_KEY_F11) return FALSE;
                         auto* shell = static_cast<GtkShell*>(self);
                         if (shell->fullscreen_) {
                             gtk_window_unfullscreen(GTK_WINDOW(w));
                         } else {
                             gtk_window_fullscreen(GTK_WINDOW(w));
                         }
                         return TRUE;
                     }),
                     this);
    connectViewSignals();
}

void GtkShell::connectViewSignals() {
    WebKitWebView* view = bridge_->view();
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
            // The page is loaded again so the window does not stay blank after the engine's
            // process ends.
            logError("The page's process ended (%@); loading the page again",
                     static_cast<int>(reason));
            static_cast<GtkShell*>(self)->loadPage();
        }),
        this);

    // Files dropped from other programs become downloads; the view never
    // opens them itself.
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, int, int, guint time,
                                    gpointer) -> gboolean {
                         // Drags that are not outside file drags return FALSE and go through the
                         // view's own handlers.
                         if (!isOutsideFileDrag(w, context)) return FALSE;
                         // Stopping the emission keeps WebKit's built-in handler from also taking
                         // the drag.
                         g_signal_stop_emission_by_name(w, "drag-motion");
                         gdk_drag_status(context, GDK_ACTION_COPY, time);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(
        view, "drag-drop",
        G_CALLBACK(
            +[](GtkWidget* w, GdkDragContext* context, int, int, guint time, gpointer) -> gboolean {
                if (!isOutsideFileDrag(w, context)) return FALSE;
                g_signal_stop_emission_by_name(w, "drag-drop");
                // Only asks for the data. The paths arrive later in drag-data-received.
                gtk_drag_get_data(w, context, gdk_atom_intern_static_string("text/uri-list"), time);
                return TRUE;
            }),
        this);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, int, int,
                                    GtkSelectionData* data, guint, guint time, gpointer self) {
                         // Data from drags inside the program is left to the view.
                         if (gtk_drag_get_source_widget(context) != nullptr) return;
                         g_signal_stop_emission_by_name(w, "drag-data-received");
                         std::vector<std::string> paths;
                         if (gchar** uris = gtk_selection_data_get_uris(data)) {
                             for (gchar** u = uris; *u; ++u) {
                                 // URIs that have no local file name, such as web addresses, give
                                 // null here and are skipped, so a drop of only such URIs gives an
                                 // empty list and fails.
                                 if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                                     paths.emplace_back(path);
                                     g_free(path);
                                 }
                             }
                             g_strfreev(uris);
                         }
                         bool ok = static_cast<GtkShell*>(self)->handleDroppedPaths(paths);
                         // The drop is reported as failed when no delegate, no paths or a refused
                         // drop gave false. The FALSE leaves the source's data in place, since it
                         // is a copy.
                         gtk_drag_finish(context, ok, FALSE, time);
                     }),
                     this);
}

void GtkShell::showPageTab(const std::string& pageFunction) {
    // Does nothing once the delegate is gone.
    if (auto delegate = delegate_.lock()) {
        delegate->callJsOnMainThreadWithArgs(NKTJSCallArgs(pageFunction));
    }
}

void GtkShell::quitFromMenu() {
    // The confirmation runs after the menu has closed.
    std::weak_ptr<TVFAppDelegate> weak = delegate_;
    // The isQuitting check keeps a second Ctrl+Q, pressed while quitting is under way, from asking
    // again.
    runOnMain([weak] {
        auto delegate = weak.lock();
        if (delegate && !delegate->isQuitting()) delegate->quitWithConfirm();
    });
}

bool GtkShell::handleDroppedPaths(const std::vector<std::string>& paths) {
    auto delegate = delegate_.lock();
    // Short-circuits, so performDrop is never called with an empty list.
    return delegate && !paths.empty() && delegate->performDrop(paths);
}

WebKitWebView* GtkShell::webView() const {
    return bridge_->view();
}

// Returns nullptr when no window is open for that hash.
FilesInTorrentWindow* GtkShell::filesWindow(const std::string& hash) const {
    auto it = filesWindows_.find(hash);
    return it == filesWindows_.end() ? nullptr : it->second.get();
}

void GtkShell::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Load events for any other URI, such as a page a test loads, are ignored. Events other than
    // started and finished are ignored as well.
    if (withoutFragment(webkit_web_view_get_uri(view)) != shell->pageUri_) return;
    auto delegate = shell->delegate_.lock();
    if (!delegate) return;
    if (event == WEBKIT_LOAD_STARTED) {
        // The page's scripts reach the commands only through messages that
        // this main thread handles after this returns, so the engine is there
        // before the first command runs.
        delegate->webViewDidClearWindowObject();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        delegate->webViewDidFinishLoad();
    }
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Response decisions and any other kinds fall through to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri =
        webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // Only same-page navigation is allowed, fragment changes included. A request for a new window
    // is refused even for the page's own URI.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        withoutFragment(uri.c_str()) == shell->pageUri_) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view shows the program's page only; links go to the browser.
    webkit_policy_decision_ignore(decision);
    // Links are opened only after a user gesture, so a script that navigates by itself cannot
    // launch the browser. No answer is passed, so a failure is only logged.
    if (isWebLink(uri) && webkit_navigation_action_is_user_gesture(action))
        shell->openDefault(uri, {});
    return TRUE;
}

// Always returns TRUE, so GTK never destroys the window itself; it is only hidden, and the shell's
// destructor destroys it.
gboolean GtkShell::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The geometry is saved on every close request, before the delegate decides whether to hide,
    // quit or stay open.
    shell->rememberFrame();
    saveWindowGeometry(shell->normalFrame_);
    std::weak_ptr<TVFAppDelegate> weak = shell->delegate_;
    // With no delegate there is nothing to ask, so the shell hides and quits at once.
    if (weak.expired()) {
        gtk_widget_hide(shell->window_);
        shell->terminate();
        return TRUE;
    }
    // The core decides after this event: it may ask the quit question, a
    // modal dialog. The shell outlives its delegate, so a live delegate
    // means a live shell.
    runOnMain([shell, weak] {
        auto delegate = weak.lock();
        if (!delegate || delegate->isQuitting()) return;
        switch (delegate->mainWindowShouldClose()) {
            case TVFAppDelegate::WindowClose::hide:
                gtk_widget_hide(shell->window_);
                break;
            case TVFAppDelegate::WindowClose::quit:
                // The window goes away at once while the downloads' state
                // is saved.
                gtk_widget_hide(shell->window_);
                delegate->applicationShouldTerminate();
                break;
            case TVFAppDelegate::WindowClose::keepOpen:
                break;
        }
    });
    return TRUE;
}

// Returns FALSE so GTK still handles the configure event itself.
gboolean GtkShell::onConfigureEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->rememberFrame();
    return FALSE;
}

// Only the normal, restored geometry is kept. While the window is full screen, maximized or
// iconified, only the maximized flag is updated, so restoring later gives the size it had before
// maximizing. A hidden window changes nothing.
void GtkShell::rememberFrame() {
    if (!window_ || !gtk_widget_get_visible(window_)) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk &&
        (gdk_window_get_state(gdk) &
         (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED))) {
        normalFrame_.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
        return;
    }
    normalFrame_ = currentWindowGeometry(GTK_WINDOW(window_));
    // frameKnown_ becomes true only after a real normal geometry has been read. terminate saves
    // nothing before that.
    frameKnown_ = true;
}

bool GtkShell::isHidden() const {
    // A shell with no window counts as hidden.
    return !window_ || !gtk_widget_get_visible(window_);
}

void GtkShell::showOrHide() {
    if (!isHidden()) {
        // The frame is remembered before hiding, because rememberFrame ignores hidden windows.
        rememberFrame();
        gtk_widget_hide(window_);
    } else {
        gtk_window_present(GTK_WINDOW(window_));
    }
    if (statusItem_) statusItem_->refreshTitles();
}

bool GtkShell::holdsNotifications() const {
    // Notifications are held back only while the main window is shown and has focus, where the
    // page already shows the news.
    return window_ && gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_));
}

// --- Shell ------------------------------------------------------------------

void GtkShell::loadPage() {
    webkit_web_view_load_uri(bridge_->view(), pageUri_.c_str());
}

void GtkShell::callPageFunction(const NKTJSCallArgs& call) {
    bridge_->callPageFunction(call);
}

void GtkShell::showMainWindow() {
    // Deiconify first, so a minimized window is restored before it is raised.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::bringMainWindowToFront() {
    gtk_window_present(GTK_WINDOW(window_));
    const char* uri = webkit_web_view_get_uri(bridge_->view());
    // The page is loaded on the first bring-to-front, when the view has no URI yet (null or
    // empty).
    if (!uri || !*uri) loadPage();
}

void GtkShell::setTitle(const std::string& text) {
    gtk_window_set_title(GTK_WINDOW(window_), text.c_str());
}

void GtkShell::changeIcon(const std::string& imageName) {
    auto path = imagePath(imageName);
    // If the image is missing or cannot be loaded, the window icon is cleared rather than left as
    // the previous one.
    if (!path || !gtk_window_set_icon_from_file(GTK_WINDOW(window_), path->c_str(), nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window_), nullptr);
    }
}

void GtkShell::setStatusItemShown(bool shown) {
    // Hiding destroys the status item, and showing it again builds a new one. A repeated show is a
    // no-op.
    if (!shown) {
        statusItem_.reset();
        return;
    }
    if (statusItem_) return;
    statusItem_ = std::make_unique<StatusItem>(StatusItem::Actions{
        [this] {
            // "Quit" quits without asking.
            if (auto delegate = delegate_.lock()) {
                // Quitting from here skips the confirmation dialog. With no delegate, the shell
                // quits directly.
                delegate->applicationShouldTerminate();
            } else {
                terminate();
            }
        },
        [this] { showOrHide(); },
        [this] { return isHidden(); },
    });
}

void GtkShell::deliverNotification(const std::string& title, const std::string& text) {
    // Nothing is sent without an application, since GNotification goes through the GApplication.
    if (holdsNotifications() || !application_) return;
    GNotification* notification = g_notification_new(title.c_str());
    g_notification_set_body(notification, text.c_str());
    g_application_send_notification(G_APPLICATION(application_), nullptr, notification);
    g_object_unref(notification);
}

void GtkShell::showFilesInTorrentWindow(const std::shared_ptr<TVFDownloadInfo>& info,
                                        bool dontAsk) {
    auto hash = info ? info->torrentHash() : std::nullopt;
    // Without info, or without a non-empty hash, no window opens.
    if (!hash || hash->empty()) return;
    // One window per hash: operator[] inserts an empty slot the first time, and later calls for
    // the same hash only present the existing window.
    auto& window = filesWindows_[*hash];
    if (!window) {
        std::weak_ptr<TVFAppDelegate> weak = delegate_;
        // The hash is copied so the callback needs neither `info` nor the map entry.
        std::string key = *hash;
        FilesInTorrentWindow::Callbacks callbacks{
            [weak](bool checked) {
                if (auto d = weak.lock()) d->handleConfirmationCheckBox(checked);
            },
            // The answer closes this window: it is handed over after the
            // button's own handler has returned.
            [weak, key](bool ok) {
                runOnMain([weak, key, ok] {
                    if (auto d = weak.lock()) d->finishEditingTorrentFilesPrio(key, ok);
                });
            },
        };
        window = std::make_unique<FilesInTorrentWindow>(application_, info, dontAsk,
                                                        std::move(callbacks));
    }
    window->present();
}

void GtkShell::closeFilesInTorrentWindow(const std::string& hash) {
    // Erasing destroys the window. An unknown hash is a no-op.
    filesWindows_.erase(hash);
}

namespace {

// Takes the answer of an open request and the error text.
void answerOpen(Shell::OpenAnswer* pending, GError* error) {
    // Takes ownership of the heap-allocated answer made in launchDefault, so it is freed on every
    // path.
    std::unique_ptr<Shell::OpenAnswer> answered(pending);
    std::optional<std::string> failure;
    // An error with an empty or null message is reported as "unknown error".
    if (error) failure = error->message && *error->message ? error->message : "unknown error";
    // An empty std::function means no caller waits. A failure is then only logged, and a success
    // is silent.
    if (*answered) {
        (*answered)(std::move(failure));
    } else if (failure) {
        // A request nobody waits for (a link in the page, an installer).
        logWarn("Can't open with the default application: %@", *failure);
    }
}

// The answer travels as heap data through the async call. The callback always runs once and passes
// it to answerOpen, which frees it.
void launchDefault(const std::string& uri, Shell::OpenAnswer answered) {
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            g_app_info_launch_default_for_uri_finish(result, &error);
            answerOpen(static_cast<Shell::OpenAnswer*>(data), error);
            g_clear_error(&error);
        },
        new Shell::OpenAnswer(std::move(answered)));
}

}  // namespace

void GtkShell::openDefault(const std::string& uri, OpenAnswer answered) {
    launchDefault(uri, std::move(answered));
}

void GtkShell::revealFolder(const std::string& path, OpenAnswer answered) {
    // g_filename_to_uri fails for relative paths, so those are answered with an error and nothing
    // is opened.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
        if (answered) answered("not a usable folder name");
        return;
    }
    std::string folderUri = uri;
    g_free(uri);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus, the folder is opened with its default application instead.
    if (!bus) {
        launchDefault(folderUri, std::move(answered));
        return;
    }
    const gchar* uris[] = {folderUri.c_str(), nullptr};
    using Pending = std::pair<std::string, OpenAnswer>;
    // Pending keeps the URI for the fallback together with the answer. The D-Bus callback takes
    // ownership and frees both.
    auto* pending = new Pending(folderUri, std::move(answered));
    // The desktop's file manager shows the folder; without one the folder is
    // opened with its default application, and only that one's failure is
    // reported.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> request(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                if (request->second) request->second(std::nullopt);
                return;
            }
            // The D-Bus error is dropped, since a failure here only means falling back to the
            // default application.
            g_clear_error(&error);
            launchDefault(request->first, std::move(request->second));
        },
        pending);
    g_object_unref(bus);
}

void GtkShell::runAlert(const std::string& message, const std::string& info) {
    gtk::runAlert(mainWindow(), message, info);
}

bool GtkShell::runQuitConfirmation() {
    return gtk::runQuitConfirmation(mainWindow());
}

std::optional<std::string> GtkShell::runDownloadFolderChooser(
    const std::string& startFolder, const TVFDownloadFolderPanelDelegate& validator) {
    return gtk::runDownloadFolderChooser(mainWindow(), startFolder, validator);
}

void GtkShell::showOpenPanel(const std::string& startFolder) {
    // The delegate is captured weakly, so a panel that ends after the delegate is gone reports
    // nothing.
    std::weak_ptr<TVFAppDelegate> weak = delegate_;
    gtk::showOpenPanel(mainWindow(), startFolder,
                       [weak](bool confirmed, const std::vector<std::string>& paths,
                              const std::optional<std::string>& shown) {
                           if (auto d = weak.lock()) d->openPanelDidEnd(confirmed, paths, shown);
                       });
}

void GtkShell::showLinksPanel() {
    // The panel is built once and reused, so pasted text stays in it between showings.
    if (!linksPanel_) {
        std::weak_ptr<TVFAppDelegate> weak = delegate_;
        linksPanel_ = std::make_unique<LinksPanel>([weak](const std::string& text) {
            LinksPanel::Answer answer;
            // With no delegate, a default-constructed Answer is returned.
            if (auto d = weak.lock()) {
                auto core = d->okButtonTorrentLinksPanel(text);
                answer.keepText = core.keepText;
                answer.close = core.close;
            }
            return answer;
        });
    }
    linksPanel_->show(mainWindow());
}

void GtkShell::terminate() {
    // Counted for tests, which read it through terminateCount.
    ++terminateCount_;
    if (window_ && gtk_widget_get_visible(window_)) {
        rememberFrame();
    }
    // Geometry is written only if a normal frame was ever read, so a window that was never shown
    // in its normal state leaves the saved geometry untouched.
    if (frameKnown_) saveWindowGeometry(normalFrame_);
    filesWindows_.clear();
    if (linksPanel_) gtk_widget_hide(linksPanel_->dialog());
    statusItem_.reset();
    // Without an application nothing quits here. The windows stay open until the shell is
    // destroyed.
    if (application_) g_application_quit(G_APPLICATION(application_));
}

}  // namespace tvf::gtk
