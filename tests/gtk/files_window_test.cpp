// The file selection window under a private X server: what it shows, what
// the check boxes, column headers and buttons do, and what ends up in the
// record's file entries.
#include "shell/gtk/files_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_kinds.h"
#include "common/json.h"
#include "gtk/gtk_test_support.h"
#include "store/download_info.h"
#include "store/file_entry.h"
#include "test_support.h"

namespace tvf {
namespace {

using gtk::FilesInTorrentWindow;
using gtk::formatBytesSize;
using namespace std::chrono_literals;

// One file of a test torrent: its path inside the torrent, its size in bytes and its priority, 1
// by default. The OK tests read 0 back for files left unchecked.
struct FileRow {
    std::string path;
    int64_t size;
    int prio = 1;
};

// The album used by most cases:
//   Album/
//     cd1/      a.mp3 (3000), b.txt (100)       3100 bytes
//     cover.jpg (500000)
//     cd2/      c.mp3 (2000)                    2000 bytes
//     notes.txt (10)
//     extras/   big.bin (900000)                900000 bytes
const std::vector<FileRow> kAlbum = {
    {"Album/cd1/a.mp3", 3000}, {"Album/cd1/b.txt", 100}, {"Album/cover.jpg", 500000},
    {"Album/cd2/c.mp3", 2000}, {"Album/notes.txt", 10},  {"Album/extras/big.bin", 900000},
};

// Entries keep the given order. prios() reads them back in that order, so the expected vectors
// follow kAlbum's order.
TVFDownloadInfo::Files makeEntries(const std::vector<FileRow>& files) {
    TVFDownloadInfo::Files out;
    for (const auto& f : files) {
        out.push_back(TVFFileEntryInStorage::fileEntryWithPath(f.path, f.size, f.prio));
    }
    return out;
}

// A record with the given fields; absent ones are left out of the dictionary.
TVFDownloadInfo::Ptr makeRecord(std::optional<std::string> name, std::optional<int64_t> size,
                                std::optional<std::string> folder,
                                std::optional<TVFDownloadInfo::Files> files) {
    // The magnet url is always set; name, size and folder only when given. If initWithDictionary
    // returns null, no files are attached.
    Json dict = Json::object();
    dict["url"] = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    if (name) dict["name"] = *name;
    if (size) dict["size"] = *size;
    if (folder) dict["folder"] = *folder;
    auto rec = TVFDownloadInfo::initWithDictionary(dict);
    if (rec && files) rec->setFiles(std::make_shared<const TVFDownloadInfo::Files>(*files));
    return rec;
}

// What one row shows, read through the columns' cell renderers.
struct Row {
    std::string check;  // "on", "off" or "mixed"
    std::string icon;
    std::string name;
    std::string size;
    std::string kind;
};

// Has each of the three columns fill its renderers from this row, then reads the renderers back. A
// toggle gives the check state, a pixbuf gives the icon name, and text goes to name, size or kind
// by column. The result is what the view would draw, independent of how the model stores it.
Row rowAt(GtkTreeView* view, GtkTreeIter* iter) {
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    Row row;
    for (int c = 0; c < 3; ++c) {
        GtkTreeViewColumn* column = gtk_tree_view_get_column(view, c);
        gtk_tree_view_column_cell_set_cell_data(column, model, iter, FALSE, FALSE);
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        for (GList* l = cells; l; l = l->next) {
            auto* cell = static_cast<GtkCellRenderer*>(l->data);
            if (GTK_IS_CELL_RENDERER_TOGGLE(cell)) {
                gboolean active = FALSE, inconsistent = FALSE;
                g_object_get(cell, "active", &active, "inconsistent", &inconsistent, nullptr);
                // inconsistent takes precedence over active, so a mixed folder reads "mixed"
                // whatever its active flag.
                row.check = inconsistent ? "mixed" : active ? "on" : "off";
            } else if (GTK_IS_CELL_RENDERER_PIXBUF(cell)) {
                // The first of the themed icon's names.
                GIcon* icon = nullptr;
                g_object_get(cell, "gicon", &icon, nullptr);
                if (icon && G_IS_THEMED_ICON(icon)) {
                    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
                    if (names && names[0]) row.icon = names[0];
                }
                // g_object_get handed out a reference to the icon, released here.
                if (icon) g_object_unref(icon);
            } else if (GTK_IS_CELL_RENDERER_TEXT(cell)) {
                gchar* text = nullptr;
                g_object_get(cell, "text", &text, nullptr);
                std::string value = text ? text : "";
                g_free(text);
                (c == 0 ? row.name : c == 1 ? row.size : row.kind) = value;
            }
        }
        // Frees only the list. The renderers belong to the column.
        g_list_free(cells);
    }
    return row;
}

// The row reached by following names from the top ("Album", "cd1", ...).
std::optional<GtkTreeIter> findRow(GtkTreeView* view, const std::vector<std::string>& names) {
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    GtkTreeIter iter;
    GtkTreeIter parent;
    bool hasParent = false;
    for (const auto& name : names) {
        bool found = false;
        // Searches the children of the previous match, or the top level for the first name. At
        // each level the first row whose shown name matches is taken.
        if (gtk_tree_model_iter_children(model, &iter, hasParent ? &parent : nullptr)) {
            do {
                if (rowAt(view, &iter).name == name) {
                    found = true;
                    break;
                }
            } while (gtk_tree_model_iter_next(model, &iter));
        }
        // Any name not found gives nullopt.
        if (!found) return std::nullopt;
        parent = iter;
        hasParent = true;
    }
    // An empty list of names gives nullopt rather than the invisible root.
    if (!hasParent) return std::nullopt;
    return parent;
}

// Every row, parents before children, each indented two spaces per level.
std::vector<std::string> listing(GtkTreeView* view) {
    std::vector<std::string> out;
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    struct Walk {
        GtkTreeView* view;
        std::vector<std::string>* out;
    } walk{view, &out};
    gtk_tree_model_foreach(
        model,
        [](GtkTreeModel*, GtkTreePath* path, GtkTreeIter* iter, gpointer data) -> gboolean {
            auto* w = static_cast<Walk*>(data);
            // Top rows have depth 0. For example, a.mp3 at path 0:0:0 has depth 2 and gets four
            // spaces.
            int depth = gtk_tree_path_get_depth(path) - 1;
            w->out->push_back(std::string(2 * depth, ' ') + rowAt(w->view, iter).name);
            // FALSE continues the walk, so every row at every depth is listed.
            return FALSE;
        },
        &walk);
    return out;
}

// Counts every row at every depth, not just the top ones.
int rowCount(GtkTreeView* view) {
    int n = 0;
    gtk_tree_model_foreach(
        gtk_tree_view_get_model(view),
        [](GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return FALSE;
        },
        &n);
    return n;
}

std::string labelText(GtkLabel* label) {
    const char* text = gtk_label_get_text(label);
    return text ? text : "";
}

class FilesWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // After the private display is up (a global environment).
        static const bool initialised = [] {
            gtk_init(nullptr, nullptr);
            return true;
        }();
        (void)initialised;
    }

