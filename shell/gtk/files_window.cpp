/*
 * Builds the window in which the user picks a torrent's files before it starts. The constructor
 * turns the record's file entries into a tree of nodes, and build mirrors that tree into a
 * GtkTreeStore whose first column holds each row's node pointer. A check box click changes the
 * node's priority through adjustPrio and then refreshes every row from the nodes; a header click
 * re-sorts the nodes and rebuilds the store. OK writes the priorities back into the file entries
 * before the answered callback. The destructor disconnects the handlers that carry the Impl,
 * destroys the window, then releases the store and the icons.
 */
#include "shell/gtk/files_window.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/file_kinds.h"
#include "selection/file_item.h"
#include "shell/gtk/display_text.h"
#include "store/download_info.h"

namespace tvf::gtk {

namespace {

// Store columns.
enum Column : int {
    // Stored as G_TYPE_POINTER, so the store neither copies nor frees the node; the node must
    // outlive its row.
    kNodeColumn,          // TVFFileInTorrentItem*, not owned
    kActiveColumn,        // check box on
    // Both are derived from the node's prio in setRow and refreshCheckStates; nothing writes them
    // back from the view.
    kInconsistentColumn,  // check box mixed
    kIconColumn,          // GIcon
    kNameColumn,
    kSizeColumn,
    kKindColumn,
    kColumnCount
};

// Shown wherever a name, size or kind is missing.
constexpr const char* kNil = "nil";

// "Add torrent: %@" and friends: each placeholder in turn replaced by the
// next value; placeholders beyond the values stay as they are.
std::string fillIn(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    size_t from = 0;
    // Values beyond the placeholders are dropped, because the loop breaks as soon as find fails.
    for (std::string_view value : values) {
        size_t at = format.find("%@", from);
        if (at == std::string_view::npos) break;
        out.append(format.substr(from, at - from));
        out.append(value);
        // The search goes on in the format after the placeholder, so an inserted value is never
        // rescanned and a name containing "%@" stays as it is.
        from = at + 2;
    }
    // The tail after the last used placeholder: for "%@ (Free space on disk: %@)" with "2 GB" and
    // "10 GB" this appends ")".
    out.append(format.substr(from));
    return out;
}

std::string fillIn(std::string_view format, std::string_view value) {
    return fillIn(format, {value});
}

std::string fillIn(std::string_view format, std::string_view first, std::string_view second) {
    return fillIn(format, {first, second});
}

// Reads the raw pointer back from the node column; a row whose column was never set gives null.
TVFFileInTorrentItem* nodeAt(GtkTreeModel* model, GtkTreeIter* iter) {
    gpointer node = nullptr;
    gtk_tree_model_get(model, iter, kNodeColumn, &node, -1);
    return static_cast<TVFFileInTorrentItem*>(node);
}

}  // namespace

std::string formatBytesSize(uint64_t bytes) {
    gchar* text = g_format_size(bytes);
    // A null result from g_format_size reads as empty, giving an empty string.
    std::string_view in = text ? text : "";
    // GLib keeps number and unit together with a no-break space; the labels
    // and everything else here read a plain one.
    static constexpr std::string_view kNoBreakSpace = "\xc2\xa0";
    std::string out;
    out.reserve(in.size());
    for (size_t at = 0; at < in.size();) {
        // The two-byte sequence between "1.5" and "MB" becomes a single ASCII space, giving "1.5
        // MB".
        if (in.substr(at).starts_with(kNoBreakSpace)) {
            out += ' ';
            at += kNoBreakSpace.size();
        } else {
            out += in[at++];
        }
    }
    g_free(text);
    return out;
}

struct FilesInTorrentWindow::Impl {
    std::shared_ptr<TVFDownloadInfo> info;
    Callbacks callbacks;
    // The entries the tree was built from; node indexes point into these.
    TVFDownloadInfo::FilesPtr files;
    // tree.roots are the top-level nodes the store is built from and sorted; tree.items is the
    // flat list that updateOkButton scans and onOk writes back.
    TVFFileItemTree tree;
    // The user's column order, most recently clicked first.
    std::vector<TVFFileSortDescriptor> sortOrder;
    // Set by answer, so the answered callback runs at most once whatever mix of OK, Cancel, close
    // button and Escape arrives.
    bool answered = false;
    // One icon per icon name, shared by the rows.
    std::unordered_map<std::string, GIcon*> icons;

