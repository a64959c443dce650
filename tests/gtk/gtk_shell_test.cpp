// The desktop shell with the real core, engine and page: bridge both ways,
// the file selection window, panels, status item, notifications and quit.
#include <gtest/gtest.h>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <thread>

#include "engine/torrent_engine.h"
#include "engine/torrent_fixture.h"
#include "fake_desktop_services.h"
#include "folder_writes.h"
#include "gtk_shell_fixture.h"
#include "shell/gtk/desktop_app.h"
#include "shell/gtk/files_window.h"
#include "shell/gtk/main_menu.h"
#include "shell/gtk/panels.h"
#include "shell/gtk/status_item.h"
#include "shell/gtk/web_bridge.h"
#include "store/download_info.h"
#include "system/app_version.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

// Wraps the version in a JSON string literal, quotes included, because runScript hands back each
// result as JSON text. For example, a page answer of the version string compares equal only to its
// quoted form.
std::string versionJson() {
    return Json(KXAppVersion::sharedInstance().versionString()).dump();
}

std::string testPage() {
    gchar* uri = g_filename_to_uri(TVF_TEST_PAGES_DIR "/first_statement.html", nullptr, nullptr);
    std::string s = uri;
    g_free(uri);
    return s;
}

// --- The page and the bridge ---------------------------------------------------------

TEST_F(GtkShellTest, ProgramPageLoadsAndAnswersCommands) {
    // With no arguments, start() loads the program's own page and keeps the preferences written
    // into the test home.
    start();
    // The command returns a promise, so the script awaits it. Its JSON-encoded result must equal
    // the core's version string.
    EXPECT_EQ(runScript(view(), "return await external.GetCurrentVersion();"), versionJson());
    // Exactly the 33 commands, frozen; nothing else of the delegate.
    EXPECT_EQ(runScript(view(), "return Object.keys(external).length;"), "33");
    EXPECT_EQ(runScript(view(), "return Object.isFrozen(external);"), "true");
    // getPrefs stands for a delegate member that is not one of the commands, so the page sees
    // nothing under that name.
    EXPECT_EQ(runScript(view(), "return typeof external.getPrefs;"), "\"undefined\"");
    // Because the object is frozen, the assignment has no effect, and the command is still a
    // function when read back.
    EXPECT_EQ(runScript(view(), "external.AddTorrent = null; return typeof external.AddTorrent;"),
              "\"function\"");
    // Results: string, boolean, undefined for commands without one.
    EXPECT_EQ(runScript(view(), "return typeof (await external.IsStartupApp());"), "\"boolean\"");
    // A command with no result resolves to undefined. The text holds a format-like marker that
    // must pass through without breaking the call.
    EXPECT_EQ(runScript(view(), "return await external.log('from the page %@');"), "undefined");
    // getSettings answers with JSON text that the page parses itself. The folder must be the one
    // written into the test home's preferences, home + "/dl".
    EXPECT_EQ(runScript(view(), "return JSON.parse(await external.getSettings()).downloadFolder;"),
              Json(downloadFolder()).dump());
    // A wrong argument type is refused without effect.
    EXPECT_EQ(runScript(view(),
                        "try { await external.StopTorrent(5); return 'answered'; }"
                        " catch (e) { return 'refused'; }"),
              "\"refused\"");
    // The page took the start-up call and shows its interface.
    EXPECT_TRUE(pumpUntil([&] {
        // The page marks its root element with the class "ready" once it has handled the start-up
        // call from the core.
        return runScript(view(), "return document.documentElement.classList.contains('ready');") ==
               "true";
    }));
    // This pause gives the view time to draw before its picture is taken, so the saved image shows
    // the finished interface.
    pumpFor(std::chrono::milliseconds(500));
    // The picture goes to the artifacts folder for people to look at; the test checks only that it
    // was written.
    EXPECT_TRUE(saveViewPicture(view(), artifactsDir() + "/main-window.png"));
}