    void TearDown() override {
        // Destroys the window, then lets pending events run for 20 ms before the next test opens
        // one.
        window_.reset();
        test::pumpFor(20ms);
    }

    FilesInTorrentWindow& open(TVFDownloadInfo::Ptr info, bool dontAsk = false) {
        // Kept so prios() can read the record after the window writes priorities into it. The
        // callbacks record every check-box click and every answer.
        info_ = info;
        FilesInTorrentWindow::Callbacks callbacks;
        callbacks.checkBoxClicked = [this](bool checked) { checkClicks_.push_back(checked); };
        callbacks.answered = [this](bool ok) { answers_.push_back(ok); };
        window_ = std::make_unique<FilesInTorrentWindow>(nullptr, std::move(info), dontAsk,
                                                         std::move(callbacks));
        return *window_;
    }

    FilesInTorrentWindow& openAlbum(std::optional<std::string> folder = std::nullopt) {
        // The size 1,405,110 is the sum of kAlbum: 3000 + 100 + 500000 + 2000 + 10 + 900000.
        return open(makeRecord("Album", 1'405'110, folder, makeEntries(kAlbum)));
    }

    GtkTreeView* view() { return window_->treeView(); }

    Row row(const std::vector<std::string>& names) {
        auto iter = findRow(view(), names);
        // Records a failure and returns an empty Row. The caller's comparisons then fail too, but
        // the test keeps going.
        if (!iter) {
            ADD_FAILURE() << "no row " << testing::PrintToString(names);
            return {};
        }
        return rowAt(view(), &*iter);
    }

    void click(const std::vector<std::string>& names) {
        auto iter = findRow(view(), names);
        // ASSERT in a void helper returns only from the helper, not from the test.
        ASSERT_TRUE(iter) << "no row " << testing::PrintToString(names);
        GtkTreePath* path = gtk_tree_model_get_path(gtk_tree_view_get_model(view()), &*iter);
        // Passes a model path, as a click on the row's check box would.
        window_->clickRowCheckBox(path);
        gtk_tree_path_free(path);
    }

    bool okEnabled() { return gtk_widget_get_sensitive(GTK_WIDGET(window_->okButton())); }

