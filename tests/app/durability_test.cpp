// What the program acknowledged survives: a quit right after a stop or a
// removal, kill -9 at random moments, a second program on the same profile,
// and a download folder whose disk is full.
#include <sys/mount.h>

#include <cstring>
#include <random>
#include <set>

#include "../engine/torrent_fixture.h"
#include "common/dir_utils.h"
#include "headless_program.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

// No confirmation window, and a known port the seeder dials for downloads
// added from .torrent files (which name no peer).
Json dontAsk(int port = 0) {
    return Json{{"shouldConfirmTorrentAdd", false}, {"listenPort", port}};
}

std::string torrentFileRecord(const std::string& path) {
    return Json{{"file", path}, {"url", "file://" + path}}.dump();
}

// Waits until the page has been shown `passes` more status passes.
void waitPasses(HeadlessProgram& p, int passes) {
    for (int i = 0; i < passes; ++i) {
        size_t from = p.lineCount();
        ASSERT_TRUE(p.waitPage("ShowTotalSpeeds", from));
    }
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    auto x = DirUtils::readFile(a), y = DirUtils::readFile(b);
    return x && y && *x == *y;
}

// A stop stays a stop after an orderly quit, and a removal asked for just
// before quitting is carried out, never undone.
TEST(Durability, StopAndRemovalJustBeforeQuitHold) {
    int port = freeLoopbackPort();
    TestHome home(dontAsk(port));
    Seeder seeder;
    seeder.keepDialing(port);
    std::vector<MadeTorrent> t;
    for (const char* name : {"kept", "stopped", "removed"}) {
        t.push_back(makeTorrent(home.dir / name, name, {{std::string(name) + "/d.bin", 90000}}));
        seeder.seed(t.back());
    }
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    std::string magnetOf = "&x.pe=127.0.0.1:" + std::to_string(seeder.port());
    {
        HeadlessProgram p(home);
        p.waitReady();
        for (const auto& m : t) {
            p.result("AddTorrent",
                     {Json{{"url", "magnet:?xt=urn:btih:" + m.hash + magnetOf}}.dump()});
        }
        for (const auto& m : t) {
            ASSERT_TRUE(p.waitDownload(
                [&](const Json& r) { return r["hash"] == m.hash && r["completed"] == true; }));
        }
        p.result("StopTorrent", {t[1].hash});
        p.result("RemoveTorrent", {t[2].hash, true});
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    }
    for (int run = 0; run < 2; ++run) {
        HeadlessProgram p(home);
        p.waitReady();
        waitPasses(p, 3);
        auto shown = p.recordsShown();
        ASSERT_EQ(shown.count(t[0].hash), 1u) << "run " << run;
        ASSERT_EQ(shown.count(t[1].hash), 1u) << "run " << run;
        EXPECT_EQ(shown[t[0].hash]["paused"], false) << "run " << run;
        EXPECT_EQ(shown[t[1].hash]["paused"], true) << "run " << run;
        EXPECT_EQ(shown.count(t[2].hash), 0u) << "run " << run;
        // Its data went with it, once.
        EXPECT_FALSE(fs::exists(fs::path(home.downloadFolder()) / "removed")) << "run " << run;
    }
}

