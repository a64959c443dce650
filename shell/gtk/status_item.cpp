#include "shell/gtk/status_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/resources.h"

namespace tvf::gtk {

StatusItem::StatusItem(Actions actions) : actions_(std::move(actions)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);

    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](StatusItem* self) {
                                 if (self->actions_.quit) self->actions_.quit();
                             }),
                             this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    showOrHide_ = gtk_menu_item_new_with_label("Hide");
    g_signal_connect_swapped(showOrHide_, "activate", G_CALLBACK(+[](StatusItem* self) {
                                 if (self->actions_.showOrHide) self->actions_.showOrHide();
                                 self->refreshTitles();
                             }),
                             this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), showOrHide_);
    gtk_widget_show_all(menu_);
    refreshTitles();

    indicator_ = app_indicator_new_with_path("com.halvorn.TovinFenn", "StatusIcon",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             imagesDirectory().c_str());
    app_indicator_set_title(indicator_, "Tovin Fenn");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

StatusItem::~StatusItem() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void StatusItem::refreshTitles() {
    bool hidden = actions_.isHidden && actions_.isHidden();
    gtk_menu_item_set_label(GTK_MENU_ITEM(showOrHide_), hidden ? "Show" : "Hide");
}

}  // namespace tvf::gtk
