// What the program acknowledged survives: a quit right after a stop or a
// removal, kill -9 at random moments, a second program on the same profile,
// and a download folder whose disk is full.
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "../engine/torrent_fixture.h"
#include "common/dir_utils.h"
#include "headless_program.h"
#include "small_disk.h"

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

// A folder the program cannot write to: a read-only bind mount over it for
// root, whom permissions do not stop, else its permissions. Files the
// program opened before stay writable for it, so this is made before they
// are opened. lift() makes it writable again.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write,
                            fs::perm_options::remove);
            chmodded_ = true;
            return;
        }
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::strerror(errno);
            return;
        }
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
            why_ = std::strerror(errno);
            ::umount2(path_.c_str(), MNT_DETACH);
            return;
        }
        mounted_ = true;
    }
    ~ReadOnlyFolder() { lift(); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool made() const { return mounted_ || chmodded_; }
    const std::string& whyNot() const { return why_; }
    // The reason the program meets.
    std::string reason() const { return mounted_ ? "Read-only file system" : "Permission denied"; }
    void lift() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (chmodded_) fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
        mounted_ = chmodded_ = false;
    }

  private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
    bool chmodded_ = false;
};

size_t countAlerts(HeadlessProgram& p, const std::string& message) {
    size_t n = 0;
    for (const auto& j : p.lines()) {
        if (j.value("shell", "") == "alert" && j.value("message", "") == message) ++n;
    }
    return n;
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
// left it, no removed one comes back, finished files are whole and the list
// can always be read. The number of rounds is TVF_KILL_ROUNDS (20 by
// default; bench/kill_loop.sh runs more). A removed download is added again
// once a restart showed it gone, so long runs never run out of downloads.
TEST(Durability, KilledAtRandomMomentsLosesNothingAcknowledged) {
    int rounds = 20;
    if (const char* r = std::getenv("TVF_KILL_ROUNDS")) rounds = std::max(1, std::atoi(r));
    auto started = std::chrono::steady_clock::now();
    int port = freeLoopbackPort();
    TestHome home(dontAsk(port));
    Seeder seeder;
    seeder.keepDialing(port);
    seeder.limitUpload(400 * 1024);
    std::vector<MadeTorrent> pool;
    for (int i = 0; i < 16; ++i) {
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
    // Removed and not seen since; seen gone after a restart (added again
    // from the round after).
    std::set<std::string> removed, goneOnce, cameBack;
    int lost = 0, resurrected = 0, wrongState = 0, damaged = 0, unparseable = 0, adds = 0,
        readds = 0;
    std::set<std::string> everAdded;

    for (int round = 0; round < rounds; ++round) {
        HeadlessProgram p(home);
        p.waitReady();
        // Check what the last round acknowledged.
        if (round > 0) {
            waitPasses(p, 4);
            auto shown = p.recordsShown();
            if (p.stderrText().find("is damaged") != std::string::npos) {
                ++unparseable;
                ADD_FAILURE() << "round " << round << ": the list can't be read\n"
                              << p.stderrText();
            }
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
            goneOnce.clear();
            for (const auto& key : removed) {
                if (!shown.count(key)) {
                    goneOnce.insert(key);
                } else if (cameBack.insert(key).second) {
                    ++resurrected;
                    ADD_FAILURE() << "round " << round << ": removed " << key << " came back";
                }
            }
            for (const auto& key : goneOnce) removed.erase(key);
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
                // Not listed, not waiting to be seen gone, not seen gone in
                // this very start.
                std::vector<const MadeTorrent*> fresh;
                for (const auto& m : pool) {
                    if (!acknowledged.count(m.hash) && !removed.count(m.hash) &&
                        !goneOnce.count(m.hash))
                        fresh.push_back(&m);
                }
                if (fresh.empty()) continue;
                const MadeTorrent& m = *fresh[rng() % fresh.size()];
                std::string arg =
                    rng() % 2 ? torrentFileRecord(m.torrentFile)
                              : Json{{"url", "magnet:?xt=urn:btih:" + m.hash + peer}}.dump();
                if (p.result("AddTorrent", {arg}) == m.hash) {
                    acknowledged[m.hash] = State::Running;
                    ++adds;
                    if (!everAdded.insert(m.hash).second) ++readds;
                }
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
                    cameBack.erase(key);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        p.signal(SIGKILL);
        ASSERT_TRUE(p.waitExit());
    }
    // The list on disk can always be read.
    HeadlessProgram p(home);
    p.waitReady();
    if (p.stderrText().find("is damaged") != std::string::npos) {
        ++unparseable;
        ADD_FAILURE() << p.stderrText();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "kill rounds: %d, adds: %d (%d of them added again after a removal), listed at the "
        "end: %zu; lost %d, came back %d, stopped but running %d, damaged files %d, "
        "unparseable lists %d; %.0f s\n",
        rounds, adds, readds, acknowledged.size(), lost, resurrected, wrongState, damaged,
        unparseable, seconds);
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
    SmallDisk disk(dl, "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here (" << disk.error()
                     << "); the full-disk case needs one";
    }
    // Dials the program again a second after it let go (resumed after the
    // disk had room), not after libtorrent's usual minute.
    libtorrent::settings_pack quick = loopbackSettings();
    quick.set_int(libtorrent::settings_pack::min_reconnect_time, 1);
    Seeder seeder(quick);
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
        // The reason stays while the download is held back, not one pass only.
        waitPasses(p, 3);
        EXPECT_NE(p.recordsShown()[big.hash]["error"].get<std::string>().find("No space left"),
                  std::string::npos)
            << p.recordsShown()[big.hash].dump();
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
    // Room made and the download resumed: it finishes, with the right bytes.
    ASSERT_TRUE(disk.grow("16m")) << disk.error();
    p.result("ResumeTorrent", {big.hash});
    EXPECT_TRUE(p.waitDownload([&](const Json& r) {
        return r["hash"] == big.hash && r["completed"] == true && r["error"] == "";
    })) << p.recordsShown()[big.hash].dump();
}

// The download list cannot be written (a read-only or forbidden folder): the
// download the user adds shows why it is not saved, the page gets one alert
// however often the program tries again, the first write that gets through
// is logged and clears the record's error, and the download is kept.
TEST(Durability, AListThatCantBeWrittenIsShownOnceAndKeptOnceWritable) {
    TestHome home(dontAsk());
    fs::path resume = fs::path(home.downloadFolder()) / ".resume";
    fs::create_directories(resume);
    fs::create_directories(fs::path(home.downloadFolder()) / ".incomplete");
    ReadOnlyFolder readOnly(resume);
    if (!readOnly.made()) GTEST_SKIP() << "can't make a read-only folder: " << readOnly.whyNot();
    const std::string key(40, 'e');
    const std::string message = "The download list can't be saved";
    {
        HeadlessProgram p(home);
        p.waitReady();
        EXPECT_EQ(p.result("AddTorrent", {Json{{"url", "magnet:?xt=urn:btih:" + key}}.dump()}),
                  key);
        auto unsaved = p.waitDownload([&](const Json& r) {
            return r["hash"] == key && r["error"] == "Not saved: " + readOnly.reason();
        });
        ASSERT_TRUE(unsaved) << p.stderrText();
        auto alert = p.waitFor([&](const Json& j) {
            return j.value("shell", "") == "alert" && j.value("message", "") == message;
        });
        ASSERT_TRUE(alert);
        // The reason and the file.
        std::string info = (*alert)["info"];
        EXPECT_NE(info.find((resume / ".ltData.journal").string() + ": " + readOnly.reason()),
                  std::string::npos)
            << info;
        // Tried again every second, told once.
        waitPasses(p, 4);
        EXPECT_EQ(countAlerts(p, message), 1u);
        // Logged once too: retries that fail the same way add no line.
        std::string logged = "can't write the download list " +
                             (resume / ".ltData.journal").string() + ": " + readOnly.reason();
        std::string log = p.stderrText();
        size_t first = log.find(logged);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(logged, first + 1), std::string::npos) << log;

        readOnly.lift();
        size_t from = p.lineCount();
        EXPECT_TRUE(p.waitDownload(
            [&](const Json& r) { return r["hash"] == key && r["error"] == ""; }, from))
            << p.stderrText();
        // Log lines go through the log's queue: waited for, not read at once.
        const std::string recovered =
            "the download list " + (resume / ".ltData.journal").string() + " is written again";
        EXPECT_TRUE(
            waitFor([&] { return p.stderrText().find(recovered) != std::string::npos; }, 30))
            << p.stderrText();
        EXPECT_EQ(countAlerts(p, message), 1u);
        p.signal(SIGKILL);
        ASSERT_TRUE(p.waitExit());
    }
    HeadlessProgram p(home);
    p.waitReady();
    EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == key; })) << p.stderrText();
}

