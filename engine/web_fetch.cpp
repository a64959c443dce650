#include "engine/web_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/strings.h"

namespace tvf {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string percentDecoded(const std::string& s) {
    char* out = g_uri_unescape_string(s.c_str(), nullptr);
    std::string r = out ? out : s;
    g_free(out);
    return r;
}

std::string mebibytes(size_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

}  // namespace

// ---------------------------------------------------------------------------
// One transfer: its file, its counters and what the headers said.

namespace {

struct Transfer {
    CURL* easy = nullptr;
    std::string url;
    std::string path;  // the transfer's own temporary file
    std::FILE* out = nullptr;
    size_t received = 0;
    size_t cap = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    std::string contentDisposition;
    char errorText[CURL_ERROR_SIZE] = {};
    WebFetcher::Done done;

    static size_t writeBody(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t bytes = size * n;
        // Counted here: a body without Content-Length is bounded too.
        if (t->received + bytes > t->cap) {
            t->tooLarge = true;
            return 0;
        }
        if (std::fwrite(data, 1, bytes, t->out) != bytes) {
            t->writeFailed = true;
            return 0;
        }
        t->received += bytes;
        return bytes;
    }

    static size_t readHeader(char* data, size_t size, size_t n, void* user) {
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

    // Closes and deletes the file; the transfer leaves nothing behind.
    void discardFile() {
        if (out) std::fclose(out);
        out = nullptr;
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::string failureText(const Transfer& t, CURLcode rc, const WebFetchLimits& limits) {
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        return "the file is larger than " + mebibytes(limits.maxBytes);
    }
    if (t.writeFailed) return "can't write the fetched file";
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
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
// The worker: one thread, one multi handle. Tasks posted from any thread run
// on it in order; `done` handlers run on it too.

struct WebFetcher::Worker {
    using Task = std::function<void()>;

    explicit Worker(WebFetchLimits l) : limits(l) {
        initCurlOnce();
        multi = curl_multi_init();
        thread = std::thread([this] { run(); });
    }

    ~Worker() {
        cancelAll();
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        if (thread.joinable()) thread.join();
        if (multi) curl_multi_cleanup(multi);
    }

    void post(Task task) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            inbox.push_back(std::move(task));
        }
        wake();
    }

    void fetch(const std::string& url, const std::string& folder, Done done) {
        {
            std::lock_guard lock(mutex);
            ++pending;
        }
        post([this, url, folder, done = std::move(done)]() mutable {
            start(url, folder, std::move(done));
        });
    }

    void cancelAll() {
        if (std::this_thread::get_id() == thread.get_id()) {
            cancelNow();
            return;
        }
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool finished = false;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            inbox.push_back([&] {
                cancelNow();
                std::lock_guard l(doneMutex);
                finished = true;
                doneCv.notify_all();
            });
        }
        wake();
        std::unique_lock l(doneMutex);
        doneCv.wait(l, [&] { return finished; });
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
    void wake() {
        if (multi) {
            curl_multi_wakeup(multi);
        } else {
            cv.notify_all();
        }
    }

    void finish(std::unique_ptr<Transfer> t, WebFetchResult result) {
        Done done = std::move(t->done);
        t.reset();
        {
            std::lock_guard lock(mutex);
            --pending;
        }
        if (done) done(std::move(result));
    }

    void fail(std::unique_ptr<Transfer> t, std::string error) {
        t->discardFile();
        WebFetchResult result;
        result.error = std::move(error);
        finish(std::move(t), std::move(result));
    }

    void start(const std::string& url, const std::string& folder, Done done) {
        WebFetchLimits l = currentLimits();
        auto t = std::make_unique<Transfer>();
        t->url = url;
        t->cap = l.maxBytes;
        t->done = std::move(done);
        // A file of its own: no other fetch can write to it or replace it.
        std::string tmpl = folder + "/.fetch-XXXXXX";
        int fd = mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            fail(std::move(t), "can't create a file in " + folder);
            return;
        }
        t->path = tmpl;
        t->out = fdopen(fd, "wb");
        if (!t->out) {
            ::close(fd);
            fail(std::move(t), "can't create a file in " + folder);
            return;
        }
        CURL* easy = multi ? curl_easy_init() : nullptr;
        if (!easy) {
            fail(std::move(t), "can't start the transfer");
            return;
        }
        t->easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, l.maxRedirects);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(l.connectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(l.totalTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, l.lowSpeedBytes);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(l.lowSpeedTime.count()));
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(l.maxBytes));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::readHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            curl_easy_cleanup(easy);
            t->easy = nullptr;
            fail(std::move(t), "can't start the transfer");
            return;
        }
        transfers.emplace(easy, std::move(t));
    }

    void finishDone() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = transfers.find(easy);
            if (it == transfers.end()) {
                curl_easy_cleanup(easy);
                continue;
            }
            std::unique_ptr<Transfer> t = std::move(it->second);
            transfers.erase(it);
            WebFetchResult result;
            bool flushed = std::fclose(t->out) == 0;
            t->out = nullptr;
            if (rc == CURLE_OK && flushed) {
                char* effective = nullptr;
                curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
                std::string finalUrl = effective ? effective : t->url;
                result.ok = true;
                result.file = t->path;
                result.suggestedName = suggestedFileName(t->contentDisposition, finalUrl);
            } else {
                result.error = rc == CURLE_OK ? "can't write the fetched file"
                                              : failureText(*t, rc, currentLimits());
                ::unlink(t->path.c_str());
            }
            curl_easy_cleanup(easy);
            t->easy = nullptr;
            finish(std::move(t), std::move(result));
        }
    }

    void cancelNow() {
        auto all = std::move(transfers);
        transfers.clear();
        for (auto& [easy, t] : all) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            t->easy = nullptr;
            t->discardFile();
            WebFetchResult result;
            result.cancelled = true;
            result.error = "cancelled";
            finish(std::move(t), std::move(result));
        }
    }

    void run() {
        for (;;) {
            std::deque<Task> tasks;
            {
                std::unique_lock lock(mutex);
                if (!multi) cv.wait(lock, [this] { return stopping || !inbox.empty(); });
                if (stopping && inbox.empty()) break;
                tasks.swap(inbox);
            }
            for (auto& task : tasks) task();
            if (!multi) continue;
            int running = 0;
            curl_multi_perform(multi, &running);
            finishDone();
            bool more;
            {
                std::lock_guard lock(mutex);
                more = !inbox.empty() || stopping;
            }
            // A post() after this check wakes the poll at once.
            if (!more) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        cancelNow();
    }

    WebFetchLimits limits;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> inbox;
    bool stopping = false;
    size_t pending = 0;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;  // worker thread only

  public:
    std::thread thread;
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
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 16) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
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
        auto [stem, ext] = splitExtension(name);
        name = utf8Prefix(stem, 255 - ext.size()) + ext;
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

std::optional<std::string> moveToUniqueName(const std::string& from, const std::string& folder,
                                            const std::string& name) {
    auto [stem, ext] = splitExtension(safeBaseName(name));
    for (int n = 1; n < 10000; ++n) {
        std::string tag = n == 1 ? "" : "-" + std::to_string(n);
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