// What a user does, killed at random moments: every download the program
// answered for is there after the restart, stopped or running as the user
// left it, no removed one comes back, and finished files are whole. The
// number of rounds is TVF_KILL_ROUNDS (20 by default; bench/kill_loop.sh
// runs more).
TEST(Durability, KilledAtRandomMomentsLosesNothingAcknowledged) {
    int rounds = 20;
    if (const char* r = std::getenv("TVF_KILL_ROUNDS")) rounds = std::max(1, std::atoi(r));
    int port = freeLoopbackPort();
    TestHome home(dontAsk(port));
    Seeder seeder;
    seeder.keepDialing(port);
    seeder.limitUpload(400 * 1024);
    std::vector<MadeTorrent> pool;
    for (int i = 0; i < 12; ++i) {
        std::string name = "t" + std::to_string(i);
        pool.push_back(makeTorrent(home.dir / name, name,
                                   {{name + "/a.bin", 120000}, {name + "/b.bin", 50000}}));
        seeder.seed(pool.back());
    }
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    std::string peer = "&x.pe=127.0.0.1:" + std::to_string(seeder.port());
    std::mt19937 rng(20261213);
    enum class State { Running, Stopped };
    std::map<std::string, State> acknowledged;
    std::set<std::string> removed;
    int lost = 0, resurrected = 0, wrongState = 0, damaged = 0;

    for (int round = 0; round < rounds; ++round) {
        HeadlessProgram p(home);
        p.waitReady();
        // Check what the last round acknowledged.
        if (round > 0) {
            waitPasses(p, 4);
            auto shown = p.recordsShown();
            for (const auto& [key, state] : acknowledged) {
                auto it = shown.find(key);
                if (it == shown.end()) {
                    ++lost;
                    ADD_FAILURE() << "round " << round << ": lost " << key << "\n"
                                  << p.stderrText();
                    continue;
                }
                // A running download may be held in the session's queue, so
                // only a stop is certain to show.
                if (state == State::Stopped && it->second["paused"] != true) {
                    ++wrongState;
                    ADD_FAILURE() << "round " << round << ": " << key << " runs after a stop";
                }
            }
            for (const auto& key : removed) {
                if (shown.count(key)) {
                    ++resurrected;
                    ADD_FAILURE() << "round " << round << ": removed " << key << " came back";
                }
            }
            for (const auto& [key, rec] : shown) {
                if (rec["completed"] != true) continue;
                for (const auto& m : pool) {
                    if (m.hash != key) continue;
                    for (const char* f : {"a.bin", "b.bin"}) {
                        fs::path got = fs::path(rec["folder"].get<std::string>()) / m.name / f;
                        if (!sameBytes(got, fs::path(m.dataDir) / m.name / f)) {
                            ++damaged;
                            ADD_FAILURE() << "round " << round << ": " << got << " is not whole";
                        }
                    }
                }
            }
        }
        // A few things a user does, each answered, then a kill at a random
        // moment: right after an answer or a little later.
        int actions = 1 + static_cast<int>(rng() % 3);
        for (int a = 0; a < actions; ++a) {
            std::vector<std::string> live;
            for (const auto& [key, state] : acknowledged) live.push_back(key);
            unsigned pick = rng() % 10;
            if (pick < 5 || live.empty()) {
                std::vector<const MadeTorrent*> fresh;
                for (const auto& m : pool) {
                    if (!acknowledged.count(m.hash) && !removed.count(m.hash)) fresh.push_back(&m);
                }
                if (fresh.empty()) continue;
                const MadeTorrent& m = *fresh[rng() % fresh.size()];
                std::string arg =
                    rng() % 2 ? torrentFileRecord(m.torrentFile)
                              : Json{{"url", "magnet:?xt=urn:btih:" + m.hash + peer}}.dump();
                if (p.result("AddTorrent", {arg}) == m.hash) acknowledged[m.hash] = State::Running;
            } else {
                const std::string key = live[rng() % live.size()];
                if (pick < 7) {
                    p.result("StopTorrent", {key});
                    acknowledged[key] = State::Stopped;
                } else if (pick < 9) {
                    p.result("ResumeTorrent", {key});
                    acknowledged[key] = State::Running;
                } else {
                    p.result("RemoveTorrent", {key, rng() % 2 == 0});
                    acknowledged.erase(key);
                    removed.insert(key);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        p.signal(SIGKILL);
        ASSERT_TRUE(p.waitExit());
    }
    std::printf(
        "kill rounds: %d, acknowledged: %zu, removed: %zu; lost %d, came back %d, "
        "wrong state %d, damaged files %d\n",
        rounds, acknowledged.size(), removed.size(), lost, resurrected, wrongState, damaged);
    // The list on disk can always be read.
    HeadlessProgram p(home);
    p.waitReady();
    EXPECT_EQ(p.stderrText().find("damaged"), std::string::npos) << p.stderrText();
}

// One program per user profile: a second one says so, changes nothing and
// ends with a status that is not 0; the first goes on.
TEST(Durability, ASecondProgramOnTheSameProfileIsRefused) {
    TestHome home(dontAsk());
    HeadlessProgram first(home);
    first.waitReady();
    std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'c');
    EXPECT_EQ(first.result("AddTorrent", {Json{{"url", magnet}}.dump()}), std::string(40, 'c'));
    auto listBefore = DirUtils::readFile(fs::path(home.downloadFolder()) / ".resume/.ltData");

    HeadlessProgram second(home);
    ASSERT_TRUE(second.waitExit());
    EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 3) << second.status();
    std::string said = second.stderrText();
    EXPECT_NE(said.find("already running"), std::string::npos) << said;
    EXPECT_TRUE(second.lines().empty());
    EXPECT_EQ(DirUtils::readFile(fs::path(home.downloadFolder()) / ".resume/.ltData"), listBefore);

    // The first still answers, and after it quits a new one starts.
    EXPECT_TRUE(first.result("getSettings").is_string());
    first.closeInput();
    ASSERT_TRUE(first.waitExit());
    HeadlessProgram third(home);
    third.waitReady();
    EXPECT_TRUE(
        third.waitDownload([&](const Json& r) { return r["hash"] == std::string(40, 'c'); }));
}

// A download folder on a small file system that a download fills: the user
// sees the errors, and after a restart every download acknowledged before
// and after the disk filled up is still there.
TEST(Durability, AFullDiskLosesNoAcknowledgedDownload) {
    int port = freeLoopbackPort();
    TestHome home(dontAsk(port));
    fs::path dl = home.downloadFolder();
    fs::create_directories(dl);
    if (::mount("tvf-test", dl.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno)
                     << "); the full-disk case needs one";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dl};
    Seeder seeder;
    seeder.keepDialing(port);
    MadeTorrent big = makeTorrent(home.dir / "big", "big", {{"big/fill.bin", 3 * 1024 * 1024}});
    MadeTorrent later = makeTorrent(home.dir / "later", "later", {{"later/l.bin", 60000}});
    seeder.seed(big);
    seeder.seed(later);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    std::string peer = "&x.pe=127.0.0.1:" + std::to_string(seeder.port());
    {
        HeadlessProgram p(home);
        p.waitReady();
        EXPECT_EQ(p.result("AddTorrent", {torrentFileRecord(big.torrentFile)}), big.hash);
        auto full = p.waitDownload([&](const Json& r) {
            return r["hash"] == big.hash &&
                   r["error"].get<std::string>().find("No space left") != std::string::npos;
        });
        ASSERT_TRUE(full) << p.stderrText();
        // Added on a full disk: kept, or the user is told it is not.
        std::string answer = p.result(
            "AddTorrent", {Json{{"url", "magnet:?xt=urn:btih:" + later.hash + peer}}.dump()});
        EXPECT_EQ(answer, later.hash);
        auto rec = p.waitDownload([&](const Json& r) { return r["hash"] == later.hash; });
        ASSERT_TRUE(rec);
        p.signal(SIGKILL);
        ASSERT_TRUE(p.waitExit());
    }
    HeadlessProgram p(home);
    p.waitReady();
    EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == big.hash; }))
        << p.stderrText();
    EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == later.hash; }))
        << p.stderrText();
}

}  // namespace
}  // namespace tvf::test
