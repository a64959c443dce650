/*
 * Fetches and checks the program's update feed. checkUpdateFeed trims and vets the address, and
 * answers "off" or "failed" through the shared work pool without a request. Otherwise it posts
 * fetch onto a dedicated libcurl worker, which runs an https-only transfer whose body Body caps at
 * maxFeedBytes. On completion the body goes to parseUpdateFeed, which bounds nesting and each text
 * and checks version, installer, build and notes in that order. feedIsNewer then compares the
 * result with the running version to build the ShowUpdate payload.
 */
#include "app/update_feed.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/curl_multi_worker.h"
#include "common/queues.h"
#include "common/strings.h"
#include "system/log.h"

namespace tvf {

namespace {

// Longest texts taken from a feed; a feed is a few lines.
constexpr size_t kMaxVersionLength = 40;
constexpr size_t kMaxNotesLength = 4000;
constexpr size_t kMaxAddressLength = 2048;
// Nesting is checked on the raw text before parsing, so a deeply nested feed is refused without
// being parsed.
constexpr int kMaxFeedNesting = 16;

// The feed is read on a libcurl worker of its own, made on first use and
// kept for the process: never on the shared work pool.
CurlMultiWorker& feedWorker() {
    static CurlMultiWorker* worker = new CurlMultiWorker();
    return *worker;
}

// The numbers of a version such as "1.4.2", or nothing when it is not one:
// one to four groups of at most nine digits, separated by single dots.
std::optional<std::vector<long>> versionParts(std::string_view v) {
    // Each group is read digit by digit; capping it at nine digits keeps `n` below 10^9, within
    // even a 32-bit long. "1.4.2" gives [1, 4, 2] and "01.2" gives [1, 2], while "", "1..2",
    // "1.2." and "1.2.3.4.5" give nothing.
    std::vector<long> parts;
    size_t i = 0;
    while (true) {
        size_t start = i;
        long n = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
            n = n * 10 + (v[i] - '0');
            ++i;
        }
        if (i == start || i - start > 9) return std::nullopt;
        parts.push_back(n);
        if (i == v.size()) break;
        if (v[i] != '.' || parts.size() == 4) return std::nullopt;
        ++i;
    }
    return parts;
}

std::optional<long long> wholeNumber(std::string_view text) {
    // Digits only, no sign; fifteen digits keep the value below 10^15, within long long.
    if (text.empty() || text.size() > 15) return std::nullopt;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Text with its control characters (other than line breaks and tabs) dropped.
std::string plainText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Carriage returns are dropped too. Bytes from 0x80 up stay, so UTF-8 text keeps its
        // characters.
        if ((c < 0x20 && ch != '\n' && ch != '\t') || c == 0x7F) continue;
        out += ch;
    }
    return out;
}

struct Body {
    std::string bytes;
    size_t cap = 0;
    static size_t write(char* data, size_t size, size_t n, void* user) {
        auto* b = static_cast<Body*>(user);
        size_t len = size * n;
        // Returning less than `len` makes libcurl abort with a write error. This stops bodies
        // whose length the server did not declare, which CURLOPT_MAXFILESIZE_LARGE cannot refuse
        // in advance.
        if (b->bytes.size() + len > b->cap) return 0;  // too long: ends the transfer
        b->bytes.append(data, len);
        return len;
    }
};

// GETs an https address on the feed worker; `done` runs there with the body,
// or nothing and the error.
void fetch(const std::string& url, const UpdateCheckOptions& options,
           std::function<void(std::optional<std::string>, std::string)> done) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        done(std::nullopt, "can't start the transfer");
        return;
    }
    // Shared so the body outlives this call: the completion callback holds it until the transfer
    // ends, while libcurl writes through the raw pointer.
    auto body = std::make_shared<Body>();
    body->cap = options.maxFeedBytes;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // FAILONERROR turns an HTTP status of 400 or more into a failed transfer; NOSIGNAL keeps
    // libcurl's timeouts from using signals on the worker thread.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options.maxFeedBytes));
    if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Body::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body.get());
    bool started = feedWorker().add(curl, [body, done](CURL*, CURLcode rc) {
        if (rc != CURLE_OK) {
            done(std::nullopt, curl_easy_strerror(rc));
        } else {
            done(std::move(body->bytes), "");
        }
    });
    // When the worker refuses the handle, `done` runs here at once, on the feed worker thread that
    // runs fetch.
    if (!started) done(std::nullopt, "can't start the transfer");
}

Json failed(const std::string& currentVersion, const std::string& error) {
    return Json{{"status", "failed"}, {"currentVersion", currentVersion}, {"error", error}};
}

}  // namespace

