// End to end through `tovinfenn --headless` with other BitTorrent clients as
// the peers, all on loopback: transmission-daemon seeds torrents that
// transmission-create wrote, added here by transmission's own magnet link and
// by the file; aria2 downloads a libtorrent-made torrent with the program as
// its only source.
// The peers find each other through small trackers on 127.0.0.1; each client
// has a loopback address of its own, so one address is one peer.
#include <arpa/inet.h>
#include <sys/wait.h>

#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdio>

#include "../engine/torrent_fixture.h"
#include "../tied_child.h"
#include "headless_program.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

constexpr const char* kTransmissionAddress = "127.0.0.2";

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command line; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool installed(const char* program) {
    return !resolveProgram(program).empty();
}

// A tracker's answer naming the given peers (compact form).
std::string trackerAnswer(const std::vector<std::pair<std::string, int>>& peers) {
    std::string compact;
    for (const auto& [ip, port] : peers) {
        in_addr a{};
        inet_pton(AF_INET, ip.c_str(), &a);
        compact.append(reinterpret_cast<const char*>(&a), 4);
        uint16_t p = htons(static_cast<uint16_t>(port));
        compact.append(reinterpret_cast<const char*>(&p), 2);
    }
    return "d8:intervali5e12:min intervali1e5:peers" + std::to_string(compact.size()) + ":" +
           compact + "e";
}

// A tracker on 127.0.0.1 that always names the same peers.
struct Tracker {
    explicit Tracker(const std::vector<std::pair<std::string, int>>& peers) {
        server.set("/announce", {{200, trackerAnswer(peers)}});
    }
    std::string url() const { return server.url("/announce"); }
    HttpServer server;
};

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeRandomFile(const fs::path& path, size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below `from` is in `to` with the same bytes.
void expectSameFiles(const fs::path& from, const fs::path& to) {
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        ++files;
        fs::path copy = to / fs::relative(e.path(), from);
        EXPECT_TRUE(fs::exists(copy)) << copy;
        EXPECT_TRUE(contentOf(e.path()) == contentOf(copy)) << copy << " differs from " << e.path();
    }
    EXPECT_GT(files, 0) << from;
}

