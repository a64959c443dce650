// The main window's menu bar: "View" with the page's four tabs (Find,
// Downloads, Play, Settings on Ctrl+1 to Ctrl+4) and "File" with Quit
// (Ctrl+Q, which asks first). The shortcuts work wherever the focus is in
// the main window, the page included.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tvf::gtk {

// The page functions the tab items call, in menu order.
inline constexpr const char* kShowTabFunctions[] = {"ShowFindTab", "ShowDownloadTab", "ShowPlayTab",
                                                    "ShowSettingsTab"};

class MainMenu {
  public:
    struct Actions {
        std::function<void(const std::string& pageFunction)> showTab;
        std::function<void()> quit;  // asks for confirmation first
    };

    // Adds the accelerators to `window`; the bar is widget().
    MainMenu(GtkWindow* window, Actions actions);
    ~MainMenu();
    MainMenu(const MainMenu&) = delete;
    MainMenu& operator=(const MainMenu&) = delete;

    GtkWidget* widget() const { return bar_; }

    // For tests: the tab items in menu order, and Quit.
    GtkMenuItem* tabItem(int index) const { return GTK_MENU_ITEM(tabItems_[index]); }
    GtkMenuItem* quitItem() const { return GTK_MENU_ITEM(quit_); }

  private:
    GtkWindow* window_;
    Actions actions_;
    GtkAccelGroup* accels_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* tabItems_[4] = {};
    GtkWidget* quit_ = nullptr;
};

}  // namespace tvf::gtk
