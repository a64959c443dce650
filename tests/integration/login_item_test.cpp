/*
 * Tests the autostart entry that runs the login helper at login. Each test gets a temp HOME and
 * XDG_CONFIG_HOME, so the entry lives under the temp folder's config/autostart. isStartAtLogin
 * reads the entry, and setStartAtLogin and setStartAtLoginWithJson write or remove it.
 * LoginItemController reports whether a change took. writeEntry writes a minimal entry by hand
 * plus extra lines, to set up states the code must read or preserve.
 */
#include "app/integration/login_item.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/dir_utils.h"
#include "test_support.h"

namespace tvf::integration {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class LoginItem : public ::testing::Test {
  protected:
    std::string entry() const {
        return dir_ / "config/autostart/com.halvorn.TovinFenn-Helper.desktop";
    }
    // A missing or unreadable entry reads as "", so the tests can compare text without checking
    // first that the file exists.
    std::string entryText() const { return DirUtils::readFile(entry()).value_or(""); }
    void writeEntry(const std::string& extra) {
        fs::create_directories(dir_ / "config/autostart");
        std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=/x/tovinfenn-helper\n"
                               << extra;
    }

    TempDir dir_;
    // Members are built in declaration order, so dir_ exists before both variables point into it,
    // and the variables are restored before the folder is removed.
    ScopedEnv home_{"HOME", dir_.path()};
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
};

TEST_F(LoginItem, NeverRegisteredIsOff) {
    EXPECT_FALSE(isStartAtLogin());
}

TEST_F(LoginItem, OnWritesAnEntryThatRunsTheHelperBesideTheProgram) {
    setStartAtLogin(true);
    EXPECT_TRUE(isStartAtLogin());
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, entry().c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
    // The Exec value must parse into a single argument, the helper's path with no extra arguments;
    // argv[1] is therefore the array's terminating null.
    EXPECT_EQ(std::string(argv[0]), helperExecutablePath());
    EXPECT_EQ(fs::path(argv[0]).filename(), "tovinfenn-helper");
    EXPECT_EQ(argv[1], nullptr);
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(kf);
}

TEST_F(LoginItem, OnWhenAlreadyOnChangesNothing) {
    writeEntry("# the user's note\n");
    std::string before = entryText();
    // A JSON value of true on an entry that is already on leaves the file byte for byte the same,
    // the user's comment line included.
    setStartAtLoginWithJson(R"({"value": true})");
    EXPECT_EQ(entryText(), before);
    EXPECT_TRUE(isStartAtLogin());
}

TEST_F(LoginItem, EntryStates) {
    struct Case {
        const char* extra;
        bool on;
    };
    // Hidden=true and X-GNOME-Autostart-enabled=false mark an entry off, as does a line that makes
    // the file unreadable as a key file; the matching true values leave it on.
    for (const Case& c :
         {Case{"Hidden=false\n", true}, Case{"Hidden=true\n", false},
          Case{"X-GNOME-Autostart-enabled=false\n", false},
          Case{"X-GNOME-Autostart-enabled=true\n", true}, Case{"not a key file line\n", false}}) {
        SCOPED_TRACE(c.extra);
        writeEntry(c.extra);
        EXPECT_EQ(isStartAtLogin(), c.on);
        // Turning it on rewrites an entry that is off and keeps one that is on.
        setStartAtLogin(true);
        EXPECT_TRUE(isStartAtLogin());
        // After turning it on, the extra line survives only where the entry was already on; an
        // entry that was off is rewritten without it.
        EXPECT_EQ(entryText().find(c.extra) != std::string::npos, c.on);
    }
}

TEST_F(LoginItem, PageValuesOff) {
    // Only a JSON value of true counts as on: false, 0, an object without "value", and text that
    // is not JSON all remove the entry.
    for (const char* json : {R"({"value": false})", R"({"value": 0})", "{}", "garbage"}) {
        SCOPED_TRACE(json);
        setStartAtLogin(true);
        ASSERT_TRUE(isStartAtLogin());
        setStartAtLoginWithJson(json);
        EXPECT_FALSE(isStartAtLogin());
        EXPECT_FALSE(fs::exists(entry()));
    }
}

TEST_F(LoginItem, AFailedRegistrationStaysOff) {
    fs::create_directories(dir_ / "config");
    // A plain file at the autostart path makes creating the folder fail, so the registration fails
    // and both the controller and the entry must read as off.
    std::ofstream(dir_ / "config/autostart") << "a file where the folder should be";
    LoginItemController controller;
    EXPECT_FALSE(controller.setStartAtLogin(true));
    EXPECT_FALSE(controller.enabled());
    EXPECT_FALSE(isStartAtLogin());
}

TEST_F(LoginItem, EntryFollowsXdgConfigHome) {
    EXPECT_EQ(autostartEntryPath(), entry());
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to $HOME/.config.
    ScopedEnv unset("XDG_CONFIG_HOME", "");
    EXPECT_EQ(autostartEntryPath(),
              dir_ / ".config/autostart/com.halvorn.TovinFenn-Helper.desktop");
}

}  // namespace
}  // namespace tvf::integration
