// End to end through `tovinfenn --headless`: a search asks the search service
// and two Torznab sources of a local server at once, keys never leave the
// program, and results added by their download links (a .torrent file that
// needs the key, a redirect to a magnet link) download from a loopback
// seeder.
#include "../engine/torrent_fixture.h"
#include "../search/search_server.h"
#include "common/dir_utils.h"
#include "headless_program.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

// Every page line, the log and the saved list are later searched for these two texts as plain
// substrings, so each must occur nowhere else in the program's output or those checks would fail.
const std::string kKey1 = "K3Y0NE5ecret";
const std::string kKey2 = "KEY2xyzSecret";

// Escapes only '&', which is all the links here need, since their queries join parameters with it:
// "/dl/a?jackett_apikey=K&f=1" is written into the feed as "/dl/a?jackett_apikey=K&amp;f=1"; '<',
// '>' and quotes pass through unchanged.
std::string xmlEscaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

// An empty hash leaves out the infohash attribute, as for the result that only redirects to a
// magnet link; every item carries the same date and its seeder count.
std::string feedItem(const std::string& title, const std::string& link, const std::string& hash,
                     int seeders) {
    std::string item = "<item><title>" + title + "</title><link>" + xmlEscaped(link) +
                       "</link><pubDate>Sat, 10 Feb 2024 12:30:00 +0000</pubDate>" +
                       "<torznab:attr name=\"seeders\" value=\"" + std::to_string(seeders) + "\"/>";
    if (!hash.empty()) item += "<torznab:attr name=\"infohash\" value=\"" + hash + "\"/>";
    return item + "</item>";
}

// Declares the torznab namespace that the torznab:attr elements in each item use.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\" "
           "xmlns:torznab=\"http://torznab.com/schemas/2015/feed\"><channel><title>t</title>" +
           items + "</channel></rss>";
}