    // Widget pointers into the window's tree, not owned here; onDestroy clears them when the
    // window goes away first.
    GtkWidget* window = nullptr;
    GtkLabel* nameLabel = nullptr;
    GtkLabel* sizeLabel = nullptr;
    // Created in build and unreffed in the destructor; the view holds its own reference, so the
    // store outlives the widgets either way.
    GtkTreeStore* store = nullptr;
    GtkTreeView* treeView = nullptr;
    GtkCellRenderer* toggleRenderer = nullptr;
    GtkTreeViewColumn* nameColumn = nullptr;
    GtkTreeViewColumn* sizeColumn = nullptr;
    GtkTreeViewColumn* kindColumn = nullptr;
    GtkToggleButton* checkBox = nullptr;
    GtkButton* okButton = nullptr;
    GtkButton* cancelButton = nullptr;

    void build(GtkApplication* application, bool dontAsk);
    GtkTreeViewColumn* addTextColumn(const char* title, int column, float xalign);
    void fillStore();
    void setRow(GtkTreeIter* iter, const TVFFileInTorrentItem& node);
    GIcon* iconNamed(const std::string& name);
    void refreshCheckStates();
    void updateOkButton();
    void rowToggled(const char* pathText);
    void columnClicked(GtkTreeViewColumn* column);
    void sortAndRebuild();
    void answer(bool ok);

    // Signal trampolines: each gets this Impl as user data, which is why the destructor
    // disconnects every handler carrying it before the Impl goes away.
    static void onRowToggled(GtkCellRendererToggle*, gchar* path, gpointer self) {
        static_cast<Impl*>(self)->rowToggled(path);
    }
    static void onColumnClicked(GtkTreeViewColumn* column, gpointer self) {
        static_cast<Impl*>(self)->columnClicked(column);
    }
    static void onCheckBoxToggled(GtkToggleButton* button, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // A copy: the owner may destroy the window from the callback.
        auto clicked = impl->callbacks.checkBoxClicked;
        if (clicked) clicked(gtk_toggle_button_get_active(button));
    }
    static void onOk(GtkButton*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // Checked here as well as in answer so that a second click cannot write the priorities
        // again after the answer.
        if (impl->answered) return;
        // The priorities go into the record's file entries before the callback, so the owner
        // already sees them written when told OK.
        if (impl->files) updatePrioEntries(*impl->files, impl->tree.items);
        impl->answer(true);
    }
    static void onCancel(GtkButton*, gpointer self) { static_cast<Impl*>(self)->answer(false); }
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
        // The owner destroys the window once it has the answer.
        static_cast<Impl*>(self)->answer(false);
        // TRUE stops GTK's default handling, which would destroy the window under the owner.
        return TRUE;
    }
    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
        // Other keys return FALSE and go on to the focused widget.
        if (event->keyval != GDK_KEY_Escape) return FALSE;
        static_cast<Impl*>(self)->answer(false);
        return TRUE;
    }
    static void onDestroy(GtkWidget*, gpointer self) {
        // Destroyed from outside (the application went away): the widgets
        // are gone, the store and the tree stay until this is destroyed.
        auto* impl = static_cast<Impl*>(self);
        // The destructor tests window to decide whether to disconnect and destroy, so every widget
        // pointer has to be cleared together.
        impl->window = nullptr;
        impl->nameLabel = nullptr;
        impl->sizeLabel = nullptr;
        impl->treeView = nullptr;
        impl->toggleRenderer = nullptr;
        impl->nameColumn = impl->sizeColumn = impl->kindColumn = nullptr;
        impl->checkBox = nullptr;
        impl->okButton = nullptr;
        impl->cancelButton = nullptr;
    }
};

