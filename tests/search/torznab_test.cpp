// Torznab sources: answers as indexer managers send them, hostile answers,
// and searches that ask the search service and several sources at once.
#include "bridge/search/torznab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bridge/search/search_client.h"
#include "search_server.h"

namespace tvf {
namespace {

using test::SearchServer;

// Forty hex digits, the form the parser is expected to put into infoHash.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
const std::string kBase32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";  // the same hash

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again: "a&b" with "&" to "&amp;" gives "a&amp;b" once.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A fixture file with its placeholders filled in.
std::string fixture(const std::string& name, const std::string& link1 = "http://x/1",
                    const std::string& link2 = "http://x/2") {
    // A missing file reads as empty text, which the check below reports by name.
    std::ifstream in(std::string(TVF_SEARCH_FIXTURES) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_FALSE(text.empty()) << name;
    // Links as a feed writes them: with XML escapes.
    text = replaced(text, "@LINK1@", replaced(link1, "&", "&amp;"));
    text = replaced(text, "@LINK2@", replaced(link2, "&", "&amp;"));
    text = replaced(text, "@HASH1@", kHash);
    return replaced(text, "@B32@", kBase32);
}

// ---------------------------------------------------------------------------
// Reading answers

TEST(TorznabAnswers, CapsListCategoriesAndSubcategories) {
    auto caps = parseTorznabCaps(fixture("caps.xml"));
    ASSERT_TRUE(caps.value) << caps.error;
    EXPECT_EQ(caps.value->title, "Jackett");
    std::vector<int> ids;
    for (const auto& c : caps.value->categories) ids.push_back(c.id);
    // Subcategories come back in document order along with their parents.
    EXPECT_EQ(ids, (std::vector<int>{2000, 2030, 2040, 5000, 5040, 8000, 100001}));
    EXPECT_EQ(caps.value->categories[0].name, "Movies");
    // Only the top-level ids 2000 and 5000 are chosen for video, not their subcategories; a kind
    // with no listed categories, or "all", yields an empty list, so no cat parameter is sent.
    EXPECT_EQ(torznabCategoriesFor("video", *caps.value), (std::vector<int>{2000, 5000}));
    EXPECT_TRUE(torznabCategoriesFor("audio", *caps.value).empty());
    EXPECT_TRUE(torznabCategoriesFor("all", *caps.value).empty());
}

TEST(TorznabAnswers, JackettItemsWithTorznabAttributes) {
    auto r = parseTorznabResults(
        fixture("search-jackett.xml", "http://127.0.0.1:9117/dl/lt/?jackett_apikey=K&path=Q"));
    ASSERT_TRUE(r.value) << r.error;
    ASSERT_EQ(r.value->size(), 2u);
    const TorznabItem& a = (*r.value)[0];
    EXPECT_EQ(a.title, "Debian 12.5 amd64 netinst");
    EXPECT_EQ(a.infoHash, kHash);
    EXPECT_EQ(a.magnet, "magnet:?xt=urn:btih:" + kHash + "&dn=debian-12.5.0-amd64-netinst.iso");
    // The escaped link from the feed comes back exactly as written before escaping.
    EXPECT_EQ(a.link, "http://127.0.0.1:9117/dl/lt/?jackett_apikey=K&path=Q");
    EXPECT_EQ(a.size, 658505728u);
    EXPECT_EQ(a.seeders, 120);
    EXPECT_EQ(a.peers, 124);
    EXPECT_EQ(a.published, 1707564600);  // 11:30 UTC
    EXPECT_EQ(a.categories, (std::vector<int>{8000, 100001}));
    EXPECT_EQ(a.indexer, "LinuxTracker");
    const TorznabItem& b = (*r.value)[1];
    // The second item carries no magnet and no hash, and both are expected to stay empty.
    EXPECT_TRUE(b.magnet.empty());
    EXPECT_TRUE(b.infoHash.empty());
    EXPECT_EQ(b.published, 1704067200);
}

TEST(TorznabAnswers, ProwlarrMagnetLinksAndBase32Hashes) {
    auto r = parseTorznabResults(fixture("search-prowlarr.xml"));
    ASSERT_TRUE(r.value) << r.error;
    ASSERT_EQ(r.value->size(), 1u);
    const TorznabItem& a = (*r.value)[0];
    EXPECT_TRUE(a.link.empty());
    // The magnet keeps the hash as sent, while infoHash is converted to the same hex form as
    // kHash.
    EXPECT_EQ(a.magnet, "magnet:?xt=urn:btih:" + kBase32 + "&dn=debian");
    EXPECT_EQ(a.infoHash, kHash);
    EXPECT_EQ(a.peers, 310);  // seeders and leechers
    EXPECT_EQ(a.indexer, "OtherTracker");
}

TEST(TorznabAnswers, HostileAndBrokenAnswersAreRefusedWithAReason) {
    // lol4 would expand to 1000 copies of "lol"; the expected error shows the parser refuses any
    // document type declaration before expanding anything.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
        "<rss><channel><item><title>&lol4;</title><link>magnet:?xt=urn:btih:" +
        kHash + "</link></item></channel></rss>";
    const std::string xxe =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<rss><channel><item><title>&x;</title><link>magnet:?xt=urn:btih:" +
        kHash + "</link></item></channel></rss>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"http://127.0.0.1:1/evil.dtd\"><rss/>";
    std::string deep;
    // Five thousand nested elements that are never closed are reported as not XML.
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    struct Case {
        std::string xml, error;
    };
    // Errors are compared exactly; an error element turns into "description (code N)".
    const Case cases[] = {
        {"", "the answer is not XML"},
        {"<rss><channel><item>", "the answer is not XML"},
        {"{\"results\":[]}", "the answer is not XML"},
        {laughs, "the answer declares a document type, which is not accepted"},
        {xxe, "the answer declares a document type, which is not accepted"},
        {external, "the answer declares a document type, which is not accepted"},
        {deep, "the answer is not XML"},
        {"<html><body>Login</body></html>", "the answer is not a Torznab feed"},
        {R"(<?xml version="1.0" encoding="UTF-8"?><error code="100" description="Invalid API Key" />)",
         "Invalid API Key (code 100)"},
    };
    for (const auto& c : cases) {
        auto r = parseTorznabResults(c.xml);
        EXPECT_FALSE(r.value) << c.xml.substr(0, 60);
        EXPECT_EQ(r.error, c.error) << c.xml.substr(0, 60);
    }
    // Well-formed XML with the wrong root is refused with its own reason.
    EXPECT_EQ(parseTorznabCaps("<rss/>").error, "the answer is not a capabilities document");
}

TEST(TorznabAnswers, ItemsAreCleanedAndBounded) {
    // The first three items are unusable and are expected to be skipped, not returned.
    std::string xml = "<rss><channel>";
    // Unusable: no title, no link, a link of another scheme.
    xml += "<item><link>magnet:?xt=urn:btih:" + kHash + "</link></item>";
    xml += "<item><title>no link</title></item>";
    xml += "<item><title>file</title><link>file:///etc/passwd</link></item>";
    // The title's whitespace, including the escaped carriage return, collapses to "two lines"; the
    // javascript link gives way to the https enclosure; the negative length and seeder count leave
    // those fields empty.
    xml +=
        "<item><title>  two\n\tlines&#13; </title><link>javascript:alert(1)</link>"
        "<enclosure url=\"https://t.example/a.torrent\" length=\"-5\"/>"
        "<torznab:attr xmlns:torznab=\"http://torznab.com/schemas/2015/feed\" name=\"seeders\" "
        "value=\"-3\"/></item>";
    // 1201 usable items in all, more than the parser keeps.
    for (int i = 0; i < 1200; ++i)
        xml += "<item><title>n" + std::to_string(i) + "</title><link>https://t.example/" +
               std::to_string(i) + "</link></item>";
    xml += "</channel></rss>";
    auto r = parseTorznabResults(xml);
    ASSERT_TRUE(r.value) << r.error;
    ASSERT_EQ(r.value->size(), kTorznabMaxItems);
    // The first kept item is the cleaned fourth one, confirming that the skipped items come before
    // it and are not returned.
    EXPECT_EQ((*r.value)[0].title, "two lines");
    EXPECT_EQ((*r.value)[0].link, "https://t.example/a.torrent");
    EXPECT_FALSE((*r.value)[0].size);
    EXPECT_FALSE((*r.value)[0].seeders);
}

TEST(TorznabAnswers, FeedDates) {
    struct Case {
        std::string text;
        std::optional<int64_t> when;
    };
    // The +0100, GMT and -0500 forms name the same instant; the day name and the seconds may be
    // left out, while free text, an impossible day and empty text give no value.
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
        {"Sat, 10 Feb 2024 12:30:00 +0100", 1707564600},
        {"10 Feb 2024 11:30:00 GMT", 1707564600},
        {"Sat, 10 Feb 2024 06:30:00 -0500", 1707564600},
        {"Sat, 10 Feb 2024 11:30 +0000", 1707564600},
        {"yesterday", std::nullopt},
        {"Sat, 40 Feb 2024 11:30:00 +0000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFeedDate(c.text), c.when) << c.text;
}

// ---------------------------------------------------------------------------
// Sources and their keys

TEST(TorznabSources, ThePageSeesWhetherAKeyIsSetNeverTheKey) {
    // Fields in order: id, name, url, apiKey, enabled.
    std::vector<TorznabSource> stored = {
        {"a1", "Jackett", "http://127.0.0.1:9117/api/v2.0/indexers/all/results/torznab/api",
         "SECRETKEY", true},
        {"b2", "Open", "https://open.example/api", "", false}};
    // The serialized page text is searched for the key itself, so no field may leak it.
    std::string shown = toJsonStr(sourcesForPage(stored));
    EXPECT_EQ(shown.find("SECRETKEY"), std::string::npos);
    Json page = Json::parse(shown);
    EXPECT_EQ(page[0]["apiKey"], "set");
    EXPECT_EQ(page[1]["apiKey"], "not set");
    EXPECT_EQ(page[1]["enabled"], false);
}

TEST(TorznabSources, AKeyIsKeptOnlyWhileTheAddressKeepsItsOrigin) {
    std::vector<TorznabSource> stored = {
        {"a1", "Jackett", "http://127.0.0.1:9117/api", "SECRETKEY", true}};
    struct Case {
        Json entry;
        std::string key;
    };
    // The stored key survives a change of path or of the scheme's letter case, but is dropped when
    // the host, scheme or port changes or the id is unknown; an explicit apiKey, even an empty
    // one, replaces it.
    const Case cases[] = {
        {{{"id", "a1"}, {"name", "J"}, {"url", "http://127.0.0.1:9117/other/api"}}, "SECRETKEY"},
        {{{"id", "a1"}, {"name", "J"}, {"url", "HTTP://127.0.0.1:9117/api"}}, "SECRETKEY"},
        {{{"id", "a1"}, {"name", "J"}, {"url", "http://evil.example:9117/api"}}, ""},
        {{{"id", "a1"}, {"name", "J"}, {"url", "https://127.0.0.1:9117/api"}}, ""},
        {{{"id", "a1"}, {"name", "J"}, {"url", "http://127.0.0.1:9118/api"}}, ""},
        {{{"id", "zz"}, {"name", "J"}, {"url", "http://127.0.0.1:9117/api"}}, ""},
        {{{"id", "a1"}, {"url", "http://127.0.0.1:9117/api"}, {"apiKey", "NEW"}}, "NEW"},
        {{{"id", "a1"}, {"url", "http://127.0.0.1:9117/api"}, {"apiKey", ""}}, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        auto got = sourcesFromPage(Json::array({c.entry}), stored, &error);
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(got->at(0).apiKey, c.key) << c.entry.dump();
        // An entry without a name still comes back with one.
        EXPECT_FALSE(got->at(0).name.empty());
    }
}

TEST(TorznabSources, UnusableListsAreRefusedWithoutEchoingKeys) {
    // Refused: a non-array, a non-object entry, a non-http scheme, credentials in the address, a
    // key with a space, a non-boolean enabled, a 101-character name and 65 entries.
    const Json cases[] = {
        Json::object(),
        Json::array({1}),
        Json::array({{{"url", "ftp://x/api"}, {"apiKey", "SECRETKEY"}}}),
        Json::array({{{"url", "http://user:SECRETKEY@x/api"}}}),
        Json::array({{{"url", "file:///etc/passwd"}}}),
        Json::array({{{"url", "http://x/api"}, {"apiKey", "has space SECRETKEY"}}}),
        Json::array({{{"url", "http://x/api"}, {"enabled", "yes"}}}),
        Json::array({{{"url", "http://x/api"}, {"name", std::string(101, 'n')}}}),
        Json(std::vector<Json>(65, Json{{"url", "http://x/api"}})),
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(sourcesFromPage(c, {}, &error)) << c.dump();
        EXPECT_FALSE(error.empty());
        // Errors must not quote the key, even when the key caused the refusal.
        EXPECT_EQ(error.find("SECRETKEY"), std::string::npos) << error;
    }
}

TEST(TorznabSources, KeysLeaveDownloadLinksAndComeBackOnlyForTheSourcesOwnServer) {
    TorznabSource s{"a1", "Jackett", "http://127.0.0.1:9117/api", "K3Y", true};
    struct Case {
        std::string link, shown, keyParam, fetched;
    };
    // The key parameter is cut from the link shown on the page and named in keyParam only when the
    // link points at the source's own server; linkWithKey then appends it at the end, so
    // "?jackett_apikey=K3Y&path=Q" comes back as "?path=Q&jackett_apikey=K3Y".
    const Case cases[] = {
        {"http://127.0.0.1:9117/dl/lt/?jackett_apikey=K3Y&path=Q",
         "http://127.0.0.1:9117/dl/lt/?path=Q", "jackett_apikey",
         "http://127.0.0.1:9117/dl/lt/?path=Q&jackett_apikey=K3Y"},
        {"http://127.0.0.1:9117/1/download?apikey=K3Y", "http://127.0.0.1:9117/1/download",
         "apikey", "http://127.0.0.1:9117/1/download?apikey=K3Y"},
        {"https://t.example/a.torrent?x=1", "https://t.example/a.torrent?x=1", "",
         "https://t.example/a.torrent?x=1"},
        // A key on another server is taken out and never put back.
        {"https://t.example/a?k=K3Y", "https://t.example/a", "", "https://t.example/a"},
    };
    for (const auto& c : cases) {
        std::string keyParam;
        EXPECT_EQ(linkWithoutKey(c.link, s, &keyParam), c.shown);
        EXPECT_EQ(keyParam, c.keyParam);
        EXPECT_EQ(linkWithKey(c.shown, s, keyParam), c.fetched);
    }
    // A page that names the key parameter for a link elsewhere gets nothing.
    EXPECT_EQ(linkWithKey("https://evil.example/x", s, "apikey"), "https://evil.example/x");
    EXPECT_EQ(linkWithKey("file:///etc/passwd", s, "apikey"), std::nullopt);
    // The key's value is masked in place, and the other parameters keep their order.
    EXPECT_EQ(maskedUrl("http://h/api?t=search&apikey=K3Y&q=x", "K3Y"),
              "http://h/api?t=search&apikey=***&q=x");
}

TEST(TorznabSources, RequestAddresses) {
    TorznabSource s{"a1", "J", "http://127.0.0.1:9117/api", "k y", true};
    // Values are percent-encoded ("k y" becomes k%20y, "a&b=c" becomes a%26b%3Dc), categories are
    // joined by commas and the key comes last.
    EXPECT_EQ(torznabCapsUrl(s), "http://127.0.0.1:9117/api?t=caps&apikey=k%20y");
    EXPECT_EQ(torznabSearchUrl(s, "a&b=c", {2000, 5000}),
              "http://127.0.0.1:9117/api?t=search&q=a%26b%3Dc&cat=2000,5000&apikey=k%20y");
    s.url = "http://127.0.0.1:9117/api?passkey=1";
    s.apiKey = "";
    // With an empty key apikey is left out, and the source's own query is kept, with t= added
    // after "&".
    EXPECT_EQ(torznabSearchUrl(s, "x", {}), "http://127.0.0.1:9117/api?passkey=1&t=search&q=x");
}

// ---------------------------------------------------------------------------
// Searching

class PageSink {
  public:
    SearchPageCall sink() {
        // Each page call's argument is parsed as JSON, a missing one as null, and the sink wakes
        // waitFor().
        return [this](const NKTJSCallArgs& call) {
            std::lock_guard lock(mutex_);
            calls_.push_back(Json::parse(call.arg.value_or("null")));
            cv_.notify_all();
        };
    }
    // Returns every call so far once n have arrived or the limit passes, so callers must still
    // check the size; the count runs across searches.
    std::vector<Json> waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> calls_;
};

class TorznabSearch : public ::testing::Test {
  protected:
    std::string api(const std::string& path = "/api") { return "http://" + server.host() + path; }
    std::unique_ptr<TVFSearchClient> client(std::string host, std::vector<TorznabSource> sources,
                                            SearchLimits limits = {}) {
        // The search service address and the source list are both read through callbacks; with an
        // empty host the tests expect only source calls.
        return std::make_unique<TVFSearchClient>([host] { return host; }, limits,
                                                 [sources] { return sources; });
    }
    // The page call that names `sourceId`.
    static Json bySource(const std::vector<Json>& calls, const std::string& sourceId) {
        for (const auto& c : calls) {
            if (c.contains("source") && c["source"]["id"] == sourceId) return c;
        }
        // A null Json, which callers test with is_object() or is_null().
        return nullptr;
    }

    SearchServer server;
    PageSink page;
};

TEST_F(TorznabSearch, TheServiceAndTwoSourcesAnswerAtOnce) {
    // The service: one engine.
    server.set("/psearch/search?q=debian&mature=false&format=json",
               {R"({"sid":"s","engines":[{"id":"e"}]})"});
    server.set("/psearch/get-results?sid=s&eid=e&format=json",
               {R"({"results":[{"title":"from the service","magnet":"magnet:?xt=urn:btih:)" +
                std::string(40, 'f') + "\"}]}"});
    server.set(
        "/jackett/api?t=search&q=debian&apikey=JK",
        {fixture("search-jackett.xml", api("/dl/1?jackett_apikey=JK&file=a"), api("/dl/2"))});
    server.set("/prowlarr/api?t=search&q=debian&apikey=PK", {fixture("search-prowlarr.xml")});
    std::vector<TorznabSource> sources = {
        {"j", "Jackett", api("/jackett/api"), "JK", true},
        {"p", "Prowlarr", api("/prowlarr/api"), "PK", true},
        {"off", "Disabled", api("/off/api"), "", false},
    };
    auto c = client(server.host(), sources);
    c->search(R"({"keyword":"debian","timestamp":"9"})", page.sink());
    // Three calls: the service and the two enabled sources; the disabled one is never asked.
    auto calls = page.waitFor(3);
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call["timestamp"], "9");

    Json j = bySource(calls, "j");
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["source"]["name"], "Jackett");
    EXPECT_EQ(j["searchResults"]["engine"], "Jackett");
    const Json& items = j["searchResults"]["results"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["infoHash"], kHash);
    EXPECT_EQ(items[0]["seeders"], 120);
    EXPECT_EQ(items[0]["published"], 1707564600);
    EXPECT_EQ(items[0]["link"], api("/dl/1?file=a"));
    EXPECT_EQ(items[0]["keyParam"], "jackett_apikey");
    EXPECT_EQ(j.dump().find("JK"), std::string::npos);  // no key reaches the page

    Json p = bySource(calls, "p");
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["searchResults"]["results"][0]["infoHash"], kHash);  // merged by the page

