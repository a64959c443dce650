// The shell's dialogs: alerts, the quit confirmation, the download-folder
// chooser, the open panel for .torrent files and the links panel.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvf {
class TVFDownloadFolderPanelDelegate;
}

namespace tvf::gtk {

// Modal informational alert with the one button "Ok".
void runAlert(GtkWindow* parent, const std::string& message, const std::string& info);
// Modal "Quit?" with "Yes" and "No"; true for "Yes".
bool runQuitConfirmation(GtkWindow* parent);
// Modal folder chooser; a refused folder is explained while the chooser stays
// open. The chosen folder, or nothing on cancel.
std::optional<std::string> runDownloadFolderChooser(
    GtkWindow* parent, const std::string& startFolder,
    const TVFDownloadFolderPanelDelegate& validator);

// The panel for choosing .torrent files, shown without blocking. `done` gets
// whether the user confirmed, the chosen paths and the folder shown last.
using OpenPanelDone = std::function<void(bool confirmed, const std::vector<std::string>& paths,
                                         const std::optional<std::string>& shownFolder)>;
void showOpenPanel(GtkWindow* parent, const std::string& startFolder, OpenPanelDone done);

// The links panel: one text area, OK and Cancel. It keeps its text while it
// stays open; Cancel empties it.
class LinksPanel {
  public:
    struct Answer {
        std::string keepText;
        bool close = true;
    };
    using OkHandler = std::function<Answer(const std::string& text)>;

    explicit LinksPanel(OkHandler onOk);
    ~LinksPanel();
    LinksPanel(const LinksPanel&) = delete;
    LinksPanel& operator=(const LinksPanel&) = delete;

    void show(GtkWindow* parent);
    bool isShown() const;

    // For tests: the text area and the two buttons' actions.
    std::string text() const;
    void setText(const std::string& text);
    void pressOk();
    void pressCancel();
    GtkWidget* dialog() const { return dialog_; }

  private:
    OkHandler onOk_;
    GtkWidget* dialog_ = nullptr;
    GtkTextView* textView_ = nullptr;
};

}  // namespace tvf::gtk