void FilesInTorrentWindow::Impl::build(GtkApplication* application, bool dontAsk) {
    // A missing record or name shows as kNil in the title and the label.
    const std::string name = info ? info->torrentName().value_or(kNil) : kNil;
    std::string sizeText = kNil;
    if (info) {
        if (auto size = info->torrentSize()) {
            // A negative size is clamped to 0 before the unsigned cast, so it reads as 0 bytes
            // rather than a huge count.
            sizeText = formatBytesSize(static_cast<uint64_t>(std::max<int64_t>(*size, 0)));
        }
    }
    // A folder that does not exist (yet) has no free space to tell.
    uint64_t freeSpace = 0;
    if (info) {
        if (auto folder = info->torrentFolder(); folder && !folder->empty()) {
            // A failed lookup also leaves 0, shown as "0 bytes" in the size line.
            freeSpace = NKTFileUtils::freeSpaceOnVolumeForPath(*folder).value_or(0);
        }
    }

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    // A null application leaves the window unattached.
    if (application) gtk_window_set_application(win, application);
    // isolatedName keeps a right-to-left torrent name from reordering "Add torrent:" around it.
    gtk_window_set_title(win, fillIn("Add torrent: %@", isolatedName(name)).c_str());
    gtk_window_set_default_size(win, 560, 420);
    gtk_window_set_resizable(win, TRUE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // All three take this as data, which is what the destructor disconnects by.
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), this);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), this);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_container_add(GTK_CONTAINER(window), content);

    // Name, then size and free space.
    const std::string shown = shownName(name);
    GtkWidget* nameWidget = gtk_label_new(shown.c_str());
    nameLabel = GTK_LABEL(nameWidget);
    gtk_label_set_xalign(nameLabel, 0.0f);
    gtk_label_set_ellipsize(nameLabel, PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_selectable(nameLabel, TRUE);
    gtk_widget_set_can_focus(nameWidget, FALSE);
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    // The label takes its own reference to the list, so this one is released right away.
    gtk_label_set_attributes(nameLabel, bold);
    pango_attr_list_unref(bold);
    // The same cleaned name goes into the tooltip, so the full text stays readable when the label
    // ellipsizes it in the middle.
    gtk_widget_set_tooltip_text(nameWidget, shown.c_str());
    gtk_box_pack_start(GTK_BOX(content), nameWidget, FALSE, FALSE, 0);

    GtkWidget* sizeWidget = gtk_label_new(
        fillIn("%@ (Free space on disk: %@)", sizeText, formatBytesSize(freeSpace)).c_str());
    sizeLabel = GTK_LABEL(sizeWidget);
    gtk_label_set_xalign(sizeLabel, 0.0f);
    gtk_label_set_ellipsize(sizeLabel, PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(content), sizeWidget, FALSE, FALSE, 0);

    // The files.
    store = gtk_tree_store_new(kColumnCount, G_TYPE_POINTER, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN,
                               G_TYPE_ICON, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    treeView = GTK_TREE_VIEW(view);
    gtk_tree_view_set_enable_search(treeView, TRUE);
    gtk_tree_view_set_search_column(treeView, kNameColumn);
    gtk_tree_view_set_headers_clickable(treeView, TRUE);

    nameColumn = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(nameColumn, "Name");
    gtk_tree_view_column_set_expand(nameColumn, TRUE);
    gtk_tree_view_column_set_resizable(nameColumn, TRUE);
    gtk_tree_view_column_set_sizing(nameColumn, GTK_TREE_VIEW_COLUMN_AUTOSIZE);

    // The check box, icon and name share one column, the expander column, so all three indent with
    // the row's depth.
    toggleRenderer = gtk_cell_renderer_toggle_new();
    gtk_cell_renderer_toggle_set_activatable(GTK_CELL_RENDERER_TOGGLE(toggleRenderer), TRUE);
    gtk_tree_view_column_pack_start(nameColumn, toggleRenderer, FALSE);
    // Bound to the two bool columns only: a click does not change the store itself but reaches
    // rowToggled through "toggled".
    gtk_tree_view_column_add_attribute(nameColumn, toggleRenderer, "active", kActiveColumn);
    gtk_tree_view_column_add_attribute(nameColumn, toggleRenderer, "inconsistent",
                                       kInconsistentColumn);
    g_signal_connect(toggleRenderer, "toggled", G_CALLBACK(onRowToggled), this);

    GtkCellRenderer* iconRenderer = gtk_cell_renderer_pixbuf_new();
    g_object_set(iconRenderer, "stock-size", GTK_ICON_SIZE_MENU, nullptr);
    gtk_tree_view_column_pack_start(nameColumn, iconRenderer, FALSE);
    gtk_tree_view_column_add_attribute(nameColumn, iconRenderer, "gicon", kIconColumn);

    GtkCellRenderer* nameRenderer = gtk_cell_renderer_text_new();
    g_object_set(nameRenderer, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr);
    gtk_tree_view_column_pack_start(nameColumn, nameRenderer, TRUE);
    gtk_tree_view_column_add_attribute(nameColumn, nameRenderer, "text", kNameColumn);
    gtk_tree_view_append_column(treeView, nameColumn);
    gtk_tree_view_set_expander_column(treeView, nameColumn);

    // An xalign of 1.0 right-aligns the sizes so their digits line up.
    sizeColumn = addTextColumn("Size", kSizeColumn, 1.0f);
    kindColumn = addTextColumn("Kind", kKindColumn, 0.0f);
    // All three headers call columnClicked, which maps the column back to a sort key by pointer.
    for (GtkTreeViewColumn* column : {nameColumn, sizeColumn, kindColumn}) {
        gtk_tree_view_column_set_clickable(column, TRUE);
        g_signal_connect(column, "clicked", G_CALLBACK(onColumnClicked), this);
    }

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_box_pack_start(GTK_BOX(content), scrolled, TRUE, TRUE, 0);

    // The check box on the left, Cancel and OK on the right.
    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* check = gtk_check_button_new_with_mnemonic("_Start downloads without asking");
    checkBox = GTK_TOGGLE_BUTTON(check);
    // Set before the handler is connected, so the initial state does not call checkBoxClicked.
    gtk_toggle_button_set_active(checkBox, dontAsk);
    g_signal_connect(check, "toggled", G_CALLBACK(onCheckBoxToggled), this);
    gtk_box_pack_start(GTK_BOX(bottom), check, FALSE, FALSE, 0);

    GtkWidget* ok = gtk_button_new_with_mnemonic("_OK");
    GtkWidget* cancel = gtk_button_new_with_mnemonic("_Cancel");
    okButton = GTK_BUTTON(ok);
    cancelButton = GTK_BUTTON(cancel);
    // pack_end puts the first-packed widget at the far end: OK ends up rightmost with Cancel to
    // its left.
    gtk_box_pack_end(GTK_BOX(bottom), ok, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(bottom), cancel, FALSE, FALSE, 0);
    g_signal_connect(ok, "clicked", G_CALLBACK(onOk), this);
    g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), this);
    gtk_box_pack_start(GTK_BOX(content), bottom, FALSE, FALSE, 0);

    gtk_widget_set_can_default(ok, TRUE);
    // With OK as default, Enter in the window activates it, unless updateOkButton has made it
    // insensitive.
    gtk_window_set_default(win, ok);
    gtk_style_context_add_class(gtk_widget_get_style_context(ok), GTK_STYLE_CLASS_SUGGESTED_ACTION);

    // The store is filled and expanded before updateOkButton, so a torrent with no file selected
    // opens with OK disabled.
    fillStore();
    gtk_tree_view_expand_all(treeView);
    updateOkButton();
    // Only the content is shown here; present() shows the window itself.
    gtk_widget_show_all(content);
    gtk_widget_grab_focus(view);
}

