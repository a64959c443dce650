// End to end through `tovinfenn --headless` against a libtorrent seeder on
// 127.0.0.1: v1-only, hybrid (libtorrent's default) and v2-only torrents,
// added by magnet link and by .torrent file, keep one key from the answer
// to the restart; duplicates across links; lists saved by earlier versions;
// torrents named like the program's own folders.
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>

#include <set>

#include "../engine/torrent_fixture.h"
#include "common/dir_utils.h"
#include "headless_program.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

// No confirmation window, and a known port the seeder dials for downloads
// added from .torrent files (which name no peer).
Json loopbackNoConfirm(int port = 0) {
    return Json{{"shouldConfirmTorrentAdd", false}, {"listenPort", port}};
}

std::string fileLink(const std::string& path) {
    return Json{{"file", path}, {"url", "file://" + path}}.dump();
}

std::string linkRecord(const std::string& url) {
    return Json{{"url", url}}.dump();
}

// What other clients know a torrent by.
struct Identity {
    std::string v1, v2;  // hash texts; v2 cut to 20 bytes; "" when absent
    std::string key() const { return v1.empty() ? v2 : v1; }
};

Identity identityOf(const MadeTorrent& t) {
    lt::torrent_info ti(t.torrentFile);
    const lt::info_hash_t& ih = ti.info_hashes();
    Identity id;
    if (ih.has_v1()) id.v1 = lt::aux::to_hex(ih.v1);
    if (ih.has_v2()) id.v2 = lt::aux::to_hex(lt::sha1_hash(ih.v2.data()));
    return id;
}

std::string fullV2Hex(const MadeTorrent& t) {
    lt::torrent_info ti(t.torrentFile);
    return lt::aux::to_hex(ti.info_hashes().v2);
}

// A magnet link as other clients write them: btih for a torrent with a v1
// hash, btmh for a v2-only one; `both` writes both for a hybrid torrent,
// `v2Only` only btmh.
std::string magnetOf(const MadeTorrent& t, int port, bool both = false, bool v2Only = false) {
    Identity id = identityOf(t);
    std::string link = "magnet:?";
    if (!id.v1.empty() && !v2Only) link += "xt=urn:btih:" + id.v1 + "&";
    if (!id.v2.empty() && (id.v1.empty() || both || v2Only))
        link += "xt=urn:btmh:1220" + fullV2Hex(t) + "&";
    return link + "dn=" + t.name + "&x.pe=127.0.0.1:" + std::to_string(port);
}

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
    return names;
}

struct Case {
    const char* kind;
    lt::create_flags_t flags;
    bool magnet;
};

const Case kCases[] = {
    {"v1", lt::create_torrent::v1_only, true},
    {"v1", lt::create_torrent::v1_only, false},
    {"hybrid", {}, true},
    {"hybrid", {}, false},
    {"v2", lt::create_torrent::v2_only, true},
    {"v2", lt::create_torrent::v2_only, false},
};

std::string caseName(const Case& c) {
    return std::string(c.kind) + (c.magnet ? "-magnet" : "-file");
}

