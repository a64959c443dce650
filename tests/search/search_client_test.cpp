/*
 * Tests the search bridge in two layers. The pure helpers percent-encode query text, turn a
 * configured host into a base URL, build the JSON payload for the page and parse a service answer.
 * TVFSearchClient then runs against a local SearchServer: a search asks /psearch/search for an
 * engine list with a session id, then asks /psearch/get-results once per engine, and each engine
 * ends as one ShowResult call carrying the search's timestamp; a list without engines gives one
 * empty result. Answers arrive asynchronously, so PageCalls collects them and settle() finishes
 * with a sentinel search before comparing.
 */
#include "bridge/search/search_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/preferences.h"
#include "engine/preference_keys.h"
#include "search_server.h"
#include "test_support.h"

namespace tvf {
namespace {

using test::SearchServer;

// ---------------------------------------------------------------------------
// Pure helpers

TEST(SearchQueryEncoding, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string text, encoded;
    };
    // Letters, digits and - . _ ~ pass through; every other byte becomes %XX in uppercase hex, one
    // escape per byte, so a two-byte UTF-8 letter gives two escapes and the embedded NUL, kept by
    // building that string with an explicit length of 4, gives %00.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"rock & roll", "rock%20%26%20roll"},
        {"a=b+c;d,e", "a%3Db%2Bc%3Bd%2Ce"},
        {"x/../y?z#w", "x%2F..%2Fy%3Fz%23w"},
        {"100%", "100%25"},
        {"'!*()$:@", "%27%21%2A%28%29%24%3A%40"},
        {"\xc3\xbc", "%C3%BC"},                              // ü
        {"\xe6\x97\xa5\xe6\x9c\xac", "%E6%97%A5%E6%9C%AC"},  // 日本
        {std::string("a\0b\n", 4), "a%00b%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(searchQueryEncoded(c.text), c.encoded) << c.text;
}

TEST(SearchServiceBaseUrl, AcceptsHostsWithOptionalSchemeAndPort) {
    struct Case {
        std::string host;
        std::optional<std::string> base;
    };
    // Surrounding whitespace and trailing slashes are dropped, the scheme matches in any case and
    // is written in lower case, and http is assumed when none is given; a path, query, fragment,
    // user info, inner space, empty host or a scheme other than http or https rejects the host.
    const Case cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"search.example", "http://search.example"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTPS://search.example/", "https://search.example"},
        {"  127.0.0.1:81//\n", "http://127.0.0.1:81"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http://", std::nullopt},
        {"ftp://search.example", std::nullopt},
        {"file:///etc", std::nullopt},
        {"search.example/psearch", std::nullopt},
        {"search.example?q=1", std::nullopt},
        {"search.example#x", std::nullopt},
        {"user:secret@search.example", std::nullopt},
        {"search example", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(searchServiceBaseUrl(c.host), c.base) << c.host;
}

TEST(SearchResultPayload, TimestampThenResults) {
    // Keys come out as timestamp then searchResults, and the results keep their own key order ("z"
    // before "a"); Json("") is written as an empty string.
    EXPECT_EQ(searchResultPayload("17", Json("")), R"({"timestamp":"17","searchResults":""})");
    EXPECT_EQ(searchResultPayload("17", Json::object()),
              R"({"timestamp":"17","searchResults":{}})");
    Json results = Json::parse(R"({"z":1,"a":[true,null]})");
    EXPECT_EQ(searchResultPayload("t", results),
              R"({"timestamp":"t","searchResults":{"z":1,"a":[true,null]}})");
}

TEST(SearchResultsFromAnswer, ParsedValueOrEmptyObject) {
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']');
    };
    struct Case {
        std::optional<std::string> data;
        Json expected;
    };
    // Anything that is not well-formed JSON, including a string with an invalid UTF-8 byte and
    // 100000 nested arrays, becomes an empty object, while 200 levels still parse and brackets
    // inside a string are not nesting; a bare number comes back as it is.
    const Case cases[] = {
        {std::nullopt, Json::object()},
        {"", Json::object()},
        {"<html>error</html>", Json::object()},
        {R"({"a":1)", Json::object()},
        {"\"\xff\"", Json::object()},  // not UTF-8
        {nested(100000), Json::object()},
        {R"({"items":[{"name":"x \u00fc"}]})", Json::parse(R"({"items":[{"name":"x \u00fc"}]})")},
        {R"([1,"two"])", Json::parse(R"([1,"two"])")},
        {R"({"s":"[[[[[[[["})", Json::parse(R"({"s":"[[[[[[[["})")},
        {nested(200), Json::parse(nested(200))},
        {"42", Json(42)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(searchResultsFromAnswer(c.data), c.expected)
            << c.data.value_or("(none)").substr(0, 40);
    }
}

// ---------------------------------------------------------------------------
// Against a local search service

// Collects what the client hands to the page.
class PageCalls {
  public:
    // Each call is stored under the lock and wakes every waiter; the callback holds a plain
    // pointer to this object.
    SearchPageCall sink() {
        return [this](const NKTJSCallArgs& call) {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            cv_.notify_all();
        };
    }

    // Waits (up to 30 s) until the calls so far satisfy `done`.
    bool waitFor(const std::function<bool(const std::vector<NKTJSCallArgs>&)>& done) {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked under the lock on each wakeup; false means 30 seconds passed
        // without it holding.
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done(calls_); });
    }

    bool waitForTimestamp(const std::string& timestamp) {
        return waitFor([&](const std::vector<NKTJSCallArgs>& calls) {
            return std::any_of(calls.begin(), calls.end(), [&](const NKTJSCallArgs& c) {
                // Calls without an argument are passed over; one call with the timestamp is
                // enough, whatever else is still missing.
                return c.arg && Json::parse(*c.arg)["timestamp"] == timestamp;
            });
        });
    }

    bool waitForCount(size_t n) {
        return waitFor([&](const std::vector<NKTJSCallArgs>& calls) { return calls.size() >= n; });
    }

    // Returns a copy, so the caller can read it while new calls keep arriving.
    std::vector<NKTJSCallArgs> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Clearing between cases makes counts such as settle(n) refer to the current case only.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<NKTJSCallArgs> calls_;
};

std::string searchTarget(const std::string& encodedKeyword) {
    // Takes the keyword already encoded; the mature and format parameters follow it, as in the
    // target the client must send.
    return "/psearch/search?q=" + encodedKeyword + "&mature=false&format=json";
}

std::string resultsTarget(const std::string& sid, const std::string& eid) {
    return "/psearch/get-results?sid=" + sid + "&eid=" + eid + "&format=json";
}

// The argument the page passes to a search: a JSON object with keyword and timestamp as strings.
std::string searchArgs(const std::string& keyword, const std::string& timestamp) {
    return toJsonStr(Json{{"keyword", keyword}, {"timestamp", timestamp}});
}

class SearchClientTest : public ::testing::Test {
  protected:
    // The sentinel keyword answers with an empty engine list, so each sentinel search sends one
    // request and ends in a single result call.
    void SetUp() override { server.set(searchTarget("sentinel"), {R"({"sid":"s","engines":[]})"}); }

    std::unique_ptr<TVFSearchClient> makeClient(std::string host,
                                                TVFSearchClient::Limits limits = {}) {
        // The host comes through a callback, so a test can hand the client any text, usable or
        // not.
        return std::make_unique<TVFSearchClient>([host] { return host; }, limits);
    }

    void search(const std::string& keyword, const std::string& timestamp) {
        client->search(searchArgs(keyword, timestamp), page.sink());
    }

    // Waits for `n` answers, then for a later search through the same client
    // to answer, and returns every answer but those of such later searches as
    // sorted payload texts. An answer that should not have come would be among
    // them.
    std::vector<std::string> settle(size_t n) {
        EXPECT_TRUE(page.waitFor([&](const std::vector<NKTJSCallArgs>& calls) {
            return std::count_if(calls.begin(), calls.end(), isAnswer) >= static_cast<long>(n);
        }));
        // settled_ makes each sentinel stamp unique, so waitForTimestamp waits for this round's
        // sentinel and not one left by an earlier settle.
        std::string stamp = "sentinel-" + std::to_string(++settled_);
        client->search(searchArgs("sentinel", stamp), page.sink());
        EXPECT_TRUE(page.waitForTimestamp(stamp));
        std::vector<std::string> out;
        for (const auto& call : page.calls()) {
            // Every call, sentinel or not, must be ShowResult with an argument.
            EXPECT_EQ(call.functionName, "ShowResult");
            EXPECT_TRUE(call.arg.has_value());
            if (isAnswer(call)) out.push_back(*call.arg);
        }
        // Sorting drops the arrival order, which is not fixed.
        std::sort(out.begin(), out.end());
        return out;
    }

    static bool isAnswer(const NKTJSCallArgs& call) {
        // rfind from position 0 is a starts-with test: a timestamp beginning with "sentinel-"
        // belongs to a settle round.
        return call.arg &&
               Json::parse(*call.arg)["timestamp"].get<std::string>().rfind("sentinel-", 0) != 0;
    }

    // The targets the server received, without the sentinel's.
    std::vector<std::string> targets() {
        auto all = server.targets();
        // std::erase removes every sentinel request, however many settle rounds ran.
        std::erase(all, searchTarget("sentinel"));
        std::sort(all.begin(), all.end());
        return all;
    }

    static std::string payload(const std::string& timestamp, const std::string& resultsJson) {
        return searchResultPayload(timestamp, Json::parse(resultsJson));
    }
    // The empty result of a search whose first request got no answer.
    static std::string unreachable(const std::string& timestamp) {
        // kSearchUnreachable adds the searchError field, which is what sets this result apart from
        // a plain empty one.
        return searchResultPayload(timestamp, Json(""), kSearchUnreachable);
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    SearchServer server;
    PageCalls page;
    // Members are destroyed in reverse order, so the client goes before the page and the server
    // its callbacks and requests use.
    std::unique_ptr<TVFSearchClient> client = makeClient(server.host());
    int settled_ = 0;
};

TEST_F(SearchClientTest, InvalidArgumentsSendAndCallNothing) {
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "[\"keyword\", \"timestamp\"]",
        R"({"keyword":"ubuntu"})",
        R"({"timestamp":"1"})",
        R"({"keyword":"  ","timestamp":"1"})",
        R"({"keyword":"ubuntu","timestamp":" \n\t"})",
        R"({"keyword":"\u2028\u00a0","timestamp":"1"})",
        R"({"keyword":5,"timestamp":"1"})",
        R"({"keyword":"ubuntu","timestamp":1})",
        R"({"keyword":["ubuntu"],"timestamp":"1"})",
        R"({"keyword":null,"timestamp":"1"})",
    };
    server.set(searchTarget("ubuntu"), {R"({"sid":"x","engines":[]})"});
    for (const auto& c : cases) client->search(c, page.sink());
    // settle(0) waits for no answers, then for the sentinel; an empty list means none of the
    // invalid arguments produced a call.
    EXPECT_TRUE(settle(0).empty());
    EXPECT_TRUE(targets().empty());
}

TEST_F(SearchClientTest, KeywordAndTimestampAreTrimmed) {
    server.set(searchTarget("ubuntu%20iso"), {R"({"sid":"x","engines":[]})"});
    // Trimming comes before encoding, so only the inner space becomes %20.
    client->search(R"({"keyword":"  ubuntu iso\n","timestamp":"\t1700000000 "})", page.sink());
    EXPECT_EQ(settle(1), std::vector<std::string>{payload("1700000000", R"("")")});
    EXPECT_EQ(targets(), std::vector<std::string>{searchTarget("ubuntu%20iso")});
}

TEST_F(SearchClientTest, ThreeEnginesGiveOneResultEachWithTheSearchTimestamp) {
    // Engine ids are trimmed, so " e2\n" asks e2; a name field and the list's other keys are
    // ignored.
    server.set(searchTarget("debian"),
               {R"({"sid":"S1","engines":[{"id":"e1"},{"id":" e2\n"},{"id":"e3","name":"Three"}],
                   "other":true})"});
    server.set(resultsTarget("S1", "e1"), {R"({"results":[{"title":"debian-12.iso"}]})"});
    server.set(resultsTarget("S1", "e2"), {R"([{"title":"d\u00e9bian"}])"});
    server.set(resultsTarget("S1", "e3"), {R"({"results":[]})"});

    search("debian", "42");

    // Each answer is passed on as parsed, a top-level array included.
    EXPECT_EQ(settle(3), sorted({
                             payload("42", R"({"results":[{"title":"debian-12.iso"}]})"),
                             payload("42", R"([{"title":"d\u00e9bian"}])"),
                             payload("42", R"({"results":[]})"),
                         }));
    EXPECT_EQ(targets(), sorted({searchTarget("debian"), resultsTarget("S1", "e1"),
                                 resultsTarget("S1", "e2"), resultsTarget("S1", "e3")}));
}

TEST_F(SearchClientTest, AtMostSixtyFourEnginesAreAsked) {
    struct Case {
        int listed, asked;
    };
    const Case cases[] = {{64, 64}, {65, 64}, {2000, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        std::string keyword = "many" + std::to_string(c.listed);
        Json engines = Json::array();
        for (int i = 0; i < c.listed; ++i) engines.push_back(Json{{"id", "e" + std::to_string(i)}});
        // The session id is the keyword, which lets the loop pick this case's engine requests out
        // of the server's whole history; that history is not cleared between cases.
        server.set(searchTarget(keyword),
                   {toJsonStr(Json{{"sid", keyword}, {"engines", engines}})});
        page.clear();
        search(keyword, "t" + keyword);
        // Exactly 64 results even with 2000 listed, so engines left unasked give no result either.
        EXPECT_EQ(settle(static_cast<size_t>(c.asked)).size(), static_cast<size_t>(c.asked));
        // The list order decides: the first ones are asked.
        std::vector<std::string> asked;
        for (const auto& t : targets()) {
            if (t.find("sid=" + keyword + "&") != std::string::npos) asked.push_back(t);
        }
        EXPECT_EQ(asked.size(), static_cast<size_t>(c.asked));
        // e63 is the 64th entry and must be asked; e64, the 65th, must not.
        EXPECT_TRUE(std::find(asked.begin(), asked.end(), resultsTarget(keyword, "e63")) !=
                    asked.end());
        EXPECT_TRUE(std::find(asked.begin(), asked.end(), resultsTarget(keyword, "e64")) ==
                    asked.end());
    }
}

TEST_F(SearchClientTest, EachEngineEndsOnItsOwn) {
    // Engines without a usable id, one whose connection fails, one answering
    // something that is not JSON, one answering an error page in JSON and one
    // answering normally.
    server.set(searchTarget("mixed"), {R"({"sid":"m","engines":[
        {"name":"no id"}, {"id":"  "}, {"id":7}, "e0", null,
        {"id":"down"}, {"id":"html"}, {"id":"error"}, {"id":"ok"}]})"});
    // Drop closes the connection without any answer.
    server.set(resultsTarget("m", "down"), {"", 200, SearchServer::Kind::Drop});
    server.set(resultsTarget("m", "html"), {"<html><body>busy</body></html>"});
    server.set(resultsTarget("m", "error"), {R"({"error":"engine failed"})", 500});
    server.set(resultsTarget("m", "ok"), {R"({"results":[{"title":"ok"}]})"});

    search("mixed", "7");

    // The five entries without a usable string id (missing, blank, numeric, a bare string, null)
    // each end with "" and send nothing; the dropped connection and the HTML answer each give {};
    // the 500 page is passed on as its JSON body.
    EXPECT_EQ(settle(9), sorted({
                             payload("7", R"("")"),
                             payload("7", R"("")"),
                             payload("7", R"("")"),
                             payload("7", R"("")"),
                             payload("7", R"("")"),
                             payload("7", "{}"),
                             payload("7", "{}"),
                             payload("7", R"({"error":"engine failed"})"),
                             payload("7", R"({"results":[{"title":"ok"}]})"),
                         }));
    // Only the four usable ids are asked.
    EXPECT_EQ(targets(),
              sorted({searchTarget("mixed"), resultsTarget("m", "down"), resultsTarget("m", "html"),
                      resultsTarget("m", "error"), resultsTarget("m", "ok")}));
}

TEST_F(SearchClientTest, EngineListWithoutEnginesGivesTheEmptyResult) {
    struct Case {
        std::string keyword;
        SearchServer::Answer answer;
    };
    const Case cases[] = {
        {"empty", {R"({"sid":"x","engines":[]})"}},
        {"missing", {R"({"sid":"x"})"}},
        {"notarray", {R"({"sid":"x","engines":{"id":"a"}})"}},
        {"string", {R"({"sid":"x","engines":"a"})"}},
        {"toplevelarray", {R"([{"id":"a"}])"}},
        {"scalar", {"3"}},
        {"invalid", {R"({"sid":"x","engines":[{"id":"a"})"}},
        {"html", {"<html>Service Unavailable</html>", 503}},
        {"nobody", {"", 204}},
        {"dropped", {"", 200, SearchServer::Kind::Drop}},
        {"unknown", {}},  // replaced below by the server's 404 page
    };
    for (const auto& c : cases) {
        // "unknown" is left unset, so the server answers it with its 404 page.
        if (c.keyword != "unknown") server.set(searchTarget(c.keyword), c.answer);
    }
    // All eleven searches start before any answer is awaited.
    for (const auto& c : cases) search(c.keyword, "ts-" + c.keyword);

    std::vector<std::string> expected, expectedTargets;
    for (const auto& c : cases) {
        // A dropped connection is no answer at all, and is said to be one.
        expected.push_back(c.keyword == "dropped" ? unreachable("ts-" + c.keyword)
                                                  : payload("ts-" + c.keyword, R"("")"));
        expectedTargets.push_back(searchTarget(c.keyword));
    }
    // Only the dropped connection marks its result unreachable; the 503 page, the 204 without a
    // body and the 404 all count as answers with no engines.
    EXPECT_EQ(settle(std::size(cases)), sorted(expected));
    EXPECT_EQ(targets(), sorted(expectedTargets));
}

TEST_F(SearchClientTest, EngineListInAnErrorPageIsStillFollowed) {
    // The 500 status is ignored because the body is a usable engine list.
    server.set(searchTarget("status"), {R"({"sid":"e","engines":[{"id":"one"}]})", 500});
    server.set(resultsTarget("e", "one"), {R"({"results":[1]})"});
    search("status", "1");
    EXPECT_EQ(settle(1), std::vector<std::string>{payload("1", R"({"results":[1]})")});
}

TEST_F(SearchClientTest, TwoSearchesRunSideBySideWithTheirOwnTimestamps) {
    server.set(searchTarget("first"),
               {R"({"sid":"A","engines":[{"id":"a"}]})", 200, SearchServer::Kind::Hold});
    server.set(resultsTarget("A", "a"), {R"({"from":"first"})"});
    server.set(searchTarget("second"), {R"({"sid":"B","engines":[{"id":"b"}]})"});
    server.set(resultsTarget("B", "b"), {R"({"from":"second"})"});

    search("first", "100");
    // Waiting until the first request has reached the server makes the second search start while
    // the first is blocked.
    ASSERT_TRUE(server.waitForRequest(searchTarget("first")));
    search("second", "200");

    // The second search ends while the first still waits for its engine list.
    ASSERT_TRUE(page.waitForTimestamp("200"));
    auto early = page.calls();
    // Exactly one call so far: the held search has produced nothing yet.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(*early[0].arg, payload("200", R"({"from":"second"})"));

    server.release();
    // Once released, the first search still finishes with its own timestamp.
    EXPECT_EQ(settle(2), sorted({payload("100", R"({"from":"first"})"),
                                 payload("200", R"({"from":"second"})")}));
}

TEST_F(SearchClientTest, KeywordIsSentPercentEncoded) {
    struct Case {
        std::string keyword, target;
    };
    const Case cases[] = {
        {"rock & roll \xc3\xbc\xc3\xb1\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac",
         searchTarget("rock%20%26%20roll%20%C3%BC%C3%B1%C3%AF%20%E6%97%A5%E6%9C%AC")},
        // Cannot add or override query parameters, nor leave the path.
        {"x&mature=true", searchTarget("x%26mature%3Dtrue")},
        {"a+b#frag", searchTarget("a%2Bb%23frag")},
        {"../../admin?", searchTarget("..%2F..%2Fadmin%3F")},
    };
    // All cases share the timestamp "t"; only the targets are compared.
    for (const auto& c : cases) server.set(c.target, {R"({"sid":"x","engines":[]})"});
    for (const auto& c : cases) search(c.keyword, "t");

    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.target);
    settle(std::size(cases));
    EXPECT_EQ(targets(), sorted(expected));
}

TEST_F(SearchClientTest, SearchAndEngineIdsFromTheServiceAreEncoded) {
    struct Case {
        std::string keyword, list, target;
    };
    // A numeric sid is written as its digits and a missing one as empty; session and engine ids go
    // through the same percent-encoding as the keyword, ü as its two UTF-8 bytes.
    const Case cases[] = {
        {"amp", R"({"sid":"a&b=c","engines":[{"id":"x/../y?z#w"}]})",
         resultsTarget("a%26b%3Dc", "x%2F..%2Fy%3Fz%23w")},
        {"number", R"({"sid":42,"engines":[{"id":"e"}]})", resultsTarget("42", "e")},
        {"nosid", R"({"engines":[{"id":"e"}]})", resultsTarget("", "e")},
        {"unicode", R"({"sid":"s p","engines":[{"id":"\u00fc"}]})",
         resultsTarget("s%20p", "%C3%BC")},
    };
    for (const auto& c : cases) {
        server.set(searchTarget(c.keyword), {c.list});
        server.set(c.target, {R"({"ok":true})"});
        // The keyword doubles as timestamp, so each payload is distinct.
        search(c.keyword, c.keyword);
    }
    std::vector<std::string> expected, expectedTargets;
    for (const auto& c : cases) {
        expected.push_back(payload(c.keyword, R"({"ok":true})"));
        expectedTargets.push_back(searchTarget(c.keyword));
        expectedTargets.push_back(c.target);
    }
    EXPECT_EQ(settle(std::size(cases)), sorted(expected));
    EXPECT_EQ(targets(), sorted(expectedTargets));
}

TEST_F(SearchClientTest, WithoutAUsableHostEverySearchEndsEmpty) {
    server.set(searchTarget("ubuntu"), {R"({"sid":"x","engines":[{"id":"e"}]})"});
    // Each host fails the base URL rules, so no request leaves; settle's sentinel goes through the
    // same client, which is why even the unfiltered server.targets() stays empty.
    const std::vector<std::string> hosts = {"", "  ", "ftp://" + server.host(),
                                            server.host() + "/path"};
    for (const auto& host : hosts) {
        client = makeClient(host);
        page.clear();
        search("ubuntu", "9");
        // An unusable host gives a plain "" result without searchError, unlike an unreachable
        // service.
        EXPECT_EQ(settle(1), std::vector<std::string>{payload("9", R"("")")}) << host;
    }
    EXPECT_TRUE(server.targets().empty());
}

TEST_F(SearchClientTest, UnreachableServiceGivesTheEmptyResultAndSaysSo) {
    int port = 0;
    {
        // A port that was free a moment ago: nothing listens there.
        SearchServer closed;
        port = std::stoi(closed.host().substr(closed.host().find(':') + 1));
    }
    client = makeClient("127.0.0.1:" + std::to_string(port));
    search("ubuntu", "5");
    // The answer must be in before the client is replaced, since a client that goes away while its
    // search runs hands the page nothing.
    ASSERT_TRUE(page.waitForCount(1));
    // settle's sentinel needs a client that reaches the working server.
    client = makeClient(server.host());
    EXPECT_EQ(settle(1), std::vector<std::string>{unreachable("5")});
    EXPECT_EQ(Json::parse(unreachable("5")),
              Json::parse(R"({"timestamp":"5","searchResults":"","searchError":"unreachable"})"));
}

TEST_F(SearchClientTest, HostMayNameTheScheme) {
    client = makeClient("http://" + server.host() + "/");
    server.set(searchTarget("ubuntu"), {R"({"sid":"x","engines":[{"id":"e"}]})"});
    server.set(resultsTarget("x", "e"), {R"({"r":1})"});
    search("ubuntu", "3");
    EXPECT_EQ(settle(1), std::vector<std::string>{payload("3", R"({"r":1})")});
}

TEST_F(SearchClientTest, OverlongAnswersCountAsNoAnswer) {
    TVFSearchClient::Limits limits;
    limits.maxAnswerBytes = 1024;
    client = makeClient(server.host(), limits);
    std::string padding(2000, ' ');
    // The 2000 spaces keep the list valid JSON but push it past 1024 bytes, so this search ends as
    // unreachable, as if no answer had come.
    server.set(searchTarget("longlist"), {R"({"sid":"x","engines":[{"id":"e"}]})" + padding});
    server.set(searchTarget("short"), {R"({"sid":"y","engines":[{"id":"big"},{"id":"small"}]})"});
    server.set(resultsTarget("y", "big"), {R"({"r":")" + std::string(4000, 'x') + "\"}"});
    // About 913 bytes, under the limit, so it is taken; the 4000-byte answer above becomes {}.
    server.set(resultsTarget("y", "small"), {R"({"r":"small"})" + std::string(900, ' ')});

    search("longlist", "1");
    search("short", "2");
    // An overlong engine list is treated as no answer, while an overlong engine answer is treated
    // like a failed engine.
    EXPECT_EQ(settle(3),
              sorted({unreachable("1"), payload("2", "{}"), payload("2", R"({"r":"small"})")}));
}

TEST_F(SearchClientTest, ServiceThatNeverAnswersTimesOut) {
    TVFSearchClient::Limits limits;
    limits.requestTimeout = std::chrono::milliseconds(300);
    client = makeClient(server.host(), limits);
    server.set(searchTarget("stuck"), {"{}", 200, SearchServer::Kind::Hold});
    server.set(searchTarget("slowengine"), {R"({"sid":"x","engines":[{"id":"e"}]})"});
    server.set(resultsTarget("x", "e"), {"{}", 200, SearchServer::Kind::Hold});

    search("stuck", "1");
    search("slowengine", "2");
    // Both results arrive after the 300 ms timeout while the server still holds both answers.
    ASSERT_TRUE(page.waitForCount(2));
    EXPECT_EQ(settle(2), sorted({unreachable("1"), payload("2", "{}")}));
}

TEST_F(SearchClientTest, NoCookiesAreKept) {
    const std::string setCookie = "Set-Cookie: session=abc123; Path=/\r\n";
    // Each answer sets a cookie, which the second search must not send back.
    server.set(searchTarget("cookie"), {R"({"sid":"c","engines":[{"id":"e"}]})", 200,
                                        SearchServer::Kind::Reply, setCookie});
    server.set(resultsTarget("c", "e"), {"{}", 200, SearchServer::Kind::Reply, setCookie});

    search("cookie", "1");
    settle(1);
    search("cookie", "2");
    settle(2);

    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 6u);  // two searches of two requests, two sentinels
    for (const auto& r : requests) {
        // No request may carry a cookie or an authorization header.
        EXPECT_EQ(r.headers.find("cookie"), std::string::npos) << r.target << "\n" << r.headers;
        EXPECT_EQ(r.headers.find("authorization"), std::string::npos) << r.target;
    }
}

TEST_F(SearchClientTest, ClientGoneWhileSearchesRunCallsNothing) {
    server.set(searchTarget("held"),
               {R"({"sid":"x","engines":[]})", 200, SearchServer::Kind::Hold});
    server.set(searchTarget("list"), {R"({"sid":"y","engines":[{"id":"held"}]})"});
    server.set(resultsTarget("y", "held"), {"{}", 200, SearchServer::Kind::Hold});
    search("held", "1");
    search("list", "2");
    // Waiting for both requests means one search waits on its engine list and the other on an
    // engine answer when the client is destroyed.
    ASSERT_TRUE(server.waitForRequest(searchTarget("held")));
    ASSERT_TRUE(server.waitForRequest(resultsTarget("y", "held")));
    client.reset();
    server.release();
    // Releasing the held answers after the reset must lead to no page call.
    EXPECT_TRUE(page.calls().empty());
}

TEST(SharedSearchClient, ReadsTheHostFromThePreferences) {
    test::TempDir config;
    // Pointing XDG_CONFIG_HOME at a temporary directory keeps the preference writes out of the
    // user's configuration.
    test::ScopedEnv env("XDG_CONFIG_HOME", config.path());
    SearchServer server;
    server.set(searchTarget("ubuntu"), {R"({"sid":"x","engines":[{"id":"e"}]})"});
    server.set(resultsTarget("x", "e"), {R"({"r":"shared"})"});
    PageCalls page;

    PreferenceStore::standard().setObject(pkSearchServiceHost, server.host());
    // shared() reads its host from the stored preference at the time of the search.
    TVFSearchClient::shared().search(searchArgs("ubuntu", "1"), page.sink());
    ASSERT_TRUE(page.waitForTimestamp("1"));

    // The empty host takes effect on the next search, which ends with "" and sends nothing, so the
    // server sees only the first search's two requests.
    PreferenceStore::standard().setObject(pkSearchServiceHost, "");
    TVFSearchClient::shared().search(searchArgs("ubuntu", "2"), page.sink());
    ASSERT_TRUE(page.waitForTimestamp("2"));

    auto calls = page.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(*calls[0].arg, searchResultPayload("1", Json::parse(R"({"r":"shared"})")));
    EXPECT_EQ(*calls[1].arg, searchResultPayload("2", Json("")));
    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{searchTarget("ubuntu"), resultsTarget("x", "e")}));
}

}  // namespace
}  // namespace tvf
