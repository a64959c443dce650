// What the application core asks of the desktop: the main window and its page,
// the status item, notifications, the file selection windows, the panels and
// alerts, and the workspace (opening and revealing). The GTK shell and the
// headless shell implement it; the core never touches a toolkit itself.
//
// Every operation is called on the main thread (the GLib default main
// context). Answers that the user gives later (a panel, a file selection
// window) reach the core through the TVFAppDelegate operations named below,
// also on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/js_call_args.h"

namespace tvf {

// The program's one name, as the user sees it: window title, status item,
// notifications, panels.
inline constexpr const char* kProgramName = "TovinFenn";
// The message of the panel for choosing .torrent files.
inline constexpr const char* kOpenPanelMessage =
    "To add a torrent to TovinFenn please select one or more local .torrent files";

class TVFDownloadInfo;
class TVFDownloadFolderPanelDelegate;

class Shell {
  public:
    virtual ~Shell() = default;

    // --- The page --------------------------------------------------------
    // Starts loading the page and returns. For every load the shell then
    // calls, on the main thread, TVFAppDelegate::webViewDidClearWindowObject()
    // before the first script of the page runs (from then on the page reaches
    // the 33 commands through callBridgeCommand, bridge_commands.h), and
    // TVFAppDelegate::webViewDidFinishLoad() once the load completed.
    virtual void loadPage() = 0;
    // Calls the page's global function `call.functionName` with no argument
    // or with the one JSON text `call.arg`. The result is ignored; a missing
    // or failing function reports nothing. Calls arrive in scheduling order.
    virtual void callPageFunction(const NKTJSCallArgs& call) = 0;

    // --- The main window -------------------------------------------------
    // Activates the program and shows the main window.
    virtual void showMainWindow() = 0;
    // Brings the main window to the front, reloading the page when the view
    // shows none.
    virtual void bringMainWindowToFront() = 0;
    virtual void setTitle(const std::string& text) = 0;
    // The application icon becomes the program's image of that name.
    virtual void changeIcon(const std::string& imageName) = 0;

    // --- Status item and notifications -----------------------------------
    // Shows or removes the status item; the core calls this only on changes.
    virtual void setStatusItemShown(bool shown) = 0;
    // A user notification; not shown while the main window is active.
    virtual void deliverNotification(const std::string& title, const std::string& text) = 0;

    // --- File selection windows (one per torrent hash) -------------------
    // Opens the window for a download waiting for confirmation, or brings its
    // open window forward. `dontAsk` is the initial state of its "start later
    // downloads without asking" check box. The user's clicks on that box go to
    // TVFAppDelegate::handleConfirmationCheckBox(checked); OK writes the chosen
    // priorities into the record's file entries and then calls
    // TVFAppDelegate::finishEditingTorrentFilesPrio(hash, true); Cancel and
    // the close button call it with false.
    virtual void showFilesInTorrentWindow(const std::shared_ptr<TVFDownloadInfo>& info,
                                          bool dontAsk) = 0;
    // Closes that window without an answer.
    virtual void closeFilesInTorrentWindow(const std::string& hash) = 0;

    // --- Workspace -------------------------------------------------------
    // Called once, on the main thread, when the desktop took the request or
    // refused it: nothing, or why nothing was opened (no application for
    // that kind of file, say). May be empty.
    using OpenAnswer = std::function<void(std::optional<std::string> failure)>;
    // Opens a URI (file:, http:, https: ...) with its default application.
    virtual void openDefault(const std::string& uri, OpenAnswer answered) = 0;
    // Shows a folder in the file browser.
    virtual void revealFolder(const std::string& path, OpenAnswer answered) = 0;

    // --- Alerts, panels, dialogs -----------------------------------------
    // A modal informational alert with one button "Ok"; returns once dismissed.
    virtual void runAlert(const std::string& message, const std::string& info) = 0;
    // The modal quit confirmation: message "Quit?", informative text "Are you
    // sure you want to quit?", buttons "Yes" and "No". True for "Yes".
    virtual bool runQuitConfirmation() = 0;
    // The modal download-folder chooser: folders only, one, new folders
    // allowed, confirm button "Select download folder", starting in
    // `startFolder`. Entries `validator.shouldEnableFolder` refuses are not
    // selectable; a confirmed folder is passed to `validator.validateFolder`,
    // and a refusal is shown in the chooser, which stays open. The chosen
    // folder, or nothing when the user cancelled.
    virtual std::optional<std::string> runDownloadFolderChooser(
        const std::string& startFolder, const TVFDownloadFolderPanelDelegate& validator) = 0;
    // Shows the panel for choosing .torrent files (several, files only,
    // extension "torrent", message kOpenPanelMessage) as a sheet and returns at once. When it
    // ends, whatever the button, the shell calls
    // TVFAppDelegate::openPanelDidEnd(confirmed, chosen paths, shown folder).
    virtual void showOpenPanel(const std::string& startFolder) = 0;
    // Shows the links panel (one multi-line text area, OK and Cancel) as a
    // sheet and returns at once. OK calls
    // TVFAppDelegate::okButtonTorrentLinksPanel(text), which says what text to
    // keep and whether the panel closes; Cancel empties the text and closes.
    virtual void showLinksPanel() = 0;

    // --- Application -----------------------------------------------------
    // Ends the main loop once the core has finished its orderly quit; the
    // process then exits with status 0.
    virtual void terminate() = 0;
};

}  // namespace tvf