// Every kind of torrent by either way: the answer, the records, the move out
// of ".incomplete", the files in ".resume", stop and removal from the page,
// and a restart all use one key, the one other clients show.
TEST(TorrentIdentity, EveryKindByEitherWayKeepsItsKeyThroughCompletionAndRestart) {
    int port = freeLoopbackPort();
    TestHome home(loopbackNoConfirm(port));
    Seeder seeder;
    seeder.keepDialing(port);
    std::vector<MadeTorrent> made;
    for (const Case& c : kCases) {
        std::string name = caseName(c);
        made.push_back(makeTorrent(home.dir / ("src-" + name), name,
                                   {{name + "/a.bin", 40000}, {name + "/b.bin", 23000}}, 16 * 1024,
                                   "", c.flags));
        seeder.seed(made.back());
    }
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    fs::path dl = home.downloadFolder();

    std::vector<std::string> keys;
    {
        HeadlessProgram p(home);
        p.waitReady();
        for (size_t i = 0; i < made.size(); ++i) {
            const Case& c = kCases[i];
            std::string key = identityOf(made[i]).key();
            keys.push_back(key);
            std::string arg = c.magnet ? linkRecord(magnetOf(made[i], seeder.port()))
                                       : fileLink(made[i].torrentFile);
            EXPECT_EQ(p.result("AddTorrent", {arg}), key) << caseName(c);
        }
        for (size_t i = 0; i < made.size(); ++i) {
            auto done = p.waitDownload([&](const Json& r) {
                return r["hash"] == keys[i] && r["completed"] == true && r["folder"] == dl.string();
            });
            ASSERT_TRUE(done) << caseName(kCases[i]) << " " << p.recordsShown()[keys[i]].dump()
                              << "\n"
                              << p.stderrText();
            EXPECT_EQ((*done)["name"], made[i].name);
            // Padding files are not part of the size.
            EXPECT_EQ((*done)["size"], 63000) << caseName(kCases[i]);
            EXPECT_EQ(fs::file_size(dl / made[i].name / "b.bin"), 23000u);
            EXPECT_EQ((*done)["file"],
                      (dl / ".resume" / (made[i].name + "." + keys[i] + ".torrent")).string());
        }
        std::string log = p.stderrText();
        EXPECT_EQ(log.find("assertion failed"), std::string::npos) << log;
        EXPECT_EQ(log.find("abnormal"), std::string::npos) << log;
        EXPECT_EQ(log.find("cant find downloadInfo"), std::string::npos) << log;

        // Stopping the hybrid magnet download and removing the hybrid file
        // one act on them through their keys.
        size_t from = p.lineCount();
        p.result("StopTorrent", {keys[2]});
        EXPECT_TRUE(p.waitDownload(
            [&](const Json& r) { return r["hash"] == keys[2] && r["paused"] == true; }, from));
        p.result("RemoveTorrent", {keys[3], true});
        auto removed = p.waitPage("RemoveDownload", from);
        ASSERT_TRUE(removed);
        EXPECT_EQ((*removed)["args"][0], Json::array({keys[3]}).dump());
        EXPECT_TRUE(waitFor([&] { return !fs::exists(dl / made[3].name); }));
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    }

    // Only the kept downloads' files are left in ".resume", named by key.
    std::set<std::string> resume = filesIn(dl / ".resume");
    for (size_t i = 0; i < made.size(); ++i) {
        bool kept = i != 3;
        EXPECT_EQ(resume.count(keys[i] + ".resume"), kept ? 1u : 0u) << caseName(kCases[i]);
        EXPECT_EQ(resume.count(made[i].name + "." + keys[i] + ".torrent"), kept ? 1u : 0u)
            << caseName(kCases[i]);
    }

    HeadlessProgram p(home);
    p.waitReady();
    for (size_t i = 0; i < made.size(); ++i) {
        if (i == 3) continue;
        EXPECT_TRUE(p.waitDownload([&](const Json& r) {
            return r["hash"] == keys[i] && r["completed"] == true;
        })) << caseName(kCases[i]);
    }
    auto records = p.recordsShown();
    EXPECT_EQ(records.count(keys[3]), 0u);
    EXPECT_EQ(records.size(), made.size() - 1);
}

