// The desktop program as a new user meets it: the close button asks before it
// ends transfers or, when wanted, leaves them running behind the status
// item; the first start asks before taking over magnet links and .torrent
// files; one program name; and an item nothing can open says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/dir_utils.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_fixture.h"
#include "fake_desktop_services.h"
#include "gtk_shell_fixture.h"
#include "shell/gtk/status_item.h"
#include "system/log.h"
#include "system/log_files.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

// The page's script that says whether an element is shown.
std::string shownScript(const std::string& id) {
    // Builds a script that yields "true" only when an element with that id exists and its hidden
    // property is false; a missing element gives "false", not an error. The id is pasted between
    // single quotes as it is, so it must not contain one.
    return "const e = document.getElementById('" + id + "'); return !!e && !e.hidden;";
}

class WindowClose : public GtkShellTest {
  protected:
    // Starts with one download and waits until the engine counts it as
    // transferring.
    void startWithActiveDownload(Json prefs = Json::object()) {
        start(gtk::pageUri(), std::move(prefs));
        // A single 40000-byte file gives the engine one transfer to count as running.
        MadeTorrent t = makeTorrent(dir.path(), "Active", {{"Active/a.bin", 40000}});
        ASSERT_TRUE(delegate->openFile(t.torrentFile));
        auto engine = delegate->ltController();
        // Closing before the count is above zero would take the path where no question is asked,
        // tested below.
        ASSERT_TRUE(pumpUntil([&] { return engine->runningTransfers() > 0; }))
            << "the download never counted as active";
    }

    TempDir dir;
};

TEST_F(WindowClose, ClosingAsksTheQuitQuestionWhileTransfersRun) {
    startWithActiveDownload();
    std::vector<std::string> asked;
    // Read by reference each time a dialog appears, so changing it between the two closes changes
    // the reply.
    int answer = GTK_RESPONSE_NO;
    // Records each dialog's text and replies with the current answer. Returning an empty result
    // would leave the dialog unanswered, as the file chooser case below does.
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        asked.push_back(dialogText(d));
        return answer;
    });
    // "No": the window and the transfers stay.
    gtk_window_close(shell->mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return responder.answered == 1; }));
    // The 300 ms pump after the answer lets a late hide or terminate show up before the checks
    // run.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(asked, std::vector<std::string>{"Quit?"});
    EXPECT_FALSE(shell->isHidden());
    EXPECT_FALSE(delegate->isQuitting());
    EXPECT_EQ(shell->terminateCount(), 0);
    // "Yes" quits in order.
    answer = GTK_RESPONSE_YES;
    gtk_window_close(shell->mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_EQ(asked, (std::vector<std::string>{"Quit?", "Quit?"}));
    // After an orderly quit, the engine's resume data is on disk under the download folder's
    // .resume folder.
    EXPECT_TRUE(fs::exists(downloadFolder() + "/.resume/.ltData"));
}

TEST_F(WindowClose, ClosingWithNothingTransferringQuitsWithoutAQuestion) {
    // Started with default prefs and no torrent, so nothing counts as transferring.
    start();
    // A status pass has counted the empty list.
    pumpFor(std::chrono::milliseconds(1500));
    // Any dialog is answered No, which would keep the window open, so the terminate wait below
    // would time out; the count must stay at zero.
    DialogResponder anyDialog([](GtkDialog*) -> std::optional<int> { return GTK_RESPONSE_NO; });
    gtk_window_close(shell->mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_EQ(anyDialog.answered, 0);
}

TEST_F(WindowClose, KeepRunningHidesTheWindowAndTheStatusItemBringsItBack) {
    FakeDesktopServices desktop;
    ASSERT_TRUE(pumpUntil([&] { return desktop.ready(); }));
    // With both prefs on, a tray icon exists and closing hides the window instead of asking.
    startWithActiveDownload({{"enableSystemTray", true}, {"shouldKeepRunningInStatusBar", true}});
    ASSERT_NE(shell->statusItem(), nullptr);
    // A question here would be a failure. Answering No keeps the program alive, so the counts
    // below can show it.
    DialogResponder anyDialog([](GtkDialog*) -> std::optional<int> { return GTK_RESPONSE_NO; });
    gtk_window_close(shell->mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return shell->isHidden(); }));
    // Two status passes later the program still runs and transfers, unasked.
    pumpFor(std::chrono::milliseconds(2500));
    EXPECT_EQ(anyDialog.answered, 0);
    EXPECT_FALSE(delegate->isQuitting());
    EXPECT_EQ(shell->terminateCount(), 0);
    EXPECT_GT(delegate->ltController()->runningTransfers(), 0);

    // The status item's menu shows the window again, and quits.
    GtkMenuItem* showOrHide = shell->statusItem()->showOrHideItem();
    // While the window is hidden the label reads "Show", and activating the item brings the window
    // back.
    EXPECT_STREQ(gtk_menu_item_get_label(showOrHide), "Show");
    gtk_menu_item_activate(showOrHide);
    EXPECT_FALSE(shell->isHidden());
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell->statusItem()->menu()));
    // The menu's first child is taken as the quit item. It must quit without a question even
    // though a transfer is running.
    gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
    // The list from gtk_container_get_children belongs to the caller; the menu items in it stay
    // owned by the menu.
    g_list_free(items);
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_EQ(anyDialog.answered, 0);
}

