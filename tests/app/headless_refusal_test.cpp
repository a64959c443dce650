// End to end through `tovinfenn --headless`: what cannot become a download is
// refused where the user sees it and never stored, bad requests and settings
// change nothing (also after a restart), page text in the log is bounded, and
// web links cannot stall the program or its quitting.
#include <fcntl.h>

#include <sys/stat.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>

#include "../engine/torrent_fixture.h"
#include "common/dir_utils.h"
#include "headless_program.h"
#include "store/torrent_data.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

bool exitedZero(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string fileRecord(const std::string& path) {
    return Json{{"file", path}, {"url", "file://" + path}}.dump();
}

std::string bencoded(const lt::entry& e) {
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

// Malformed .torrent files: name and bytes.
std::vector<std::pair<std::string, std::string>> malformedTorrents(const fs::path& dir) {
    auto single = [] {
        lt::entry info;
        info["name"] = "file.bin";
        info["length"] = 10;
        info["piece length"] = 16384;
        info["pieces"] = std::string(20, 'p');
        return info;
    };
    auto wrap = [](const lt::entry& info) {
        lt::entry t;
        t["info"] = info;
        return bencoded(t);
    };
    std::vector<std::pair<std::string, std::string>> out;
    lt::entry noName = single();
    noName.dict().erase("name");
    out.emplace_back("missing-name", wrap(noName));
    lt::entry badPiece = single();
    badPiece["piece length"] = 0;
    out.emplace_back("bad-piece-length", wrap(badPiece));
    lt::entry badPath = single();
    badPath.dict().erase("length");
    lt::entry file;
    file["length"] = 10;
    file["path"] = 7;
    badPath["files"] = lt::entry::list_type{file};
    out.emplace_back("bad-path-list", wrap(badPath));
    auto made = makeTorrent((dir / "v2").string(), "layered.bin", {{"layered.bin", 100000}});
    lt::entry layered = lt::bdecode(made.bytes);
    for (auto& [root, layer] : layered["piece layers"].dict()) layer = layer.string().substr(0, 31);
    out.emplace_back("bad-piece-layer", bencoded(layered));
    return out;
}

// The saved list as the next start reads it.
TVFennTorrentData::Ptr savedList(const TestHome& home) {
    return TVFennTorrentData::fromArchiveJsonStr(
        DirUtils::readFile(home.downloadFolder() + "/.resume/.ltData").value_or(""));
}

// The keys of the saved records: hashes, or links still to be fetched.
std::set<std::string> savedKeys(const TestHome& home) {
    std::set<std::string> keys;
    if (auto data = savedList(home)) {
        for (const auto& [key, info] : data->downloadsInfo()) keys.insert(key);
    }
    return keys;
}

// A .torrent file whose info dictionary has its keys out of order, byte for
// byte libtorrent's test file "unordered.torrent": one file named "temp".
std::string unorderedTorrent() {
    const unsigned char pieces[] = {0x82, 0x9e, 0xbc, 0x8c, 0x26, 0xbe, 0xc7, 0x4a, 0x57, 0x9b,
                                    0x7d, 0xdc, 0x41, 0x34, 0x75, 0x2c, 0xb7, 0xbc, 0x91, 0x87};
    return "d10:created by10:libtorrent13:creation datei1359599503e4:infod4:name4:temp"
           "6:lengthi425e12:piece lengthi16384e6:pieces20:" +
           std::string(reinterpret_cast<const char*>(pieces), sizeof pieces) + "ee";
}

// What the list keeps is what the page shows, also after a restart: a
// download whose file check failed (its file's place is taken by a folder of
// another download named alike, as among libtorrent's test torrents) is
// listed with the reason, where the user can remove it.
TEST(HeadlessRefusals, WhatIsStoredIsListed) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    std::string path = home.dir / "unordered.torrent";
    std::ofstream(path, std::ios::binary) << unorderedTorrent();
    fs::create_directories(home.downloadFolder() + "/.incomplete/temp/other");
    auto failed = [](const std::string& hash) {
        return [hash](const Json& r) {
            return r["hash"] == hash && !r["error"].get<std::string>().empty();
        };
    };
    std::string hash;
    {
        HeadlessProgram p(home);
        p.waitReady();
        hash = p.result("AddTorrent", {fileRecord(path)}).get<std::string>();
        ASSERT_EQ(hash.size(), 40u);
        auto shown = p.waitDownload(failed(hash));
        ASSERT_TRUE(shown) << p.stderrText();
        EXPECT_EQ((*shown)["name"], "temp");
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
    }
    EXPECT_EQ(savedKeys(home), std::set<std::string>{hash});
    // libtorrent stopped it on the error: it comes back stopped, listed.
    HeadlessProgram p(home);
    p.waitReady();
    auto again = p.waitDownload([&](const Json& r) { return r["hash"] == hash; });
    ASSERT_TRUE(again) << p.stderrText();
    EXPECT_EQ((*again)["paused"], true);
    // And it can be removed.
    size_t from = p.lineCount();
    EXPECT_TRUE(p.result("RemoveTorrent", {hash, false}).is_null());
    EXPECT_TRUE(p.waitPage("RemoveDownload", from));
}

TEST(HeadlessRefusals, EveryRefusalIsSeenAndNothingIsStored) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    std::vector<std::pair<std::string, std::string>> bad;  // AddTorrent text, what it names
    for (const auto& [name, bytes] : malformedTorrents(home.dir / "src")) {
        std::string path = home.dir / (name + ".torrent");
        std::ofstream(path, std::ios::binary) << bytes;
        bad.emplace_back(fileRecord(path), path);
    }
    for (const char* url :
         {"magnet:", "javascript:alert(1).torrent", "file:///etc/passwd.torrent", "ftp://x/y"}) {
        bad.emplace_back(Json{{"url", url}}.dump(), url == std::string("file:///etc/passwd.torrent")
                                                        ? "/etc/passwd.torrent"
                                                        : url);
    }
    bad.emplace_back(R"({"category":"outside"})", "outside");
    bad.emplace_back("[1,2]", "[1,2]");

    // Long names: every file the program makes from them fits.
    std::string cjk;
    for (int i = 0; i < 69; ++i) cjk += "\xE6\x98\xA0";
    std::vector<MadeTorrent> longOnes;
    for (const std::string& name : {std::string(200, 'a'), std::string(240, 'b'), cjk}) {
        longOnes.push_back(
            makeTorrent(home.dir / ("l" + std::to_string(longOnes.size())), name, {{name, 3000}}));
    }
    std::string settingsBefore;
    {
        HeadlessProgram p(home);
        p.waitReady();
        settingsBefore = p.result("getSettings").get<std::string>();
        for (const auto& [text, what] : bad) {
            SCOPED_TRACE(text);
            size_t from = p.lineCount();
            EXPECT_EQ(p.result("AddTorrent", {text}), "");
            auto alert = p.waitShell("alert", from);
            ASSERT_TRUE(alert);
            EXPECT_NE((*alert)["info"].get<std::string>().find(what), std::string::npos)
                << alert->dump();
        }
        for (const auto& t : longOnes) {
            size_t from = p.lineCount();
            EXPECT_EQ(p.result("AddTorrent", {fileRecord(t.torrentFile)}), t.hash);
            EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; }, from));
        }
        // Files opened or dropped that are no usable torrents.
        for (const char* kind : {"openFiles", "drop"}) {
            SCOPED_TRACE(kind);
            size_t from = p.lineCount();
            std::string notes = home.dir / (std::string(kind) + "-notes.txt");
            const std::string& broken = bad[0].second;
            p.send({{"shell", kind}, {"paths", {notes, broken}}});
            std::string seen;
            p.waitFor(
                [&](const Json& j) {
                    if (j.value("shell", "") == "alert") seen += j.value("info", "") + "\n";
                    return seen.find(notes) != std::string::npos &&
                           seen.find(broken) != std::string::npos;
                },
                from);
            EXPECT_NE(seen.find(notes + ": only .torrent files"), std::string::npos) << seen;
            EXPECT_NE(seen.find(broken + ": not a usable .torrent file"), std::string::npos)
                << seen;
        }
        // Requests for downloads that do not exist.
        for (const std::string& key : {std::string(""), std::string("\0", 1), std::string("%s%n%@"),
                                       std::string(100000, 'k')}) {
            EXPECT_TRUE(p.result("StopTorrent", {key}).is_null());
            EXPECT_TRUE(p.result("ResumeTorrent", {key}).is_null());
            EXPECT_TRUE(p.result("RemoveTorrent", {key, true}).is_null());
        }
        // Settings of the wrong type: refused, nothing of the call kept.
        for (const char* text :
             {R"({"downloadSpeed": "fast"})", R"({"uploadSpeed": []})",
              R"({"enableSystemTray": "yes"})", R"({"downloadSpeed": 5, "uploadSpeed": -3})",
              R"({"downloadFolder": "relative"})", R"([true])"}) {
            SCOPED_TRACE(text);
            Json reply = p.call("saveSettings", {text});
            ASSERT_TRUE(reply.contains("error"));
            EXPECT_FALSE(reply["error"].get<std::string>().empty());
        }
        EXPECT_EQ(p.result("getSettings"), settingsBefore);
        // Page text: long lines are cut, floods are counted, not written.
        EXPECT_TRUE(p.result("log", {std::string(100000, 'L')}).is_null());
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(p.result("log", {"flood"}).is_null());
        p.closeInput();
        ASSERT_TRUE(p.waitExit());
        EXPECT_TRUE(exitedZero(p.status()));
        std::string err = p.stderrText();
        size_t at = err.find("LOG: LLLL");
        ASSERT_NE(at, std::string::npos);
        size_t end = err.find('\n', at);
        EXPECT_LT(end - at, 4200u);
        size_t floods = 0;
        for (size_t i = err.find("LOG: flood"); i != std::string::npos;
             i = err.find("LOG: flood", i + 1)) {
            ++floods;
        }
        EXPECT_LT(floods, 40u);
    }
    std::set<std::string> expected;
    for (const auto& t : longOnes) expected.insert(t.hash);
    EXPECT_EQ(savedKeys(home), expected);
    auto saved = savedList(home);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->stoppedTorrents().empty());
    EXPECT_TRUE(saved->resumedTorrents().empty());
    EXPECT_TRUE(saved->removedTorrents().empty());
    for (const auto& e : fs::directory_iterator(home.downloadFolder() + "/.resume")) {
        EXPECT_LE(e.path().filename().string().size(), 255u);
    }

    // A restart: the same downloads, the same settings, nothing to refuse.
    HeadlessProgram again(home);
    again.waitReady();
    EXPECT_EQ(again.result("getSettings"), settingsBefore);
    for (const auto& t : longOnes) {
        EXPECT_TRUE(again.waitDownload([&](const Json& r) { return r["hash"] == t.hash; }));
    }
    again.closeInput();
    ASSERT_TRUE(again.waitExit());
    for (const auto& l : again.lines()) EXPECT_NE(l.value("shell", ""), "alert") << l.dump();
    EXPECT_EQ(savedKeys(home), expected);
}