// A transmission-daemon with its own folders, on 127.0.0.2, with DHT, local
// peer discovery, port mapping and blocklists off.
class Transmission {
  public:
    explicit Transmission(const fs::path& dir)
        : dir_(dir), rpcPort_(freeLoopbackPort()), peerPort_(freeLoopbackPort()) {
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "downloads");
        pid_ = spawnTiedChild({"transmission-daemon",
                               "-f",
                               "-g",
                               dir_ / "config",
                               "-p",
                               std::to_string(rpcPort_),
                               "-P",
                               std::to_string(peerPort_),
                               "-i",
                               kTransmissionAddress,
                               "-I",
                               "::1",
                               "-r",
                               "127.0.0.1",
                               "-O",
                               "-Y",
                               "-M",
                               "-T",
                               "-B",
                               "-C",
                               "-w",
                               dir_ / "downloads",
                               "-e",
                               dir_ / "transmission.log",
                               "--log-error"});
        ready_ = pid_ > 0 && waitFor([&] {
                     int status = -1;
                     remote("-l", &status);
                     return status == 0;
                 });
    }
    ~Transmission() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    int peerPort() const { return peerPort_; }
    fs::path downloads() const { return dir_ / "downloads"; }

    std::string remote(const std::string& args, int* status = nullptr) {
        return run("transmission-remote 127.0.0.1:" + std::to_string(rpcPort_) + " " + args,
                   status);
    }
    // Adds a .torrent whose data lies (or is to be downloaded) in `folder`.
    // Adds a .torrent; "" when done, else what transmission said.
    std::string add(const std::string& torrentFile, const fs::path& folder) {
        std::string out = remote("-a " + shellQuoted(torrentFile) + " -w " + shellQuoted(folder));
        return out.find("success") != std::string::npos ? "" : out;
    }
    int percentDone(const std::string& hash) {
        std::string info = remote("-t " + hash + " -i");
        auto at = info.find("Percent Done: ");
        if (at == std::string::npos) return -1;
        return std::atoi(info.c_str() + at + 14);
    }
    std::string log() const { return contentOf(dir_ / "transmission.log"); }

  private:
    fs::path dir_;
    int rpcPort_, peerPort_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(OtherClients, TransmissionSeedsToTheProgramAndAria2DownloadsFromIt) {
    for (const char* tool : {"transmission-daemon", "transmission-remote", "transmission-create",
                             "transmission-show", "aria2c"}) {
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh --test)";
    }
    int port = freeLoopbackPort();
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}, {"listenPort", port}});
    fs::path dl = home.downloadFolder();
    fs::path src = home.dir / "src";
    // Started first, so that nothing else takes its port meanwhile.
    HeadlessProgram p(home);
    p.waitReady();
    Transmission transmission(home.dir / "transmission");
    ASSERT_TRUE(transmission.ready()) << transmission.log();

    // Two torrents written by transmission-create: a folder and a single file.
    Tracker toTransmission({{kTransmissionAddress, transmission.peerPort()}});
    writeRandomFile(src / "Folder from transmission" / "a.bin", 300000, 1);
    writeRandomFile(src / "Folder from transmission" / "sub" / "b.bin", 70001, 2);
    writeRandomFile(src / "single from transmission.iso", 500003, 3);
    struct Made {
        std::string name, torrentFile, hash;
    };
    std::vector<Made> fromTransmission;
    for (std::string name : {"Folder from transmission", "single from transmission.iso"}) {
        Made m{name, home.dir / (name + ".torrent"), ""};
        int status = -1;
        std::string out =
            run("transmission-create -o " + shellQuoted(m.torrentFile) + " -s 32 -t " +
                    shellQuoted(toTransmission.url()) + " " + shellQuoted(src / name),
                &status);
        ASSERT_EQ(status, 0) << out;
        m.hash = lt::aux::to_hex(lt::torrent_info(m.torrentFile).info_hashes().v1);
        ASSERT_EQ(transmission.add(m.torrentFile, src), "") << transmission.log();
        fromTransmission.push_back(m);
    }
    for (const Made& m : fromTransmission) {
        ASSERT_TRUE(waitFor([&] { return transmission.percentDone(m.hash) == 100; }, 60))
            << m.name << " is not seeded by transmission\n"
            << transmission.log();
    }
    // The magnet link as transmission writes it (its tracker is the way to it).
    std::string magnet =
        run("transmission-show -m " + shellQuoted(fromTransmission[0].torrentFile));
    magnet = magnet.substr(0, magnet.find('\n'));
    ASSERT_EQ(magnet.rfind("magnet:?xt=urn:btih:", 0), 0u) << magnet;

    // A torrent from a libtorrent seeder that dials the program.
    MadeTorrent fromLibtorrent =
        makeTorrent(home.dir / "src-libtorrent", "From libtorrent",
                    {{"From libtorrent/x.bin", 200000}, {"From libtorrent/y.bin", 33333}},
                    16 * 1024, "", lt::create_torrent::v1_only);
    auto seeder = std::make_unique<Seeder>();
    seeder->seed(fromLibtorrent);
    seeder->keepDialing(port);

    auto addFile = [&](const std::string& file) {
        return p.result("AddTorrent", {Json{{"file", file}, {"url", "file://" + file}}.dump()});
    };
    EXPECT_EQ(p.result("AddTorrent", {Json{{"url", magnet}}.dump()}), fromTransmission[0].hash);
    EXPECT_EQ(addFile(fromTransmission[1].torrentFile), fromTransmission[1].hash);
    EXPECT_EQ(addFile(fromLibtorrent.torrentFile), fromLibtorrent.hash);
    for (const std::string& key :
         {fromTransmission[0].hash, fromTransmission[1].hash, fromLibtorrent.hash}) {
        ASSERT_TRUE(p.waitDownload([&](const Json& r) {
            return r["hash"] == key && r["completed"] == true && r["folder"] == dl.string();
        })) << key
            << " " << p.recordsShown()[key].dump() << "\n"
            << p.stderrText() << transmission.log();
    }
    expectSameFiles(src / "Folder from transmission", dl / "Folder from transmission");
    EXPECT_TRUE(contentOf(src / "single from transmission.iso") ==
                contentOf(dl / "single from transmission.iso"));
    expectSameFiles(fs::path(fromLibtorrent.dataDir) / fromLibtorrent.name,
                    dl / fromLibtorrent.name);
    seeder.reset();

    // aria2 downloads it from the program alone (the torrent's own tracker
    // left out). Neither aria2 1.36 nor transmission 3.00 reads hybrid v1+v2
    // torrents, and transmission does not dial peers on loopback addresses;
    // those cases are left to libtorrent peers.
    Tracker toProgram({{"127.0.0.1", port}});
    fs::path ariaFolder = home.dir / "aria2";
    int status = -1;
    std::string ariaOut = run("timeout 120 aria2c --dir=" + shellQuoted(ariaFolder) +
                                  " --enable-dht=false --enable-dht6=false --bt-enable-lpd=false"
                                  " --enable-peer-exchange=false --disable-ipv6=true --seed-time=0"
                                  " --bt-exclude-tracker='*' --bt-tracker=" +
                                  shellQuoted(toProgram.url()) +
                                  " --listen-port=" + std::to_string(freeLoopbackPort()) +
                                  " --summary-interval=0 --console-log-level=warn " +
                                  shellQuoted(fromLibtorrent.torrentFile),
                              &status);
    EXPECT_EQ(status, 0) << ariaOut << p.stderrText();
    expectSameFiles(fs::path(fromLibtorrent.dataDir) / fromLibtorrent.name,
                    ariaFolder / fromLibtorrent.name);

    std::string log = p.stderrText();
    EXPECT_EQ(log.find("assertion failed"), std::string::npos) << log;
    p.closeInput();
    EXPECT_TRUE(p.waitExit()) << p.stderrText();
}

}  // namespace
}  // namespace tvf::test
