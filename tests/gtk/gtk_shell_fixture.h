// The desktop shell with the real core, engine and page in this process, on
// the private display and bus of display_env.cpp, in a temporary home.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "common/json.h"
#include "common/preferences.h"
#include "gtk_test_support.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/resources.h"
#include "test_support.h"

namespace tvf::test {

// One home per test process: the preference store is made once per process.
inline const std::string& gtkTestHome() {
    static const std::string home = [] {
        static TempDir dir;
        std::string h = dir.path();
        std::filesystem::create_directories(h + "/config/tovinfenn");
        std::filesystem::create_directories(h + "/cache");
        std::filesystem::create_directories(h + "/data");
        Json prefs = {{"DHTRouters", Json::array()},
                      {"bindToInterface", "127.0.0.1"},
                      {"listenPort", 0},
                      {"downloadFolder", h + "/dl"},
                      {"shouldSetDefaultApp", false},
                      {"didAskDefaultApp", true},
                      {"shouldConfirmTorrentAdd", false}};
        std::ofstream(h + "/config/tovinfenn/preferences.json") << prefs.dump();
        setenv("HOME", h.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
        return h;
    }();
    return home;
}

inline std::string artifactsDir() {
    std::string dir = TVF_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

class GtkShellTest : public ::testing::Test {
  protected:
    void SetUp() override { home = gtkTestHome(); }

    // Starts the program's core and shell showing `page` (the program's own
    // page unless a test gives another) and waits until start-up finished;
    // `integration` stands for the desktop's registrations when given.
    void start(std::string page = gtk::pageUri(), Json prefs = Json::object(),
               std::unique_ptr<TVFSystemIntegration> integration = nullptr) {
        auto& store = PreferenceStore::standard();
        if (!prefs.empty()) store.setObjects(prefs);
        app = gtk_application_new("com.halvorn.TovinFenn.Test", G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error))
            << (error ? error->message : "");
        shell = std::make_unique<gtk::GtkShell>(app, page);
        delegate = TVFAppDelegate::create(*shell, std::move(integration));
        shell->setDelegate(delegate);
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        delegate->showMainWindow();
        ASSERT_TRUE(pumpUntil([&] { return delegate->isLaunched(); })) << "the page did not load";
    }

    void quit() {
        if (!delegate || shell->terminateCount() > 0) return;
        delegate->applicationShouldTerminate();
        EXPECT_TRUE(pumpUntil([&] { return shell->terminateCount() > 0; }));
    }

    void TearDown() override {
        if (delegate) quit();
        delegate.reset();
        shell.reset();
        if (app) g_object_unref(app);
        pumpFor(std::chrono::milliseconds(50));
    }

    WebKitWebView* view() const { return shell->webView(); }
    std::string downloadFolder() const { return home + "/dl"; }

    std::string home;
    GtkApplication* app = nullptr;
    std::unique_ptr<gtk::GtkShell> shell;
    std::shared_ptr<TVFAppDelegate> delegate;
};

// Answers the next modal dialog that `match` accepts with `response`, from
// the main loop that the dialog runs. Keeps looking until destroyed.
class DialogResponder {
  public:
    using Match = std::function<bool(GtkWindow*)>;
    using Act = std::function<std::optional<int>(GtkDialog*)>;
    explicit DialogResponder(Act act) : act_(std::move(act)) {
        source_ = g_timeout_add(50, tick, this);
    }
    ~DialogResponder() { g_source_remove(source_); }
    int answered = 0;

  private:
    static gboolean tick(gpointer data) {
        auto* self = static_cast<DialogResponder*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
            if (auto response = self->act_(GTK_DIALOG(w->data))) {
                ++self->answered;
                gtk_dialog_response(GTK_DIALOG(w->data), *response);
                break;
            }
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
    }
    Act act_;
    guint source_ = 0;
};

// The primary text of a message dialog.
inline std::string dialogText(GtkDialog* dialog) {
    if (!GTK_IS_MESSAGE_DIALOG(dialog)) return "";
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

}  // namespace tvf::test
