/*
 * Downloads an update installer over https into a fresh private temporary folder and hands it to
 * the desktop to open. downloadInstallerAndLaunch checks the address and posts install to a
 * dedicated libcurl worker. install makes the folder and a hidden partial file, and fetchInto runs
 * the transfer. When it ends, handOver names the file from the server's answer, renames it, opens
 * it and requests quit. Each path shown ends in a finish call. Failures before the rename remove
 * the folder.
 */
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

#include "common/curl_file_sink.h"
#include "common/curl_multi_worker.h"
#include "engine/web_fetch.h"
#include "system/log.h"

namespace tvf::integration {

namespace {

namespace fs = std::filesystem;

void initCurlOnce() {
    CurlMultiWorker::initCurl();
}

bool isHttpsUrl(std::string_view url) {
    constexpr std::string_view kPrefix = "https://";
    return url.size() > kPrefix.size() &&
           g_ascii_strncasecmp(url.data(), kPrefix.data(), kPrefix.size()) == 0;
}

// Takes the text after the last dot; no dot, or only a leading dot as in ".deb", gives empty. e.g.
// "a.tar.deb" gives "deb".
std::string extensionOf(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    return std::string(name.substr(dot + 1));
}

// Installer downloads run on a libcurl worker of their own, made on first
// use and kept for the process.
CurlMultiWorker& installerWorker() {
    // Allocated on first use and never deleted, so no destructor runs for it at process exit.
    static CurlMultiWorker* worker = new CurlMultiWorker();
    return *worker;
}

// The installer's file and what libcurl said of it.
struct Transfer : CurlFileSink {};

struct Downloaded {
    bool ok = false;
    std::string suggestedName;
    std::string error;
};

std::string failureText(const Transfer& t, CURLcode rc, const InstallerLimits& limits) {
    // The cap is tried first. Worked: 4 GiB / 1 MiB = 4096 gives "the file is larger than 4096
    // MiB"; the integer division prints 0 for a cap under 1 MiB.
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        return "the file is larger than " + std::to_string(limits.maxBytes / (1024 * 1024)) +
               " MiB";
    }
    if (t.writeFailed) return "can't write the file";
    if (rc == CURLE_OPERATION_TIMEDOUT) return "the server was too slow";
    // When the sink's error text is non-empty, it is used instead of libcurl's generic text for
    // the code.
    if (t.errorText[0]) return t.errorText;
    return curl_easy_strerror(rc);
}

// Starts fetching `url` into the open file `out` on the installer worker;
// `done` runs there when the transfer ends (the file closed by then).
void fetchInto(const std::string& url, std::FILE* out, const std::string& caFile,
               const InstallerLimits& limits, std::function<void(Downloaded)> done) {
    // Shared so that the completion lambda keeps the sink alive until the transfer's end is
    // handled.
    auto t = std::make_shared<Transfer>();
    t->out = out;
    t->cap = limits.maxBytes;
    CURL* curl = curl_easy_init();
    // Without an easy handle, `done` runs at once on the calling thread, which is the installer
    // worker when called from install.
    if (!curl) {
        done(Downloaded{false, "", "can't start the transfer"});
        return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only https is allowed, for the first request and for every redirect, with at most 5 hops;
    // FAILONERROR turns HTTP error statuses into failed transfers.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    applyCurlLimits(curl, limits);
    // An empty caFile keeps libcurl's default trust store.
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    t->attach(curl);
    bool started = installerWorker().add(curl, [t, url, limits, done](CURL* easy, CURLcode rc) {
        Downloaded result;
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        // The name is taken from the address after redirects, so a redirect ending in ".deb"
        // yields a deb even when the original address had no extension.
        std::string finalUrl = effective ? effective : url;
        // The file is closed before success is judged: a transfer that libcurl reports as OK still
        // fails when the final flush to disk fails.
        bool flushed = t->closeFile();
        if (rc == CURLE_OK && flushed) {
            result.ok = true;
            result.suggestedName = suggestedFileName(t->contentDisposition, finalUrl);
        } else {
            result.error = rc != CURLE_OK ? failureText(*t, rc, limits) : "can't write the file";
        }
        done(std::move(result));
    });
    if (!started) done(Downloaded{false, "", "can't start the transfer"});
}

void removeFolder(const std::string& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void finish(const InstallerHooks& hooks, InstallOutcome outcome, const std::string& path = "") {
    if (hooks.finished) hooks.finished(outcome, path);
}

// What follows a finished download: the installer named and handed over.
void handOver(const std::string& url, const std::string& folder, const std::string& partial,
              const Downloaded& got, const InstallerHooks& hooks) {
    if (!got.ok) {
        logError("can't download installer from %@, error: %@", url, got.error);
        removeFolder(folder);
        finish(hooks, InstallOutcome::DownloadFailed);
        return;
    }
    // The kind is judged by the suggested name, not by the partial file's name; an unknown kind
    // leaves the program running.
    if (installerKindForFileName(got.suggestedName) == InstallerKind::Unknown) {
        logError("unknown extension %@ for installer downloaded from %@ at %@",
                 extensionOf(got.suggestedName), url, partial);
        removeFolder(folder);
        finish(hooks, InstallOutcome::UnknownKind);
        return;
    }
    std::string target = folder + "/" + got.suggestedName;
    // Both names are in the same folder, so this is a rename within one file system.
    if (rename(partial.c_str(), target.c_str()) != 0) {
        logError("can't moveItemAtURL:src=%@,dst=%@, error: %@", partial, target,
                 std::strerror(errno));
        logError("can't install, errors occured");
        removeFolder(folder);
        finish(hooks, InstallOutcome::Failed);
        return;
    }
    // Without this hook, the renamed installer stays on disk and its path is still reported with
    // Failed.
    if (!hooks.openDefault) {
        logError("no way to open the installer %@", target);
        logError("can't install, errors occured");
        finish(hooks, InstallOutcome::Failed, target);
        return;
    }
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    // Fallback for when GLib can't make a URI from the path; its text is not percent-encoded.
    std::string fileUri = uri ? uri : "file://" + target;
    g_free(uri);
    logInfo("opening installer %@", target);
    hooks.openDefault(fileUri);
    // Quit is requested right after the open request, without waiting for the installer to appear.
    if (hooks.requestQuit) hooks.requestQuit();
    finish(hooks, InstallOutcome::HandedOver, target);
}

// Runs on the installer worker: nothing here waits for the network.
void install(const std::string& url, const InstallerHooks& hooks, const std::string& caFile,
             const InstallerLimits& limits) {
    // mkdtemp overwrites the trailing XXXXXX in place, so `folder` holds the real name afterwards.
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
        // fdopen failed after mkstemp succeeded, so no FILE owns the descriptor; it is closed
        // here.
        if (fd >= 0) close(fd);
        logError("can't create a file in %@", folder);
        logError("can't install, errors occured");
        removeFolder(folder);
        finish(hooks, InstallOutcome::Failed);
        return;
    }
    fetchInto(url, out, caFile, limits, [url, folder, partial, hooks](Downloaded got) {
        handOver(url, folder, partial, got, hooks);
    });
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
    // Only an absolute TMPDIR is used. Trailing slashes are trimmed, but a lone "/" is kept; e.g.
    // "/var/tmp//" gives "/var/tmp".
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
                                const std::string& caFile, InstallerLimits limits) {
    if (!isHttpsUrl(url)) {
        logError("refusing to download installer from %@: only https addresses are fetched", url);
        // The refusal is also delivered on the worker, so hooks never run on the caller's thread.
        installerWorker().post(
            [hooks = std::move(hooks)] { finish(hooks, InstallOutcome::Refused); });
        return;
    }
    initCurlOnce();
    installerWorker().post(
        [url, caFile, limits, hooks = std::move(hooks)] { install(url, hooks, caFile, limits); });
}

}  // namespace tvf::integration