TEST_F(GtkShellTest, FirstStatementReachesTheCoreAndPageCallsKeepTheirOrder) {
    // In the test page, the first statement calls the core and keeps the promise in
    // window.firstVersion. So the core must answer calls made before the page finished loading.
    start(testPage());
    EXPECT_EQ(runScript(view(), "return await window.firstVersion;"), versionJson());

    // From another thread, as the engine calls the page, then from this one.
    std::thread([&] {
        // callJsOnMainThreadWithArgs may be called off the main thread; the calls are run later on
        // the main loop, in the order given. Each argument is JSON text, and the page receives it
        // as text, so Record stores exactly the string given here.
        delegate->callJsOnMainThreadWithArgs(NKTJSCallArgs("Record", "\"one\""));
        // A page function that throws, and a name the page lacks, must not stop the calls queued
        // after them. Neither adds to received.
        delegate->callJsOnMainThreadWithArgs(NKTJSCallArgs("Throws"));
        delegate->callJsOnMainThreadWithArgs(NKTJSCallArgs("NotDefined", "{}"));
        delegate->callJsOnMainThreadWithArgs(NKTJSCallArgs("Record"));
    }).join();
    // This argument holds a single quote, a double quote, a closing script tag and U+2028, each of
    // which can break a script built by joining strings. It must arrive unchanged.
    delegate->callJsOnMainThreadWithArgs(
        NKTJSCallArgs("Record", "{\"quote\":\"'\\\"</script>\\u2028\"}"));
    for (int i = 0; i < 200; ++i) {
        delegate->callJsOnMainThreadWithArgs(NKTJSCallArgs("Record", std::to_string(i)));
    }
    // 203 entries = "one" + the call without an argument + the quote object + 200 numbers. The
    // Throws and NotDefined calls add nothing.
    ASSERT_TRUE(pumpUntil([&] { return runScript(view(), "return received.length;") == "203"; }));
    Json got = Json::parse(runScript(view(), "return received;"));
    EXPECT_EQ(got[0], "\"one\"");
    // A call made with no argument is recorded as null once received is turned into JSON.
    EXPECT_TRUE(got[1].is_null());  // called with no argument
    EXPECT_EQ(got[2], "{\"quote\":\"'\\\"</script>\\u2028\"}");
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[3 + i], std::to_string(i));
}

TEST_F(GtkShellTest, ViewNeverLeavesThePage) {
    start(testPage());
    // The page's URI is copied before the page tries to navigate away, so it can be compared
    // afterwards.
    std::string page = webkit_web_view_get_uri(view());
    // Port 9 on the loopback address is only a target for the navigation; the shell must refuse it
    // both here and for the popup below.
    runScript(view(), "location.href = 'http://127.0.0.1:9/elsewhere'; return 1;");
    runScript(view(), "window.open('http://127.0.0.1:9/popup'); return 1;");
    // 1.5 s is given so that a navigation that was not blocked would have time to replace the URI.
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(webkit_web_view_get_uri(view()), page);
    // The command object still being there shows that the page was not replaced by another
    // document.
    EXPECT_EQ(runScript(view(), "return typeof external.AddTorrent;"), "\"function\"");
}

TEST(GtkWebBridge, OtherPagesCannotReachTheCommands) {
    // This sets HOME and the XDG folders to the temporary home before GTK and WebKit start, as the
    // fixture's tests do through SetUp.
    gtkTestHome();
    gtk_init(nullptr, nullptr);
    int calls = 0;
    // The bridge serves only the page at this URI, while the test loads a different page. The
    // handler counts every call that reaches it.
    gtk::WebBridge bridge("file:///nowhere/main.html",
                          [&](const std::string&, const Json&, BridgeAnswer answer) {
                              ++calls;
                              // The handler answers at once, so any call that got through would
                              // make the script return 'answered'.
                              answer(BridgeReply{Json("answer"), std::nullopt});
                          });
    webkit_web_view_load_uri(bridge.view(), testPage().c_str());
    bool loaded = false;
    // The unary + turns the capture-free lambda into a plain function pointer, which G_CALLBACK
    // needs. The flag is set on WEBKIT_LOAD_FINISHED.
    g_signal_connect(bridge.view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));
    EXPECT_EQ(runScript(bridge.view(),
                        "try { await external.GetCurrentVersion(); return 'answered'; }"
                        " catch (e) { return 'refused'; }"),
              "\"refused\"");
    // The refusal happened before the handler ran; it was not an answer turned into an error
    // afterwards.
    EXPECT_EQ(calls, 0);
}

TEST(GtkWebBridge, PageCallScriptKeepsArgumentsExact) {
    // scriptForCalls writes one call(...) per entry, in order, with each argument's JSON text as a
    // JavaScript string literal. For example, the argument "x\n" (quote, x, backslash, n, quote)
    // becomes "\"x\\n\"", with every quote and backslash escaped once more.
    std::string script = gtk::WebBridge::scriptForCalls(
        {NKTJSCallArgs("A"), NKTJSCallArgs("B", "\"x\\n\""), NKTJSCallArgs("C", "</script>")});
    EXPECT_NE(script.find("call(\"A\");"), std::string::npos);
    EXPECT_NE(script.find("call(\"B\", \"\\\"x\\\\n\\\"\");"), std::string::npos);
    // These two checks require the calls to appear in the script in the order they were given.
    EXPECT_LT(script.find("call(\"A\""), script.find("call(\"B\""));
    EXPECT_LT(script.find("call(\"B\""), script.find("call(\"C\""));
}

// --- Files, links and drops ----------------------------------------------------------

struct TwoTorrents : GtkShellTest {
    // Each torrent has one file inside the subfolder "a" (40000 bytes) and one at its top level
    // (30000 bytes), under a folder named after the torrent.
    MadeTorrent make(const std::string& name) {
        return makeTorrent(dir.path(), name,
                           {{name + "/a/one.bin", 40000}, {name + "/b.bin", 30000}});
    }
    TempDir dir;
};