    // One priority per entry of the record, in kAlbum's order. Empty when the record has no file
    // list.
    std::vector<int> prios() {
        std::vector<int> out;
        if (auto files = info_->files()) {
            for (const auto& e : *files) out.push_back(e->prio());
        }
        return out;
    }

    TVFDownloadInfo::Ptr info_;
    std::unique_ptr<FilesInTorrentWindow> window_;
    std::vector<bool> answers_;
    std::vector<bool> checkClicks_;
};

TEST_F(FilesWindowTest, FormatsSizesInDecimalUnits) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // Decimal units with one decimal place: 1000 bytes is "1.0 kB" and 1,500,000 is "1.5 MB". Zero
    // is plural ("0 bytes") and one is singular ("1 byte").
    for (const Case& c : {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{1000, "1.0 kB"},
                          Case{1'500'000, "1.5 MB"}, Case{12'300'000'000ULL, "12.3 GB"}}) {
        EXPECT_EQ(formatBytesSize(c.bytes), c.text) << c.bytes;
    }
}

TEST_F(FilesWindowTest, TitleAndLabelsShowNameSizeAndFreeSpace) {
    test::TempDir dir;
    // A path inside the temporary folder that is never created.
    const std::string missing = dir / "not-there";
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::optional<int64_t> size;
        std::optional<std::string> folder;
        std::string title;
        std::string nameLabel;
        // The whole size label, or (empty) only its start when the free
        // space is real and may change while the test runs.
        std::string sizeLabel;
        std::string sizeLabelStart;
    };
    // The title wraps the name in U+2068 and U+2069 isolate marks. A missing folder shows 0 bytes
    // free, and a missing name or size shows "nil". A percent placeholder in the name stays
    // literal. Each bidirectional control and each invalid UTF-8 byte is shown as U+FFFD.
    const std::vector<Case> cases = {
        {"existing folder", "Some Torrent", 1'500'000, dir.path(),
         "Add torrent: \u2068Some Torrent\u2069", "Some Torrent", "",
         "1.5 MB (Free space on disk: "},
        {"missing folder", "Some Torrent", 1'500'000, missing,
         "Add torrent: \u2068Some Torrent\u2069", "Some Torrent",
         "1.5 MB (Free space on disk: 0 bytes)", ""},
        {"no folder", "x", 0, std::nullopt, "Add torrent: \u2068x\u2069", "x",
         "0 bytes (Free space on disk: 0 bytes)", ""},
        {"no name, no size", std::nullopt, std::nullopt, missing, "Add torrent: \u2068nil\u2069",
         "nil", "nil (Free space on disk: 0 bytes)", ""},
        {"placeholder in the name", "50%@ off", 2000, missing, "Add torrent: \u206850%@ off\u2069",
         "50%@ off", "2.0 kB (Free space on disk: 0 bytes)", ""},
        // Bidirectional formatting characters are shown, not obeyed.
        {"right-to-left override", "invoice\u202Egpj.exe", 2000, missing,
         "Add torrent: \u2068invoice\uFFFDgpj.exe\u2069", "invoice\uFFFDgpj.exe",
         "2.0 kB (Free space on disk: 0 bytes)", ""},
        {"embeddings and isolates", "\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069", 2000,
         missing,
         "Add torrent: \u2068\uFFFDa\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg\uFFFD\u2069",
         "\uFFFDa\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg\uFFFD",
         "2.0 kB (Free space on disk: 0 bytes)", ""},
        {"right-to-left name", "\u05E1\u05E8\u05D8 [1080p]", 2000, missing,
         "Add torrent: \u2068\u05E1\u05E8\u05D8 [1080p]\u2069", "\u05E1\u05E8\u05D8 [1080p]",
         "2.0 kB (Free space on disk: 0 bytes)", ""},
        {"not UTF-8", std::string("bad\xff name"), 2000, missing,
         "Add torrent: \u2068bad\uFFFD name\u2069", "bad\uFFFD name",
         "2.0 kB (Free space on disk: 0 bytes)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Opening replaces any previous window. The reset at the end of the loop body also closes
        // this one before the next case.
        auto& w = open(makeRecord(c.name, c.size, c.folder, makeEntries(kAlbum)));
        EXPECT_EQ(gtk_window_get_title(w.window()), c.title);
        EXPECT_EQ(labelText(w.nameLabel()), c.nameLabel);
        const std::string size = labelText(w.sizeLabel());
        if (!c.sizeLabel.empty()) {
            EXPECT_EQ(size, c.sizeLabel);
        } else {
            // rfind at position 0 checks that the label starts with the expected text.
            EXPECT_EQ(size.rfind(c.sizeLabelStart, 0), 0u) << size;
            EXPECT_EQ(size.back(), ')') << size;
            // The folder exists, so its volume's free space is read (a
            // temp folder's volume is never completely full here).
            EXPECT_NE(size, c.sizeLabelStart + formatBytesSize(0) + ")");
            // The free-space lookup succeeds for the existing folder, so the label's number came
            // from its volume.
            EXPECT_TRUE(NKTFileUtils::freeSpaceOnVolumeForPath(*c.folder).has_value());
        }
        window_.reset();
    }
}

TEST_F(FilesWindowTest, TreeShowsEveryNodeExpandedWithSizeKindAndIcon) {
    auto& w = openAlbum();
    // Rows follow the order of the entries, with each folder placed where its first file appeared.
    // So cd1 comes before cover.jpg, cd2 after it, and extras last.
    EXPECT_EQ(
        listing(view()),
        (std::vector<std::string>{"Album", "  cd1", "    a.mp3", "    b.txt", "  cover.jpg",
                                  "  cd2", "    c.mp3", "  notes.txt", "  extras", "    big.bin"}));
    // One top row under the invisible root.
    EXPECT_EQ(gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view()), nullptr), 1);
    // Every folder row starts expanded.
    for (auto names : std::vector<std::vector<std::string>>{
             {"Album"}, {"Album", "cd1"}, {"Album", "cd2"}, {"Album", "extras"}}) {
        auto iter = findRow(view(), names);
        ASSERT_TRUE(iter);
        GtkTreePath* path = gtk_tree_model_get_path(gtk_tree_view_get_model(view()), &*iter);
        EXPECT_TRUE(gtk_tree_view_row_expanded(view(), path)) << names.back();
        gtk_tree_path_free(path);
    }

    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(view(), 0)), "Name");
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(view(), 1)), "Size");
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(view(), 2)), "Kind");

    Row top = row({"Album"});
    EXPECT_EQ(top.check, "on");
    EXPECT_EQ(top.icon, "folder");
    // The top row's size is the record's size, 1,405,110 bytes, shown through the same formatter.
    EXPECT_EQ(top.size, formatBytesSize(1'405'110));
    EXPECT_FALSE(top.kind.empty());

    Row cd1 = row({"Album", "cd1"});
    // A folder's size is the sum of its files: 3000 + 100 = 3100 bytes, shown as "3.1 kB".
    EXPECT_EQ(cd1.size, "3.1 kB");
    EXPECT_EQ(cd1.icon, "folder");
    // Folders share one kind, which differs from a file's kind.
    EXPECT_EQ(cd1.kind, top.kind);

    Row song = row({"Album", "cd1", "a.mp3"});
    EXPECT_EQ(song.check, "on");
    EXPECT_EQ(song.size, "3.0 kB");
    EXPECT_FALSE(song.kind.empty());
    EXPECT_NE(song.kind, top.kind);
    EXPECT_FALSE(song.icon.empty());
    EXPECT_NE(song.icon, "folder");
    EXPECT_EQ(row({"Album", "notes.txt"}).size, "10 bytes");

    EXPECT_TRUE(okEnabled());
    (void)w;
}

