/*
 * Checks the conversions between typed text and URLs. Text that already names a magnet, web or
 * file URL passes through unchanged, while a path is made absolute against the working directory
 * and percent-encoded into a file URL. filePathFromUrl must undo fileUrlFromPath and refuse
 * anything that is not a local file URL.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/url.h"

namespace tvf {
namespace {

TEST(UrlFromUrlStr, LinksStayLinksAndPathsBecomeFileUrls) {
    // Read at run time because the relative-path case expects its result joined onto the current
    // folder.
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string text, url;
    } cases[] = {
        {"magnet:?xt=urn:btih:0123&dn=a", "magnet:?xt=urn:btih:0123&dn=a"},
        {"magnet:?xt=urn:btih:0123&dn=My Movie", "magnet:?xt=urn:btih:0123&dn=My Movie"},
        {"https://example.org/a.torrent", "https://example.org/a.torrent"},
        {"file:///tmp/a.torrent", "file:///tmp/a.torrent"},
        {"/tmp/a.torrent", "file:///tmp/a.torrent"},
        {"/tmp/My File #1.torrent", "file:///tmp/My%20File%20%231.torrent"},
        {"/tmp/caf\xc3\xa9.torrent", "file:///tmp/caf%C3%A9.torrent"},
        {"/tmp/x:y.torrent", "file:///tmp/x:y.torrent"},
        {"./_not_a_valid_entry", "file://" + cwd + "/_not_a_valid_entry"},
        {"", ""},
    };
    // Streaming the input text makes a failing case name itself.
    for (const auto& c : cases) EXPECT_EQ(urlFromUrlStr(c.text), c.url) << c.text;
}

TEST(UrlFromUrlStr, FilePathsComeBackFromFileUrls) {
    // The second path holds a literal %41, which must come back as those three characters, so
    // decoding may only undo what encoding added.
    for (std::string path : {"/tmp/a.torrent", "/tmp/My File %41.torrent", "/x/caf\xc3\xa9"}) {
        EXPECT_EQ(filePathFromUrl(fileUrlFromPath(path)), path);
    }
    EXPECT_EQ(filePathFromUrl("file://localhost/a%20b"), "/a b");
    EXPECT_EQ(filePathFromUrl("file:/a"), "/a");
    // A file URL naming a host other than localhost has no local path, so nothing is returned.
    EXPECT_EQ(filePathFromUrl("file://host/a"), std::nullopt);
    EXPECT_EQ(filePathFromUrl("magnet:?xt=1"), std::nullopt);
    EXPECT_EQ(filePathFromUrl("https://h/a"), std::nullopt);
    EXPECT_EQ(filePathFromUrl("file://"), std::nullopt);
}

}  // namespace
}  // namespace tvf
