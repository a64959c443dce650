/*
 * Builds the main window's menu bar: a File menu with Quit on Ctrl+Q and a View menu with four tab
 * items on Ctrl+1 to Ctrl+4. The accelerators belong to a group attached to the window. Each
 * item's activation is forwarded to the Actions callbacks, and a tab item finds which page
 * function to pass from data stored on the item. The bar is sunk and referenced here, so it stays
 * alive until the destructor whether or not a container holds it.
 */
#include "shell/gtk/main_menu.h"

namespace tvf::gtk {
namespace {

struct TabItem {
    const char* label;
    guint key;
};

// Index i here matches kShowTabFunctions[i] and tabItems_[i]. The loop below assumes all three
// have four entries.
constexpr TabItem kTabItems[] = {
    {"_Find", GDK_KEY_1},
    {"_Downloads", GDK_KEY_2},
    {"_Play", GDK_KEY_3},
    {"_Settings", GDK_KEY_4},
};

// Creates a mnemonic top-level item with an empty menu, appends it to the bar and returns the
// menu, not the item.
GtkWidget* submenu(GtkWidget* bar, const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

}  // namespace

MainMenu::MainMenu(GtkWindow* window, Actions actions)
    : window_(window), actions_(std::move(actions)) {
    accels_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accels_);
    bar_ = gtk_menu_bar_new();
    // The floating reference is sunk so the bar is owned here. The destructor both destroys and
    // unreferences it.
    g_object_ref_sink(bar_);

    GtkWidget* file = submenu(bar_, "_File");
    quit_ = gtk_menu_item_new_with_mnemonic("_Quit");
    gtk_widget_add_accelerator(quit_, "activate", accels_, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    g_signal_connect_swapped(quit_, "activate", G_CALLBACK(+[](MainMenu* self) {
                                 if (self->actions_.quit) self->actions_.quit();
                             }),
                             this);
    gtk_menu_shell_append(GTK_MENU_SHELL(file), quit_);

    GtkWidget* view = submenu(bar_, "_View");
    for (int i = 0; i < 4; ++i) {
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(kTabItems[i].label);
        gtk_widget_add_accelerator(item, "activate", accels_, kTabItems[i].key, GDK_CONTROL_MASK,
                                   GTK_ACCEL_VISIBLE);
        // Each item stores its page function name, so one handler serves all four items.
        g_object_set_data(G_OBJECT(item), "tvf-page-function",
                          const_cast<char*>(kShowTabFunctions[i]));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                             auto* menu = static_cast<MainMenu*>(self);
                             auto* function = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(it), "tvf-page-function"));
                             // An empty action is skipped, so a MainMenu built without actions
                             // still works.
                             if (menu->actions_.showTab) menu->actions_.showTab(function);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(view), item);
        tabItems_[i] = item;
    }
    gtk_widget_show_all(bar_);
}

MainMenu::~MainMenu() {
    // The items' accelerator labels watch the group: they go first.
    gtk_widget_destroy(bar_);
    g_object_unref(bar_);
    if (window_) gtk_window_remove_accel_group(window_, accels_);
    g_object_unref(accels_);
}

}  // namespace tvf::gtk