TEST_F(FilesWindowTest, UncheckingEverythingDisablesOkAndOneFileEnablesItAgain) {
    openAlbum();
    ASSERT_TRUE(okEnabled());
    // Unchecking the top folder unchecks every row. With no file checked, OK is disabled.
    click({"Album"});
    EXPECT_EQ(row({"Album"}).check, "off");
    EXPECT_EQ(row({"Album", "cd2", "c.mp3"}).check, "off");
    EXPECT_FALSE(okEnabled());

    // c.mp3 is cd2's only file, so cd2 turns fully on while Album, with other files off, is mixed.
    // One checked file is enough to enable OK.
    click({"Album", "cd2", "c.mp3"});
    EXPECT_EQ(row({"Album", "cd2", "c.mp3"}).check, "on");
    EXPECT_EQ(row({"Album", "cd2"}).check, "on");
    EXPECT_EQ(row({"Album"}).check, "mixed");
    EXPECT_TRUE(okEnabled());

    click({"Album", "cd2", "c.mp3"});
    EXPECT_FALSE(okEnabled());
    // Clicking check boxes never gives an answer.
    EXPECT_TRUE(answers_.empty());
}

TEST_F(FilesWindowTest, ClickingAMixedFolderTurnsItOnThenOff) {
    openAlbum();
    click({"Album", "cd1", "a.mp3"});
    ASSERT_EQ(row({"Album", "cd1"}).check, "mixed");
    ASSERT_EQ(row({"Album"}).check, "mixed");

    struct Step {
        const char* cd1;
        const char* a;
        const char* b;
        const char* album;
    };
    // From mixed, a click turns the folder on, the next turns it off, and the next turns it on
    // again. Album is on only while cd1 and everything else is on, and mixed while cd1 is off.
    for (const Step& s : {Step{"on", "on", "on", "on"}, Step{"off", "off", "off", "mixed"},
                          Step{"on", "on", "on", "on"}}) {
        click({"Album", "cd1"});
        EXPECT_EQ(row({"Album", "cd1"}).check, s.cd1);
        EXPECT_EQ(row({"Album", "cd1", "a.mp3"}).check, s.a);
        EXPECT_EQ(row({"Album", "cd1", "b.txt"}).check, s.b);
        EXPECT_EQ(row({"Album"}).check, s.album);
        EXPECT_EQ(row({"Album", "cover.jpg"}).check, "on");
    }

    // The top folder, mixed, turns on as a whole too.
    click({"Album", "extras", "big.bin"});
    ASSERT_EQ(row({"Album"}).check, "mixed");
    click({"Album"});
    EXPECT_EQ(row({"Album"}).check, "on");
    EXPECT_EQ(row({"Album", "extras", "big.bin"}).check, "on");
}