TEST_F(TwoTorrents, FileSelectionWindowOkStartsWithTheChosenFiles) {
    // The preferences written into the home turn confirmation off; this test turns it on so that
    // opening a torrent shows the file selection window.
    start(gtk::pageUri(), {{"shouldConfirmTorrentAdd", true}});
    MadeTorrent t = make("Chosen");
    ASSERT_TRUE(delegate->openFile(t.torrentFile));
    // The shell keeps one file selection window per torrent hash and returns null once that window
    // is closed.
    ASSERT_TRUE(pumpUntil([&] { return shell->filesWindow(t.hash) != nullptr; }));
    gtk::FilesInTorrentWindow* window = shell->filesWindow(t.hash);
    // The name is wrapped in U+2068 and U+2069, which isolate its text direction from the title
    // around it.
    EXPECT_EQ(std::string(gtk_window_get_title(window->window())),
              "Add torrent: \u2068Chosen\u2069");
    // The window needs a moment to draw before its picture is taken.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(saveWindowPicture(GTK_WIDGET(window->window()),
                                  artifactsDir() + "/file-selection-window.png"));

    // Folders come first: row 0:0 is the folder "a".
    GtkTreePath* folder = gtk_tree_path_new_from_string("0:0");
    // Clicking the folder's check box unticks the folder "a" together with the file under it.
    window->clickRowCheckBox(folder);
    gtk_tree_path_free(folder);
    gtk_button_clicked(window->okButton());
    ASSERT_TRUE(pumpUntil([&] { return shell->filesWindow(t.hash) == nullptr; }));

    // ltController gives the engine the delegate started; the torrent is looked up in its
    // libtorrent session.
    auto engine = delegate->ltController();
    ASSERT_TRUE(engine);
    lt::torrent_info ti(t.torrentFile);
    std::vector<lt::download_priority_t> prios;
    ASSERT_TRUE(pumpUntil([&] {
        // The handle can appear before its file priorities are set or while it is still paused, so
        // the wait covers all three conditions.
        lt::torrent_handle h = engine->session()->find_torrent(ti.info_hashes().get_best());
        if (!h.is_valid()) return false;
        prios = h.get_file_priorities();
        return !prios.empty() && !(h.flags() & lt::torrent_flags::paused);
    }));
    const auto& files = ti.files();
    // Pad files are skipped because they are not shown in the window. Only the file under "/a/"
    // must have priority dont_download.
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        std::string path = files.file_path(i);
        bool inFolderA = path.find("/a/") != std::string::npos;
        // file_index_t is a strong type, so it passes through int to index the priority vector.
        EXPECT_EQ(prios[static_cast<size_t>(static_cast<int>(i))] == lt::dont_download, inFolderA)
            << path;
    }
    // Pressing OK records that the user confirmed the addition.
    EXPECT_EQ(engine->downloadInfoByString(t.hash)->addConfirmed(), TVFAddUserConfirmed);
}

TEST_F(TwoTorrents, FileSelectionWindowCancelRemovesTheDownload) {
    start(gtk::pageUri(), {{"shouldConfirmTorrentAdd", true}});
    MadeTorrent t = make("Declined");
    ASSERT_TRUE(delegate->openFile(t.torrentFile));
    ASSERT_TRUE(pumpUntil([&] { return shell->filesWindow(t.hash) != nullptr; }));
    auto engine = delegate->ltController();
    // The download is already in the engine while the window waits, so Cancel has to remove it
    // rather than merely skip adding it.
    ASSERT_TRUE(engine->downloadInfoByString(t.hash));
    gtk_button_clicked(shell->filesWindow(t.hash)->cancelButton());
    ASSERT_TRUE(pumpUntil([&] { return shell->filesWindow(t.hash) == nullptr; }));
    // The removal finishes on a later turn of the main loop, so the test waits for it.
    EXPECT_TRUE(pumpUntil([&] { return !engine->downloadInfoByString(t.hash); }));
}

TEST_F(TwoTorrents, DroppedTorrentFilesAreAddedAndOthersRefused) {
    start();
    MadeTorrent x = make("DropX"), y = make("DropY");
    std::string notes = dir.path() + "/notes.txt";
    std::ofstream(notes) << "notes";
    // The file that is not a torrent is named in an alert.
    std::vector<std::string> alerts;
    // Only message dialogs are answered, and each one's text is recorded, so the test can tell
    // which alerts the drop caused.
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        if (!GTK_IS_MESSAGE_DIALOG(d)) return std::nullopt;
        alerts.push_back(dialogText(d));
        return GTK_RESPONSE_OK;
    });
    // The result is true because the batch holds torrent files, even though one path in it is
    // refused.
    EXPECT_TRUE(shell->handleDroppedPaths({x.torrentFile, y.torrentFile, notes}));
    auto engine = delegate->ltController();
    EXPECT_TRUE(pumpUntil([&] {
        return engine->downloadInfoByString(x.hash) && engine->downloadInfoByString(y.hash) &&
               !alerts.empty();
    }));
    // Exactly one alert is shown, for notes.txt; the two torrent files cause none.
    EXPECT_EQ(alerts, std::vector<std::string>{"This can't be downloaded"});
    // A folder on its own, or a single file that is not a torrent, gives false.
    EXPECT_FALSE(shell->handleDroppedPaths({dir.path()}));
    EXPECT_FALSE(shell->handleDroppedPaths({notes}));
}

