// End to end through `tovinfenn --headless`: what a restart brings back runs
// as it ran before.
#include "../engine/torrent_fixture.h"
#include "common/dir_utils.h"
#include "headless_program.h"

namespace tvf::test {
namespace {

// More completed downloads than libtorrent's queue lets seed at once while it
// has not yet seen which of them are idle.
constexpr int kSeeds = 5;

// Downloads the user never paused seed again from the start: none waits in
// libtorrent's queue showing "Completed, paused".
TEST(Restart, CompletedDownloadsSeedAgainAtOnce) {
    int port = freeLoopbackPort();
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}, {"listenPort", port}});
    std::vector<MadeTorrent> made;
    {
        Seeder seeder;
        seeder.keepDialing(port);
        for (int i = 0; i < kSeeds; ++i) {
            std::string name = "seed-" + std::to_string(i);
            made.push_back(makeTorrent(home.dir / name, name, {{name + "/x.bin", 20000}}));
            seeder.seed(made.back());
        }
        ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
        HeadlessProgram p(home);
        p.waitReady();
        for (const auto& t : made) {
            Json record{{"file", t.torrentFile}, {"url", "file://" + t.torrentFile}};
            EXPECT_EQ(p.result("AddTorrent", {record.dump()}), t.hash);
        }
        // Completed and moved out of ".incomplete".
        for (const auto& t : made) {
            ASSERT_TRUE(p.waitDownload([&](const Json& r) {
                return r["hash"] == t.hash && r["completed"] == true &&
                       r["folder"] == home.downloadFolder();
            })) << p.stderrText();
        }
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    }
    HeadlessProgram p(home);
    p.waitReady();
    for (const auto& t : made) {
        auto first = p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; });
        ASSERT_TRUE(first) << p.stderrText();
        EXPECT_EQ((*first)["completed"], true) << t.name;
        EXPECT_EQ((*first)["paused"], false) << t.name;
    }
}

// Drops every "added" from a saved list, as earlier versions wrote it.
void forgetAddedTimes(Json& j) {
    if (j.is_object()) {
        j.erase("added");
        for (auto& [k, v] : j.items()) forgetAddedTimes(v);
    } else if (j.is_array()) {
        for (auto& v : j) forgetAddedTimes(v);
    }
}

// The page sorts "Date Added" by the time each download was added: kept in
// the saved list across restarts, and taken from libtorrent's resume data for
// lists that kept none.
TEST(Restart, EachDownloadKeepsTheTimeItWasAdded) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    std::vector<MadeTorrent> made;
    for (const char* name : {"older", "newer"})
        made.push_back(makeTorrent(home.dir / name, name, {{std::string(name) + "/x.bin", 20000}}));
    std::map<std::string, int64_t> added;
    auto run = [&](const std::function<void(HeadlessProgram&)>& body) {
        HeadlessProgram p(home);
        p.waitReady();
        body(p);
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    };
    auto shown = [&](HeadlessProgram& p, const MadeTorrent& t) -> int64_t {
        auto r = p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; });
        EXPECT_TRUE(r) << p.stderrText();
        return r ? r->value("added", int64_t(0)) : 0;
    };
    run([&](HeadlessProgram& p) {
        for (const auto& t : made) {
            Json record{{"file", t.torrentFile}, {"url", "file://" + t.torrentFile}};
            EXPECT_EQ(p.result("AddTorrent", {record.dump()}), t.hash);
            added[t.hash] = shown(p, t);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_GT(added[made[0].hash], now - 600000);
    EXPECT_LT(added[made[0].hash], added[made[1].hash]);

    run([&](HeadlessProgram& p) {
        for (const auto& t : made) EXPECT_EQ(shown(p, t), added[t.hash]) << t.name;
    });

    std::string listPath = home.downloadFolder() + "/.resume/.ltData";
    Json list = Json::parse(DirUtils::readFile(listPath).value_or(""), nullptr, false);
    ASSERT_TRUE(list.is_object());
    ASSERT_NE(list.dump().find("\"added\""), std::string::npos);
    forgetAddedTimes(list);
    ASSERT_TRUE(DirUtils::saveFile(listPath, list.dump()) == 0);
    run([&](HeadlessProgram& p) {
        for (const auto& t : made) {
            // libtorrent's is in whole seconds, taken as it added the torrent.
            EXPECT_NEAR(shown(p, t), added[t.hash], 2000) << t.name;
        }
    });
}

}  // namespace
}  // namespace tvf::test