GtkTreeViewColumn* FilesInTorrentWindow::Impl::addTextColumn(const char* title, int column,
                                                             float xalign) {
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    // The same xalign aligns both the cell text and the header title.
    g_object_set(renderer, "xalign", xalign, nullptr);
    GtkTreeViewColumn* col =
        gtk_tree_view_column_new_with_attributes(title, renderer, "text", column, nullptr);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_column_set_alignment(col, xalign);
    gtk_tree_view_append_column(treeView, col);
    return col;
}

void FilesInTorrentWindow::Impl::setRow(GtkTreeIter* iter, const TVFFileInTorrentItem& node) {
    // Names go through shownName; a missing size or an empty kind shows as kNil.
    const std::string name = shownName(node.name());
    const std::string kind = node.kind();
    const auto size = node.size();
    const std::string sizeText = size ? formatBytesSize(*size) : kNil;
    // The row keeps the node's address, not a copy of the node.
    gtk_tree_store_set(store, iter, kNodeColumn, &node, kActiveColumn, node.prio() > 0,
                       kInconsistentColumn, node.prio() == TVFFileInTorrentItem::kMixed,
                       kIconColumn, iconNamed(node.icon()), kNameColumn, name.c_str(), kSizeColumn,
                       sizeText.c_str(), kKindColumn, kind.empty() ? kNil : kind.c_str(), -1);
}

