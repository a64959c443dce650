/*
 * Builds the status-area icon and its menu and connects the menu items to the callbacks in
 * Actions. The menu is built and its label set before the indicator exists. The indicator is then
 * pointed at the images directory, which is also added to the icon theme's search path. The signal
 * handlers are given this, so the menu is destroyed together with the item.
 */
#include "shell/gtk/status_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "app/shell.h"
#include "shell/gtk/resources.h"

namespace tvf::gtk {

StatusItem::StatusItem(Actions actions) : actions_(std::move(actions)) {
    menu_ = gtk_menu_new();
    // Takes ownership of the floating menu reference, so the menu outlives the indicator's use of
    // it until the destructor's unref.
    g_object_ref_sink(menu_);

    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // The swapped connection passes this as the first argument.
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](StatusItem* self) {
                                 if (self->actions_.quit) self->actions_.quit();
                             }),
                             this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    showOrHide_ = gtk_menu_item_new_with_label("Hide");
    g_signal_connect_swapped(showOrHide_, "activate", G_CALLBACK(+[](StatusItem* self) {
                                 if (self->actions_.showOrHide) self->actions_.showOrHide();
                                 // Runs after the action, so the label shows the state the action
                                 // just produced.
                                 self->refreshTitles();
                             }),
                             this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), showOrHide_);
    gtk_widget_show_all(menu_);
    refreshTitles();

    // The indicator looks its icon folder up in the icon theme's search path
    // and reads past the end of that list when the folder is missing from
    // it: put the folder there first.
    std::string images = imagesDirectory();
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    // Compares each search-path entry as a string, so a different spelling of the same folder
    // counts as absent.
    for (gint i = 0; i < count; ++i) present = present || images == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, images.c_str());

    indicator_ =
        app_indicator_new_with_path("com.halvorn.TovinFenn", "StatusIcon",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, images.c_str());
    app_indicator_set_title(indicator_, kProgramName);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The item becomes visible only once it is ACTIVE. The destructor sets it back to PASSIVE
    // before releasing it.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

StatusItem::~StatusItem() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

bool StatusItem::isInStatusArea() const {
    gboolean connected = FALSE;
    // The indicator's "connected" property tells whether a status-area host has taken the item.
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected;
}

std::string StatusItem::title() const {
    const gchar* title = app_indicator_get_title(indicator_);
    return title ? title : "";
}

void StatusItem::refreshTitles() {
    // Without an isHidden callback the program counts as shown, so the label reads "Hide".
    bool hidden = actions_.isHidden && actions_.isHidden();
    gtk_menu_item_set_label(GTK_MENU_ITEM(showOrHide_), hidden ? "Show" : "Hide");
}

}  // namespace tvf::gtk