std::optional<UpdateFeed> parseUpdateFeed(std::string_view text, std::string& error) {
    if (jsonNestsDeeperThan(text, kMaxFeedNesting)) {
        error = "the feed is not a JSON object";
        return std::nullopt;
    }
    auto obj = jsonToDict(text);
    if (!obj) {
        error = "the feed is not a JSON object";
        return std::nullopt;
    }
    UpdateFeed feed;
    auto version = jsonString(*obj, "version");
    // The length is checked before trimming, then the trimmed text must be a version; the trimmed
    // form is kept.
    if (!version || version->size() > kMaxVersionLength || !versionParts(trim(*version))) {
        error = "the feed names no version";
        return std::nullopt;
    }
    feed.version = trim(*version);
    auto installer = jsonString(*obj, "installer");
    if (!installer || installer->size() > kMaxAddressLength || !isHttpsAddress(trim(*installer))) {
        error = "the feed names no https installer address";
        return std::nullopt;
    }
    feed.installer = trim(*installer);
    if (auto it = obj->find("build"); it != obj->end() && !it->is_null()) {
        std::optional<long long> build;
        // An unsigned number is clamped to 2^52. A negative or fractional number, or any other
        // JSON type, leaves `build` empty and fails. A string must be digits after trimming. Null
        // counts as absent and leaves -1.
        if (it->is_number_unsigned()) {
            build = static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), 1LL << 52));
        } else if (it->is_string()) {
            build = wholeNumber(trim(it->get_ref<const std::string&>()));
        }
        if (!build) {
            error = "the feed's build is not a whole number";
            return std::nullopt;
        }
        feed.build = *build;
    }
    if (auto it = obj->find("notes"); it != obj->end() && !it->is_null()) {
        if (!it->is_string()) {
            error = "the feed's notes are not text";
            return std::nullopt;
        }
        std::string notes = plainText(it->get_ref<const std::string&>());
        if (notes.size() > kMaxNotesLength) {
            // Cut at a character boundary.
            size_t cut = kMaxNotesLength;
            while (cut > 0 && (static_cast<unsigned char>(notes[cut]) & 0xC0) == 0x80) --cut;
            // Backs up over UTF-8 continuation bytes (10xxxxxx) so no character is split: when
            // byte 4000 continues a character, that whole character is dropped.
            notes.resize(cut);
        }
        feed.notes = trim(notes);
    }
    return feed;
}

int compareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a);
    auto pb = versionParts(b);
    // When only one side is invalid, it sorts first (-1 or 1). When both sides are invalid, they
    // compare equal (0).
    if (!pa || !pb) return (pa ? 1 : 0) - (pb ? 1 : 0);
    size_t n = std::max(pa->size(), pb->size());
    for (size_t i = 0; i < n; ++i) {
        // Missing groups count as zero, so "1.2" against "1.2.0" reaches the end and gives 0,
        // while "1.10" beats "1.9" because 10 > 9.
        long x = i < pa->size() ? (*pa)[i] : 0;
        long y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool feedIsNewer(const UpdateFeed& feed, std::string_view current, std::string_view currentBuild) {
    int c = compareVersions(feed.version, current);
    if (c != 0) return c > 0;
    // With equal versions, feed 1.4.2 build 120 against "1.4.2" and "118" is newer. A feed without
    // a build (-1), or a current build that is not digits, gives false.
    auto build = wholeNumber(currentBuild);
    return build && feed.build >= 0 && feed.build > *build;
}

void checkUpdateFeed(const std::string& feedUrl, const std::string& currentVersion,
                     const std::string& currentBuild, std::function<void(Json)> done,
                     UpdateCheckOptions options) {
    std::string url = trim(feedUrl);
    if (url.empty()) {
        // Early answers still go through the work pool, so `done` runs on a pool thread rather
        // than inside this call.
        WorkPool::shared().submit([done = std::move(done), currentVersion] {
            done(Json{{"status", "off"}, {"currentVersion", currentVersion}});
        });
        return;
    }
    if (!isHttpsAddress(url)) {
        logError("refusing to read the update feed at %@: only https addresses are fetched", url);
        WorkPool::shared().submit([done = std::move(done), currentVersion] {
            done(failed(currentVersion, "Only https addresses are used for the update feed."));
        });
        return;
    }
    auto read = [url, currentVersion, currentBuild, done](std::optional<std::string> body,
                                                          std::string error) {
        if (!body) {
            logWarn("can't read the update feed at %@: %@", url, error);
            done(failed(currentVersion, "The update feed could not be read: " + error + "."));
            return;
        }
        auto feed = parseUpdateFeed(*body, error);
        if (!feed) {
            logWarn("the update feed at %@ is not usable: %@", url, error);
            done(failed(currentVersion, "The update feed is not usable: " + error + "."));
            return;
        }
        bool newer = feedIsNewer(*feed, currentVersion, currentBuild);
        Json payload = Json::object();
        payload["status"] = newer ? "available" : "current";
        payload["currentVersion"] = currentVersion;
        payload["version"] = feed->version;
        // A feed without a build sends null, not -1.
        payload["build"] = feed->build >= 0 ? Json(feed->build) : Json(nullptr);
        payload["installer"] = feed->installer;
        payload["notes"] = feed->notes;
        logInfo("update feed at %@: version %@, %@", url, feed->version,
                newer ? "newer" : "not newer");
        done(std::move(payload));
    };
    // The fetch itself starts on the feed worker, so `read` and `done` run on that thread.
    feedWorker().post(
        [url, options = std::move(options), read = std::move(read)] { fetch(url, options, read); });
}

}  // namespace tvf
