/*
 * Turns the page's search commands into HTTP requests and page calls. `search` checks the page's
 * JSON and hands off to `searchForKeyword`, which asks each enabled Torznab source through
 * `searchSource` and `askSource`, then asks the search service for its engine list. `onEngineList`
 * turns that list into one `searchEngine` request per engine. Every request goes through `Worker`,
 * which wraps a `CurlMultiWorker` thread; reply handlers and the capabilities cache `Worker::caps`
 * are used on that thread, and the page calls are made from there. The free functions at the end
 * build payloads, encode query values and check the configured host.
 */
#include "bridge/search/search_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <utility>

#include "common/curl_multi_worker.h"
#include "common/preferences.h"
#include "common/strings.h"
#include "engine/preference_keys.h"
#include "system/log.h"

namespace tvf {

namespace {

using Task = std::function<void()>;
using AnswerHandler = std::function<void(std::optional<std::string>)>;

// A finished request: the body (also of an error status), or why there is none.
struct Reply {
    // True only when libcurl finished with `CURLE_OK`; an HTTP error status such as 404 still
    // counts as ok.
    bool ok = false;
    std::string body;
    // Read from libcurl only on success, so it stays 0 whenever `ok` is false.
    long status = 0;
    std::string error;  // for the user, when !ok
};
using ReplyHandler = std::function<void(Reply)>;

// Deeper answers are not taken: writing them out again would recurse this deep.
constexpr int kMaxAnswerNesting = 256;

// Any JSON value of the answer; nothing for text that is not UTF-8 JSON.
std::optional<Json> parseAnswer(std::string_view text) {
    // The depth is checked on the raw text first, so an over-nested answer is refused before the
    // parser builds it.
    if (jsonNestsDeeperThan(text, kMaxAnswerNesting)) return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value instead of
    // throwing.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The search identifier as text: strings as they are, other values in their
// JSON form, nothing when missing.
std::string searchIdText(const Json& list) {
    // Only called on an answer already known to be an object; a numeric sid such as 42 becomes
    // "42", and a missing or null sid becomes "" and is sent as an empty `sid`.
    auto it = list.find("sid");
    if (it == list.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return toJsonStr(*it);
}

void showResult(const SearchPageCall& call, const std::string& timestamp, const Json& results,
                std::string_view error = {}) {
    // An empty `SearchPageCall` is allowed; the answer is then silently dropped.
    if (call) {
        call(NKTJSCallArgs(kShowResultFunction, searchResultPayload(timestamp, results, error)));
    }
}

std::string defaultHost() {
    return PreferenceStore::standard().stringForKey(pkSearchServiceHost);
}

std::vector<TorznabSource> defaultSources() {
    return sourcesFromJson(PreferenceStore::standard().object(pkSearchSources));
}

std::string mebibytes(size_t bytes) {
    // Integer division truncates: 8388608 bytes gives "8 MiB", and 1.5 MiB gives "1 MiB".
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Why a request that ended with `rc` brought no answer, in the user's words.
std::string failureText(CURLcode rc, const SearchLimits& limits, bool tooLarge) {
    // Returning 0 from the write callback makes libcurl report a write error, so the `tooLarge`
    // flag is what identifies that case. `CURLE_FILESIZE_EXCEEDED` comes from the
    // `CURLOPT_MAXFILESIZE_LARGE` check instead.
    if (tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return "the answer is larger than " + mebibytes(limits.maxAnswerBytes);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return "no answer in time";
        case CURLE_TOO_MANY_REDIRECTS:
            return "too many redirects";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the host name is unknown";
        case CURLE_COULDNT_CONNECT:
            return "the connection was refused";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "redirected to an address that is not http or https";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            return "the connection closed without an answer";
        default:
            // Any other code falls back to libcurl's own description of it.
            return curl_easy_strerror(rc);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests run on the client's libcurl worker; answer handlers run there too.

struct TVFSearchClient::Transfer {
    std::string body;
    // Set from `maxAnswerBytes` before the transfer starts; 0 would refuse every non-empty chunk.
    size_t cap = 0;
    bool tooLarge = false;

    static size_t write(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // libcurl passes `n` items of `size` bytes each; their product is the chunk length.
        size_t bytes = size * n;
        // Too long: returning less ends the transfer with an error.
        if (t->body.size() + bytes > t->cap) {
            t->tooLarge = true;
            return 0;
        }
        // Example with a cap of 8 MiB: a body 10 bytes under the cap plus a 16-byte chunk is
        // refused whole, leaving the body unchanged.
        t->body.append(data, bytes);
        return bytes;
    }
};

struct TVFSearchClient::Worker {
    // The multi worker is sized by `maxConnections`, so requests beyond that wait for a free
    // connection.
    explicit Worker(Limits l) : limits(l), curl(l.maxConnections) {}

    // Ends the thread; tasks not yet run are dropped, transfers still
    // running end without a call.
    void stop() { curl.stop(); }

    void post(Task task) { curl.post(std::move(task)); }

    // GETs `url`; `done` gets the body, or nothing when the transfer failed.
    // The HTTP status is not looked at: an error page is an answer too.
    void get(std::string url, AnswerHandler done) {
        // Only `ok` decides the outcome; the status is dropped here, unlike with `fetch`.
        fetch(std::move(url), [done = std::move(done)](Reply reply) {
            if (reply.ok) {
                done(std::move(reply.body));
            } else {
                done(std::nullopt);
            }
        });
    }

    // GETs `url`; `done` gets the body and status, or why there is none.
    void fetch(std::string url, ReplyHandler done) {
        // `start` is deferred to the worker thread, so easy handles are only made and added there.
        post([this, url = std::move(url), done = std::move(done)]() mutable {
            start(url, std::move(done));
        });
    }

    // Worker thread only: what sources' capabilities said, by request address.
    std::map<std::string, TorznabCaps> caps;

  private:
    void start(const std::string& url, ReplyHandler done) {
        // A failed init is answered at once, still on the worker thread.
        CURL* easy = curl_easy_init();
        if (!easy) {
            done(Reply{false, {}, 0, "can't start the request"});
            return;
        }
        // Shared with the completion lambda, so the `WRITEDATA` pointer stays valid for as long as
        // the handle can still call `write`.
        auto transfer = std::make_shared<Transfer>();
        transfer->cap = limits.maxAnswerBytes;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // Limiting both first and redirect protocols turns a redirect to another scheme into
        // `CURLE_UNSUPPORTED_PROTOCOL`, which `failureText` explains.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        // A sixth redirect ends the request with `CURLE_TOO_MANY_REDIRECTS`.
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        // Keeps libcurl from using signals for timeouts, which it needs when it runs on a thread
        // other than the main one.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(limits.connectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(limits.requestTimeout.count()));
        // Less than 1 byte per second for `idleTimeout` seconds aborts the transfer with
        // `CURLE_OPERATION_TIMEDOUT`.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(limits.idleTimeout.count()));
        // A second size guard next to `Transfer::cap`, so an announced size over the limit can end
        // the transfer before its body arrives.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(limits.maxAnswerBytes));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        // Held through a `shared_ptr`, so both the completion lambda and the `!started` path below
        // can call the same handler.
        auto handler = std::make_shared<ReplyHandler>(std::move(done));
        bool started = curl.add(easy, [this, transfer, handler](CURL* e, CURLcode rc) {
            Reply reply;
            if (rc == CURLE_OK) {
                reply.ok = true;
                reply.body = std::move(transfer->body);
                curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
            } else {
                reply.error = failureText(rc, limits, transfer->tooLarge);
            }
            (*handler)(std::move(reply));
        });
        // When `add` refuses the handle, the failure is reported here so `done` is still answered.
        if (!started) (*handler)(Reply{false, {}, 0, "can't start the request"});
    }

  public:
    // Public so the client can read `maxEngines` without a copy of its own.
    Limits limits;

  private:
    CurlMultiWorker curl;
};

// ---------------------------------------------------------------------------

TVFSearchClient::TVFSearchClient(SearchHostSource host, Limits limits, SearchSourcesSource sources)
    : host_(host ? std::move(host) : SearchHostSource(defaultHost)),
      sources_(sources ? std::move(sources) : SearchSourcesSource(defaultSources)),
      worker_(std::make_unique<Worker>(limits)) {}

// Stopping first means no queued task or handler that captured `this` can run while members are
// being destroyed.
TVFSearchClient::~TVFSearchClient() {
    // Answer handlers use this client: end them before anything goes away.
    worker_->stop();
}

TVFSearchClient& TVFSearchClient::shared() {
    // Kept until the process ends, so no transfer outlives its client.
    static TVFSearchClient* client = new TVFSearchClient();
    // The client is never deleted, so its destructor does not run at exit.
    return *client;
}

void TVFSearchClient::search(std::string_view jsonStr, SearchPageCall showResult) {
    auto args = jsonToDict(jsonStr);
    // Text that is not a JSON object is ignored without any page call.
    if (!args) return;
    auto keyword = jsonString(*args, "keyword");
    auto timestamp = jsonString(*args, "timestamp");
    if (!keyword || !timestamp) return;
    std::string k = trim(*keyword);
    std::string t = trim(*timestamp);
    if (k.empty() || t.empty()) return;
    // A missing category becomes "", which `searchSource` treats like "all".
    std::string category = trim(jsonString(*args, "category").value_or(""));
    searchForKeyword(std::move(k), std::move(t), std::move(showResult), std::move(category));
}

void TVFSearchClient::searchForKeyword(std::string keyword, std::string timestamp,
                                       SearchPageCall showResult, std::string category) {
    // `host_` and `sources_` are each called once per search, so a setting changed mid-search only
    // affects the next one.
    std::string host = host_();
    auto base = searchServiceBaseUrl(host);
    size_t asked = 0;
    for (const auto& source : sources_()) {
        // `maxEngines` also bounds the sources, and disabled sources do not count: with a limit of
        // 2 and three enabled sources, the third is skipped.
        if (!source.enabled || asked >= worker_->limits.maxEngines) continue;
        ++asked;
        searchSource(source, keyword, timestamp, category, showResult);
    }
    // With sources to ask, no service set means only the sources answer.
    if (!base && asked > 0) return;
    if (!base) {
        // An empty host is the normal "searching off" setting and is not logged; only a non-empty,
        // unusable host is.
        if (!trim(host).empty()) logWarn("search service host %@ is not usable", host);
        // The empty search result, from the worker like every other answer.
        worker_->post([timestamp = std::move(timestamp), showResult = std::move(showResult)] {
            tvf::showResult(showResult, timestamp, Json(""));
        });
        return;
    }
    // The keyword is percent-encoded, for example "a b&c" becomes "a%20b%26c", so it stays one
    // query value.
    std::string url =
        *base + "/psearch/search?q=" + searchQueryEncoded(keyword) + "&mature=false&format=json";
    // Captures `this`; that is valid because the destructor stops the worker before the client
    // goes away.
    worker_->get(url, [this, baseUrl = *base, timestamp = std::move(timestamp),
                       showResult = std::move(showResult)](std::optional<std::string> data) {
        onEngineList(std::move(data), baseUrl, timestamp, showResult);
    });
}

void TVFSearchClient::onEngineList(std::optional<std::string> data, const std::string& baseUrl,
                                   const std::string& timestamp, const SearchPageCall& showResult) {
    // Runs on the worker thread. A failed transfer is the only case that sends
    // `kSearchUnreachable`.
    if (!data) {
        // Nothing came back: the page tells the user the service did not answer.
        tvf::showResult(showResult, timestamp, Json(""), kSearchUnreachable);
        return;
    }
    std::optional<Json> list = parseAnswer(*data);
    const Json* engines = nullptr;
    // Only an object with a non-empty "engines" array counts; anything else gets one empty answer
    // without an error.
    if (list && list->is_object()) {
        auto it = list->find("engines");
        if (it != list->end() && it->is_array() && !it->empty()) engines = &*it;
    }
    if (!engines) {
        tvf::showResult(showResult, timestamp, Json(""));
        return;
    }
    std::string searchId = searchIdText(*list);
    // Example: with 70 engines named and `maxEngines` 64, the first 64 are asked and the warning
    // is logged.
    size_t followed = std::min(engines->size(), worker_->limits.maxEngines);
    if (followed < engines->size()) {
        logWarn("the search service named %lu engines; only the first %lu are asked",
                static_cast<unsigned long>(engines->size()), static_cast<unsigned long>(followed));
    }
    for (size_t i = 0; i < followed; ++i)
        searchEngine((*engines)[i], searchId, baseUrl, timestamp, showResult);
}

void TVFSearchClient::searchEngine(const Json& engine, const std::string& searchId,
                                   const std::string& baseUrl, const std::string& timestamp,
                                   const SearchPageCall& showResult) {
    std::string engineId = trim(jsonString(engine, "id").value_or(""));
    // An engine with no usable id still gets one empty answer, so each named engine produces
    // exactly one `ShowResult`.
    if (engineId.empty()) {
        tvf::showResult(showResult, timestamp, Json(""));
        return;
    }
    std::string url = baseUrl + "/psearch/get-results?sid=" + searchQueryEncoded(searchId) +
                      "&eid=" + searchQueryEncoded(engineId) + "&format=json";
    // `timestamp` and `showResult` are copied in, because the references passed to this method do
    // not outlive it.
    worker_->get(url, [timestamp, showResult](std::optional<std::string> data) {
        // A failed transfer or non-JSON text shows up as an empty object, not as an error.
        tvf::showResult(showResult, timestamp, searchResultsFromAnswer(data));
    });
}

void TVFSearchClient::searchSource(const TorznabSource& source, const std::string& keyword,
                                   const std::string& timestamp, const std::string& category,
                                   const SearchPageCall& showResult) {
    // With no category, or "all", the source is asked at once without categories and the
    // capabilities are not needed.
    if (category.empty() || category == "all") {
        askSource(source, keyword, timestamp, {}, showResult);
        return;
    }
    // The categories go only where the source lists them: its capabilities
    // are asked once and kept.
    std::string capsUrl = torznabCapsUrl(source);
    // Posted, so `caps` is only read and written on the worker thread; everything is captured by
    // value for the same reason.
    worker_->post([this, source, keyword, timestamp, category, showResult, capsUrl] {
        auto known = worker_->caps.find(capsUrl);
        if (known != worker_->caps.end()) {
            askSource(source, keyword, timestamp, torznabCategoriesFor(category, known->second),
                      showResult);
            return;
        }
        // On a cache miss the capabilities are fetched. Two searches close together can both miss
        // and fetch the same address.
        worker_->fetch(capsUrl, [this, source, keyword, timestamp, category, showResult,
                                 capsUrl](Reply reply) {
            std::vector<int> cats;
            // On failure `cats` stays empty: the source is asked without categories, and nothing
            // is cached, so the next search tries again.
            if (reply.ok) {
                auto caps = parseTorznabCaps(reply.body);
                if (caps.value) {
                    cats = torznabCategoriesFor(category, *caps.value);
                    // The cache is capped at 256 entries by clearing it completely, not by
                    // evicting single entries.
                    if (worker_->caps.size() >= 256) worker_->caps.clear();
                    worker_->caps[capsUrl] = std::move(*caps.value);
                }
            }
            askSource(source, keyword, timestamp, cats, showResult);
        });
    });
}

void TVFSearchClient::askSource(const TorznabSource& source, const std::string& keyword,
                                const std::string& timestamp, const std::vector<int>& categories,
                                const SearchPageCall& showResult) {
    std::string url = torznabSearchUrl(source, keyword, categories);
    worker_->fetch(url, [source, timestamp, showResult](Reply reply) {
        // Starts as the transport error and is only replaced when the transfer itself succeeded.
        std::string error = reply.error;
        std::optional<std::vector<TorznabItem>> items;
        if (reply.ok) {
            auto parsed = parseTorznabResults(reply.body);
            if (parsed.value) {
                items = std::move(parsed.value);
            } else if (reply.status >= 400 && !parsed.fromSource) {
                // Not a feed and not the source's error element either.
                error = "the source answered " + std::to_string(reply.status);
            } else {
                error = parsed.error;
            }
        }
        // Only failures are logged; an empty result list still counts as items.
        if (!items) logWarn("search source %@ failed: %@", source.name, error);
        if (showResult) {
            showResult(
                NKTJSCallArgs(kShowResultFunction,
                              torznabPayload(timestamp, source, items ? &*items : nullptr, error)));
        }
    });
}

void TVFSearchClient::testSource(std::string_view jsonStr, SearchPageCall showResult) {
    auto args = jsonToDict(jsonStr);
    if (!args) return;
    // The token is echoed back unchanged, so the page can match the answer to its test.
    Json answer = Json::object();
    answer["token"] = jsonString(*args, "token").value_or("");
    auto send = [showResult](Json answer) {
        if (!showResult) return;
        Json payload = Json::object();
        payload["sourceTest"] = std::move(answer);
        showResult(NKTJSCallArgs(kShowResultFunction, toJsonStr(payload)));
    };
    TorznabSource source;
    source.url = trim(jsonString(*args, "url").value_or(""));
    if (!isSourceUrl(source.url)) {
        answer["ok"] = false;
        answer["error"] = "the address is not an http or https address";
        // Posted so that even this immediate refusal reaches the page from the worker thread.
        worker_->post([send, answer] { send(answer); });
        return;
    }
    // A given "apiKey", even an empty one, wins over the stored key. The stored key is only used
    // when the tested address has the same origin as the stored one.
    if (auto key = jsonString(*args, "apiKey")) {
        source.apiKey = trim(*key);
    } else if (auto id = jsonString(*args, "id")) {
        // Every stored source is checked, so if several match, the last one's key is used.
        for (const auto& stored : sources_()) {
            if (stored.id == *id && urlOrigin(stored.url) == urlOrigin(source.url))
                source.apiKey = stored.apiKey;
        }
    }
    // `answer` is captured by value and the lambda is `mutable`, so the handler can add fields to
    // its own copy.
    worker_->fetch(torznabCapsUrl(source), [send, answer](Reply reply) mutable {
        if (!reply.ok) {
            answer["ok"] = false;
            answer["error"] = reply.error;
        } else {
            auto caps = parseTorznabCaps(reply.body);
            if (!caps.value) {
                answer["ok"] = false;
                answer["error"] = reply.status >= 400 && !caps.fromSource
                                      ? "the source answered " + std::to_string(reply.status)
                                      : caps.error;
            } else {
                answer["ok"] = true;
                answer["title"] = caps.value->title;
                Json names = Json::array();
                for (const auto& c : caps.value->categories) {
                    // Only ids that are multiples of 1000 are listed, for example 2000 but not
                    // 2040, and at most 50 names.
                    if (c.id % 1000 == 0 && names.size() < 50) names.push_back(c.name);
                }
                answer["categories"] = std::move(names);
            }
        }
        send(std::move(answer));
    });
}

// ---------------------------------------------------------------------------

std::string torznabPayload(const std::string& timestamp, const TorznabSource& source,
                           const std::vector<TorznabItem>* items, std::string_view error) {
    Json payload = Json::object();
    payload["timestamp"] = timestamp;
    payload["source"] = {{"id", source.id}, {"name", source.name}};
    // A null `items` means failure. An empty error is reported as "no answer", so "sourceError" is
    // never blank.
    if (items) {
        Json results = Json::array();
        // Each item is turned into JSON together with its source.
        for (const auto& item : *items) results.push_back(torznabItemJson(item, source));
        payload["searchResults"] = {{"engine", source.name}, {"results", std::move(results)}};
    } else {
        payload["searchResults"] = "";
        payload["sourceError"] = error.empty() ? std::string("no answer") : std::string(error);
    }
    return toJsonStr(payload);
}

std::string searchResultPayload(const std::string& timestamp, const Json& results,
                                std::string_view error) {
    Json payload = Json::object();
    payload["timestamp"] = timestamp;
    payload["searchResults"] = results;
    // The "searchError" key is only present when an error is given.
    if (!error.empty()) payload["searchError"] = std::string(error);
    return toJsonStr(payload);
}

Json searchResultsFromAnswer(const std::optional<std::string>& data) {
    if (data) {
        if (auto value = parseAnswer(*data)) return std::move(*value);
    }
    // An empty object, not null or "", stands for a missing or unparsable answer.
    return Json::object();
}

std::string searchQueryEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Reserves the worst case, where every byte becomes three characters.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Cast to unsigned, so bytes of 0x80 and above shift to a valid index into `kHex`.
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // Example: a space (0x20) becomes "%20", and the UTF-8 byte 0xC3 becomes "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> searchServiceBaseUrl(std::string_view host) {
    std::string h = trim(host);
    std::string scheme = "http://";
    if (auto sep = h.find("://"); sep != std::string::npos) {
        std::string given = h.substr(0, sep);
        for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (given != "http" && given != "https") return std::nullopt;
        scheme = given + "://";
        h.erase(0, sep + 3);
    }
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (h.empty()) return std::nullopt;
    for (char ch : h) {
        auto c = static_cast<unsigned char>(ch);
        // Control characters, space, DEL and path, query, fragment, user-info or backslash
        // characters are refused. A colon is allowed, so a port can be given.
        if (c <= 0x20 || c == 0x7F || ch == '/' || ch == '?' || ch == '#' || ch == '@' ||
            ch == '\\') {
            return std::nullopt;
        }
    }
    return scheme + h;
}

}  // namespace tvf
