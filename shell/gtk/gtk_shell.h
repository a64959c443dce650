// The desktop shell: the main window "TovinFenn" with the page in a web
// view, the status item, notifications, the panels and the file selection
// windows, on GTK 3 and WebKitGTK.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.h"
#include "shell/gtk/window_geometry.h"

namespace tvf {

class TVFAppDelegate;

namespace gtk {

class FilesInTorrentWindow;
class LinksPanel;
class MainMenu;
class StatusItem;
class WebBridge;

class GtkShell : public Shell {
  public:
    // `application` owns the windows; `pageUri` is the page the view shows
    // (the program's own page unless a test gives another).
    GtkShell(GtkApplication* application, std::string pageUri);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void setDelegate(std::shared_ptr<TVFAppDelegate> delegate);

    // Files dropped on the window, in the drag's order.
    bool handleDroppedPaths(const std::vector<std::string>& paths);
    // Whether the program is hidden (the main window not shown).
    bool isHidden() const;
    void showOrHide();

    // For tests and screenshots.
    GtkWindow* mainWindow() const { return GTK_WINDOW(window_); }
    WebKitWebView* webView() const;
    StatusItem* statusItem() const { return statusItem_.get(); }
    MainMenu* mainMenu() const { return menu_.get(); }
    FilesInTorrentWindow* filesWindow(const std::string& hash) const;
    LinksPanel* linksPanel() const { return linksPanel_.get(); }
    // Whether notifications are held back now (the main window is active).
    bool holdsNotifications() const;
    // Calls made to terminate().
    int terminateCount() const { return terminateCount_; }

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
    void buildWindow();
    // The main menu's actions: a page tab, and Quit after confirmation.
    void showPageTab(const std::string& pageFunction);
    void quitFromMenu();
    void connectViewSignals();
    void rememberFrame();
    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onConfigureEvent(GtkWidget*, GdkEvent*, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

    GtkApplication* application_;
    std::string pageUri_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<WebBridge> bridge_;
    std::weak_ptr<TVFAppDelegate> delegate_;
    std::unique_ptr<MainMenu> menu_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<LinksPanel> linksPanel_;
    std::map<std::string, std::unique_ptr<FilesInTorrentWindow>> filesWindows_;
    WindowGeometry normalFrame_;
    bool frameKnown_ = false;
    bool fullscreen_ = false;
    int terminateCount_ = 0;
};

}  // namespace gtk
}  // namespace tvf