TEST(SearchSources, ServiceAndTwoSourcesAtOnceAndResultsAddedByLinkDownload) {
    // The program listens on this port and the seeder keeps dialing it, which is how downloads
    // from a .torrent file, naming no peer, find their source.
    int port = freeLoopbackPort();
    SearchServer server;
    std::string base = "http://" + server.host();
    // Source s3 has an empty key; its reply below is registered for a query with no apikey
    // parameter.
    Json sources = Json::array({{{"id", "s1"},
                                 {"name", "Jackett"},
                                 {"url", base + "/j/api"},
                                 {"apiKey", kKey1},
                                 {"enabled", true}},
                                {{"id", "s2"},
                                 {"name", "Prowlarr"},
                                 {"url", base + "/p/api"},
                                 {"apiKey", kKey2},
                                 {"enabled", true}},
                                {{"id", "s3"},
                                 {"name", "Broken"},
                                 {"url", base + "/b/api"},
                                 {"apiKey", ""},
                                 {"enabled", true}}});
    TestHome home(Json{{"shouldConfirmTorrentAdd", false},
                       {"listenPort", port},
                       {"searchServiceHost", server.host()},
                       {"searchSources", sources}});
    Seeder seeder;
    seeder.keepDialing(port);
    MadeTorrent byFile = makeTorrent(home.dir / "src-a", "by-file", {{"by-file/a.bin", 50000}});
    MadeTorrent byMagnet =
        makeTorrent(home.dir / "src-b", "by-magnet", {{"by-magnet/b.bin", 30000}});
    seeder.seed(byFile);
    seeder.seed(byMagnet);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    // The x.pe parameter names the seeder's loopback port, so the magnet download reaches the peer
    // directly.
    std::string magnet = "magnet:?xt=urn:btih:" + byMagnet.hash +
                         "&dn=by-magnet&x.pe=127.0.0.1:" + std::to_string(seeder.port());

    // The service names one engine; each source answers one result that
    // the other also found (merged by the page), and the third source fails.
    server.set("/psearch/search?q=debian&mature=false&format=json",
               {R"({"sid":"s","engines":[{"id":"e"}]})"});
    // The service's one engine answers no results, so its ShowResult still arrives, stored under
    // "" below.
    server.set("/psearch/get-results?sid=s&eid=e&format=json", {R"({"results":[]})"});
    server.set("/j/api?t=search&q=debian&apikey=" + kKey1,
               {feed(feedItem("by-file", base + "/dl/a?jackett_apikey=" + kKey1 + "&f=1",
                              byFile.hash, 5))});
    server.set("/p/api?t=search&q=debian&apikey=" + kKey2,
               {feed(feedItem("by-magnet", base + "/dl/b?apikey=" + kKey2, "", 3) +
                     feedItem("by-file again", base + "/other/a", byFile.hash, 9))});
    // A 200 reply that stops after "<rss><channel>", which the test expects to be reported as "the
    // answer is not XML".
    server.set("/b/api?t=search&q=debian", {"<rss><channel>", 200});
    // The download links: the .torrent only with the key, a redirect to the magnet.
    server.set("/dl/a?f=1&jackett_apikey=" + kKey1,
               {std::string(byFile.bytes.begin(), byFile.bytes.end())});
    // A 302 whose Location header is the magnet link, so adding this result starts the byMagnet
    // download.
    server.set("/dl/b?apikey=" + kKey2,
               {"", 302, SearchServer::Kind::Reply, "Location: " + magnet + "\r\n"});

    HeadlessProgram p(home);
    p.waitReady();
    // Settings sent to the page hold "set" or "not set" in place of each key; s3's empty key
    // counts as not set.
    Json settings = Json::parse(p.result("getSettings").get<std::string>());
    EXPECT_EQ(settings["searchSources"][0]["apiKey"], "set");
    EXPECT_EQ(settings["searchSources"][2]["apiKey"], "not set");

    // The wait below scans only lines from this count on.
    size_t from = p.lineCount();
    EXPECT_TRUE(p.result("Search", {R"({"keyword":"debian","timestamp":"77"})"}).is_null());
    std::map<std::string, Json> answers;  // by source id, "" for the service
    p.waitFor(
        [&](const Json& line) {
            if (line.value("page", "") != "ShowResult") return false;
            Json a = Json::parse(line["args"][0].get<std::string>());
            EXPECT_EQ(a["timestamp"], "77");
            // An answer with no "source" field comes from the search service.
            answers[a.contains("source") ? a["source"]["id"].get<std::string>() : ""] = a;
            // Done once the service, s1, s2 and s3 have each answered.
            return answers.size() == 4;
        },
        from);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers["s3"]["sourceError"], "the answer is not XML");
    // j is s1's only result and pr is s2's first; s2's second names the same hash as j.
    const Json& j = answers["s1"]["searchResults"]["results"][0];
    const Json& pr = answers["s2"]["searchResults"]["results"][0];
    EXPECT_EQ(j["infoHash"], byFile.hash);
    EXPECT_EQ(answers["s2"]["searchResults"]["results"][1]["infoHash"], byFile.hash);
    // Links reach the page without their key parameter: "/dl/a?jackett_apikey=K&f=1" comes back as
    // "/dl/a?f=1" and "/dl/b?apikey=K" as "/dl/b".
    EXPECT_EQ(j["link"], base + "/dl/a?f=1");
    EXPECT_EQ(pr["link"], base + "/dl/b");

    // Added as the page adds results without a magnet link.
    for (const Json* r : {&j, &pr}) {
        // Only the source id, the link without its key, keyParam and name are sent back; since the
        // /dl routes answer only requests that carry the key, the downloads can complete only if
        // the program adds the key back itself.
        Json add = {{"source", r == &j ? "s1" : "s2"},
                    {"link", (*r)["link"]},
                    {"keyParam", (*r)["keyParam"]},
                    {"name", (*r)["name"]}};
        EXPECT_TRUE(p.result("AddSearchResult", {add.dump()}).is_null());
    }
    // Each download must complete and end in the download folder, out of ".incomplete", with its
    // files there.
    for (const MadeTorrent* t : {&byFile, &byMagnet}) {
        auto done = p.waitDownload([&](const Json& r) {
            return r["hash"] == t->hash && r["completed"] == true &&
                   r["folder"] == home.downloadFolder();
        });
        ASSERT_TRUE(done) << t->name << "\n" << p.stderrText();
        EXPECT_TRUE(fs::exists(fs::path(home.downloadFolder()) / t->name));
    }

    // No key reached the page, the log or a download record.
    for (const Json& line : p.lines()) {
        // The whole line, page function and arguments, is searched as JSON text.
        EXPECT_EQ(line.dump().find(kKey1), std::string::npos) << line.dump();
        EXPECT_EQ(line.dump().find(kKey2), std::string::npos) << line.dump();
    }
    std::string log = p.stderrText();
    EXPECT_EQ(log.find(kKey1), std::string::npos);
    EXPECT_EQ(log.find(kKey2), std::string::npos);
    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    // Read after exit: the saved list must exist and hold neither key.
    std::string list = DirUtils::readFile(home.downloadFolder() + "/.resume/.ltData").value_or("");
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.find(kKey1), std::string::npos);
    EXPECT_EQ(list.find(kKey2), std::string::npos);
    // The keys stay in the preference file, where they were.
    EXPECT_EQ(home.prefs()["searchSources"][0]["apiKey"], kKey1);
}

}  // namespace
}  // namespace tvf::test
