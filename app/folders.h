// Folder logic: the download-folder chooser's rules, and turning the page's
// "show this folder" and "open this" texts into shell requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvf {

// The local applications folder (refused as download folder).
inline constexpr const char* kApplicationsDirectory = "/usr/share/applications";

// Whether a path is the root or lies in a folder of the system (/etc, /proc,
// /sys, /dev, /boot, /usr, /bin, /sbin, /lib…, /run), after its links are
// followed: never a download folder, whoever runs the program.
bool isSystemFolder(const std::string& path);

// Why the chooser refused a folder.
struct FolderRefusal {
    std::string domain = "myDomain";
    int code = -100;
    std::string localizedDescription;  // "The folder %@ can't be used as download folder"
    std::string
        localizedRecoverySuggestion;  // "Select another non-special, writable download folder"
    std::string filePath;
};

// The validator of the download-folder chooser.
class TVFDownloadFolderPanelDelegate {
  public:
    // The local applications folder, taken once.
    static const std::string& applicationsDir();
    // Whether an entry may be chosen: not the applications folder nor a
    // system folder, and a folder the user can write ("<path>/" writable).
    bool shouldEnableFolder(const std::string& path) const;
    // The user confirmed `path`: true accepts it after creating its ".resume"
    // folder; false refuses it and fills `refusal`.
    bool validateFolder(const std::string& path, FolderRefusal* refusal = nullptr) const;
};

// What showing a folder for a text resolves to: the folder to reveal, or
// nothing. Blank text stands for `downloadFolder`; text beginning with "file"
// (any case) is read as a URL, anything else as a path; a file reveals the
// folder holding it.
std::optional<std::string> folderToReveal(std::string_view text, const std::string& downloadFolder);

// The URI to open with the default application for a text: text beginning
// with "file" or "http" (any case) is taken as a URL when it is one; anything
// else is a path made into a file URL.
std::optional<std::string> uriToOpen(std::string_view text);

}  // namespace tvf
