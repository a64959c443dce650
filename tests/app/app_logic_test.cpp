// The core's pure rules: accepted extensions, source records, the links
// panel, the folder rules and the bridge table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/bridge_commands.h"
#include "app/folders.h"
#include "app/torrent_sources.h"
#include "test_support.h"

namespace tvf {
namespace {

// The build accepts exactly one extension, in lowercase.
TEST(TorrentSources, AcceptedExtensionsComeFromTheBuildList) {
    EXPECT_EQ(acceptedDDFileExtensions(), std::set<std::string>{"torrent"});
}

// Per these cases, the extension is taken after the last dot of the final name and keeps its case.
// A name that is only a dot-suffix has no extension, and a trailing slash is dropped first.
// Acceptance is case-sensitive, so "TORRENT" is refused.
TEST(TorrentSources, PathExtensionAndAcceptance) {
    struct Case {
        const char* path;
        const char* ext;
        bool accepted;
    } cases[] = {
        {"/a/b/x.torrent", "torrent", true},
        {"/a/b/x.TORRENT", "TORRENT", false},
        {"/a/b.torrent/x", "", false},
        {"x.tar.torrent", "torrent", true},
        {"/a/notes.txt", "txt", false},
        {"/a/.torrent", "", false},
        {"", "", false},
        {"/a/folder.torrent/", "torrent", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(isAcceptedTorrentPath(c.path), c.accepted) << c.path;
    }
}

// The file record percent-encodes the space in its URL. The open-panel record stores the URL under
// origUrl, and the links-panel record carries both url and origUrl.
TEST(TorrentSources, RecordsPerSource) {
    EXPECT_EQ(
        openedFileRecord("/t/a b.torrent", "startup"),
        Json::parse(
            R"({"file":"/t/a b.torrent","url":"file:///t/a%20b.torrent","category":"startup"})"));
    EXPECT_EQ(magnetEventRecord("magnet:?xt=1", "outside"),
              Json::parse(R"({"url":"magnet:?xt=1","category":"outside"})"));
    EXPECT_EQ(
        openPanelRecord("/t/a.torrent"),
        Json::parse(
            R"({"file":"/t/a.torrent","origUrl":"file:///t/a.torrent","category":"outside"})"));
    EXPECT_EQ(linksPanelRecord("magnet:?x"),
              Json::parse(R"({"url":"magnet:?x","origUrl":"magnet:?x","category":"outside"})"));
    // Drops: last first, other extensions skipped.
    Json drop = dropRecords({"/d/x.torrent", "/d/y.torrent", "/d/notes.txt"});
    // Drops come out in reverse order, with non-torrent paths filtered out, so two of the three
    // remain.
    ASSERT_EQ(drop.size(), 2u);
    EXPECT_EQ(drop[0]["file"], "/d/y.torrent");
    EXPECT_EQ(drop[1]["file"], "/d/x.torrent");
    EXPECT_EQ(drop[0]["category"], "ondrop");
    // A path without an extension yields an empty array.
    EXPECT_TRUE(dropRecords({"/d/folder"}).empty());
    Json panel = openPanelRecords({"/d/x.torrent", "/d/y.txt", "/d/z.torrent"});
    ASSERT_EQ(panel.size(), 2u);
    // The open panel keeps the input order: z comes after x.
    EXPECT_EQ(panel[1]["file"], "/d/z.torrent");
}

// Lines are trimmed and blank lines are skipped. A CRLF ending splits like LF. Schemes are
// case-sensitive, so "Magnet:" is invalid. A web link needs a lowercase ".torrent" path, and a
// query after it is allowed. A link containing a space, a bare filename and an uppercase extension
// are all invalid. Any "magnet:?" text is valid.
TEST(TorrentSources, LinksPanelLines) {
    struct Case {
        const char* text;
        std::vector<std::string> valid;
        std::vector<std::string> invalid;
    } cases[] = {
        {"magnet:?xt=urn:btih:aa\n\nhttp://h/x.torrent",
         {"magnet:?xt=urn:btih:aa", "http://h/x.torrent"},
         {}},
        {"http://h/noext\nMagnet:?xt=urn:btih:aa\n  https://h/y.torrent?k=1  ",
         {"https://h/y.torrent?k=1"},
         {"http://h/noext", "Magnet:?xt=urn:btih:aa"}},
        {"  \n\t\n", {}, {}},
        {"x.torrent\nhttp://h/a b.torrent\nhttp://h/x.TORRENT",
         {},
         {"x.torrent", "http://h/a b.torrent", "http://h/x.TORRENT"}},
        {"file:///home/u/a.torrent\r\nmagnet:?xt", {"file:///home/u/a.torrent", "magnet:?xt"}, {}},
    };
    for (const auto& c : cases) {
        TorrentLinks l = splitTorrentLinks(c.text);
        EXPECT_EQ(l.valid, c.valid) << c.text;
        EXPECT_EQ(l.invalid, c.invalid) << c.text;
    }
}

TEST(Folders, ChooserRules) {
    test::TempDir dir;
    TVFDownloadFolderPanelDelegate v;
    // A system folder and a missing path both stay disabled in the chooser.
    EXPECT_FALSE(v.shouldEnableFolder("/usr/share/applications"));
    EXPECT_FALSE(v.shouldEnableFolder(dir / "missing/deeper"));
    EXPECT_TRUE(v.shouldEnableFolder(dir.path()));

    EXPECT_TRUE(v.validateFolder(dir.path()));
    // Accepting a folder creates its ".resume" subfolder.
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".resume"));

    FolderRefusal refusal;
    std::string bad = dir / "missing/deeper";
    // A refusal fills in every field of FolderRefusal and creates none of the missing folders.
    EXPECT_FALSE(v.validateFolder(bad, &refusal));
    EXPECT_EQ(refusal.domain, "myDomain");
    EXPECT_EQ(refusal.code, -100);
    EXPECT_EQ(refusal.localizedDescription,
              "The folder " + bad + " can't be used as download folder");
    EXPECT_EQ(refusal.localizedRecoverySuggestion,
              "Select another non-special, writable download folder");
    EXPECT_EQ(refusal.filePath, bad);
    EXPECT_FALSE(std::filesystem::exists(bad));
    // Relative paths are refused.
    EXPECT_FALSE(v.validateFolder("relative/dl"));
}

TEST(Folders, SystemFoldersAreRefusedWhoeverRunsTheProgram) {
    test::TempDir dir;
    std::filesystem::create_symlink("/etc", dir / "to-etc");
    TVFDownloadFolderPanelDelegate v;
    struct Case {
        std::string path;
        bool system;
    };
    // Symlinks and ".." are resolved before the check, so "to-etc" and "/usr/../etc" count as
    // system folders. Matching is by whole path component, so "/etcetera" is not a system folder;
    // subfolders of a system folder are.
    const Case cases[] = {
        {"/", true},           {"/etc", true},       {"/etc/ssl", true},  {"/proc/self", true},
        {"/sys", true},        {"/dev/shm", true},   {"/boot", true},     {"/usr/share", true},
        {"/run/user", true},   {"/etcetera", false}, {dir.path(), false}, {dir / "to-etc", true},
        {"/usr/../etc", true}, {"/tmp", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSystemFolder(c.path), c.system) << c.path;
        if (c.system) {
            EXPECT_FALSE(v.validateFolder(c.path)) << c.path;
        }
    }
}

TEST(Folders, RevealAndOpen) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "dl/sub");
    { std::ofstream(dir / "dl/sub/f.mkv") << "x"; }
    std::string dl = dir / "dl";
    struct Reveal {
        std::string text;
        std::optional<std::string> folder;
    } reveals[] = {
        {dir / "dl/sub", dir / "dl/sub"},
        {dir / "dl/sub/f.mkv", dir / "dl/sub"},
        {"  ", dl},
        {"file://" + dir / "dl/sub", dir / "dl/sub"},
        {"FILE://" + dir / "dl/sub/f.mkv", dir / "dl/sub"},
        {dir / "nothing", std::nullopt},
        {"filename-without-url", std::nullopt},
        {"http://h/x", std::nullopt},
    };
    for (const auto& r : reveals) EXPECT_EQ(folderToReveal(r.text, dl), r.folder) << r.text;

    struct Open {
        std::string text;
        std::optional<std::string> uri;
    } opens[] = {
        {"https://example.org/x?a=1", "https://example.org/x?a=1"},
        {"HTTP://example.org/", "HTTP://example.org/"},
        {"/m/a b.mp4", "file:///m/a%20b.mp4"},
        {"file:///m/a.mp4", "file:///m/a.mp4"},
        {"http not a url", std::nullopt},
        {"", std::nullopt},
    };
    // Web URLs pass through unchanged, keeping their case. Absolute paths become percent-encoded
    // file URIs, and malformed or empty text gives nullopt.
    for (const auto& o : opens) EXPECT_EQ(uriToOpen(o.text), o.uri) << o.text;
}

TEST(BridgeTable, ThirtyThreeNamesCaseSensitive) {
    const auto& t = jsSelectors();
    std::set<std::string_view> names;
    for (const auto& c : t) names.insert(c.pageName);
    // Counts distinct page names, so a name listed twice would lower the count.
    EXPECT_EQ(names.size(), 33u);
    for (const char* n : {"log", "getSettings", "AddTorrent", "RemoveTorrent",
                          "ShowTorrentLinksPanel", "GetCurrentVersion", "javaScriptErrorOccurred",
                          "CheckForUpdate", "TestSearchSource", "AddSearchResult"}) {
        EXPECT_NE(findBridgeCommand(n), nullptr) << n;
    }
    for (const char* n :
         {"getPrefs", "readFile:", "addTorrent", "Log", "GETSETTINGS", "doOutputToLog:", ""}) {
        // Lookup is exact and case-sensitive: other casings, selector-style names with a colon,
        // and the empty string are not found.
        EXPECT_EQ(findBridgeCommand(n), nullptr) << n;
    }
    // Each command also carries its argument and result shapes, which callers read from the entry
    // found.
    EXPECT_EQ(findBridgeCommand("RemoveTorrent")->args, BridgeArgs::StringBool);
    EXPECT_EQ(findBridgeCommand("IsDefaultApp")->result, BridgeResult::Bool);
}

}  // namespace
}  // namespace tvf