TEST(HeadlessRefusals, WebLinksArriveFailVisiblyAndNeverStallQuit) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    MadeTorrent a = makeTorrent(home.dir / "a", "one.bin", {{"one.bin", 5000}});
    MadeTorrent b = makeTorrent(home.dir / "b", "two.bin", {{"two.bin", 6000}});
    HttpServer http;
    http.set("/a", {{200, std::string(a.bytes.begin(), a.bytes.end()),
                     "attachment; filename=\"download.torrent\"", 200}});
    http.set("/b", {{200, std::string(b.bytes.begin(), b.bytes.end()),
                     "attachment; filename=\"download.torrent\"", 200}});
    HttpServer::Answer big;
    big.fillBytes = 60 * 1024 * 1024;
    big.chunked = true;
    http.set("/big", {big});
    HttpServer::Answer loop;
    loop.status = 302;
    loop.location = "/loop";
    http.set("/loop", {loop});
    http.set("/gone", {{404, "", "", 0}});
    HttpServer::Answer trickle;
    trickle.fillBytes = 1000000;
    trickle.bytesPerSecond = 64;
    Json tricklers = Json::array();
    for (int i = 0; i < 4; ++i) {
        std::string path = "/t" + std::to_string(i);
        http.set(path, {trickle});
        tricklers.push_back(Json{{"url", http.url(path)}});
    }

    HeadlessProgram p(home);
    p.waitReady();
    size_t from = p.lineCount();
    Json links = Json::array();
    for (const char* path : {"/a", "/b", "/big", "/loop", "/gone"}) {
        links.push_back(Json{{"url", http.url(path)}});
    }
    EXPECT_TRUE(p.result("AddTorrents", {links.dump()}).is_null());
    // Both links suggesting the same file name arrive.
    EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == a.hash; }, from));
    EXPECT_TRUE(p.waitDownload([&](const Json& r) { return r["hash"] == b.hash; }, from));
    // The failing ones are each named in an alert, after their four tries.
    std::set<std::string> named;
    p.waitFor(
        [&](const Json& j) {
            if (j.value("shell", "") != "alert") return false;
            std::string info = j.value("info", "");
            for (const char* path : {"/big", "/loop", "/gone"}) {
                if (info.find(http.url(path)) != std::string::npos) named.insert(path);
            }
            return named.size() == 3;
        },
        from);
    EXPECT_EQ(named.size(), 3u);
    EXPECT_EQ(http.requests("/gone"), 4);
    EXPECT_EQ(http.requests("/big"), 4);

    // Four links that trickle: the program goes on answering, and quitting
    // does not wait for them.
    EXPECT_TRUE(p.result("AddTorrents", {tricklers.dump()}).is_null());
    ASSERT_TRUE(waitFor([&] { return http.sending() == 4; }, 60));
    EXPECT_EQ(p.result("GetCurrentVersion"), "1.0.0");
    // In the list already.
    EXPECT_EQ(p.result("AddTorrent", {fileRecord(b.torrentFile)}), "listed:" + b.hash);
    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(exitedZero(p.status()));

    // The links still being fetched are kept; the failed ones are not.
    std::set<std::string> expected = {a.hash, b.hash};
    for (int i = 0; i < 4; ++i) expected.insert(http.url("/t" + std::to_string(i)));
    EXPECT_EQ(savedKeys(home), expected);
    // No fetched file is left in the temporary folder under these names.
    fs::path tmp = fs::temp_directory_path() / ".TovinFennTmpTorrents";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
        EXPECT_EQ(e.path().filename().string().find("big"), std::string::npos);
        EXPECT_EQ(e.path().filename().string().find("gone"), std::string::npos);
    }
}

