/*
 * Builds the torrent source records for files, magnet links, drops and the two panels, and decides
 * which paths and links are accepted. Acceptance rests on one extension set, parsed once from the
 * build's comma-separated TVF_ACCEPTED_EXTENSIONS and shared by every check. The record builders
 * go through one helper that leaves out each key whose pointer is null. The links panel text is
 * split line by line, and each line is checked through GLib's URI parser.
 */
#include "app/torrent_sources.h"

#include <glib.h>

#include <algorithm>
#include <mutex>

#include "common/strings.h"
#include "store/url.h"

#ifndef TVF_ACCEPTED_EXTENSIONS
#error "TVF_ACCEPTED_EXTENSIONS must name the accepted extensions"
#endif

namespace tvf {

namespace {

// Splits the comma list and skips empty items: a list such as "torrent,,tor," gives {"tor",
// "torrent"}, and an empty list gives an empty set.
std::set<std::string> p_acceptedDDFileExtensions() {
    std::set<std::string> out;
    std::string_view list = TVF_ACCEPTED_EXTENSIONS;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        if (!one.empty()) out.emplace(one);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

Json record(const char* file, const std::string* fileValue, const std::string* url,
            const std::string* origUrl, const std::string& category) {
    Json r = Json::object();
    if (fileValue) r[file] = *fileValue;
    if (url) r["url"] = *url;
    if (origUrl) r["origUrl"] = *origUrl;
    r["category"] = category;
    return r;
}

}  // namespace

const std::set<std::string>& acceptedDDFileExtensions() {
    static std::once_flag once;
    static std::set<std::string>* extensions = nullptr;
    // The set is made on the heap and never deleted, so the returned reference stays valid for the
    // whole process, even during exit.
    std::call_once(once,
                   [] { extensions = new std::set<std::string>(p_acceptedDDFileExtensions()); });
    return *extensions;
}

std::string pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(last.substr(dot + 1));
}

bool isAcceptedTorrentPath(std::string_view path) {
    std::string ext = pathExtension(path);
    return !ext.empty() && acceptedDDFileExtensions().count(ext) > 0;
}

Json openedFileRecord(const std::string& path, const std::string& category) {
    std::string url = fileUrlFromPath(path);
    return record("file", &path, &url, nullptr, category);
}

Json magnetEventRecord(const std::string& url, const std::string& category) {
    return record("file", nullptr, &url, nullptr, category);
}

Json droppedFileRecord(const std::string& path) {
    std::string url = fileUrlFromPath(path);
    return record("file", &path, &url, nullptr, kCategoryOnDrop);
}

Json openPanelRecord(const std::string& path) {
    std::string url = fileUrlFromPath(path);
    // The file URL goes into "origUrl", not "url", unlike the other file records.
    return record("file", &path, nullptr, &url, kCategoryOutside);
}

Json linksPanelRecord(const std::string& line) {
    return record("file", nullptr, &line, &line, kCategoryOutside);
}

Json dropRecords(const std::vector<std::string>& paths) {
    Json out = Json::array();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (isAcceptedTorrentPath(*it)) out.push_back(droppedFileRecord(*it));
    }
    return out;
}

Json openPanelRecords(const std::vector<std::string>& paths) {
    Json out = Json::array();
    for (const auto& p : paths) {
        if (isAcceptedTorrentPath(p)) out.push_back(openPanelRecord(p));
    }
    return out;
}

namespace {

bool isValidTorrentLink(const std::string& line) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(line.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return false;
    }
    // The scheme must be "magnet" exactly as written; GLib lower-cases it.
    bool magnet = line.rfind("magnet:", 0) == 0;
    bool accepted = isAcceptedTorrentPath(g_uri_get_path(uri));
    g_uri_unref(uri);
    return magnet || accepted;
}

}  // namespace

TorrentLinks splitTorrentLinks(std::string_view text) {
    TorrentLinks out;
    while (true) {
        size_t lf = text.find('\n');
        std::string line = trim(text.substr(0, lf));
        // Each non-empty line is checked for any byte at or below a space, or DEL, and then
        // parsed. "magnet:?xt=a\n\nbad link" gives valid ["magnet:?xt=a"] and invalid ["bad
        // link"], the latter because of its inner space.
        if (!line.empty()) {
            // A NUL cannot be part of a link.
            // White space and control characters cannot be part of a link.
            bool ok = std::none_of(line.begin(), line.end(),
                                   [](unsigned char c) { return c <= 0x20 || c == 0x7f; }) &&
                      isValidTorrentLink(line);
            (ok ? out.valid : out.invalid).push_back(std::move(line));
        }
        // The last line needs no trailing line break: the loop ends after handling the text past
        // the final "\n".
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

}  // namespace tvf