// A settings file that cannot be written: the change is answered with the
// file and the reason, is not in effect, and once the file can be written
// the same change is saved and kept after a restart.
TEST(Durability, SettingsThatCantBeWrittenAreNeverAnsweredAsSaved) {
    TestHome home(dontAsk());
    HeadlessProgram p(home);
    p.waitReady();
    Json before = Json::parse(p.result("getSettings").get<std::string>());
    ReadOnlyFolder readOnly(home.dir / "config/tovinfenn");
    if (!readOnly.made()) GTEST_SKIP() << "can't make a read-only folder: " << readOnly.whyNot();
    const std::string change = R"({"downloadSpeed": 777, "enableVPNTraffic": true})";
    Json reply = p.call("saveSettings", {change});
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"],
              "can't write the settings file " + home.prefsPath() + ": " + readOnly.reason());
    EXPECT_EQ(Json::parse(p.result("getSettings").get<std::string>()), before);
    // Another change that fails leaves the first one out as well.
    EXPECT_TRUE(p.call("saveSettings", {R"({"uploadSpeed": 5})"}).contains("error"));
    // So does the default-application switch, which the page reads back.
    bool wish = p.result("ShouldSetDefaultApp").get<bool>();
    p.result("SetDefaultApp", {Json{{"value", !wish}}.dump()});
    EXPECT_EQ(p.result("ShouldSetDefaultApp"), wish);

    readOnly.lift();
    EXPECT_TRUE(p.result("saveSettings", {R"({"downloadSpeed": 777})"}).is_null());
    Json after = Json::parse(p.result("getSettings").get<std::string>());
    EXPECT_EQ(after["downloadSpeed"], 777);
    EXPECT_EQ(after["uploadSpeed"], before["uploadSpeed"]);
    EXPECT_EQ(after["enableVPNTraffic"], before["enableVPNTraffic"]);
    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    HeadlessProgram again(home);
    again.waitReady();
    EXPECT_EQ(Json::parse(again.result("getSettings").get<std::string>())["downloadSpeed"], 777);
}

}  // namespace
}  // namespace tvf::test