TEST_F(FilesWindowTest, OkWritesTheChosenPrioritiesAndAnswersTrue) {
    openAlbum();
    click({"Album", "cd1"});
    // Clicking changes only the window's own state. The record's priorities stay 1 until OK.
    EXPECT_EQ(prios(), (std::vector<int>{1, 1, 1, 1, 1, 1})) << "written only on OK";
    gtk_button_clicked(window_->okButton());
    EXPECT_EQ(answers_, (std::vector<bool>{true}));
    // a.mp3 and b.txt are in cd1.
    EXPECT_EQ(prios(), (std::vector<int>{0, 0, 1, 1, 1, 1}));
}

TEST_F(FilesWindowTest, CancelAnswersFalseAndLeavesTheEntries) {
    openAlbum();
    click({"Album", "cd1"});
    click({"Album", "notes.txt"});
    // Cancel answers false, and the entries keep priority 1 despite both clicks.
    gtk_button_clicked(window_->cancelButton());
    EXPECT_EQ(answers_, (std::vector<bool>{false}));
    EXPECT_EQ(prios(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

TEST_F(FilesWindowTest, CloseButtonAnswersFalseAndKeepsTheWindow) {
    auto& w = openAlbum();
    w.present();
    ASSERT_TRUE(test::pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); }));
    // Closing the window as the window manager would answers false. The window stays shown, for
    // its owner to destroy.
    gtk_window_close(w.window());
    test::pumpFor(100ms);
    EXPECT_EQ(answers_, (std::vector<bool>{false}));
    ASSERT_NE(w.window(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.window())));
    EXPECT_EQ(prios(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

TEST_F(FilesWindowTest, AnswersOnlyOnce) {
    auto& w = openAlbum();
    click({"Album", "cd2"});
    // The first OK answers true and writes cd2's single file (index 3, c.mp3) as 0. Every later
    // click, OK, Cancel and close is ignored.
    gtk_button_clicked(w.okButton());
    click({"Album", "cd2"});
    gtk_button_clicked(w.okButton());
    gtk_button_clicked(w.cancelButton());
    gtk_window_close(w.window());
    test::pumpFor(50ms);
    EXPECT_EQ(answers_, (std::vector<bool>{true}));
    // The second click on OK wrote nothing: cd2 stays as it was answered.
    EXPECT_EQ(prios(), (std::vector<int>{1, 1, 1, 0, 1, 1}));
}

TEST_F(FilesWindowTest, OwnerMayDestroyTheWindowFromTheAnswer) {
    // The answer callback destroys the window from inside the button's click handler. window_ is
    // then null, and the pump afterwards lets any events for the destroyed widgets run.
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok);
        FilesInTorrentWindow::Callbacks callbacks;
        std::vector<bool> answers;
        callbacks.answered = [&](bool answer) {
            answers.push_back(answer);
            window_.reset();
        };
        window_ = std::make_unique<FilesInTorrentWindow>(
            nullptr, makeRecord("Album", 1, std::nullopt, makeEntries(kAlbum)), false,
            std::move(callbacks));
        window_->present();
        test::pumpFor(20ms);
        gtk_button_clicked(ok ? window_->okButton() : window_->cancelButton());
        EXPECT_EQ(window_, nullptr);
        EXPECT_EQ(answers, (std::vector<bool>{ok}));
        test::pumpFor(20ms);
    }
}