TEST_F(WindowClose, KeepRunningNeedsTheStatusIconToBringTheWindowBack) {
    // Without the tray icon nothing could show a hidden window again, so keep-running is not
    // honoured: closing asks, and Yes terminates.
    startWithActiveDownload({{"enableSystemTray", false}, {"shouldKeepRunningInStatusBar", true}});
    std::vector<std::string> asked;
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        asked.push_back(dialogText(d));
        return GTK_RESPONSE_YES;
    });
    gtk_window_close(shell->mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return shell->terminateCount() == 1; }));
    EXPECT_EQ(asked, std::vector<std::string>{"Quit?"});
}

// Records what the core asks of the desktop's registrations.
class RecordingIntegration : public TVFSystemIntegration {
  public:
    // Counts claims in an int the test owns; the pointer must outlive every integration made with
    // it.
    explicit RecordingIntegration(int* claims) : claims_(claims) {}
    // Reports the program as default only after at least one claim, so a claim alone makes the
    // later checks true.
    bool isDefaultApp() override { return *claims_ > 0; }
    void claimDefaultHandlers() override { ++*claims_; }
    // Start-at-login stays off, and installer downloads do nothing in these tests.
    bool isStartAtLogin() override { return false; }
    void setStartAtLogin(bool) override {}
    void downloadInstallerAndLaunch(const std::string&, std::function<void()>) override {}

  private:
    int* claims_;
};

TEST_F(GtkShellTest, FirstStartAsksBeforeTakingOverMagnetLinksAndTorrentFiles) {
    int claims = 0;
    // The state of a first start: the wish is on, but the question has not been asked yet.
    start(gtk::pageUri(), {{"didAskDefaultApp", false}, {"shouldSetDefaultApp", true}},
          std::make_unique<RecordingIntegration>(&claims));
    auto& prefs = PreferenceStore::standard();
    // Nothing is claimed before the user answers the page's question.
    ASSERT_TRUE(pumpUntil([&] {
        // On timeout the failure message shows the script's last answer.
        return runScript(view(), shownScript("default-app-banner")) == "true";
    })) << runScript(view(), shownScript("default-app-banner"));
    EXPECT_EQ(claims, 0);

    // Clicks the banner's yes button; the trailing return gives runScript a value to report.
    runScript(view(), "document.getElementById('default-app-yes').click(); return 1;");
    ASSERT_TRUE(pumpUntil([&] { return claims == 1; }));
    EXPECT_TRUE(
        pumpUntil([&] { return runScript(view(), shownScript("default-app-banner")) == "false"; }));
    EXPECT_TRUE(prefs.boolForKey("didAskDefaultApp"));
    EXPECT_TRUE(prefs.boolForKey("shouldSetDefaultApp"));
    // The page's settings checkbox follows the stored wish once the answer is saved.
    EXPECT_TRUE(pumpUntil([&] {
        return runScript(view(), "return document.getElementById('set-default-app').checked;") ==
               "true";
    }));

    // The next start keeps the answer: it claims again, and the page does
    // not ask.
    int claimsAtRestart = 0;
    // A second delegate on the same shell reads the stored answer: the question was asked and the
    // wish is on, so it claims once, at creation.
    auto restarted =
        TVFAppDelegate::create(*shell, std::make_unique<RecordingIntegration>(&claimsAtRestart));
    EXPECT_EQ(claimsAtRestart, 1);
    restarted.reset();
    webkit_web_view_reload(view());
    pumpFor(std::chrono::milliseconds(1500));
    // After the reload and 1.5 s of pumping, the banner stays hidden because didAskDefaultApp is
    // now true.
    EXPECT_EQ(runScript(view(), shownScript("default-app-banner")), "false");
    // The reload did not make the first integration claim again.
    EXPECT_EQ(claims, 1);
}

TEST_F(GtkShellTest, NotNowLeavesTheHandlersAloneAtEveryStart) {
    int claims = 0;
    start(gtk::pageUri(), {{"didAskDefaultApp", false}, {"shouldSetDefaultApp", true}},
          std::make_unique<RecordingIntegration>(&claims));
    ASSERT_TRUE(
        pumpUntil([&] { return runScript(view(), shownScript("default-app-banner")) == "true"; }));
    // "Not now" marks the question as asked and turns the wish off.
    runScript(view(), "document.getElementById('default-app-later').click(); return 1;");
    auto& prefs = PreferenceStore::standard();
    ASSERT_TRUE(pumpUntil([&] { return prefs.boolForKey("didAskDefaultApp"); }));
    EXPECT_FALSE(prefs.boolForKey("shouldSetDefaultApp"));
    int claimsAtRestart = 0;
    // A fresh delegate then sees the wish off and claims nothing, so both counters stay at zero.
    auto restarted =
        TVFAppDelegate::create(*shell, std::make_unique<RecordingIntegration>(&claimsAtRestart));
    restarted.reset();
    EXPECT_EQ(claims + claimsAtRestart, 0);
}