// A torrent `name` of name/a.bin and name/link, a link whose target is given
// as the torrent's own path elements. a.bin's data is written into
// `dataRoot`/name/a.bin.
MadeTorrent torrentWithLink(const fs::path& dir, const std::string& name,
                            const std::vector<std::string>& target, const fs::path& dataRoot) {
    MadeTorrent t;
    t.name = name;
    t.dataDir = dataRoot;
    fs::create_directories(dataRoot / name);
    std::ofstream(dataRoot / name / "a.bin", std::ios::binary) << std::string(5000, 'a');
    lt::file_storage files;
    files.add_file(name + "/a.bin", 5000);
    files.add_file(name + "/link", 0, lt::file_storage::flag_symlink, 0, "a.bin");
    // v1 only: the link's target is then the "files" list's alone.
    lt::create_torrent ct(files, 16384, lt::create_torrent::symlinks | lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, dataRoot.string());
    lt::entry e = ct.generate();
    lt::entry::list_type path;
    for (const auto& element : target) path.emplace_back(element);
    for (auto& f : e["info"]["files"].list()) {
        if (f["path"].list().back().string() == "link") f["symlink path"] = path;
    }
    std::string bytes = bencoded(e);
    t.bytes.assign(bytes.begin(), bytes.end());
    fs::create_directories(dir);
    t.torrentFile = dir / (name + ".torrent");
    std::ofstream(t.torrentFile, std::ios::binary) << bytes;
    lt::torrent_info ti(t.torrentFile);
    t.hash = sha1Hash2String(keyHash(ti.info_hashes()));
    return t;
}

