/*
 * Fetches http and https links into private temporary files on one libcurl worker thread, and
 * turns the names servers suggest into safe file names. A WebFetcher only forwards to its Worker.
 * `fetch` counts the transfer as pending and posts `start` to the worker thread. `start` opens the
 * file and the easy handle and hands them to the worker, whose completion callback `ended` sorts
 * the outcome. `finish` then lowers the count and runs `done` at most once. The pending count and
 * the limits are shared with other threads under one mutex. Callers then place the file with
 * `moveToUniqueName`, which never replaces an existing file.
 */
#include "engine/web_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/curl_file_sink.h"
#include "common/curl_multi_worker.h"
#include "common/strings.h"

namespace tvf {

namespace {

// When GLib rejects an escape, for instance "a%zz", it returns null and the text is kept undecoded
// rather than lost.
std::string percentDecoded(const std::string& s) {
    char* out = g_uri_unescape_string(s.c_str(), nullptr);
    std::string r = out ? out : s;
    g_free(out);
    return r;
}

// More than 8 bytes, so the bare prefix is refused, and at most 8192; the match ignores case, so
// "MAGNET:?xt=…" passes.
bool isMagnetLink(const std::string& s) {
    return s.size() > 8 && s.size() <= 8192 && g_ascii_strncasecmp(s.c_str(), "magnet:?", 8) == 0;
}

// Integer division rounds down: 50 * 1024 * 1024 gives "50 MiB", and 1.5 MiB gives "1 MiB".
std::string mebibytes(size_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

}  // namespace

// ---------------------------------------------------------------------------
// One transfer: its file, its counters and what the headers said.

namespace {

// Shared between the worker's completion lambda and the calls it makes, so it lives until `ended`
// has run. `out`, `cap`, the failure flags and the header fields come from CurlFileSink.
struct Transfer : CurlFileSink {
    CURL* easy = nullptr;
    std::string url;
    std::string path;  // the transfer's own temporary file
    WebFetcher::Done done;

    // A transfer dropped unfinished leaves nothing behind either.
    ~Transfer() {
        // `out` still set means the file was never closed by `ended`, so it is removed too.
        if (out) discardFile();
    }

    // Closes and deletes the file; the transfer leaves nothing behind.
    void discardFile() {
        closeFile();
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::string failureText(const Transfer& t, CURLcode rc, const WebFetchLimits& limits) {
    // Size comes first: a transfer cut off at the cap must read as too large, not as the write
    // error it caused.
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        return "the file is larger than " + mebibytes(limits.maxBytes);
    }
    if (t.writeFailed) return "can't write the fetched file";
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        // The status is there only because FAILONERROR turned an HTTP error status into this code.
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        return "the server answered " + std::to_string(status);
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) return "too many redirects";
    if (rc == CURLE_OPERATION_TIMEDOUT) return "the server was too slow";
    if (t.errorText[0]) return t.errorText;
    return curl_easy_strerror(rc);
}

}  // namespace

// ---------------------------------------------------------------------------
// The fetcher's side of the worker: transfers are started, ended and
// cancelled on the worker's thread; `done` handlers run there too.

struct WebFetcher::Worker {
    explicit Worker(WebFetchLimits l) : limits(l) {}

    ~Worker() {
        cancelAll();
        curl.stop();
    }

    void fetch(const std::string& url, const std::string& folder, Done done) {
        {
            std::lock_guard lock(mutex);
            // Counted before posting, so `inFlight` includes fetches still queued for the worker.
            // If the post fails, the count is undone and `done` never runs.
            ++pending;
        }
        bool posted =
            curl.post([this, url, folder, done]() mutable { start(url, folder, std::move(done)); });
        if (!posted) {
            std::lock_guard lock(mutex);
            --pending;
        }
    }

    void cancelAll() {
        // Transfers live on the worker thread, so `abortAll` runs there, and `runAndWait` blocks
        // the caller until it has run.
        curl.runAndWait([this] { curl.abortAll(); });
    }

    size_t inFlight() {
        std::lock_guard lock(mutex);
        return pending;
    }

    WebFetchLimits currentLimits() {
        std::lock_guard lock(mutex);
        return limits;
    }

    void setLimits(const WebFetchLimits& l) {
        std::lock_guard lock(mutex);
        limits = l;
    }

  private:
    void finish(const std::shared_ptr<Transfer>& t, WebFetchResult result) {
        // Taking `done` out and clearing it means a second `finish` for the same transfer calls
        // nothing. The count drops before the handler runs, so a handler sees its own fetch gone.
        Done done = std::move(t->done);
        t->done = nullptr;
        {
            std::lock_guard lock(mutex);
            --pending;
        }
        if (done) done(std::move(result));
    }

    void fail(const std::shared_ptr<Transfer>& t, std::string error) {
        t->discardFile();
        WebFetchResult result;
        result.error = std::move(error);
        finish(t, std::move(result));
    }