GIcon* FilesInTorrentWindow::Impl::iconNamed(const std::string& name) {
    auto found = icons.find(name);
    if (found != icons.end()) return found->second;
    // The type's own icon is often missing from the theme ("audio-mpeg"); then
    // the generic one of its media class, then a plain document.
    GThemedIcon* icon =
        G_THEMED_ICON(g_themed_icon_new(name.empty() ? "text-x-generic" : name.c_str()));
    // For "audio-mpeg" the icon tries "audio-mpeg", then "audio-x-generic", then "text-x-generic";
    // a name starting with a dash or without one skips the middle step.
    const size_t dash = name.find('-');
    if (dash != std::string::npos && dash > 0) {
        g_themed_icon_append_name(icon, (name.substr(0, dash) + "-x-generic").c_str());
    }
    g_themed_icon_append_name(icon, "text-x-generic");
    // The cache keeps this new reference; the row gets its own when the store copies the value.
    icons.emplace(name, G_ICON(icon));
    return G_ICON(icon);
}

void FilesInTorrentWindow::Impl::fillStore() {
    // Clearing drops every row, so the view also forgets which folders were open; sortAndRebuild
    // restores them afterwards.
    gtk_tree_store_clear(store);
    // Depth first without recursion: a deep folder chain cannot exhaust the stack.
    struct Pending {
        const TVFFileInTorrentItem* node;
        GtkTreeIter parent;
        bool hasParent;
    };
    std::vector<Pending> pending;
    // Roots are pushed in reverse so the first one is popped first. For roots A (children a1, a2)
    // and B: push B, A; pop A, push a2, a1; pop a1, a2, B, giving rows A, a1, a2, B in tree order.
    for (auto it = tree.roots.rbegin(); it != tree.roots.rend(); ++it) {
        if (*it) pending.push_back({it->get(), {}, false});
    }
    while (!pending.empty()) {
        Pending p = pending.back();
        pending.pop_back();
        GtkTreeIter iter;
        // GtkTreeStore iters persist across appends, so the parent iter copied into Pending stays
        // valid until the store is cleared.
        gtk_tree_store_append(store, &iter, p.hasParent ? &p.parent : nullptr);
        setRow(&iter, *p.node);
        if (const auto* kids = p.node->children()) {
            for (auto it = kids->rbegin(); it != kids->rend(); ++it) {
                // Null children are skipped, as are null roots above, so no row ever has a null
                // node from here.
                if (*it) pending.push_back({it->get(), iter, true});
            }
        }
    }
}

void FilesInTorrentWindow::Impl::refreshCheckStates() {
    // Re-reads every row rather than only the clicked one, so every node adjustPrio changed shows
    // its new state.
    gtk_tree_model_foreach(
        GTK_TREE_MODEL(store),
        [](GtkTreeModel* model, GtkTreePath*, GtkTreeIter* iter, gpointer) -> gboolean {
            const TVFFileInTorrentItem* node = nodeAt(model, iter);
            if (!node) return FALSE;
            gtk_tree_store_set(GTK_TREE_STORE(model), iter, kActiveColumn, node->prio() > 0,
                               kInconsistentColumn, node->prio() == TVFFileInTorrentItem::kMixed,
                               -1);
            // FALSE keeps the walk going over all rows.
            return FALSE;
        },
        nullptr);
}

void FilesInTorrentWindow::Impl::updateOkButton() {
    // OK is enabled only while at least one item has a prio above zero; null items count as off,
    // and an empty list disables it.
    bool anyOn = std::any_of(tree.items.begin(), tree.items.end(),
                             [](const TVFFileInTorrentItem* n) { return n && n->prio() > 0; });
    gtk_widget_set_sensitive(GTK_WIDGET(okButton), anyOn);
}

