#include "app/integration/installer.h"

#include <curl/curl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/queues.h"
#include "engine/web_fetch.h"
#include "system/log.h"

namespace tvf::integration {

namespace {

namespace fs = std::filesystem;

// Larger than any installer we ship; stops a runaway transfer filling the disk.
constexpr curl_off_t kMaxInstallerBytes = curl_off_t{4} * 1024 * 1024 * 1024;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHttpsUrl(std::string_view url) {
    constexpr std::string_view kPrefix = "https://";
    return url.size() > kPrefix.size() &&
           g_ascii_strncasecmp(url.data(), kPrefix.data(), kPrefix.size()) == 0;
}

std::string extensionOf(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    return std::string(name.substr(dot + 1));
}

struct Transfer {
    std::FILE* out = nullptr;
    std::string contentDisposition;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return std::fwrite(data, size, n, t->out) * size;
}

size_t readHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    constexpr std::string_view kName = "content-disposition:";
    if (line.size() > kName.size() &&
        g_ascii_strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
        t->contentDisposition = std::string(line.substr(kName.size()));
    }
    // A redirect starts a new set of headers.
    if (line.substr(0, 5) == "HTTP/") t->contentDisposition.clear();
    return size * n;
}

struct Downloaded {
    bool ok = false;
    std::string suggestedName;
    std::string error;
};

// Fetches `url` into the open file `out` (closed here).
Downloaded fetchInto(const std::string& url, std::FILE* out, const std::string& caFile) {
    Downloaded result;
    Transfer t;
    t.out = out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        std::fclose(out);
        result.error = "can't start the transfer";
        return result;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, kMaxInstallerBytes);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    CURLcode rc = curl_easy_perform(curl);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    std::string finalUrl = effective ? effective : url;
    bool flushed = std::fclose(out) == 0;
    if (rc == CURLE_OK && flushed) {
        result.ok = true;
        result.suggestedName = suggestedFileName(t.contentDisposition, finalUrl);
    } else {
        result.error = rc != CURLE_OK ? curl_easy_strerror(rc) : "can't write the file";
    }
    curl_easy_cleanup(curl);
    return result;
}

void removeFolder(const std::string& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void finish(const InstallerHooks& hooks, InstallOutcome outcome, const std::string& path = "") {
    if (hooks.finished) hooks.finished(outcome, path);
}

void install(const std::string& url, const InstallerHooks& hooks, const std::string& caFile) {
    std::string folder = installerTempRoot() + "/tfinstall.XXXXXX";
    if (!mkdtemp(folder.data())) {
        logError("can't mkdtemp for %@", installerTempRoot() + "/tfinstall.XXXXXX");
        logError("can't install, errors occured");
        finish(hooks, InstallOutcome::Failed);
        return;
    }
    std::string partial = folder + "/.download-XXXXXX";
    int fd = mkstemp(partial.data());
    std::FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out) {
        if (fd >= 0) close(fd);
        logError("can't create a file in %@", folder);
        logError("can't install, errors occured");
        removeFolder(folder);
        finish(hooks, InstallOutcome::Failed);
        return;
    }
    Downloaded got = fetchInto(url, out, caFile);
    if (!got.ok) {
        logError("can't download installer from %@, error: %@", url, got.error);
        removeFolder(folder);
        finish(hooks, InstallOutcome::DownloadFailed);
        return;
    }
    if (installerKindForFileName(got.suggestedName) == InstallerKind::Unknown) {
        logError("unknown extension %@ for installer downloaded from %@ at %@",
                 extensionOf(got.suggestedName), url, partial);
        removeFolder(folder);
        finish(hooks, InstallOutcome::UnknownKind);
        return;
    }
    std::string target = folder + "/" + got.suggestedName;
    if (rename(partial.c_str(), target.c_str()) != 0) {
        logError("can't moveItemAtURL:src=%@,dst=%@, error: %@", partial, target,
                 std::strerror(errno));
        logError("can't install, errors occured");
        removeFolder(folder);
        finish(hooks, InstallOutcome::Failed);
        return;
    }
    if (!hooks.openDefault) {
        logError("no way to open the installer %@", target);
        logError("can't install, errors occured");
        finish(hooks, InstallOutcome::Failed, target);
        return;
    }
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    std::string fileUri = uri ? uri : "file://" + target;
    g_free(uri);
    logInfo("opening installer %@", target);
    hooks.openDefault(fileUri);
    if (hooks.requestQuit) hooks.requestQuit();
    finish(hooks, InstallOutcome::HandedOver, target);
}

}  // namespace

InstallerKind installerKindForFileName(std::string_view fileName) {
    std::string ext = extensionOf(fileName);
    if (ext == "deb") return InstallerKind::DebianPackage;
    if (ext == "rpm") return InstallerKind::RpmPackage;
    return InstallerKind::Unknown;
}

std::string installerTempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp == '/') {
        std::string root = tmp;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        return root;
    }
    return "/tmp";
}

void downloadInstallerAndLaunch(const std::string& url, InstallerHooks hooks) {
    downloadInstallerAndLaunch(url, std::move(hooks), "");
}

void downloadInstallerAndLaunch(const std::string& url, InstallerHooks hooks,
                                const std::string& caFile) {
    if (!isHttpsUrl(url)) {
        logError("refusing to download installer from %@: only https addresses are fetched", url);
        WorkPool::shared().submit(
            [hooks = std::move(hooks)] { finish(hooks, InstallOutcome::Refused); });
        return;
    }
    initCurlOnce();
    WorkPool::shared().submit(
        [url, caFile, hooks = std::move(hooks)] { install(url, hooks, caFile); });
}

}  // namespace tvf::integration
