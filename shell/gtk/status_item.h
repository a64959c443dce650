// The status item: an icon in the desktop's status area (StatusNotifierItem)
// with the menu "Quit", a separator and "Hide"/"Show". Without a status area
// on the desktop there is simply no item.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace tvf::gtk {

class StatusItem {
  public:
    struct Actions {
        std::function<void()> quit;        // "Quit": terminate, no confirmation
        std::function<void()> showOrHide;  // "Hide" / "Show"
        std::function<bool()> isHidden;    // whether the program is hidden now
    };

    explicit StatusItem(Actions actions);
    ~StatusItem();  // removes the item from the status area
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // Brings the second item's title up to date ("Show" while hidden).
    void refreshTitles();

    // Whether the desktop's status area shows the item now.
    bool isInStatusArea() const;

    // The title the status area shows for the item.
    std::string title() const;

    // The menu, for tests.
    GtkMenu* menu() const { return GTK_MENU(menu_); }
    GtkMenuItem* showOrHideItem() const { return GTK_MENU_ITEM(showOrHide_); }

  private:
    Actions actions_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* showOrHide_ = nullptr;
};

}  // namespace tvf::gtk
