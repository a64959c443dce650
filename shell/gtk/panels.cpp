/*
 * Shows the shell's dialogs on GTK. Alerts, the quit question and the download folder chooser are
 * modal and block in gtk_dialog_run until answered. The open panel is a native file chooser that
 * answers later through a callback and frees itself afterwards. LinksPanel is one dialog kept
 * across showings, whose OK button hands the text to a handler and whose close button only hides
 * it. visibleParent attaches each dialog to the main window only while that window is shown.
 */
#include "shell/gtk/panels.h"

#include "app/folders.h"
#include "app/shell.h"

namespace tvf::gtk {
namespace {

// A hidden or null parent gives no parent at all, so the dialog is not made transient for a window
// that is not on screen.
GtkWindow* visibleParent(GtkWindow* parent) {
    return parent && gtk_widget_get_visible(GTK_WIDGET(parent)) ? parent : nullptr;
}

}  // namespace

void runAlert(GtkWindow* parent, const std::string& message, const std::string& info) {
    GtkWidget* dialog =
        gtk_message_dialog_new(visibleParent(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", message.c_str());
    // The secondary text is added only when info is non-empty.
    if (!info.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", info.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Ok", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Blocks until the dialog is answered or closed. Every response ends it the same way.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

bool runQuitConfirmation(GtkWindow* parent) {
    GtkWidget* dialog = gtk_message_dialog_new(visibleParent(parent), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Quit?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "Are you sure you want to quit?");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Yes", GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "No", GTK_RESPONSE_NO);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Only Yes confirms. No, Escape or closing the dialog all return false.
    return response == GTK_RESPONSE_YES;
}

std::optional<std::string> runDownloadFolderChooser(
    GtkWindow* parent, const std::string& startFolder,
    const TVFDownloadFolderPanelDelegate& validator) {
    // A dialog of our own rather than the portal's: a refused folder keeps it
    // open with the reason.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Select download folder", visibleParent(parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "Cancel", GTK_RESPONSE_CANCEL, "Select download folder", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (!startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());

    std::optional<std::string> chosen;
    // Loops until the dialog is cancelled or closed. A refused folder shows an error over the
    // chooser, then the chooser runs again with the user's selection in place.
    while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* path = gtk_file_chooser_get_filename(chooser);
        std::string folder = path ? path : "";
        g_free(path);
        FolderRefusal refusal;
        // An empty path, when the chooser gives no local file name, is refused without calling the
        // validator, and so gets the generic message below.
        if (!folder.empty() && validator.validateFolder(folder, &refusal)) {
            chosen = folder;
            break;
        }
        // If the validator gives no reason, generic texts are used, for example "The folder /tmp
        // can't be used as download folder".
        if (refusal.localizedDescription.empty()) {
            refusal.localizedDescription =
                "The folder " + folder + " can't be used as download folder";
            refusal.localizedRecoverySuggestion =
                "Select another non-special, writable download folder";
        }
        GtkWidget* error =
            gtk_message_dialog_new(GTK_WINDOW(dialog), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                   GTK_BUTTONS_NONE, "%s", refusal.localizedDescription.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(error), "%s",
                                                 refusal.localizedRecoverySuggestion.c_str());
        gtk_dialog_add_button(GTK_DIALOG(error), "Ok", GTK_RESPONSE_OK);
        gtk_dialog_run(GTK_DIALOG(error));
        gtk_widget_destroy(error);
    }
    gtk_widget_destroy(dialog);
    // nullopt means the chooser was cancelled or closed without an accepted folder.
    return chosen;
}

void showOpenPanel(GtkWindow* parent, const std::string& startFolder, OpenPanelDone done) {
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        kOpenPanelMessage, visibleParent(parent), GTK_FILE_CHOOSER_ACTION_OPEN, "Open", "Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
    // Several files can be chosen, and only local ones, filtered to the .torrent pattern.
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Torrent files");
    gtk_file_filter_add_pattern(filter, "*.torrent");
    gtk_file_chooser_add_filter(chooser, filter);
    if (!startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);

    // The callback is heap-allocated and owned by the signal closure. The destroy notify below
    // deletes it when the handler goes away.
    auto* callback = new OpenPanelDone(std::move(done));
    g_signal_connect_data(
        panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            std::vector<std::string> paths;
            bool confirmed = response == GTK_RESPONSE_ACCEPT;
            if (confirmed) {
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                for (GSList* f = files; f; f = f->next) {
                    paths.emplace_back(static_cast<char*>(f->data));
                }
                g_slist_free_full(files, g_free);
            }
            // The shown folder is reported even when the panel was cancelled.
            std::optional<std::string> shown;
            if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
                shown = folder;
                g_free(folder);
            }
            (*static_cast<OpenPanelDone*>(data))(confirmed, paths, shown);
            // The panel still runs its own code after this signal: let it go
            // once that has returned.
            g_idle_add(
                [](gpointer panel) {
                    g_object_unref(panel);
                    return G_SOURCE_REMOVE;
                },
                dialog);
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<OpenPanelDone*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

LinksPanel::LinksPanel(OkHandler onOk) : onOk_(std::move(onOk)) {
    dialog_ = gtk_dialog_new();
    // The dialog is sunk and referenced so the panel owns it. Closing hides it but never destroys
    // it.
    g_object_ref_sink(dialog_);
    gtk_window_set_title(GTK_WINDOW(dialog_), "Add torrent links");
    gtk_window_set_default_size(GTK_WINDOW(dialog_), 520, 280);
    gtk_dialog_add_button(GTK_DIALOG(dialog_), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog_), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    GtkWidget* label =
        gtk_label_new("Paste magnet links or web links to .torrent files, one per line:");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    textView_ = GTK_TEXT_VIEW(gtk_text_view_new());
    gtk_text_view_set_wrap_mode(textView_, GTK_WRAP_CHAR);
    gtk_text_view_set_monospace(textView_, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(textView_));
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
    gtk_widget_show_all(area);

    // Every response other than OK, including Escape, counts as Cancel and clears the text.
    g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer self) {
                         auto* panel = static_cast<LinksPanel*>(self);
                         if (response == GTK_RESPONSE_OK) {
                             panel->pressOk();
                         } else {
                             panel->pressCancel();
                         }
                     }),
                     this);
    // The close button hides the panel and keeps its text, like a sheet that
    // was put away.
    g_signal_connect(dialog_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
}

LinksPanel::~LinksPanel() {
    // Handlers are disconnected first, so destroying the dialog cannot call back into a panel
    // being destroyed.
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_widget_destroy(dialog_);
    g_object_unref(dialog_);
}

void LinksPanel::show(GtkWindow* parent) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog_), visibleParent(parent));
    // The dialog is modal whenever a parent is given, even when that parent is hidden and the
    // dialog is therefore not transient for it.
    gtk_window_set_modal(GTK_WINDOW(dialog_), parent != nullptr);
    gtk_window_present(GTK_WINDOW(dialog_));
    // Focus goes to the text view so pasting works at once.
    gtk_widget_grab_focus(GTK_WIDGET(textView_));
}

bool LinksPanel::isShown() const {
    return gtk_widget_get_visible(dialog_);
}

std::string LinksPanel::text() const {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(textView_);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out hidden text. The whole buffer, from start to end, is returned.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

void LinksPanel::setText(const std::string& text) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(textView_), text.c_str(), -1);
}

void LinksPanel::pressOk() {
    // The handler's answer sets both the text left in the panel and whether it closes. Without a
    // handler, a default Answer is used.
    Answer answer = onOk_ ? onOk_(text()) : Answer{};
    setText(answer.keepText);
    if (answer.close) gtk_widget_hide(dialog_);
}

void LinksPanel::pressCancel() {
    // Cancel clears the text, unlike the close button, which keeps it.
    setText("");
    gtk_widget_hide(dialog_);
}

}  // namespace tvf::gtk
