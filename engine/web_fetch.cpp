#include "engine/web_fetch.h"

#include <curl/curl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/queues.h"

namespace tvf {

namespace {

// A .torrent file larger than this is not a .torrent file.
constexpr curl_off_t kMaxTorrentFileBytes = 64 * 1024 * 1024;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    std::string line(data, size * n);
    static const std::string kName = "content-disposition:";
    if (line.size() > kName.size() &&
        g_ascii_strncasecmp(line.c_str(), kName.c_str(), kName.size()) == 0) {
        t->contentDisposition = line.substr(kName.size());
    }
    // A redirect starts a new set of headers.
    if (line.rfind("HTTP/", 0) == 0) t->contentDisposition.clear();
    return size * n;
}

std::string percentDecoded(const std::string& s) {
    char* out = g_uri_unescape_string(s.c_str(), nullptr);
    std::string r = out ? out : s;
    g_free(out);
    return r;
}

}  // namespace

std::string safeBaseName(std::string name) {
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    // Leading dots would hide the file or make "." and "..".
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r' || name.back() == '\n')) {
        name.pop_back();
    }
    if (name.size() > 255) {
        auto dot = name.find_last_of('.');
        std::string ext =
            (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
        name = name.substr(0, 255 - ext.size()) + ext;
        // Do not leave half of a UTF-8 sequence before the extension.
        while (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr) &&
               name.size() > ext.size()) {
            name.erase(name.size() - ext.size() - 1, 1);
        }
    }
    if (name.empty()) return "download.torrent";
    return name;
}

std::string suggestedFileName(const std::string& contentDisposition, const std::string& url) {
    std::string name;
    auto pos = contentDisposition.find("filename=");
    if (pos != std::string::npos) {
        std::string v = contentDisposition.substr(pos + 9);
        if (!v.empty() && v.front() == '"') {
            auto end = v.find('"', 1);
            name = v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        } else {
            name = v.substr(0, v.find_first_of(";\r\n"));
        }
    }
    if (name.empty()) {
        std::string path = url;
        path = path.substr(0, path.find_first_of("?#"));
        auto scheme = path.find("://");
        if (scheme != std::string::npos) {
            auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "" : path.substr(slash);
        }
        name = percentDecoded(path.substr(path.find_last_of('/') + 1));
    }
    return safeBaseName(name);
}

void fetchUrlToFolder(const std::string& url, const std::string& folder,
                      std::function<void(WebFetchResult)> done) {
    initCurlOnce();
    WorkPool::shared().submit([url, folder, done = std::move(done)] {
        WebFetchResult result;
        std::string tmpl = folder + "/.fetch-XXXXXX";
        int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            result.error = "can't create a file in " + folder;
            done(std::move(result));
            return;
        }
        Transfer t;
        t.out = fdopen(fd, "wb");
        CURL* curl = curl_easy_init();
        if (!curl || !t.out) {
            if (t.out)
                std::fclose(t.out);
            else
                close(fd);
            if (curl) curl_easy_cleanup(curl);
            unlink(tmpl.c_str());
            result.error = "can't start the transfer";
            done(std::move(result));
            return;
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, kMaxTorrentFileBytes);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        CURLcode rc = curl_easy_perform(curl);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        std::string finalUrl = effective ? effective : url;
        bool flushed = std::fclose(t.out) == 0;
        if (rc == CURLE_OK && flushed) {
            result.ok = true;
            result.file = tmpl;
            result.suggestedName = suggestedFileName(t.contentDisposition, finalUrl);
        } else {
            result.error = curl_easy_strerror(rc);
            unlink(tmpl.c_str());
        }
        curl_easy_cleanup(curl);
        done(std::move(result));
    });
}

}  // namespace tvf