TEST_F(TwoTorrents, OpenPanelAddsTheChosenFilesAndRemembersTheFolder) {
    start();
    MadeTorrent x = make("PanelX"), y = make("PanelY");
    // The panel runs as the desktop's file chooser; this one is GTK's own
    // (no portal here). First cancelled in the torrents' folder, then used.
    bool confirm = false;
    // Counts the responder's 50 ms ticks for the current file chooser, so that the steps below
    // happen after the chooser has had time to show.
    int seenTicks = 0;
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        if (!GTK_IS_FILE_CHOOSER(d)) return std::nullopt;
        auto* chooser = GTK_FILE_CHOOSER(d);
        // First tick: the chooser is pointed at the torrents' folder, and the responder waits
        // before acting.
        if (seenTicks++ == 0) {
            gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
            return std::nullopt;
        }
        // While confirm is false, the chooser is cancelled on the 10th tick. Resetting the count
        // makes the next chooser start over at its first tick.
        if (seenTicks == 10 && !confirm) {
            seenTicks = 0;
            return GTK_RESPONSE_CANCEL;
        }
        // When confirming, only x is selected on the 10th tick. The chooser is accepted on the
        // 20th tick, about 0.5 s later.
        if (seenTicks == 10) {
            gtk_file_chooser_select_filename(chooser, x.torrentFile.c_str());
        }
        if (seenTicks < 20) return std::nullopt;
        seenTicks = 0;
        return GTK_RESPONSE_ACCEPT;
    });
    auto& prefs = PreferenceStore::standard();
    runScript(view(), "await external.AddTorrentsFromLocalFiles(null); return 1;");
    // Even when cancelled, the folder that the chooser showed is stored as openTorrentsFolder.
    ASSERT_TRUE(pumpUntil([&] { return prefs.stringForKey("openTorrentsFolder") == dir.path(); }));
    auto engine = delegate->ltController();
    EXPECT_FALSE(engine->downloadInfoByString(x.hash));

    confirm = true;
    runScript(view(), "await external.AddTorrentsFromLocalFiles(null); return 1;");
    EXPECT_TRUE(pumpUntil([&] { return engine->downloadInfoByString(x.hash) != nullptr; }));
    // Only the selected file is added; y, in the same folder, is not.
    EXPECT_FALSE(engine->downloadInfoByString(y.hash));
}

TEST_F(GtkShellTest, LinksPanelKeepsOnlyInvalidLines) {
    start();
    // 40 hex characters make a well-formed info hash, which the engine later uses as the
    // download's key.
    std::string hash(40, 'c');
    std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=linked";
    std::string noExtension = "http://127.0.0.1:9/no-extension";
    std::string capital = "Magnet:?xt=urn:btih:" + std::string(40, 'd');

    shell->showLinksPanel();
    gtk::LinksPanel* panel = shell->linksPanel();
    ASSERT_TRUE(panel && panel->isShown());
    // The panel text holds a blank line and ends with a newline; these are used to check how the
    // text is rewritten below.
    panel->setText(magnet + "\n\n" + noExtension + "\n" + capital + "\n");
    std::string alert;
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        if (!GTK_IS_MESSAGE_DIALOG(d)) return std::nullopt;
        alert = dialogText(d);
        return GTK_RESPONSE_OK;
    });
    // pressOk returns only after the alert has been answered, because the responder answers it
    // from the alert's own main loop.
    panel->pressOk();
    EXPECT_EQ(alert, "Invalid URL(s), please correct !");
    // The valid magnet and the blank line are removed. The two invalid links stay, joined by a
    // single newline and with no trailing one.
    EXPECT_EQ(panel->text(), noExtension + "\n" + capital);
    EXPECT_TRUE(panel->isShown());
    auto engine = delegate->ltController();
    // The magnet link is added under its hash even though other lines were refused.
    EXPECT_TRUE(pumpUntil([&] { return engine->downloadInfoByString(hash) != nullptr; }));

    // Cancel empties the panel and closes it.
    panel->pressCancel();
    EXPECT_FALSE(panel->isShown());
    EXPECT_EQ(panel->text(), "");
}