TEST_F(FilesWindowTest, CheckBoxStartsAsGivenAndReportsEveryClick) {
    for (bool dontAsk : {false, true}) {
        SCOPED_TRACE(dontAsk);
        checkClicks_.clear();
        auto& w = open(makeRecord("Album", 1, std::nullopt, makeEntries(kAlbum)), dontAsk);
        // The box starts as dontAsk without reporting a click. Two clicks then report the new
        // state each time: starting off, true then false.
        EXPECT_EQ(gtk_toggle_button_get_active(w.checkBox()), dontAsk);
        EXPECT_TRUE(checkClicks_.empty()) << "the initial state is no click";
        gtk_button_clicked(GTK_BUTTON(w.checkBox()));
        gtk_button_clicked(GTK_BUTTON(w.checkBox()));
        EXPECT_EQ(checkClicks_, (std::vector<bool>{!dontAsk, dontAsk}));
        EXPECT_TRUE(answers_.empty());
        window_.reset();
    }
}

TEST_F(FilesWindowTest, SortingBySizePutsFoldersFirstAtEveryLevel) {
    openAlbum();
    GtkTreeViewColumn* size = gtk_tree_view_get_column(view(), 1);
    // Kept across sorting: cd1 off, extras closed.
    click({"Album", "cd1"});
    {
        auto extras = findRow(view(), {"Album", "extras"});
        ASSERT_TRUE(extras);
        GtkTreePath* path = gtk_tree_model_get_path(gtk_tree_view_get_model(view()), &*extras);
        gtk_tree_view_collapse_row(view(), path);
        gtk_tree_path_free(path);
    }

    // Ascending size, folders before files at each level: cd2 (2000) < cd1 (3100) < extras
    // (900000), then notes.txt (10) < cover.jpg (500000). Inside cd1, b.txt (100) comes before
    // a.mp3 (3000).
    gtk_tree_view_column_clicked(size);
    EXPECT_TRUE(gtk_tree_view_column_get_sort_indicator(size));
    EXPECT_EQ(gtk_tree_view_column_get_sort_order(size), GTK_SORT_ASCENDING);
    // Only the sorted column shows the indicator.
    EXPECT_FALSE(gtk_tree_view_column_get_sort_indicator(gtk_tree_view_get_column(view(), 0)));
    EXPECT_EQ(listing(view()), (std::vector<std::string>{
                                   "Album", "  cd2", "    c.mp3", "  cd1", "    b.txt", "    a.mp3",
                                   "  extras", "    big.bin", "  notes.txt", "  cover.jpg"}));

    // A second click on the same column sorts descending. Folders still come first, and each group
    // is reversed.
    gtk_tree_view_column_clicked(size);
    EXPECT_EQ(gtk_tree_view_column_get_sort_order(size), GTK_SORT_DESCENDING);
    EXPECT_EQ(listing(view()),
              (std::vector<std::string>{"Album", "  extras", "    big.bin", "  cd1", "    a.mp3",
                                        "    b.txt", "  cd2", "    c.mp3", "  cover.jpg",
                                        "  notes.txt"}));

    EXPECT_EQ(row({"Album", "cd1"}).check, "off");
    EXPECT_EQ(row({"Album", "cd1", "a.mp3"}).check, "off");
    EXPECT_EQ(row({"Album"}).check, "mixed");
    auto isExpanded = [&](const std::vector<std::string>& names) {
        auto iter = findRow(view(), names);
        if (!iter) return false;
        GtkTreePath* path = gtk_tree_model_get_path(gtk_tree_view_get_model(view()), &*iter);
        bool open = gtk_tree_view_row_expanded(view(), path);
        gtk_tree_path_free(path);
        return open;
    };
    EXPECT_TRUE(isExpanded({"Album"}));
    EXPECT_TRUE(isExpanded({"Album", "cd1"}));
    EXPECT_FALSE(isExpanded({"Album", "extras"}));

    // OK still writes each entry's own choice after the rows moved.
    gtk_button_clicked(window_->okButton());
    // Priorities go to each entry by its own choice, not by the row's new position: a.mp3 and
    // b.txt still get 0.
    EXPECT_EQ(prios(), (std::vector<int>{0, 0, 1, 1, 1, 1}));
}