void FilesInTorrentWindow::Impl::rowToggled(const char* pathText) {
    if (!pathText) return;
    GtkTreeIter iter;
    // A path that no longer names a row, or a row without node, is ignored.
    if (!gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(store), &iter, pathText)) return;
    TVFFileInTorrentItem* node = nodeAt(GTK_TREE_MODEL(store), &iter);
    if (!node) return;
    // An off or mixed box turns on; an on box turns off. A click never leaves
    // a folder mixed.
    int newState = node->prio() > 0 ? TVFFileInTorrentItem::kOff : TVFFileInTorrentItem::kOn;
    // The view is then refreshed from the nodes, not from the click, so the check boxes always
    // show what the nodes hold.
    node->adjustPrio(newState);
    refreshCheckStates();
    updateOkButton();
}

void FilesInTorrentWindow::Impl::columnClicked(GtkTreeViewColumn* column) {
    TVFFileSortKey key;
    // Columns are matched by pointer; any other column returns early and leaves the order
    // unchanged.
    if (column == nameColumn) {
        key = TVFFileSortKey::Path;
    } else if (column == sizeColumn) {
        key = TVFFileSortKey::Size;
    } else if (column == kindColumn) {
        key = TVFFileSortKey::Kind;
    } else {
        return;
    }
    // From [Size ascending, Path ascending], a click on Size gives [Size descending, Path
    // ascending]; then Kind gives [Kind ascending, Size descending, Path ascending]; then Path
    // gives [Path ascending, Kind ascending, Size descending].
    if (!sortOrder.empty() && sortOrder.front().key == key) {
        sortOrder.front().ascending = !sortOrder.front().ascending;
    } else {
        // The clicked column leads; the earlier ones still break ties.
        std::erase_if(sortOrder, [key](const TVFFileSortDescriptor& d) { return d.key == key; });
        sortOrder.insert(sortOrder.begin(), TVFFileSortDescriptor{key, true});
    }
    for (GtkTreeViewColumn* c : {nameColumn, sizeColumn, kindColumn}) {
        // Only the clicked header shows an arrow, since it holds the leading key.
        gtk_tree_view_column_set_sort_indicator(c, c == column);
    }
    gtk_tree_view_column_set_sort_order(
        column, sortOrder.front().ascending ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
    sortAndRebuild();
}

void FilesInTorrentWindow::Impl::sortAndRebuild() {
    // The descriptors from withFoldersFirst sort each root's children and the roots alike.
    const auto descriptors = withFoldersFirst(sortOrder);
    for (const auto& root : tree.roots) {
        if (root) root->sortChildrenUsingDescriptors(descriptors);
    }
    // stable_sort keeps roots that compare equal in their previous order, so the keys clicked
    // earlier go on deciding ties.
    std::stable_sort(
        tree.roots.begin(), tree.roots.end(),
        [&](const TVFFileInTorrentItem::Owned& a, const TVFFileInTorrentItem::Owned& b) {
            return a && b && TVFFileInTorrentItem::compare(*a, *b, descriptors) < 0;
        });

    // Which folders are open and which row is selected, by node: the rows
    // themselves are made anew.
    std::unordered_set<const TVFFileInTorrentItem*> expanded;
    gtk_tree_view_map_expanded_rows(
        treeView,
        [](GtkTreeView* view, GtkTreePath* path, gpointer data) {
            GtkTreeModel* model = gtk_tree_view_get_model(view);
            GtkTreeIter iter;
            if (gtk_tree_model_get_iter(model, &iter, path)) {
                static_cast<std::unordered_set<const TVFFileInTorrentItem*>*>(data)->insert(
                    nodeAt(model, &iter));
            }
        },
        &expanded);
    const TVFFileInTorrentItem* selected = nullptr;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(treeView);
    GtkTreeModel* model = GTK_TREE_MODEL(store);
    GtkTreeIter iter;
    // With no selection, selected stays null and nothing is selected again.
    if (gtk_tree_selection_get_selected(selection, nullptr, &iter)) selected = nodeAt(model, &iter);

    // The rows are rebuilt in the new node order; the node pointers stay the same, which is what
    // lets expanded and selected find their rows again.
    fillStore();

    // Parents come before their children here, so each row is visible when
    // it is opened.
    struct Restore {
        std::unordered_set<const TVFFileInTorrentItem*>* expanded;
        const TVFFileInTorrentItem* selected;
        GtkTreeView* view;
    } restore{&expanded, selected, treeView};
    gtk_tree_model_foreach(
        model,
        [](GtkTreeModel* m, GtkTreePath* path, GtkTreeIter* it, gpointer data) -> gboolean {
            auto* r = static_cast<Restore*>(data);
            const TVFFileInTorrentItem* node = nodeAt(m, it);
            if (r->expanded->count(node)) gtk_tree_view_expand_row(r->view, path, FALSE);
            // node is tested so that a null selection never matches a row whose node column is
            // empty.
            if (node && node == r->selected) {
                gtk_tree_selection_select_path(gtk_tree_view_get_selection(r->view), path);
            }
            return FALSE;
        },
        &restore);
}

void FilesInTorrentWindow::Impl::answer(bool ok) {
    // One answer per window: the owner destroys it right after.
    if (answered) return;
    answered = true;
    // A copy: the owner may destroy the window, and with it this, from the
    // callback.
    auto answeredCallback = callbacks.answered;
    // Called with the local copy, which stays alive even if the callback destroys this Impl.
    if (answeredCallback) answeredCallback(ok);
}

FilesInTorrentWindow::FilesInTorrentWindow(GtkApplication* application,
                                           std::shared_ptr<TVFDownloadInfo> info, bool dontAsk,
                                           Callbacks callbacks)
    : impl_(std::make_unique<Impl>()) {
    impl_->info = std::move(info);
    impl_->callbacks = std::move(callbacks);
    // Without a record or without its files, files and tree stay empty; the window is still built
    // with kNil texts, an empty list and OK disabled.
    if (impl_->info) impl_->files = impl_->info->files();
    if (impl_->files) impl_->tree = makeFileItemsFromStorageEntries(*impl_->files);
    impl_->build(application, dontAsk);
}

FilesInTorrentWindow::~FilesInTorrentWindow() {
    if (impl_->window) {
        // Disconnected first, so that destroying the widgets cannot call onDestroy or any other
        // handler on an Impl being torn down.
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        g_signal_handlers_disconnect_by_data(impl_->toggleRenderer, impl_.get());
        for (GtkTreeViewColumn* c : {impl_->nameColumn, impl_->sizeColumn, impl_->kindColumn}) {
            g_signal_handlers_disconnect_by_data(c, impl_.get());
        }
        g_signal_handlers_disconnect_by_data(impl_->checkBox, impl_.get());
        g_signal_handlers_disconnect_by_data(impl_->okButton, impl_.get());
        g_signal_handlers_disconnect_by_data(impl_->cancelButton, impl_.get());
        gtk_widget_destroy(impl_->window);
        impl_->window = nullptr;
    }
    // The rows point at the nodes: the store goes before the tree.
    if (impl_->store) g_object_unref(impl_->store);
    impl_->store = nullptr;
    // Drops the references the cache took in iconNamed.
    for (auto& [name, icon] : impl_->icons) g_object_unref(icon);
    impl_->icons.clear();
}

void FilesInTorrentWindow::present() {
    // Does nothing once the window has been destroyed.
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

GtkWindow* FilesInTorrentWindow::window() const {
    return impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}

// Null once the window has been destroyed; the same holds for the other widget getters.
GtkButton* FilesInTorrentWindow::okButton() const {
    return impl_->okButton;
}

GtkButton* FilesInTorrentWindow::cancelButton() const {
    return impl_->cancelButton;
}

GtkToggleButton* FilesInTorrentWindow::checkBox() const {
    return impl_->checkBox;
}

GtkTreeView* FilesInTorrentWindow::treeView() const {
    return impl_->treeView;
}

GtkLabel* FilesInTorrentWindow::nameLabel() const {
    return impl_->nameLabel;
}

GtkLabel* FilesInTorrentWindow::sizeLabel() const {
    return impl_->sizeLabel;
}

void FilesInTorrentWindow::clickRowCheckBox(GtkTreePath* path) {
    // Needs a path and a live renderer; otherwise nothing happens.
    if (!path || !impl_->toggleRenderer) return;
    gchar* text = gtk_tree_path_to_string(path);
    if (!text) return;
    // The same signal a click on the box emits.
    g_signal_emit_by_name(impl_->toggleRenderer, "toggled", text);
    g_free(text);
}

}  // namespace tvf::gtk