// One torrent reached by other links is one download: a magnet link with both
// hashes, the .torrent file and a btih-only link all name the same record.
// A v2-only link keeps the truncated v2 key before and after the metadata.
TEST(TorrentIdentity, OtherLinksToTheSameTorrentAreDuplicates) {
    int port = freeLoopbackPort();
    TestHome home(loopbackNoConfirm(port));
    Seeder seeder;
    seeder.keepDialing(port);
    MadeTorrent hybrid = makeTorrent(home.dir / "h", "hybrid", {{"hybrid/x.bin", 50000}});
    MadeTorrent viaV2 = makeTorrent(home.dir / "w", "via-v2", {{"via-v2/y.bin", 30000}});
    seeder.seed(hybrid);
    seeder.seed(viaV2);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    Identity h = identityOf(hybrid), w = identityOf(viaV2);
    ASSERT_FALSE(h.v1.empty() || h.v2.empty());

    HeadlessProgram p(home);
    p.waitReady();
    EXPECT_EQ(p.result("AddTorrent", {linkRecord(magnetOf(hybrid, seeder.port(), true))}), h.v1);
    ASSERT_TRUE(
        p.waitDownload([&](const Json& r) { return r["hash"] == h.v1 && r["completed"] == true; }));
    // Each is answered as the download already listed, which keeps running
    // without an error.
    for (const std::string& again :
         {fileLink(hybrid.torrentFile), linkRecord(magnetOf(hybrid, seeder.port()))}) {
        EXPECT_EQ(p.result("AddTorrent", {again}), "listed:" + h.v1) << again;
    }

    // By its v2 hash alone: the truncated v2 text stays the key.
    EXPECT_EQ(p.result("AddTorrent", {linkRecord(magnetOf(viaV2, seeder.port(), false, true))}),
              w.v2);
    ASSERT_TRUE(p.waitDownload([&](const Json& r) {
        return r["hash"] == w.v2 && r["completed"] == true;
    })) << p.stderrText();
    size_t from = p.lineCount();
    EXPECT_EQ(p.result("AddTorrent", {fileLink(viaV2.torrentFile)}), "listed:" + w.v2);
    // Two more status passes: no record of either download shows an error.
    ASSERT_TRUE(p.waitPage("ShowTotalSpeeds", from));
    ASSERT_TRUE(p.waitPage("ShowTotalSpeeds", p.lineCount()));
    ASSERT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == h.v1; }, from));
    for (const auto& l : p.lines()) {
        if (l.value("page", "") != "UpdateDownloads") continue;
        Json a = Json::parse(l["args"][0].get<std::string>(), nullptr, false);
        EXPECT_EQ(a[0].value("error", ""), "") << a.dump();
    }

    auto records = p.recordsShown();
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records.count(w.v1), 0u);
    std::string log = p.stderrText();
    EXPECT_EQ(log.find("abnormal"), std::string::npos) << log;
}

// A list saved by earlier versions keeps hybrid torrents under their
// truncated v2 hash, with resume data and local copies named by it: they are
// carried over to the v1 key once, and nothing is lost.
TEST(TorrentIdentity, ListsKeyedByTruncatedV2HashesMoveToTheV1Key) {
    int port = freeLoopbackPort();
    TestHome home(loopbackNoConfirm(port));
    Seeder seeder;
    seeder.keepDialing(port);
    MadeTorrent a = makeTorrent(home.dir / "a", "older", {{"older/o.bin", 40000}});
    MadeTorrent b = makeTorrent(home.dir / "b", "by-magnet", {{"by-magnet/m.bin", 30000}});
    seeder.seed(a);
    seeder.seed(b);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    Identity ia = identityOf(a), ib = identityOf(b);
    fs::path resume = fs::path(home.downloadFolder()) / ".resume";
    {
        HeadlessProgram p(home);
        p.waitReady();
        p.result("AddTorrent", {fileLink(a.torrentFile)});
        p.result("AddTorrent", {linkRecord(magnetOf(b, seeder.port()))});
        for (const auto& key : {ia.v1, ib.v1}) {
            ASSERT_TRUE(p.waitDownload(
                [&](const Json& r) { return r["hash"] == key && r["completed"] == true; }));
        }
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    }
    // As the earlier version left them.
    auto text = DirUtils::readFile(resume / ".ltData");
    ASSERT_TRUE(text);
    std::string list = *text;
    // The hash fields and the local copies' names change; magnet links keep
    // their btih.
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (size_t at; (at = list.find(from)) != std::string::npos;)
            list.replace(at, from.size(), to);
    };
    for (const auto& [from, to] : {std::pair{ia.v1, ia.v2}, std::pair{ib.v1, ib.v2}}) {
        replaceAll("\"" + from + "\"", "\"" + to + "\"");
        replaceAll("." + from + ".torrent", "." + to + ".torrent");
        fs::rename(resume / (from + ".resume"), resume / (to + ".resume"));
    }
    ASSERT_NE(list.find(ib.v1), std::string::npos);  // the magnet link's btih
    fs::rename(resume / ("older." + ia.v1 + ".torrent"), resume / ("older." + ia.v2 + ".torrent"));
    fs::rename(resume / ("by-magnet." + ib.v1 + ".torrent"),
               resume / ("by-magnet." + ib.v2 + ".torrent"));
    ASSERT_EQ(DirUtils::saveFile(resume / ".ltData", list), 0);

    for (int run = 0; run < 2; ++run) {
        HeadlessProgram p(home);
        p.waitReady();
        for (const auto& key : {ia.v1, ib.v1}) {
            EXPECT_TRUE(p.waitDownload([&](const Json& r) {
                return r["hash"] == key && r["completed"] == true;
            })) << "run "
                << run << " " << key << "\n"
                << p.stderrText();
        }
        auto records = p.recordsShown();
        EXPECT_EQ(records.size(), 2u) << "run " << run;
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
        std::set<std::string> files = filesIn(resume);
        for (const auto& id : {ia, ib}) {
            EXPECT_EQ(files.count(id.v1 + ".resume"), 1u) << "run " << run;
            EXPECT_EQ(files.count(id.v2 + ".resume"), 0u) << "run " << run;
        }
        EXPECT_EQ(files.count("older." + ia.v1 + ".torrent"), 1u);
        EXPECT_EQ(files.count("older." + ia.v2 + ".torrent"), 0u);
        EXPECT_EQ(files.count("by-magnet." + ib.v1 + ".torrent"), 1u);
        EXPECT_EQ(files.count("by-magnet." + ib.v2 + ".torrent"), 0u);
        auto saved = DirUtils::readFile(resume / ".ltData");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->find(ia.v2), std::string::npos) << *saved;
        EXPECT_EQ(saved->find(ib.v2), std::string::npos) << *saved;
    }
}