TEST_F(GtkShellTest, DownloadFolderChooserRefusesSpecialFoldersAndSavesTheChoice) {
    start();
    std::string chosen = home + "/chosen downloads";
    fs::create_directories(chosen);
    std::vector<std::string> seen;
    // step is 0 while the first chooser shows the applications folder and 1 after that. ticks
    // counts down the wait before each acceptance.
    int step = 0, ticks = 0;
    GtkDialog* shown = nullptr;
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        if (GTK_IS_MESSAGE_DIALOG(d)) {
            seen.push_back(dialogText(d));
            return GTK_RESPONSE_OK;
        }
        if (!GTK_IS_FILE_CHOOSER(d)) return std::nullopt;
        // First the applications folder (refused), then a usable one; the
        // chooser is given a moment to show the folder before confirming.
        if (shown != d || ticks == 0) {
            shown = d;
            ticks = 10;
            const std::string folder = step == 0 ? std::string(kApplicationsDirectory) : chosen;
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
            return std::nullopt;
        }
        if (--ticks > 0) return std::nullopt;
        ++step;
        return GTK_RESPONSE_ACCEPT;
    });
    // SetDownloadFolder resolves only after the refusal, the second chooser and the save are done,
    // so the checks below can follow directly.
    EXPECT_EQ(runScript(view(), "await external.SetDownloadFolder(); return 1;"), "1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("The folder ") + kApplicationsDirectory +
                           " can't be used as download folder");
    EXPECT_TRUE(pumpUntil(
        [&] { return PreferenceStore::standard().stringForKey("downloadFolder") == chosen; }));
    // Choosing the folder also creates its .resume subfolder, which holds the saved state.
    EXPECT_TRUE(fs::is_directory(chosen + "/.resume"));
}

TEST_F(GtkShellTest, QuitConfirmationAnswersAndAlertsWait) {
    start();
    DialogResponder no([&](GtkDialog* d) -> std::optional<int> {
        return dialogText(d) == "Quit?" ? std::optional<int>(GTK_RESPONSE_NO) : std::nullopt;
    });
    // runQuitConfirmation runs a modal dialog and answers false for "No". answered shows that the
    // dialog appeared exactly once.
    EXPECT_FALSE(shell->runQuitConfirmation());
    EXPECT_EQ(no.answered, 1);
    DialogResponder ok([&](GtkDialog* d) -> std::optional<int> {
        return dialogText(d) == "Note" ? std::optional<int>(GTK_RESPONSE_OK) : std::nullopt;
    });
    // runAlert returns once its alert is dismissed; that is why the count can be checked right
    // after it.
    shell->runAlert("Note", "Something to read.");
    EXPECT_EQ(ok.answered, 1);
}

// --- Main menu ------------------------------------------------------------------------

// Presses a key with Ctrl on the main window: the key event goes through
// GTK's own event dispatch, as one from the X server does, to whatever holds
// the focus.
void pressCtrlKey(GtkWindow* window, guint key) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The window must be realized to have a GdkWindow, which the events are addressed to.
    ASSERT_TRUE(gdk);
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The keymap gives the hardware keycode and group for the keyval, so the event carries the
    // same fields as a real key press. The first entry is used.
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys,
                                                  &count) &&
                count > 0);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // Each event holds its own reference to the window, which gdk_event_free drops.
        event->key.window = GDK_WINDOW(g_object_ref(gdk));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = GDK_CONTROL_MASK;
        event->key.keyval = key;
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        // The events come from the default seat's keyboard device, as key events from the display
        // server do.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