    void start(const std::string& url, const std::string& folder, Done done) {
        // The limits are read once per transfer: a later `setLimits` leaves this transfer's cap
        // and options as they are.
        WebFetchLimits l = currentLimits();
        auto t = std::make_shared<Transfer>();
        t->url = url;
        t->cap = l.maxBytes;
        t->done = std::move(done);
        // A file of its own: no other fetch can write to it or replace it.
        std::string tmpl = folder + "/.fetch-XXXXXX";
        // mkostemp fills in the X's, creates the file exclusively with owner-only access, and
        // O_CLOEXEC keeps the descriptor out of child processes.
        int fd = mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            fail(t, "can't create a file in " + folder);
            return;
        }
        t->path = tmpl;
        t->out = fdopen(fd, "wb");
        // Until fdopen succeeds the descriptor is still ours to close; after it, the stream owns
        // it.
        if (!t->out) {
            ::close(fd);
            fail(t, "can't create a file in " + folder);
            return;
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            fail(t, "can't start the transfer");
            return;
        }
        t->easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Redirects are limited to http and https too. A redirect to "magnet:" therefore fails in
        // curl, and `ended` finds the link in `location`.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, l.maxRedirects);
        // Answers of 400 and above end as CURLE_HTTP_RETURNED_ERROR, so they never count as
        // success.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        // Timeouts must not use signals in a threaded program.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        applyCurlLimits(easy, l);
        t->attach(easy);
        // The lambda holds `t`, keeping the transfer and its file alive until curl reports the
        // end.
        bool started = curl.add(easy, [this, t](CURL*, CURLcode rc) { ended(t, rc); });
        if (!started) {
            t->easy = nullptr;
            fail(t, "can't start the transfer");
        }
    }

    void ended(const std::shared_ptr<Transfer>& t, CURLcode rc) {
        WebFetchResult result;
        // Order matters: a cancel wins over everything, and a magnet redirect wins over the
        // failure that the redirect caused.
        if (rc == CurlMultiWorker::kAborted) {
            t->discardFile();
            result.cancelled = true;
            result.error = "cancelled";
        } else if (rc != CURLE_OK && isMagnetLink(t->location)) {
            // Indexers answer some download links with a redirect to the
            // torrent's magnet link: that is the torrent, not a failure.
            t->discardFile();
            result.magnet = t->location;
            result.error = "the link leads to a magnet link";
        } else {
            // Closing flushes the buffered bytes, so a full disk shows here even when curl
            // reported success.
            bool flushed = t->closeFile();
            if (rc == CURLE_OK && flushed) {
                char* effective = nullptr;
                curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
                std::string finalUrl = effective ? effective : t->url;
                result.ok = true;
                result.file = t->path;
                result.suggestedName = suggestedFileName(t->contentDisposition, finalUrl);
            } else {
                // The text uses the limits as they are now, which may differ from those the
                // transfer started with.
                result.error = rc == CURLE_OK ? "can't write the fetched file"
                                              : failureText(*t, rc, currentLimits());
                ::unlink(t->path.c_str());
            }
        }
        t->easy = nullptr;  // cleaned up by the worker after this call
        finish(t, std::move(result));
    }

    WebFetchLimits limits;
    std::mutex mutex;
    size_t pending = 0;

  public:
    CurlMultiWorker curl;
};

WebFetcher::WebFetcher(WebFetchLimits limits) : worker_(std::make_unique<Worker>(limits)) {}

WebFetcher::~WebFetcher() = default;

WebFetcher& WebFetcher::shared() {
    // Kept until the process ends, so no handler outlives its fetcher.
    static WebFetcher* fetcher = new WebFetcher();
    return *fetcher;
}

void WebFetcher::fetch(const std::string& url, const std::string& folder, Done done) {
    worker_->fetch(url, folder, std::move(done));
}

void WebFetcher::cancelAll() {
    worker_->cancelAll();
}

size_t WebFetcher::inFlight() const {
    return worker_->inFlight();
}

void WebFetcher::setLimits(const WebFetchLimits& limits) {
    worker_->setLimits(limits);
}

WebFetchLimits WebFetcher::limits() const {
    return worker_->currentLimits();
}

void fetchUrlToFolder(const std::string& url, const std::string& folder, WebFetcher::Done done) {
    WebFetcher::shared().fetch(url, folder, std::move(done));
}

// ---------------------------------------------------------------------------

namespace {

// Splits "name.ext" into stem and extension (with its dot); a short
// extension only, and never a leading dot.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    // At most 15 characters after the dot: "a.torrent" gives {"a", ".torrent"}, while ".bashrc"
    // and "notes" come back whole with no extension.
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 16) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string safeBaseName(std::string name) {
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    // Anything after a NUL is dropped, since C file functions would stop there.
    if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    // Leading dots would hide the file or make "." and "..".
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    // Strips trailing spaces and the CR and LF that a header value can bring along.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r' || name.back() == '\n')) {
        name.pop_back();
    }
    if (name.size() > 255) {
        auto [stem, ext] = splitExtension(name);
        // Only the stem is shortened, so a long "….torrent" keeps its extension within 255 bytes.
        name = utf8Prefix(stem, 255 - ext.size()) + ext;
    }
    if (name.empty()) return "download.torrent";
    return name;
}

std::string suggestedFileName(const std::string& contentDisposition, const std::string& url) {
    std::string name;
    // Matches the plain filename= parameter only. For example, 'attachment; filename="a
    // b.torrent"' gives "a b.torrent", and an unquoted value ends at ";" or at a line break.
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
        // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
        // kept.
        name = percentDecoded(path.substr(path.find_last_of('/') + 1));
    }
    return safeBaseName(name);
}

std::optional<std::string> moveToUniqueName(const std::string& from, const std::string& folder,
                                            const std::string& name) {
    auto [stem, ext] = splitExtension(safeBaseName(name));
    // Try 1 uses the plain name; tries 2 to 9999 add "-n" before the extension.
    for (int n = 1; n < 10000; ++n) {
        // Appended, not "-" + to_string(n): GCC 12 at -O3 warns (-Wrestrict)
        // about the insert that operator+ makes of the latter.
        std::string tag;
        if (n > 1) tag.append("-").append(std::to_string(n));
        // The stem is shortened by the tag's length too, so "name-9999.ext" still fits in 255
        // bytes.
        std::string candidate = utf8Prefix(stem, 255 - ext.size() - tag.size()) + tag + ext;
        std::string dest = folder + "/" + candidate;
        // Never over an existing file, not even one made a moment ago.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
            return dest;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tvf