// Torrents named like the folders the program keeps in the download folder
// go beside them, by either way in; the program's own files stay intact.
TEST(TorrentIdentity, ReservedNamesNeverReachTheProgramsFolders) {
    int port = freeLoopbackPort();
    TestHome home(loopbackNoConfirm(port));
    Seeder seeder;
    seeder.keepDialing(port);
    MadeTorrent resumeLike =
        makeTorrent(home.dir / "r", ".resume", {{".resume/.ltData", 20000}, {".resume/x", 9000}});
    MadeTorrent incompleteLike =
        makeTorrent(home.dir / "i", ".incomplete", {{".incomplete", 17000}});
    seeder.seed(resumeLike);
    seeder.seed(incompleteLike);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    fs::path dl = home.downloadFolder();
    std::string k1 = identityOf(resumeLike).key(), k2 = identityOf(incompleteLike).key();
    {
        HeadlessProgram p(home);
        p.waitReady();
        p.result("AddTorrent", {linkRecord(magnetOf(resumeLike, seeder.port()))});
        p.result("AddTorrent", {fileLink(incompleteLike.torrentFile)});
        for (const auto& key : {k1, k2}) {
            EXPECT_TRUE(p.waitDownload([&](const Json& r) {
                return r["hash"] == key && r["completed"] == true && r["folder"] == dl.string();
            })) << key
                << " " << p.recordsShown()[key].dump() << "\n"
                << p.stderrText();
        }
        EXPECT_TRUE(waitFor([&] { return fs::exists(dl / "_.resume" / ".ltData"); }));
        EXPECT_EQ(fs::file_size(dl / "_.resume" / "x"), 9000u);
        EXPECT_TRUE(waitFor([&] { return fs::is_regular_file(dl / "_.incomplete"); }));
        EXPECT_TRUE(fs::is_directory(dl / ".incomplete"));
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    }
    // The program's list is its own, and it loads both downloads again.
    auto list = DirUtils::readFile(dl / ".resume" / ".ltData");
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("\"ltData\""), std::string::npos);
    HeadlessProgram p(home);
    p.waitReady();
    for (const auto& key : {k1, k2}) {
        EXPECT_TRUE(p.waitDownload(
            [&](const Json& r) { return r["hash"] == key && r["completed"] == true; }));
    }
}

}  // namespace
}  // namespace tvf::test