bool isLink(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(HeadlessRefusals, LinksOutsideTheDownloadAreLeftOutAndFailedMovesAreShown) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    const fs::path dl = home.downloadFolder();
    const fs::path incomplete = dl / ".incomplete";
    struct Case {
        std::string name;
        std::vector<std::string> target;
    };
    // The data is in place already: each download finishes at its check.
    std::vector<MadeTorrent> linked;
    for (const Case& c : {Case{"absolute", {"/etc/passwd"}}, Case{"rooted", {"", "etc", "passwd"}},
                          Case{"climbing", {"..", "..", "..", "etc", "passwd"}}}) {
        linked.push_back(torrentWithLink(home.dir / "src", c.name, c.target, incomplete));
    }
    // A file where the download's folder would go: its move cannot succeed.
    MadeTorrent blocked = makeTorrent(home.dir / "blocked", "blocked", {{"blocked/x.bin", 7000}});
    fs::create_directories(incomplete / "blocked");
    fs::copy_file(fs::path(blocked.dataDir) / "blocked/x.bin", incomplete / "blocked/x.bin");
    std::ofstream(dl / "blocked") << "in the way";

    HeadlessProgram p(home);
    p.waitReady();
    size_t from = p.lineCount();
    for (const auto& t : linked)
        EXPECT_EQ(p.result("AddTorrent", {fileRecord(t.torrentFile)}), t.hash);
    EXPECT_EQ(p.result("AddTorrent", {fileRecord(blocked.torrentFile)}), blocked.hash);

    for (const auto& t : linked) {
        SCOPED_TRACE(t.name);
        // Complete, and out of the incomplete folder.
        auto moved = p.waitDownload(
            [&](const Json& r) {
                return r["hash"] == t.hash && r.value("folder", "") == dl.string();
            },
            from);
        ASSERT_TRUE(moved) << p.stderrText();
        EXPECT_EQ((*moved)["error"], "");
        EXPECT_EQ(DirUtils::readFile(dl / t.name / "a.bin"), std::string(5000, 'a'));
        EXPECT_FALSE(isLink(dl / t.name / "link"));
        EXPECT_FALSE(fs::exists(incomplete / t.name));
    }
    auto shown = p.waitDownload(
        [&](const Json& r) { return r["hash"] == blocked.hash && !r.value("error", "").empty(); },
        from);
    ASSERT_TRUE(shown) << p.stderrText();
    EXPECT_EQ(
        (*shown)["error"].get<std::string>().rfind("Can't move the files out of .incomplete: ", 0),
        0u)
        << shown->dump();
    EXPECT_NE((*shown)["folder"], dl.string());
    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(exitedZero(p.status()));
    std::string log = p.stderrText();
    for (const auto& t : linked) {
        EXPECT_NE(log.find("download " + t.name + ": the link " + t.name +
                           "/link points outside the download and is left out"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("can't move download blocked out of .incomplete: "), std::string::npos)
        << log;
    // What was in the way is untouched, the download's data too.
    EXPECT_EQ(DirUtils::readFile(dl / "blocked"), "in the way");
    EXPECT_TRUE(fs::exists(incomplete / "blocked/x.bin"));
}

// Examinations of the media helper's that never end (its test build hangs
// on files so named) hold the shared pool; quitting waits for them only
// within its own bound.
TEST(HeadlessRefusals, QuitDoesNotWaitForMediaExaminationsThatHang) {
    TestHome home;
    const fs::path dl = home.downloadFolder();
    fs::create_directories(dl);
    // Each holds a helper until its 20-second limit: together far longer
    // than the harness waits for an exit.
    for (int i = 0; i < 24; ++i) {
        std::ofstream(dl / ("helper-hang-" + std::to_string(i) + ".mp3")) << "not really audio";
    }
    ScopedEnv helper("TVF_MEDIA_HELPER", MEDIA_HELPER_TEST_PATH);
    HeadlessProgram p(home);
    p.waitReady();
    // The helpers the program started, by their ids (they hang: this test
    // ends them).
    auto helpers = [&] {
        std::vector<pid_t> pids;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) != fs::path(MEDIA_HELPER_TEST_PATH))
                continue;
            std::string status = DirUtils::readFile(e.path() / "status").value_or("");
            auto at = status.find("PPid:\t");
            if (at != std::string::npos && std::atoi(status.c_str() + at + 6) == p.pid())
                pids.push_back(std::stoi(name));
        }
        return pids;
    };
    std::set<pid_t> started;
    auto collect = [&] {
        for (pid_t pid : helpers()) started.insert(pid);
        return !started.empty();
    };
    ASSERT_TRUE(waitFor(collect, 60));
    p.closeInput();
    auto deadline = std::chrono::steady_clock::now() + kEventWait;
    // Until it ends (a zombie, not yet reaped: waitExit() does that).
    auto ending = [&] {
        std::string stat =
            DirUtils::readFile("/proc/" + std::to_string(p.pid()) + "/stat").value_or("");
        auto at = stat.rfind(") ");
        return at == std::string::npos || stat[at + 2] == 'Z';
    };
    while (!ending() && std::chrono::steady_clock::now() < deadline) {
        collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool exited = p.waitExit();
    for (pid_t pid : started) kill(pid, SIGKILL);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exitedZero(p.status())) << p.stderrText();
    EXPECT_NE(p.stderrText().find("quit: media examinations still run after 5 seconds"),
              std::string::npos)
        << p.stderrText();
    // The quit's files are written all the same.
    EXPECT_TRUE(fs::exists(dl / ".resume/.ltData"));
    EXPECT_TRUE(fs::exists(dl / ".resume/.session_state"));
}

}  // namespace
}  // namespace tvf::test
