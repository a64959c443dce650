// The torrent search client. A search asks the search service in two steps:
// first which engines it will query for a keyword (and a search identifier),
// then each engine's results on its own. Every answer goes to the page through
// one `ShowResult` call carrying the page's timestamp for the search.
//
// One process-wide client (`shared()`) with its own worker thread drives all
// transfers through one libcurl multi handle, so connections to the service
// are reused and any number of searches run side by side. Nothing of a
// transfer is kept: no cookies, no cache, no credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/js_call_args.h"
#include "bridge/search/torznab.h"
#include "common/json.h"

namespace tvf {

// Name of the page function that receives search answers.
inline constexpr const char* kShowResultFunction = "ShowResult";

// Hands one page call over; the application passes its
// `callJsOnMainThreadWithArgs`. Called on the search worker thread.
using SearchPageCall = std::function<void(const NKTJSCallArgs&)>;

// Returns the configured search service host (a host, optionally with
// "http://" or "https://" and a port). Empty: searching is off.
using SearchHostSource = std::function<std::string()>;

// Returns the Torznab sources (enabled or not) as the setting "searchSources"
// holds them.
using SearchSourcesSource = std::function<std::vector<TorznabSource>()>;

// Bounds of every search request.
struct SearchLimits {
    // Time allowed to set up a connection.
    std::chrono::milliseconds connectTimeout{30'000};
    // A transfer that moves no byte for this long is given up.
    std::chrono::seconds idleTimeout{60};
    // Upper bound for one whole request.
    std::chrono::milliseconds requestTimeout{120'000};
    // An answer longer than this counts as no answer.
    size_t maxAnswerBytes = 8 * 1024 * 1024;
    // Connections open at the same time; further requests wait their turn.
    long maxConnections = 16;
    // Engines asked per search; the service may name more, the rest are
    // left out (and the log says so).
    size_t maxEngines = 64;
};

class TVFSearchClient {
  public:
    using Limits = SearchLimits;

    // `host` and `sources` are asked once per search; the defaults read the
    // preferences "searchServiceHost" and "searchSources" from the user's
    // preference store.
    explicit TVFSearchClient(SearchHostSource host = {}, Limits limits = {},
                             SearchSourcesSource sources = {});
    // Stops the worker. Transfers still running are dropped without a call.
    ~TVFSearchClient();
    TVFSearchClient(const TVFSearchClient&) = delete;
    TVFSearchClient& operator=(const TVFSearchClient&) = delete;

    // The process-wide client, made on first use and kept until exit.
    static TVFSearchClient& shared();

    // The page command `Search`: `jsonStr` is {"keyword": text, "timestamp":
    // text}. Both are trimmed; when either is missing, not text or empty,
    // nothing is sent and `showResult` is never called. Otherwise the search
    // starts and this returns at once; answers arrive later through
    // `showResult`, one `ShowResult` per engine (at most maxEngines), or one with
    // "searchResults" "" when the search names no engine (or the host is not
    // set, or the service cannot be reached: then with "searchError"
    // "unreachable").
    //
    // Every enabled Torznab source is asked at the same time; each answers
    // with one `ShowResult` of its own that names it in "source" (see
    // torznabPayload). An optional "category" ("video", "audio", ...) is
    // sent as the categories of it each source's capabilities list.
    void search(std::string_view jsonStr, SearchPageCall showResult);

    // Starts a search for a keyword and timestamp already checked and trimmed.
    void searchForKeyword(std::string keyword, std::string timestamp, SearchPageCall showResult,
                          std::string category = {});

    // The page command `TestSearchSource`: `jsonStr` is {"token": text,
    // "url": text, "apiKey": text, "id": text}; without "apiKey" the stored
    // key of the source "id" is used while the address keeps its origin.
    // Asks the capabilities and answers with one `ShowResult` whose
    // "sourceTest" is {"token", "ok": true, "title", "categories": [names]}
    // or {"token", "ok": false, "error": why}.
    void testSource(std::string_view jsonStr, SearchPageCall showResult);

  private:
    struct Worker;
    struct Transfer;

    void searchEngine(const Json& engine, const std::string& searchId, const std::string& baseUrl,
                      const std::string& timestamp, const SearchPageCall& showResult);
    void onEngineList(std::optional<std::string> data, const std::string& baseUrl,
                      const std::string& timestamp, const SearchPageCall& showResult);
    void searchSource(const TorznabSource& source, const std::string& keyword,
                      const std::string& timestamp, const std::string& category,
                      const SearchPageCall& showResult);
    void askSource(const TorznabSource& source, const std::string& keyword,
                   const std::string& timestamp, const std::vector<int>& categories,
                   const SearchPageCall& showResult);

    SearchHostSource host_;
    SearchSourcesSource sources_;
    std::unique_ptr<Worker> worker_;
};

// The value of "searchError" when the service did not answer the first
// request at all (no connection, time-out, answer cut short).
inline constexpr const char* kSearchUnreachable = "unreachable";

// The payload of one Torznab source's `ShowResult` as JSON text:
// {"timestamp", "source": {"id", "name"}, "searchResults": {"engine": name,
// "results": [items]}}, or with "searchResults" "" and "sourceError": why.
std::string torznabPayload(const std::string& timestamp, const TorznabSource& source,
                           const std::vector<TorznabItem>* items, std::string_view error = {});

// The payload of one `ShowResult` call as JSON text:
// {"timestamp": timestamp, "searchResults": results}, and "searchError":
// `error` when one is given (then "searchResults" is "").
std::string searchResultPayload(const std::string& timestamp, const Json& results,
                                std::string_view error = {});

// The engine's answer as the page receives it: the parsed JSON value, or an
// empty object when there is no answer or it is not JSON.
Json searchResultsFromAnswer(const std::optional<std::string>& data);

// Percent-encodes text for use as one query value: every byte except ASCII
// letters, digits and - . _ ~ becomes %XX (upper-case hex of its UTF-8
// bytes), so the text can neither add query parameters nor change the path.
std::string searchQueryEncoded(std::string_view text);

// "scheme://authority" for a configured host: "http://" is added when no
// scheme is given and trailing slashes are dropped. Nothing for an empty
// host, a scheme other than http and https, or a host with a path, query,
// fragment, user information or white space.
std::optional<std::string> searchServiceBaseUrl(std::string_view host);

}  // namespace tvf