TEST_F(FilesWindowTest, SortingByNameAndKindKeepsFoldersFirst) {
    openAlbum();
    GtkTreeViewColumn* name = gtk_tree_view_get_column(view(), 0);
    // By name, folders (cd1, cd2, extras) come before files (cover.jpg, notes.txt). A second click
    // reverses each group.
    gtk_tree_view_column_clicked(name);
    EXPECT_EQ(listing(view()), (std::vector<std::string>{
                                   "Album", "  cd1", "    a.mp3", "    b.txt", "  cd2", "    c.mp3",
                                   "  extras", "    big.bin", "  cover.jpg", "  notes.txt"}));
    gtk_tree_view_column_clicked(name);
    EXPECT_EQ(
        listing(view()),
        (std::vector<std::string>{"Album", "  extras", "    big.bin", "  cd2", "    c.mp3", "  cd1",
                                  "    b.txt", "    a.mp3", "  notes.txt", "  cover.jpg"}));

    // By kind the folders still come first; ties keep the name order
    // (descending) as the second key.
    GtkTreeViewColumn* kind = gtk_tree_view_get_column(view(), 2);
    // The kind column takes the sort indicator from name. Inside cd1 the two files differ in kind,
    // so they are ordered by kind, and the descending name order only breaks ties between folders.
    gtk_tree_view_column_clicked(kind);
    EXPECT_TRUE(gtk_tree_view_column_get_sort_indicator(kind));
    EXPECT_FALSE(gtk_tree_view_column_get_sort_indicator(name));
    EXPECT_EQ(
        listing(view()),
        (std::vector<std::string>{"Album", "  extras", "    big.bin", "  cd2", "    c.mp3", "  cd1",
                                  "    a.mp3", "    b.txt", "  cover.jpg", "  notes.txt"}));
}

TEST_F(FilesWindowTest, BadFileListsGiveNoRowsAndNoCrash) {
    struct Case {
        const char* what;
        std::optional<TVFDownloadInfo::Files> files;
        int rows;
    };
    TVFDownloadInfo::Files withNull = makeEntries({{"One/a.txt", 5}});
    withNull.push_back(nullptr);
    // No list and an empty list give no rows. A lone padding file under .pad/ is not shown. The
    // null entry is skipped, leaving folder One and a.txt as 2 rows. An empty path still gives one
    // row. OK is enabled only when there is a row.
    const std::vector<Case> cases = {
        {"no file list", std::nullopt, 0},
        {"empty file list", TVFDownloadInfo::Files{}, 0},
        {"only a padding file", makeEntries({{".pad/16384", 16384}}), 0},
        {"a missing entry", withNull, 2},
        {"a file with an empty path", makeEntries({{"", 3}}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answers_.clear();
        auto& w = open(makeRecord("Nothing", 5, std::nullopt, c.files));
        w.present();
        test::pumpFor(20ms);
        EXPECT_EQ(rowCount(view()), c.rows);
        EXPECT_EQ(okEnabled(), c.rows > 0);
        // Clicks on rows that are not there change nothing.
        GtkTreePath* path = gtk_tree_path_new_from_string("7:3");
        w.clickRowCheckBox(path);
        gtk_tree_path_free(path);
        w.clickRowCheckBox(nullptr);
        for (int col = 0; col < 3; ++col) {
            gtk_tree_view_column_clicked(gtk_tree_view_get_column(view(), col));
        }
        gtk_button_clicked(w.okButton());
        gtk_button_clicked(w.cancelButton());
        EXPECT_EQ(answers_.size(), 1u);
        window_.reset();
        test::pumpFor(10ms);
    }
}

TEST_F(FilesWindowTest, FilesWithoutACommonFolderAreTopRows) {
    open(makeRecord("Loose", 30, std::nullopt,
                    makeEntries({{"b.txt", 10}, {"a.txt", 20}, {"sub/c.txt", 5}})));
    // Without a shared folder each first path part is a top row: b.txt, a.txt and sub.
    EXPECT_EQ(gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view()), nullptr), 3);
    // Sorting by name puts the folder sub first, then a.txt and b.txt.
    gtk_tree_view_column_clicked(gtk_tree_view_get_column(view(), 0));
    EXPECT_EQ(listing(view()), (std::vector<std::string>{"sub", "  c.txt", "a.txt", "b.txt"}));
    click({"sub"});
    click({"a.txt"});
    gtk_button_clicked(window_->okButton());
    // Entry order is b.txt, a.txt, sub/c.txt. Unchecking sub and a.txt writes 1, 0, 0.
    EXPECT_EQ(prios(), (std::vector<int>{1, 0, 0}));
}

// What a mapped widget shows on the screen, as RGB bytes with its size.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    bool operator==(const Picture&) const = default;
};