TEST_F(GtkShellTest, TheProgramHasOneName) {
    start(gtk::pageUri(), {{"enableSystemTray", true}});
    EXPECT_STREQ(gtk_window_get_title(shell->mainWindow()), "TovinFenn");
    ASSERT_NE(shell->statusItem(), nullptr);
    EXPECT_EQ(shell->statusItem()->title(), "TovinFenn");
    std::string panelTitle;
    DialogResponder responder([&](GtkDialog* d) -> std::optional<int> {
        // Other dialogs are left unanswered; only the file chooser is answered, by cancelling it.
        if (!GTK_IS_FILE_CHOOSER(d)) return std::nullopt;
        panelTitle = gtk_window_get_title(GTK_WINDOW(d));
        return GTK_RESPONSE_CANCEL;
    });
    // Adding from local files with a null argument opens the chooser whose title must carry the
    // program name.
    runScript(view(), "await external.AddTorrentsFromLocalFiles(null); return 1;");
    ASSERT_TRUE(pumpUntil([&] { return responder.answered == 1; }));
    EXPECT_EQ(panelTitle,
              "To add a torrent to TovinFenn please select one or more local .torrent files");
}

TEST_F(GtkShellTest, WhatNothingCanOpenIsExplainedToThePageAndLoggedAsAWarning) {
    // The private session has no file manager, and the test desktop no
    // application for folders or for binary files of no known type.
    start();
    TempDir dir;
    std::string file = dir.path() + "/clip.tvfnone";
    // The length argument keeps the leading zero bytes, which a plain C string would cut off at
    // the first byte. Nine bytes are written.
    std::ofstream(file, std::ios::binary) << std::string("\0\1\2binary", 9);
    MadeTorrent t = makeTorrent(dir.path(), "Shown", {{"Shown/s.bin", 20000}});
    ASSERT_TRUE(delegate->openFile(t.torrentFile));
    auto engine = delegate->ltController();
    // Waits until the engine knows the torrent by the hash that OpenContainingFolder is given
    // below.
    ASSERT_TRUE(pumpUntil([&] { return engine->downloadInfoByString(t.hash) != nullptr; }));

    // Two %s slots: the command name, then the argument as a JSON string literal. A thrown error
    // comes back as "refused: " followed by its message.
    const std::string call =
        "try { await external.%s(%s); return 'opened'; } catch (e) { return 'refused: ' + "
        "e.message; }";
    auto script = [&](const char* command, const std::string& arg) {
        std::string s = call;
        // Each find starts from the beginning, so the first replace fills the first slot and the
        // second fills the one that is left.
        s.replace(s.find("%s"), 2, command);
        // dump turns the path or hash into a quoted, escaped literal, so it stays one argument in
        // the script.
        s.replace(s.find("%s"), 2, Json(arg).dump());
        return s;
    };
    std::string played = runScript(view(), script("OpenFileDefault", file));
    // The result arrives JSON-encoded, so it opens with a quote before "refused: "; rfind at 0 is
    // a prefix check.
    EXPECT_EQ(played.rfind("\"refused: ", 0), 0u) << played;
    // Being longer than the bare prefix plus its closing quote means a reason follows.
    EXPECT_GT(played.size(), std::string("\"refused: \"").size()) << "a reason is given";
    std::string shown = runScript(view(), script("OpenContainingFolder", t.hash));
    EXPECT_EQ(shown.rfind("\"refused: ", 0), 0u) << shown;

    // In the day's warnings, never in the crash log.
    flushLogs();
    // Today's warning file in the application support folder. A missing file reads as empty, and
    // the finds then fail with the text shown.
    std::string log = DirUtils::readFile(DirUtils::applicationSupportDirectory() + "/" +
                                         logFileName(LogFileKind::Warning, Clock::now()))
                          .value_or("");
    EXPECT_NE(log.find(" | Can't open " + file + ": "), std::string::npos) << log;
    // The refusal to show a folder names the download folder.
    EXPECT_NE(log.find(" | Can't open " + downloadFolder()), std::string::npos) << log;
    std::string crash = DirUtils::readFile(DirUtils::applicationSupportDirectory() + "/" +
                                           logFileName(LogFileKind::Crash, Clock::now()))
                            .value_or("");
    // Refusals must not reach the crash log for the same day.
    EXPECT_EQ(crash.find("Can't open"), std::string::npos) << crash;
}

}  // namespace
}  // namespace tvf::test
