// The ways torrents reach the program besides the page's own commands: files
// and magnet links handed over by the operating system, drops on the window,
// the open panel and the links panel. Each builds torrent source records that
// TVFAppDelegate hands to addTorrent / addTorrents.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tvf {

// Categories of torrent source records.
inline constexpr const char* kCategoryStartup = "startup";
inline constexpr const char* kCategoryOutside = "outside";
inline constexpr const char* kCategoryOnDrop = "ondrop";
inline constexpr const char* kCategorySearch = "search";

// The accepted file-name extensions: the list the build declares for the
// desktop entry, made once and kept for the process.
const std::set<std::string>& acceptedDDFileExtensions();

// The text after the last dot of the last path component, or "" without one.
std::string pathExtension(std::string_view path);
// True when the path's extension is accepted (compared exactly, case
// included).
bool isAcceptedTorrentPath(std::string_view path);

// Records, in the key order "file", "url", "origUrl", "category".
Json openedFileRecord(const std::string& path, const std::string& category);
Json magnetEventRecord(const std::string& url, const std::string& category);
Json droppedFileRecord(const std::string& path);
Json openPanelRecord(const std::string& path);
Json linksPanelRecord(const std::string& line);

// Records for the accepted paths of a drop: last dropped first.
Json dropRecords(const std::vector<std::string>& paths);
// Records for the accepted files chosen in the open panel, in panel order.
Json openPanelRecords(const std::vector<std::string>& paths);

// The links panel's text split into valid and invalid lines. Lines are
// trimmed and empty ones skipped. A line is valid when it is an absolute URL
// whose path extension is accepted or whose scheme is exactly "magnet".
struct TorrentLinks {
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
};
TorrentLinks splitTorrentLinks(std::string_view text);

// The links panel alert.
inline constexpr const char* kInvalidLinksMessage = "Invalid URL(s), please correct !";
inline constexpr const char* kInvalidLinksInfo = "Encountered at least one invalid line.";

}  // namespace tvf