TEST_F(GtkShellTest, MainMenuShowsTheTabsAndQuitsAfterAsking) {
    start(testPage());
    // The page's tab functions are replaced by recorders of name and argument count, so the test
    // can check what the menu and the keys call and that each call has no argument.
    runScript(view(),
              "window.shown = [];"
              "for (const n of ['ShowFindTab', 'ShowDownloadTab', 'ShowPlayTab',"
              "                 'ShowSettingsTab'])"
              "  window[n] = function () { window.shown.push(n + ':' + arguments.length); };"
              "return 1;");
    gtk::MainMenu* menu = shell->mainMenu();
    ASSERT_NE(menu, nullptr);
    // The items, with the keys they show.
    const char* labels[] = {"_Find", "_Downloads", "_Play", "_Settings"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(gtk_menu_item_get_label(menu->tabItem(i)), labels[i]);
    }
    EXPECT_STREQ(gtk_menu_item_get_label(menu->quitItem()), "_Quit");

    // Chosen from the menu: each page function arrives, without argument.
    for (int i : {3, 0, 2, 1}) gtk_menu_item_activate(menu->tabItem(i));
    const char* byMenu =
        R"(["ShowSettingsTab:0","ShowFindTab:0","ShowPlayTab:0","ShowDownloadTab:0"])";
    EXPECT_TRUE(pumpUntil([&] { return runScript(view(), "return window.shown;") == byMenu; }))
        << runScript(view(), "return window.shown;");

    // Ctrl+1 .. Ctrl+4, with the page holding the focus.
    runScript(view(), "window.shown = []; return 1;");
    // The web view holds the focus, so the shortcuts must work even while the page has the
    // keyboard.
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    for (guint key : {GDK_KEY_4, GDK_KEY_2, GDK_KEY_1, GDK_KEY_3})
        pressCtrlKey(shell->mainWindow(), key);
    const char* byKeys =
        R"(["ShowSettingsTab:0","ShowDownloadTab:0","ShowFindTab:0","ShowPlayTab:0"])";
    EXPECT_TRUE(pumpUntil([&] { return runScript(view(), "return window.shown;") == byKeys; }))
        << runScript(view(), "return window.shown;");

    // Quit asks first: "No" keeps the program running ...
    std::vector<std::string> asked;
    // answer is read by reference on every tick; it is switched to "Yes" before the second quit.
    int answer = GTK_RESPONSE_NO;
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        asked.push_back(dialogText(d));
        return answer;
    });
    pressCtrlKey(shell->mainWindow(), GDK_KEY_q);
    ASSERT_TRUE(pumpUntil([&] { return responder.answered == 1; }));
    // The pause shows that answering "No" leads to no termination afterwards.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(asked, std::vector<std::string>{"Quit?"});
    EXPECT_EQ(shell->terminateCount(), 0);
    EXPECT_FALSE(delegate->isQuitting());
    // ... "Yes" quits in order.
    answer = GTK_RESPONSE_YES;
    gtk_menu_item_activate(menu->quitItem());
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_EQ(asked, (std::vector<std::string>{"Quit?", "Quit?"}));
    // The quit wrote the list of downloads into the download folder's .resume folder.
    EXPECT_TRUE(fs::exists(downloadFolder() + "/.resume/.ltData"));
}

// --- Status item, notifications, window ------------------------------------------------

TEST_F(GtkShellTest, StatusItemFollowsTheSettingsOneAtATime) {
    FakeDesktopServices desktop;
    // The fake services own their names on the private bus; the test waits until they do before
    // the shell starts.
    ASSERT_TRUE(pumpUntil([&] { return desktop.ready(); }));
    start(gtk::pageUri(), {{"enableSystemTray", true}});
    ASSERT_NE(shell->statusItem(), nullptr);
    shell->setStatusItemShown(true);
    ASSERT_TRUE(pumpUntil([&] { return desktop.statusItems.size() == 1; }));

    // "Quit", a separator, "Hide" / "Show".
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell->statusItem()->menu()));
    // The menu holds three items: Quit, a separator and the show/hide item.
    ASSERT_EQ(g_list_length(items), 3u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Quit");
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items->next->data));
    g_list_free(items);
    GtkMenuItem* showOrHide = shell->statusItem()->showOrHideItem();
    EXPECT_STREQ(gtk_menu_item_get_label(showOrHide), "Hide");
    gtk_menu_item_activate(showOrHide);
    EXPECT_TRUE(shell->isHidden());
    EXPECT_STREQ(gtk_menu_item_get_label(showOrHide), "Show");
    gtk_menu_item_activate(showOrHide);
    EXPECT_FALSE(shell->isHidden());
    EXPECT_STREQ(gtk_menu_item_get_label(showOrHide), "Hide");

    // Settings switch it off at once and back on with a fresh item.
    delegate->saveSettings("{\"enableSystemTray\":false}");
    ASSERT_TRUE(pumpUntil([&] { return shell->statusItem() == nullptr; }));
    delegate->saveSettings("{\"enableSystemTray\":true}");
    // Saving true twice must create only one new item, so the count stays at 2 even after a
    // further 0.5 s.
    delegate->saveSettings("{\"enableSystemTray\":true}");
    ASSERT_TRUE(pumpUntil([&] { return desktop.statusItems.size() == 2; }));
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(desktop.statusItems.size(), 2u);

    // The item's "Quit" quits without asking (the menu's Quit asks).
    DialogResponder anyDialog([&](GtkDialog*) -> std::optional<int> { return GTK_RESPONSE_NO; });
    GList* again = gtk_container_get_children(GTK_CONTAINER(shell->statusItem()->menu()));
    gtk_menu_item_activate(GTK_MENU_ITEM(again->data));
    g_list_free(again);
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_EQ(anyDialog.answered, 0);
}

