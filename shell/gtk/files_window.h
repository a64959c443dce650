// The file selection window shown before a download starts: the torrent's
// name, its size and the free space on the target disk, a tree of its files
// and folders with tri-state check boxes (name, size, kind), the "start later
// downloads without asking" check box, OK and Cancel. One window per torrent.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvf {

class TVFDownloadInfo;

namespace gtk {

// Byte counts as the desktop writes them: decimal units, 1,500,000 bytes
// read "1.5 MB".
std::string formatBytesSize(uint64_t bytes);

class FilesInTorrentWindow {
  public:
    struct Callbacks {
        // The "don't ask again" check box was clicked; its new state.
        std::function<void(bool checked)> checkBoxClicked;
        // The user's answer: true for OK (the chosen priorities are already
        // written into the record's file entries), false for Cancel or the
        // close button. The window stays open until it is destroyed.
        std::function<void(bool ok)> answered;
    };

    // Builds the window for `info` (its files must be known). `dontAsk` is
    // the initial state of the check box. `application` may be null.
    FilesInTorrentWindow(GtkApplication* application, std::shared_ptr<TVFDownloadInfo> info,
                         bool dontAsk, Callbacks callbacks);
    ~FilesInTorrentWindow();  // destroys the window
    FilesInTorrentWindow(const FilesInTorrentWindow&) = delete;
    FilesInTorrentWindow& operator=(const FilesInTorrentWindow&) = delete;

    // Shows the window and brings it forward.
    void present();

    GtkWindow* window() const;

    // The widgets, for tests and screenshots.
    GtkButton* okButton() const;
    GtkButton* cancelButton() const;
    GtkToggleButton* checkBox() const;
    GtkTreeView* treeView() const;
    GtkLabel* nameLabel() const;
    GtkLabel* sizeLabel() const;
    // Clicks the check box of the row at `path` as the user would.
    void clickRowCheckBox(GtkTreePath* path);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gtk
}  // namespace tvf