    bool service = std::any_of(calls.begin(), calls.end(), [](const Json& c) {
        return !c.contains("source") && c["searchResults"].is_object() &&
               c["searchResults"].contains("results");
    });
    EXPECT_TRUE(service);
    // No request ever reaches the disabled source's path.
    for (const auto& r : server.targets()) EXPECT_EQ(r.find("/off/"), std::string::npos);
}

TEST_F(TorznabSearch, EachFailingSourceSaysWhyAndHoldsNoOtherBack) {
    // 50 MiB that starts like a feed; the client is expected to stop at its 8 MiB cap rather than
    // read it all.
    std::string big(50 * 1024 * 1024, ' ');
    big.replace(0, 5, "<rss>");
    server.set("/ok/api?t=search&q=x", {fixture("search-prowlarr.xml")});
    server.set(
        "/badkey/api?t=search&q=x&apikey=WRONG",
        {R"(<?xml version="1.0" encoding="UTF-8"?><error code="100" description="Invalid API Key" />)",
         401});
    server.set("/broken/api?t=search&q=x", {"<rss><channel><item>"});
    server.set("/html/api?t=search&q=x", {"<html>Not Found</html>", 404});
    server.set("/huge/api?t=search&q=x", {big});
    // Hold keeps the connection open without a reply, so only the 3 s request timeout ends this
    // source.
    server.set("/silent/api?t=search&q=x", {"", 200, SearchServer::Kind::Hold});
    server.set("/loop/api?t=search&q=x",
               {"", 302, SearchServer::Kind::Reply, "Location: /loop/api?t=search&q=x\r\n"});
    server.set("/xxe/api?t=search&q=x",
               {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                "<rss><channel><item><title>&x;</title></item></channel></rss>"});
    std::vector<TorznabSource> sources = {
        {"ok", "Works", api("/ok/api"), "", true},
        {"badkey", "Wrong key", api("/badkey/api"), "WRONG", true},
        {"broken", "Broken", api("/broken/api"), "", true},
        {"html", "Html", api("/html/api"), "", true},
        {"huge", "Huge", api("/huge/api"), "", true},
        {"silent", "Silent", api("/silent/api"), "", true},
        {"loop", "Loop", api("/loop/api"), "", true},
        {"xxe", "Xxe", api("/xxe/api"), "", true},
        {"down", "Down", "http://127.0.0.1:1/api", "", true},
    };
    SearchLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(3000);
    // An empty service host, so the nine calls are one per source.
    auto c = client("", sources, limits);
    c->search(R"({"keyword":"x","timestamp":"1"})", page.sink());
    // Everything but the silent source answers long before it is given up.
    auto early = page.waitFor(8);
    ASSERT_EQ(early.size(), 8u);
    // The silent source is not among the first eight calls, so its wait held no other source back.
    EXPECT_TRUE(bySource(early, "silent").is_null());
    EXPECT_EQ(bySource(early, "ok")["searchResults"]["results"].size(), 1u);

    auto calls = page.waitFor(9);
    ASSERT_EQ(calls.size(), 9u);
    struct Expect {
        std::string id, error;
    };
    const Expect expected[] = {
        {"badkey", "Invalid API Key (code 100)"},
        {"broken", "the answer is not XML"},
        {"html", "the source answered 404"},
        {"huge", "the answer is larger than 8 MiB"},
        {"silent", "no answer in time"},
        {"loop", "too many redirects"},
        {"xxe", "the answer declares a document type, which is not accepted"},
        {"down", "the connection was refused"},
    };
    for (const auto& e : expected) {
        Json call = bySource(calls, e.id);
        ASSERT_TRUE(call.is_object()) << e.id;
        // A failing source sends an empty searchResults string along with its reason.
        EXPECT_EQ(call["searchResults"], "") << e.id;
        EXPECT_EQ(call["sourceError"], e.error) << e.id;
    }
    // Lets the held handler answer and close before the fixture tears down.
    server.release();
}

TEST_F(TorznabSearch, ACategoryIsSentWhereTheSourceListsIt) {
    server.set("/v/api?t=caps", {fixture("caps.xml")});
    // A target that differs, such as one without the cat list, would get the 404 default and show
    // up as a sourceError below.
    server.set("/v/api?t=search&q=x&cat=2000,5000", {fixture("search-prowlarr.xml")});
    server.set("/n/api?t=caps",
               {R"(<caps><categories><category id="3000" name="Audio"/></categories></caps>)"});
    server.set("/n/api?t=search&q=x", {fixture("search-prowlarr.xml")});
    std::vector<TorznabSource> sources = {{"v", "V", api("/v/api"), "", true},
                                          {"n", "N", api("/n/api"), "", true}};
    auto c = client("", sources);
    for (std::string t : {"1", "2"}) {
        c->search(R"({"keyword":"x","timestamp":")" + t + R"(","category":"video"})", page.sink());
        // Counts are cumulative: two calls after the first search and four after the second.
        page.waitFor(t == "1" ? 2 : 4);
    }
    auto calls = page.waitFor(4);
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls) EXPECT_FALSE(call.contains("sourceError")) << call.dump();
    // The capabilities were asked once per source.
    auto targets = server.targets();
    // Two searches led to one capabilities request, so the caps are kept per source between
    // searches.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v/api?t=caps"), 1);
}