// Whether a name has an owner on the private session bus.
bool busNameHasOwner(const char* name) {
    // Any failure to reach the bus or get a reply is treated as "no owner".
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Counts the warnings and criticals any library logs through GLib while it
// exists (one writer per process; it passes every message on as before).
class GLibWarningCounter {
  public:
    // GLib allows the writer function to be set only once per process, hence the static flag. Each
    // new counter then points the shared writer at its own list, replacing any earlier one.
    GLibWarningCounter() {
        static bool installed = false;
        if (!installed) {
            installed = true;
            g_log_set_writer_func(
                [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
                    // Only warnings, criticals and errors are kept, taken from the MESSAGE field.
                    // The lock is needed because any thread may log.
                    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
                        for (gsize i = 0; i < n; ++i) {
                            if (g_strcmp0(fields[i].key, "MESSAGE") != 0) continue;
                            std::lock_guard lock(mutex());
                            if (current())
                                current()->push_back(static_cast<const char*>(fields[i].value));
                        }
                    }
                    // Every message is still passed to GLib's default writer, so log output is
                    // unchanged.
                    return g_log_writer_default(level, fields, n, nullptr);
                },
                nullptr, nullptr);
        }
        std::lock_guard lock(mutex());
        current() = &messages;
    }
    // After this, messages are no longer collected anywhere. With two counters alive, the first
    // one's destructor would also stop collection for the second.
    ~GLibWarningCounter() {
        std::lock_guard lock(mutex());
        current() = nullptr;
    }
    std::vector<std::string> messages;

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>*& current() {
        static std::vector<std::string>* c = nullptr;
        return c;
    }
};

TEST_F(GtkShellTest, NoStatusAreaMeansNoItemAndNoError) {
    // This desktop has no status area: nobody owns the watcher's name.
    ASSERT_FALSE(busNameHasOwner("org.kde.StatusNotifierWatcher"));
    // The counter is created before start(), so warnings logged during start-up are counted too.
    GLibWarningCounter warnings;
    start(gtk::pageUri(), {{"enableSystemTray", true}});
    ASSERT_NE(shell->statusItem(), nullptr);
    pumpFor(std::chrono::milliseconds(500));
    // The item exists, but with no watcher on the bus it cannot be placed in a status area.
    EXPECT_FALSE(shell->statusItem()->isInStatusArea());
    // The program carries on as usual.
    EXPECT_EQ(runScript(view(), "return await external.GetCurrentVersion();"), versionJson());

    // A status area that appears later shows the item that was waiting.
    {
        // The fake status area exists only inside this block and disappears from the bus when the
        // block ends.
        FakeDesktopServices desktop;
        ASSERT_TRUE(pumpUntil([&] { return desktop.ready(); }));
        ASSERT_TRUE(pumpUntil([&] { return desktop.statusItems.size() == 1; }))
            << "the item never reached the status area that appeared";
        EXPECT_TRUE(pumpUntil([&] { return shell->statusItem()->isInStatusArea(); }));
    }
    shell->setStatusItemShown(false);
    // Hiding the item removes it at once, without waiting for the main loop.
    EXPECT_EQ(shell->statusItem(), nullptr);
    pumpFor(std::chrono::milliseconds(300));
    // front() is evaluated only when the check fails, which is when the list is not empty.
    EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
}

TEST_F(GtkShellTest, NotificationsAreHeldWhileTheWindowIsActive) {
    FakeDesktopServices desktop(false);
    ASSERT_TRUE(pumpUntil([&] { return desktop.ready(); }));
    start();
    gtk_window_present(shell->mainWindow());
    // Activation depends on the window manager of the private display, so this wait is given up to
    // 10 s.
    ASSERT_TRUE(pumpUntil([&] { return shell->holdsNotifications(); }, std::chrono::seconds(10)))
        << "the main window did not become active";
    // While the window is active, the notification is held back; nothing arrives within 0.5 s.
    shell->deliverNotification("Torrent added.", "held back");
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(desktop.notifications.empty());

    // Hiding the window stops it from holding notifications, so the next one reaches the desktop's
    // notification service.
    shell->showOrHide();  // hidden: nothing holds notifications back
    ASSERT_FALSE(shell->holdsNotifications());
    shell->deliverNotification("Torrent completed.", "Big Buck Bunny");
    ASSERT_TRUE(pumpUntil([&] { return desktop.notifications.size() == 1; }));
    EXPECT_EQ(desktop.notifications[0].title, "Torrent completed.");
    EXPECT_EQ(desktop.notifications[0].body, "Big Buck Bunny");
}

TEST_F(GtkShellTest, TitleIconAndBringToFront) {
    start(testPage());
    EXPECT_EQ(std::string(gtk_window_get_title(shell->mainWindow())), "TovinFenn");
    // The page changes the main window's title through the bridge, and the title is read back
    // right away.
    runScript(view(), "await external.SetTitle('Tovin Fenn - 2 downloads'); return 1;");
    EXPECT_EQ(std::string(gtk_window_get_title(shell->mainWindow())), "Tovin Fenn - 2 downloads");
    shell->changeIcon("StatusIcon");
    EXPECT_NE(gtk_window_get_icon(shell->mainWindow()), nullptr);
    // A name that climbs out of the icon folder gives no icon and leaves the window without one.
    shell->changeIcon("../../etc/passwd");
    EXPECT_EQ(gtk_window_get_icon(shell->mainWindow()), nullptr);

    // Bringing forward a window that shows its page does not reload it.
    runScript(view(), "window.marker = 7; return 1;");
    // The window is iconified and then brought forward. The marker set in the page surviving shows
    // that the page was not reloaded.
    gtk_window_iconify(shell->mainWindow());
    shell->bringMainWindowToFront();
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(runScript(view(), "return window.marker;"), "7");
}