// Reads the widget's allocation back from its GdkWindow and keeps three bytes per pixel, dropping
// any alpha. Pixels are addressed through the row stride, since rows may carry padding past width
// times channels.
Picture pictureOf(GtkWidget* widget) {
    Picture p;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // An unrealized widget or a zero-sized allocation gives an empty picture. Two empty pictures
    // compare equal, which is why the test checks for a non-empty size.
    if (!gdk || a.width <= 0 || a.height <= 0) return p;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, a.x, a.y, a.width, a.height);
    if (!pixbuf) return p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const guchar* px = data + y * stride + x * channels;
            p.pixels.insert(p.pixels.end(), px, px + 3);
        }
    }
    g_object_unref(pixbuf);
    return p;
}

// A name with a right-to-left override ("gpj.exe" that would read
// "exe.jpg") looks on screen exactly like the same name with a visible
// U+FFFD in its place, in the name label and in the file rows, and not like
// the override obeyed.
TEST_F(FilesWindowTest, BidiControlsInNamesAreShownNotObeyed) {
    const std::string disguised = "invoice\u202Egpj.exe";
    const std::string visible = "invoice\uFFFDgpj.exe";
    auto show = [&](const std::string& name) {
        auto& w = open(makeRecord(name, 2000, std::nullopt,
                                  makeEntries({{name + "/" + name, 1000}, {name + "/b", 1000}})));
        w.present();
        EXPECT_TRUE(test::pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); }));
        // Lets the window draw for 300 ms after mapping before its pixels are read.
        test::pumpFor(300ms);
        return std::make_pair(pictureOf(GTK_WIDGET(w.nameLabel())),
                              pictureOf(GTK_WIDGET(w.treeView())));
    };
    const char* binaryDir = std::getenv("TVF_TEST_BINARY_DIR");
    const std::string dir = std::string(binaryDir ? binaryDir : ".") + "/artifacts";
    std::filesystem::create_directories(dir);

    auto [disguisedLabel, disguisedRows] = show(disguised);
    // The label holds the name with U+FFFD in place of the override, as text and not only as
    // drawn.
    EXPECT_EQ(labelText(window_->nameLabel()), visible);
    // The folder and the file both carry the disguised name, and both are found under the visible
    // name.
    EXPECT_EQ(row({visible, visible}).name, visible);
    test::saveWindowPicture(GTK_WIDGET(window_->window()), dir + "/files-window-bidi.png");
    window_.reset();
    auto [visibleLabel, visibleRows] = show(visible);
    window_.reset();
    ASSERT_GT(disguisedLabel.pixels.size(), 0u);
    EXPECT_TRUE(disguisedLabel == visibleLabel);
    EXPECT_TRUE(disguisedRows == visibleRows);

    // In a plain label the override is obeyed: the name looks different from
    // the same name with an invisible zero-width space in its place. So the
    // pictures above would differ had the window obeyed it.
    GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A control window of two bold, left-aligned labels with a 12-pixel border: the name with the
    // override and the name with a zero-width space in its place.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_container_add(GTK_CONTAINER(plain), box);
    std::vector<GtkWidget*> labels;
    for (const std::string& text : {disguised, std::string("invoice\u200Bgpj.exe")}) {
        GtkWidget* label = gtk_label_new(text.c_str());
        PangoAttrList* bold = pango_attr_list_new();
        pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        gtk_label_set_attributes(GTK_LABEL(label), bold);
        pango_attr_list_unref(bold);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
        labels.push_back(label);
    }
    gtk_widget_show_all(plain);
    ASSERT_TRUE(test::pumpUntil([&] { return gtk_widget_get_mapped(plain); }));
    test::pumpFor(300ms);
    Picture obeyed = pictureOf(labels[0]), inPlace = pictureOf(labels[1]);
    gtk_widget_destroy(plain);
    ASSERT_GT(obeyed.pixels.size(), 0u);
    // With equal widths, the two pictures can differ only in where the glyphs fall, which shows
    // the plain label reordered them.
    EXPECT_EQ(obeyed.width, inPlace.width);
    EXPECT_FALSE(obeyed == inPlace);
}

TEST_F(FilesWindowTest, SavesAPictureOfTheWindow) {
    // The folder is a real temporary directory, so the saved picture shows a free-space figure.
    // Unchecking b.txt makes cd1 and Album mixed in the picture.
    auto& w = openAlbum(std::filesystem::temp_directory_path().string());
    click({"Album", "cd1", "b.txt"});
    w.present();
    ASSERT_TRUE(test::pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); }));
    test::pumpFor(300ms);
    const char* binaryDir = std::getenv("TVF_TEST_BINARY_DIR");
    const std::string dir = std::string(binaryDir ? binaryDir : ".") + "/artifacts";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/files-window.png";
    ASSERT_TRUE(test::saveWindowPicture(GTK_WIDGET(w.window()), file));
    // The saved PNG must be larger than 1000 bytes.
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

}  // namespace
}  // namespace tvf