TEST_F(TorznabSearch, TestingASourceShowsItsCategoriesOrTheReason) {
    server.set("/j/api?t=caps&apikey=GOOD", {fixture("caps.xml")});
    server.set("/j/api?t=caps&apikey=BAD",
               {R"(<error code="100" description="Invalid API Key"/>)", 400});
    std::vector<TorznabSource> sources = {{"j", "J", api("/j/api"), "GOOD", true}};
    auto c = client("", sources);
    // The id and the same origin let the stored key GOOD be used; the token comes back so the page
    // can match the answer.
    c->testSource(toJsonStr(Json{{"token", "a"}, {"id", "j"}, {"url", api("/j/api")}}),
                  page.sink());
    auto calls = page.waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["sourceTest"]["ok"], true);
    EXPECT_EQ(calls[0]["sourceTest"]["token"], "a");
    // Only the top-level category names are listed.
    EXPECT_EQ(calls[0]["sourceTest"]["categories"], Json::array({"Movies", "TV", "Other"}));
    // With no id, the given key is used, and the error element behind the 400 becomes the reason.
    c->testSource(toJsonStr(Json{{"token", "b"}, {"url", api("/j/api")}, {"apiKey", "BAD"}}),
                  page.sink());
    // Another server: asked without the stored key.
    c->testSource(toJsonStr(Json{{"token", "c"}, {"id", "j"}, {"url", "http://127.0.0.1:1/api"}}),
                  page.sink());
    // Waits for the two later tests; their order is not fixed, so each is matched by its token.
    calls = page.waitFor(3);
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        if (call["sourceTest"]["token"] == "b") {
            EXPECT_EQ(call["sourceTest"]["error"], "Invalid API Key (code 100)");
        }
        if (call["sourceTest"]["token"] == "c") {
            EXPECT_EQ(call["sourceTest"]["error"], "the connection was refused");
        }
    }
}

}  // namespace
}  // namespace tvf
