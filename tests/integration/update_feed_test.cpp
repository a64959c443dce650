// The update feed: reading and comparing, and the check against a local
// HTTPS server with a certificate made for the test.
#include "app/update_feed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "silent_listener.h"
#include "support.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Versions compare part by part as numbers, so 1.10 beats 1.9, and missing trailing parts count as
// 0, so 1.2 equals 1.2.0. Text such as "x", empty parts as in "1..2" or "1.2.", and the five-part
// 1.2.3.4.5 all rank below a well-formed version. Two empty strings are equal.
TEST(UpdateFeed, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    for (const Case& c :
         {Case{"1.0.0", "1.0.0", 0}, Case{"1.2", "1.2.0", 0}, Case{"1.10", "1.9", 1},
          Case{"2", "1.99.99", 1}, Case{"1.0.1", "1.0", 1}, Case{"0.9", "1.0", -1},
          Case{"1.0.0.1", "1.0.0", 1}, Case{"x", "0.0.1", -1}, Case{"1..2", "1.2", -1},
          Case{"1.2.", "1.2", -1}, Case{"1.2.3.4.5", "1.2", -1}, Case{"", "", 0}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        int got = compareVersions(c.a, c.b);
        // Only the sign of the result is checked, so any magnitude is accepted.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

TEST(UpdateFeed, ReadsOnlyWellFormedFeeds) {
    const std::string ok = R"("installer": "https://example.org/tovinfenn_2.0_amd64.deb")";
    struct Case {
        std::string text;
        bool usable;
    };
    // A usable feed is a JSON object with a numeric version string, where surrounding spaces are
    // allowed, and an https installer URL with a host. build may be absent, null, a non-negative
    // integer or a digit string; notes may be absent, null or a string. The input nested 100
    // levels deep must be refused without crashing.
    const Case cases[] = {
        {R"({"version": "2.0.1", "build": 57, "notes": "Faster.",)" + ok + "}", true},
        {R"({"version": " 2.0 ", "build": "57",)" + ok + "}", true},
        {R"({"version": "2.0",)" + ok + "}", true},
        {R"({"version": "2.0", "build": null, "notes": null,)" + ok + "}", true},
        {R"({"version": "2.0"})", false},
        {R"({"version": "2.0", "installer": "http://example.org/t.deb"})", false},
        {R"({"version": "2.0", "installer": "https://"})", false},
        {R"({"version": "2.0", "installer": 5})", false},
        {R"({"version": "latest",)" + ok + "}", false},
        {R"({"version": 2,)" + ok + "}", false},
        {R"({"version": "2.0", "build": -1,)" + ok + "}", false},
        {R"({"version": "2.0", "build": 1.5,)" + ok + "}", false},
        {R"({"version": "2.0", "notes": ["a"],)" + ok + "}", false},
        {R"([{"version": "2.0"}])", false},
        {"<html>not a feed</html>", false},
        {"", false},
        {std::string(100, '[') + std::string(100, ']'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto feed = parseUpdateFeed(c.text, error);
        EXPECT_EQ(feed.has_value(), c.usable) << error;
        // error is filled exactly when parsing fails, and is empty otherwise.
        EXPECT_EQ(error.empty(), c.usable);
    }
    std::string error;
    auto feed = parseUpdateFeed(
        R"({"version": "2.0.1", "build": "57", "notes": " Faster.\u0007\nSmaller. ",)" + ok + "}",
        error);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->version, "2.0.1");
    EXPECT_EQ(feed->build, 57);
    EXPECT_EQ(feed->installer, "https://example.org/tovinfenn_2.0_amd64.deb");
    // Notes are trimmed at both ends and the control character dropped, but the newline between
    // sentences is kept.
    EXPECT_EQ(feed->notes, "Faster.\nSmaller.");
}

TEST(UpdateFeed, NewerByVersionThenByBuild) {
    UpdateFeed feed;
    feed.version = "1.0.0";
    feed.build = 12;
    // A higher version wins outright. At equal versions the feed is newer only when both builds
    // are known and the feed's is larger, so an empty current build or a feed build of -1 gives
    // false.
    EXPECT_FALSE(feedIsNewer(feed, "1.0.0", "12"));
    EXPECT_TRUE(feedIsNewer(feed, "1.0.0", "11"));
    EXPECT_FALSE(feedIsNewer(feed, "1.0.0", ""));
    EXPECT_FALSE(feedIsNewer(feed, "1.0.1", "1"));
    EXPECT_TRUE(feedIsNewer(feed, "0.9", "900"));
    feed.build = -1;
    EXPECT_FALSE(feedIsNewer(feed, "1.0.0", "11"));
}

// Runs one check and blocks for its answer. The promise is shared with the callback, so it stays
// alive whichever thread answers and whenever.
Json check(const std::string& url, const std::string& caFile, const std::string& version = "1.4.0",
           const std::string& build = "20") {
    auto done = std::make_shared<std::promise<Json>>();
    auto answer = done->get_future();
    UpdateCheckOptions options;
    options.caFile = caFile;
    checkUpdateFeed(
        url, version, build, [done](Json payload) { done->set_value(std::move(payload)); },
        options);
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the check of " << url << " never answered";
        std::abort();  // the callback still holds the promise
    }
    return answer.get();
}

class UpdateFeedServer : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "feeds");
        // The server is given the port of a listener that only records whether anything connected,
        // and /to-http redirects there.
        server = std::make_unique<test::HttpsServer>(dir, plain.port());
        if (!server->ok()) GTEST_SKIP() << "python3 or openssl missing";
    }
    void feed(const std::string& name, const std::string& text) {
        std::ofstream(dir / ("feeds/" + name)) << text;
    }
    TempDir dir;
    tvf::test::SilentListener plain;
    std::unique_ptr<test::HttpsServer> server;
};

TEST_F(UpdateFeedServer, NewerSameGarbageAndPlainHttp) {
    const std::string installer = R"("installer": "https://example.org/tovinfenn_1.5.0_amd64.deb")";
    feed("newer.json",
         R"({"version": "1.5.0", "build": 31, "notes": "Search settings.",)" + installer + "}");
    feed("same.json", R"({"version": "1.4.0", "build": 20,)" + installer + "}");
    // Build 21 against the current build 20 at the same version still counts as available.
    feed("samebuild.json", R"({"version": "1.4.0", "build": 21,)" + installer + "}");
    feed("older.json", R"({"version": "1.3.9",)" + installer + "}");
    feed("garbage.json", "\x89PNG\r\n not a feed at all");
    feed("httpinstaller.json",
         R"({"version": "9.0", "installer": "http://example.org/tovinfenn.deb"})");

    Json newer = check(server->url("/feed/newer.json"), server->caFile());
    // An available answer carries the current version along with every field of the feed.
    EXPECT_EQ(newer, (Json{{"status", "available"},
                           {"currentVersion", "1.4.0"},
                           {"version", "1.5.0"},
                           {"build", 31},
                           {"installer", "https://example.org/tovinfenn_1.5.0_amd64.deb"},
                           {"notes", "Search settings."}}));

    struct Case {
        const char* path;
        const char* status;
        const char* errorPart;  // a piece of the error text, for "failed"
    };
    for (const Case& c : {Case{"/feed/same.json", "current", nullptr},
                          Case{"/feed/samebuild.json", "available", nullptr},
                          Case{"/feed/older.json", "current", nullptr},
                          Case{"/feed/garbage.json", "failed", "not usable"},
                          Case{"/feed/httpinstaller.json", "failed", "https installer"},
                          Case{"/feed/missing.json", "failed", "could not be read"},
                          Case{"/to-http", "failed", "could not be read"}}) {
        SCOPED_TRACE(c.path);
        Json got = check(server->url(c.path), server->caFile());
        // Every answer, failed ones included, keeps currentVersion; a failure carries an error
        // text but no installer.
        EXPECT_EQ(got["status"], c.status) << got.dump();
        EXPECT_EQ(got["currentVersion"], "1.4.0");
        if (c.errorPart) {
            EXPECT_NE(got.value("error", "").find(c.errorPart), std::string::npos) << got.dump();
            EXPECT_FALSE(got.contains("installer"));
        }
    }
    // The https check must not follow the redirect to http; the listener staying uncalled shows
    // that no connection was made.
    EXPECT_FALSE(plain.called()) << "the redirect to plain http was followed";

    // The test's own certificate is not trusted by the system.
    Json untrusted = check(server->url("/feed/newer.json"), "");
    // With an empty caFile only the system's trusted roots apply, so the test's self-signed
    // certificate is refused.
    EXPECT_EQ(untrusted["status"], "failed");

    // Plain http is refused before any request.
    Json refused = check("http://127.0.0.1:" + std::to_string(plain.port()) + "/feed/newer.json",
                         server->caFile());
    EXPECT_EQ(refused["status"], "failed");
    // The error text names https, telling the user why the address was refused.
    EXPECT_NE(refused["error"].get<std::string>().find("https"), std::string::npos);
    EXPECT_FALSE(plain.called());

    // A blank URL turns the check off rather than counting as a failure.
    EXPECT_EQ(check("  ", server->caFile())["status"], "off");
}

}  // namespace
}  // namespace tvf
