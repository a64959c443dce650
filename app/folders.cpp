/*
 * Checks and converts the paths given by the folder chooser and by reveal and open requests.
 * isSystemFolder and shouldEnableFolder decide whether a folder may serve as download folder.
 * validateFolder also requires an absolute path and a resume subfolder that can be created, and
 * fills a FolderRefusal for the user when it fails. folderToReveal and uriToOpen turn page text
 * into a folder to show or a URI to open, returning nothing when the text cannot be used.
 */
#include "app/folders.h"

#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "common/dir_utils.h"
#include "common/strings.h"
#include "engine/preference_keys.h"
#include "store/url.h"
#include "system/log.h"

namespace tvf {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool isUrlText(const std::string& text) {
    return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

}  // namespace

const std::string& TVFDownloadFolderPanelDelegate::applicationsDir() {
    static const std::string dir = kApplicationsDirectory;
    return dir;
}

bool isSystemFolder(const std::string& path) {
    std::error_code ec;
    // Resolves symlinks and ".." where they exist, so /usr/../home/x is checked as /home/x while a
    // link into /etc counts as /etc; on error the path is checked as given.
    std::string real = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || real.empty()) real = path;
    if (real == "/") return true;
    static const char* const kSystemFolders[] = {"/etc",   "/proc",   "/sys",  "/dev", "/boot",
                                                 "/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                                 "/lib64", "/libx32", "/run"};
    for (const char* folder : kSystemFolders) {
        std::string_view f(folder);
        // Matches the folder itself or anything below it, but not a name that merely shares the
        // prefix: /usr and /usr/share match, /usrdata does not.
        if (real.size() >= f.size() && real.compare(0, f.size(), f) == 0 &&
            (real.size() == f.size() || real[f.size()] == '/'))
            return true;
    }
    return false;
}

bool TVFDownloadFolderPanelDelegate::shouldEnableFolder(const std::string& path) const {
    if (path == applicationsDir() || isSystemFolder(path)) return false;
    // Linux has no file packages, so no bundle is refused as such.
    return ::access((path + "/").c_str(), W_OK) == 0;
}

bool TVFDownloadFolderPanelDelegate::validateFolder(const std::string& path,
                                                    FolderRefusal* refusal) const {
    // The chooser only ever gives absolute paths; anything else is refused.
    bool ok = !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos &&
              shouldEnableFolder(path);
    // Runs only after the other checks pass; a writable folder in which the resume subfolder
    // cannot be created is still refused.
    if (ok) ok = DirUtils::createDir(path + "/" + kResumeSubPathName);
    // A null refusal means the caller wants only the yes or no.
    if (!ok && refusal) {
        *refusal = FolderRefusal{};
        refusal->localizedDescription =
            formatLogText("The folder %@ can't be used as download folder", {path});
        refusal->localizedRecoverySuggestion =
            "Select another non-special, writable download folder";
        refusal->filePath = path;
    }
    return ok;
}

std::optional<std::string> folderToReveal(std::string_view given,
                                          const std::string& downloadFolder) {
    std::string text = trim(given);
    // Blank text falls back to the download folder; if that is empty too, nothing is revealed.
    if (text.empty()) text = downloadFolder;
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    std::string path;
    // Text starting with "file", in any case, goes through filePathFromUrl; any other text is
    // taken as a path.
    if (startsWithNoCase(text, "file")) {
        auto p = filePathFromUrl(text);
        if (!p) return std::nullopt;
        path = *p;
    } else {
        path = text;
    }
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    // Only existing paths are revealed, and a file reveals its parent: /home/u/a.iso gives
    // /home/u.
    if (ec || !std::filesystem::exists(st)) return std::nullopt;
    if (std::filesystem::is_directory(st)) return path;
    std::filesystem::path parent = std::filesystem::absolute(path, ec).parent_path();
    if (ec) return std::nullopt;
    return parent.string();
}

std::optional<std::string> uriToOpen(std::string_view given) {
    std::string text(given);
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    // Text starting with "file" or "http" (which includes "https") must parse as a whole URI and
    // is passed on unchanged; any other text is treated as a path and made into a file URL.
    if (startsWithNoCase(text, "file") || startsWithNoCase(text, "http")) {
        if (!isUrlText(text)) return std::nullopt;
        return text;
    }
    return fileUrlFromPath(text);
}

}  // namespace tvf
