/*
 * Checks the text of the desktop entries and the small helpers around them without touching the
 * desktop. Each entry is parsed with GLib's key-file reader, and its Exec line is split the way a
 * launcher splits it. A program path with spaces, quotes, shell characters or percent signs must
 * therefore come back as one argument. Desktop id matching, reading a boolean from the page's
 * JSON, and finding a program next to another are covered as well.
 */
#include "app/integration/desktop_entry.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/integration/default_handler.h"
#include "app/integration/process_paths.h"

namespace tvf::integration {
namespace {

// The caller owns and frees the returned key file. A parse failure is recorded as a test failure,
// but the empty key file is still returned.
GKeyFile* load(const std::string& text) {
    GKeyFile* kf = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));
    return kf;
}

// The Exec line as the desktop runs it: key-file unescaping, then shell-like
// word splitting, then "%%" as a literal percent sign.
std::vector<std::string> execArgv(const std::string& entryText) {
    GKeyFile* kf = load(entryText);
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::vector<std::string> out;
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) {
            std::string arg = *a;
            // Each "%%" loses one percent sign, and p then steps past the sign that is kept.
            // "100%%" becomes "100%", and "%%%%" becomes "%%". Field codes such as %U pass through
            // unchanged.
            for (size_t p = 0; (p = arg.find("%%", p)) != std::string::npos; ++p) arg.erase(p, 1);
            out.push_back(arg);
        }
        g_strfreev(argv);
    }
    g_free(exec);
    g_key_file_free(kf);
    return out;
}

// Paths that the shell or the Exec syntax would split or expand unless escaped: a space, double
// and single quotes, $HOME, backquotes, a backslash, a lone percent sign and shell operators.
const std::vector<std::string> kAwkwardPaths{
    "/usr/bin/tovinfenn",
    "/opt/Tovin Fenn/bin/tovinfenn",
    "/home/u/\"quoted\"/$HOME/`cmd`/back\\slash/100%/tovinfenn",
    "/home/u/it's;here&now|(x)/tovinfenn",
};

TEST(DesktopEntry, AppEntryRunsTheProgramWithItsUris) {
    for (const auto& path : kAwkwardPaths) {
        SCOPED_TRACE(path);
        // The %U field code must stay a separate argument after the path.
        EXPECT_EQ(execArgv(appDesktopEntryText(path)), (std::vector<std::string>{path, "%U"}));
    }
}

TEST(DesktopEntry, HelperEntryRunsTheHelperAlone) {
    for (const auto& path : kAwkwardPaths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(execArgv(helperAutostartEntryText(path)), std::vector<std::string>{path});
    }
}

TEST(DesktopEntry, AppEntryDeclaresTorrentFilesAndMagnetLinks) {
    GKeyFile* kf = load(appDesktopEntryText("/usr/bin/tovinfenn"));
    gsize n = 0;
    gchar** types = g_key_file_get_string_list(kf, "Desktop Entry", "MimeType", &n, nullptr);
    ASSERT_NE(types, nullptr);
    std::vector<std::string> got(types, types + n);
    EXPECT_EQ(got,
              (std::vector<std::string>{"application/x-bittorrent", "x-scheme-handler/magnet"}));
    // g_key_file_get_boolean gives FALSE for a missing key too, so this passes whether NoDisplay
    // is absent or false.
    EXPECT_TRUE(g_key_file_get_boolean(kf, "Desktop Entry", "NoDisplay", nullptr) == FALSE);
    g_strfreev(types);
    g_key_file_free(kf);
}

TEST(DesktopEntry, AcceptedExtensionsComeFromTheBuildList) {
    EXPECT_EQ(acceptedTorrentExtensions(), std::vector<std::string>{"torrent"});
}

TEST(DesktopEntry, ProgramIdIgnoresLetterCase) {
    struct Case {
        const char* id;
        bool program;
    };
    // Whole ids are compared without regard to letter case; an extra suffix or a different name
    // counts as another program.
    for (const Case& c :
         {Case{"com.halvorn.TovinFenn.desktop", true}, Case{"COM.HALVORN.tovinfenn.DESKTOP", true},
          Case{"com.halvorn.TovinFenn-Helper.desktop", false},
          Case{"com.halvorn.TovinFenn.desktop.bak", false},
          Case{"org.other.Torrent.desktop", false}, Case{"", false}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(isProgramHandlerId(c.id), c.program);
    }
}

TEST(DesktopEntry, PageValueForms) {
    struct Case {
        const char* json;
        bool value;
    };
    // Only true and 1 give true. A 0, a wrong type, a null, a missing key, a non-object and
    // unparsable or empty text all give false.
    for (const Case& c :
         {Case{R"({"value": true})", true}, Case{R"({"value": 1})", true},
          Case{R"({"value": 0})", false}, Case{R"({"value": false})", false}, Case{R"({})", false},
          Case{R"({"value": "yes"})", false}, Case{R"({"value": null})", false},
          Case{R"([true])", false}, Case{"not json", false}, Case{"", false},
          Case{"{\"value\": tr", false}}) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(boolValueFromJson(c.json), c.value);
    }
}

TEST(DesktopEntry, SiblingExecutable) {
    // Replaces the last path part with the given name.
    EXPECT_EQ(siblingExecutable("/opt/tf/bin/tovinfenn-helper", "tovinfenn"),
              "/opt/tf/bin/tovinfenn");
    EXPECT_EQ(siblingExecutable("/tovinfenn-helper", "tovinfenn"), "/tovinfenn");
    // A bare name gains "./", so the result still names a path in the current folder.
    EXPECT_EQ(siblingExecutable("tovinfenn-helper", "tovinfenn"), "./tovinfenn");
}

}  // namespace
}  // namespace tvf::integration