TEST_F(GtkShellTest, ClosingTheMainWindowQuitsInOrderAndRemembersTheFrame) {
    start();
    TempDir dir;
    MadeTorrent t = makeTorrent(dir.path(), "Closing", {{"Closing/c.bin", 40000}});
    ASSERT_TRUE(delegate->openFile(t.torrentFile));
    auto engine = delegate->ltController();
    ASSERT_TRUE(pumpUntil([&] { return engine->downloadInfoByString(t.hash) != nullptr; }));
    // The resized size, 900 × 640, is what the saved frame must hold after the quit.
    gtk_window_resize(shell->mainWindow(), 900, 640);
    pumpFor(std::chrono::milliseconds(500));

    std::string resume = downloadFolder() + "/.resume/";
    // FolderWrites records the order of writes into the resume folder; ok() tells whether it is
    // recording.
    FolderWrites writes(resume);
    ASSERT_TRUE(writes.ok());
    // The download is active: closing asks first (window_close_test.cpp).
    DialogResponder yes([](GtkDialog*) -> std::optional<int> { return GTK_RESPONSE_YES; });
    gtk_window_close(shell->mainWindow());
    // The window goes away first; the quit's saving follows.
    ASSERT_TRUE(pumpUntil([&] { return shell->isHidden(); }));
    EXPECT_EQ(shell->terminateCount(), 0);
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_TRUE(fs::exists(resume + ".ltData"));
    EXPECT_TRUE(fs::exists(resume + ".session_state"));
    // In order: the download's resume data, the session state, the list.
    long resumeAt = writes.last(t.hash + ".resume");
    long stateAt = writes.last(".session_state");
    long listAt = writes.last(".ltData");
    EXPECT_GE(resumeAt, 0) << writes.text();
    EXPECT_LT(resumeAt, stateAt) << writes.text();
    EXPECT_LT(stateAt, listAt) << writes.text();
    // The frame is read back from the "MainWindow" preference, and fromJson checks it before use.
    auto frame = gtk::WindowGeometry::fromJson(PreferenceStore::standard().object("MainWindow"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 900);
    EXPECT_EQ(frame->height, 640);
}

// --- What the command line hands over ------------------------------------------------

TEST(GtkHandOver, RawArgumentsKeepLinksAndResolveFiles) {
    // Links are kept as given, spaces included. Plain paths are resolved against the given folder
    // ("x.torrent" → the folder's x.torrent, "../y.torrent" → its parent's y.torrent). File URIs
    // are decoded ("w%20x" → "w x"), and the empty argument is dropped.
    auto given = gtk::readHandedOver(
        {"magnet:?xt=urn:btih:abc&dn=a b", "x.torrent", "../y.torrent", "/abs/z.torrent",
         "file:///f/w%20x.torrent", "https://127.0.0.1/t.torrent", ""},
        "/home/ada/dl");
    EXPECT_EQ(given.links, (std::vector<std::string>{"magnet:?xt=urn:btih:abc&dn=a b",
                                                     "https://127.0.0.1/t.torrent"}));
    EXPECT_EQ(given.files,
              (std::vector<std::string>{"/home/ada/dl/x.torrent", "/home/ada/y.torrent",
                                        "/abs/z.torrent", "/f/w x.torrent"}));
    EXPECT_EQ(gtk::repairedMagnetUri("magnet:///?xt=urn:btih:abc"), "magnet:?xt=urn:btih:abc");
    EXPECT_EQ(gtk::repairedMagnetUri("magnet:?xt=urn:btih:abc"), "magnet:?xt=urn:btih:abc");
}

TEST(GtkWindowGeometry, StoredFramesAreCheckedBeforeUse) {
    struct Case {
        Json value;
        bool usable;
    };
    // A frame is usable only with all four numbers present and within range: a width of 10, a
    // string "x", a missing "y", x = 1e12 or a value that is not an object each make it unusable.
    // "maximized" may be added.
    const Case cases[] = {
        {{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}}, true},
        {{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}, {"maximized", true}}, true},
        {{{"x", 10}, {"y", 20}, {"width", 10}, {"height", 600}}, false},
        {{{"x", "10"}, {"y", 20}, {"width", 800}, {"height", 600}}, false},
        {{{"x", 10}, {"width", 800}, {"height", 600}}, false},
        {{{"x", 1e12}, {"y", 20}, {"width", 800}, {"height", 600}}, false},
        {Json("800x600"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gtk::WindowGeometry::fromJson(c.value).has_value(), c.usable) << c.value.dump();
    }
}

}  // namespace
}  // namespace tvf::test
