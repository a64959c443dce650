// Default handler through GIO, in a home of its own. GIO reads the XDG
// folders once per process, so each case needs a process of its own: run
// these through ctest, which starts every case separately.
#include "app/integration/default_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/integration/desktop_entry.h"
#include "app/integration/process_paths.h"
#include "common/dir_utils.h"
#include "common/preferences.h"
#include "test_support.h"

namespace tvf::integration {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The desktop id of a rival torrent program, used only by these cases.
constexpr const char* kOther = "org.example.OtherTorrent.desktop";

class DefaultHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        // Counts the cases in this process. Only the first one sees the folders set below through
        // GIO; every later one is skipped.
        static int casesInProcess = 0;
        if (++casesInProcess > 1) {
            GTEST_SKIP() << "GIO reads the XDG folders once per process; run this case alone "
                            "(ctest does)";
        }
        // Points every XDG variable and HOME into the test's temporary folder, so the real user's
        // handlers are neither read nor changed. The guards live in env_ for the fixture's
        // lifetime.
        for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS",
                                "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP"}) {
            // Each variable gets a folder named after itself; XDG_DATA_HOME, for example, becomes
            // <tmp>/XDG_DATA_HOME. HOME is the temporary folder itself, and XDG_CURRENT_DESKTOP is
            // empty. Neither of those two gets a folder created.
            std::string value = dir_.path() + "/" + var;
            if (std::string(var) == "HOME") value = dir_.path();
            if (std::string(var) == "XDG_CURRENT_DESKTOP") value = "";
            env_.push_back(std::make_unique<ScopedEnv>(var, value));
            if (std::string(var) != "HOME" && std::string(var) != "XDG_CURRENT_DESKTOP") {
                fs::create_directories(value);
            }
        }
        // Preferences are stored in the temporary folder. The registered default turns the wish on
        // whenever no value is stored.
        prefs_ = std::make_unique<PreferenceStore>(dir_ / "prefs.json");
        prefs_->registerDefaults({{pkShouldSetDefaultApp, true}});
    }

    std::string dataHome() const { return dir_ / "XDG_DATA_HOME"; }
    std::string configHome() const { return dir_ / "XDG_CONFIG_HOME"; }

    // Another torrent program, installed for the user and made the default
    // of the types listed.
    void installOtherProgram(const std::vector<std::string>& defaultFor) {
        fs::create_directories(dataHome() + "/applications");
        // The rival's entry declares both types, but it becomes the default only for the types
        // named in defaultFor.
        std::ofstream(dataHome() + "/applications/" + kOther)
            << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %U\n"
               "MimeType=application/x-bittorrent;x-scheme-handler/magnet;\n";
        // Truncates any existing list and writes a single [Default Applications] section, one line
        // per type.
        std::ofstream list(configHome() + "/mimeapps.list");
        list << "[Default Applications]\n";
        for (const auto& type : defaultFor) list << type << "=" << kOther << "\n";
    }

    std::string mimeappsList() const {
        // An absent list reads as empty text.
        return DirUtils::readFile(configHome() + "/mimeapps.list").value_or("");
    }

    std::optional<bool> storedWish() const {
        // A fresh store read from the same file, so only what was saved to disk counts. nullopt
        // means nothing was stored, and the registered default applies.
        PreferenceStore reread(prefs_->path());
        if (!reread.hasStoredValue(pkShouldSetDefaultApp)) return std::nullopt;
        return reread.boolForKey(pkShouldSetDefaultApp);
    }

    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<PreferenceStore> prefs_;
};

TEST_F(DefaultHandler, FreshHomeHasNoHandler) {
    EXPECT_FALSE(isDefaultApp());
}

TEST_F(DefaultHandler, ClaimWritesTheEntryAndTakesBothRoles) {
    setDefaultAppWithBool(true, *prefs_);
    EXPECT_TRUE(isDefaultApp());
    auto entry = DirUtils::readFile(userDesktopEntryPath());
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("MimeType=application/x-bittorrent;x-scheme-handler/magnet;"),
              std::string::npos);
    std::string list = mimeappsList();
    EXPECT_NE(list.find("x-scheme-handler/magnet=com.halvorn.TovinFenn.desktop"),
              std::string::npos);
    EXPECT_NE(list.find("application/x-bittorrent=com.halvorn.TovinFenn.desktop"),
              std::string::npos);
    // The wish equals the registered default: nothing to store.
    EXPECT_EQ(storedWish(), std::nullopt);
}

TEST_F(DefaultHandler, SecondSetDefaultAppWithZeroStoresFalseAndKeepsTheHandlers) {
    // The page's JSON form: 1 claims the handlers, then 0 turns the wish off but leaves
    // mimeapps.list byte for byte unchanged.
    setDefaultAppWithJson(R"({"value": 1})", *prefs_);
    ASSERT_TRUE(isDefaultApp());
    std::string before = mimeappsList();
    setDefaultAppWithJson(R"({"value": 0})", *prefs_);
    EXPECT_EQ(storedWish(), false);
    EXPECT_TRUE(isDefaultApp());
    EXPECT_EQ(mimeappsList(), before);
}

TEST_F(DefaultHandler, NextStartTakesTheRolesBackWhileTheWishIsOn) {
    // The rival holds both types and the wish is on by default, so applying the preferences at
    // start takes both back.
    installOtherProgram({"x-scheme-handler/magnet", "application/x-bittorrent"});
    ASSERT_FALSE(isDefaultApp());
    setDefaultAppFromUserDefaults(*prefs_);
    EXPECT_TRUE(isDefaultApp());
}

TEST_F(DefaultHandler, WishOffLeavesAnotherProgramInPlace) {
    installOtherProgram({"x-scheme-handler/magnet", "application/x-bittorrent"});
    std::string before = mimeappsList();
    // Turning the wish off stores false. It neither writes a user desktop entry nor changes the
    // rival's defaults.
    setDefaultAppWithBool(false, *prefs_);
    setDefaultAppFromUserDefaults(*prefs_);
    EXPECT_FALSE(isDefaultApp());
    EXPECT_EQ(mimeappsList(), before);
    EXPECT_FALSE(fs::exists(userDesktopEntryPath()));
    EXPECT_EQ(storedWish(), false);
}

TEST_F(DefaultHandler, MagnetAloneIsNotEnough) {
    // The rival keeps .torrent files while this program owns only the magnet scheme; both roles
    // are needed to count as default.
    installOtherProgram({"application/x-bittorrent"});
    ASSERT_TRUE(ensureDesktopEntry());
    // Appended after the rival's line, so it falls inside the same [Default Applications] section.
    std::ofstream(configHome() + "/mimeapps.list", std::ios::app)
        << "x-scheme-handler/magnet=com.halvorn.TovinFenn.desktop\n";
    EXPECT_FALSE(isDefaultApp());
}

TEST_F(DefaultHandler, AnInstalledEntryIsUsedAsItIs) {
    // An entry installed in a system data folder is found by GIO, so claiming uses it instead of
    // writing a user entry.
    fs::create_directories(dir_ / "XDG_DATA_DIRS/applications");
    std::ofstream(dir_ / "XDG_DATA_DIRS/applications/com.halvorn.TovinFenn.desktop")
        << appDesktopEntryText(selfExecutablePath());  // GIO wants a real program
    setDefaultAppWithBool(true, *prefs_);
    EXPECT_TRUE(isDefaultApp());
    EXPECT_FALSE(fs::exists(userDesktopEntryPath()));
}

}  // namespace
}  // namespace tvf::integration
