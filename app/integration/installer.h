// Installing an update: the installer named by the page is downloaded into a
// private temporary folder and handed to the desktop's default application
// for its kind (the system's package installer, which asks the user); then
// the program quits so it can be replaced. Nothing downloaded is run by the
// program itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tvf::integration {

enum class InstallerKind { Unknown, DebianPackage, RpmPackage };

// The kind of an installer by its file name's extension ("deb", "rpm"),
// compared exactly, letter case included.
InstallerKind installerKindForFileName(std::string_view fileName);

// How one install ended.
enum class InstallOutcome {
    Refused,         // not an https address; nothing fetched
    DownloadFailed,  // transfer failed or the server answered with an error
    UnknownKind,     // the file is no installer we know; the program keeps running
    Failed,          // temporary folder or move failed
    HandedOver,      // opened with the default application; quit requested
};

struct InstallerHooks {
    // Opens a file:// URI with its default application. Required.
    std::function<void(const std::string& uri)> openDefault;
    // Starts the program's orderly quit. Required.
    std::function<void()> requestQuit;
    // Told how the install ended and the installer's path when there is one.
    // Optional.
    std::function<void(InstallOutcome, const std::string& path)> finished;
};

// Bounds of one installer download.
struct InstallerLimits {
    // Larger than any installer we ship; counted while receiving, so a body
    // without Content-Length is bounded too.
    size_t maxBytes = size_t{4} * 1024 * 1024 * 1024;
    std::chrono::milliseconds connectTimeout{30'000};
    // Slower than lowSpeedBytes a second for lowSpeedTime: given up.
    long lowSpeedBytes = 1024;
    std::chrono::seconds lowSpeedTime{60};
    // Upper bound for the whole download, redirects included.
    std::chrono::milliseconds totalTimeout{3'600'000};
};

// Starts downloading the installer at `url` and returns at once. The
// download runs on a libcurl worker thread of its own (never on the shared
// work pool) within InstallerLimits. Only https
// addresses (and https redirects) are fetched; anything else is logged and
// refused. The hooks are called on a worker thread, never on the caller's:
// marshal to the main context in them as needed.
void downloadInstallerAndLaunch(const std::string& url, InstallerHooks hooks);

// Test seam: the same with a certificate authority file to trust instead of
// the system's (a local test server's own certificate) and other limits.
void downloadInstallerAndLaunch(const std::string& url, InstallerHooks hooks,
                                const std::string& caFile, InstallerLimits limits = {});

// The folder the installer folders are made in: $TMPDIR, else /tmp.
std::string installerTempRoot();

}  // namespace tvf::integration
