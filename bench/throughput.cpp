// Download throughput on loopback: the engine against a bare libtorrent
// leecher, both fetching from one seeder process (TCP and uTP), for each disk
// I/O mode, the modes in rotating order each round. Prints the median time,
// its ratio to the bare leecher on mapped files, peak RSS and peak anonymous
// RSS (heap included) of each; asserts nothing.
//
//   throughput_bench [MiB=1024] [rounds=3] [tcp|utp|both=both]
//
// Each leecher runs in a child process of its own, so its peak RSS is its own.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench_support.h"
#include "common/preferences.h"
#include "engine/disk/disk_modes.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_fixture.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace tvf;
using Clock = std::chrono::steady_clock;

namespace {

// Writes `files` files totalling `bytes` below dir/name and the .torrent.
std::string makeContent(const std::string& dir, const std::string& name, int64_t bytes, int files) {
    // The fixed seed makes the content identical on every run, and the random bytes do not
    // compress.
    std::mt19937_64 rng(42);
    // 2^17 64-bit words make 1 MiB per refill.
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    // Integer division drops any remainder. For example, 1024 MiB over 200 files gives 5368709
    // bytes each, so 24 bytes are never written.
    int64_t each = bytes / files;
    for (int i = 0; i < files; ++i) {
        // One file sits at dir/name. Otherwise the parts go under dir/name/partN.bin, so the
        // torrent is a folder.
        fs::path p = files == 1 ? fs::path(dir) / name
                                : fs::path(dir) / name / ("part" + std::to_string(i) + ".bin");
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        for (int64_t left = each; left > 0;) {
            for (auto& w : block) w = rng();
            // The final chunk of a file is shorter when less than 1 MiB remains.
            auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
            out.write(reinterpret_cast<const char*>(block.data()), n);
            left -= n;
        }
    }
    lt::file_storage fst;
    lt::add_files(fst, (fs::path(dir) / name).string());
    lt::create_torrent ct(fst);
    // set_piece_hashes is given dir, the parent of name, because the paths in the file storage
    // start at name.
    lt::set_piece_hashes(ct, dir);
    std::vector<char> buf;
    // The generated entry is bencoded and written to dir/name.torrent, whose path is returned.
    lt::bencode(std::back_inserter(buf), ct.generate());
    std::string file = dir + "/" + name + ".torrent";
    std::ofstream(file, std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    return file;
}

// Runs in a forked child. seed_mode skips checking the data, and clearing paused and auto_managed
// makes both torrents active at once. The port goes to the parent through the pipe.
[[noreturn]] void runSeeder(const std::vector<std::string>& torrents, const std::string& dataDir,
                            int portPipe) {
    lt::session ses{lt::session_params(test::loopbackSettings(true, true))};
    for (const auto& t : torrents) {
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(t);
        p.save_path = dataDir;
        p.flags |= lt::torrent_flags::seed_mode;
        p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        ses.add_torrent(std::move(p));
    }
    while (ses.listen_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int port = ses.listen_port();
    (void)!write(portPipe, &port, sizeof port);
    for (;;) pause();  // killed by the parent
}

void connectWhenRunning(const lt::torrent_handle& h, int seederPort, bool& connected) {
    // connected ensures connect_peer is called at most once, and only once the handle is valid and
    // the torrent is not paused.
    if (connected || !h.is_valid()) return;
    if (h.status().flags & lt::torrent_flags::paused) return;
    h.connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seederPort)});
    connected = true;
}

// A bare libtorrent leecher with default settings. Seconds until finished.
double bareLeecher(const std::string& torrent, const std::string& saveDir, int seederPort,
                   const std::string& diskMode, bool utp) {
    // Each transport is enabled opposite to the other, so one leecher uses only TCP or only uTP.
    // The disk I/O backend follows the chosen mode.
    lt::session_params params(test::loopbackSettings(!utp, utp));
    params.disk_io_constructor = disk::diskIOConstructor(diskMode);
    lt::session ses(std::move(params));
    // The clock starts before add_torrent, so adding and starting the torrent count in the time.
    auto start = Clock::now();
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(torrent);
    p.save_path = saveDir;
    lt::torrent_handle h = ses.add_torrent(std::move(p));
    bool connected = false;
    for (;;) {
        connectWhenRunning(h, seederPort, connected);
        auto st = h.status();
        if (st.is_finished) break;
        // A 20 ms poll bounds the timing resolution to about 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The engine, with its status loop, adding the .torrent as the page would.
double engineLeecher(const std::string& torrent, const std::string& home, int seederPort,
                     const std::string& diskMode, bool utp) {
    // This runs only in a forked child, so changing the environment and the logging setup does not
    // touch the parent.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    configureLogging("");
    PreferenceStore prefs(home + "/prefs.json");
    prefs.setObjects({{pkBindToInterface, "127.0.0.1"},
                      {pkDHTRouters, Json::array()},
                      {pkListenPort, 0},
                      {pkDownloadFolder, home + "/dl"},
                      {pkShouldConfirmTorrentAdd, false},
                      {pkDiskIOMode, diskMode}});
    TVFennTorrent::setPrefs(&prefs);
    TVFennTorrent::registerInitialSettings();
    auto session = TVFennTorrent::createSession();
    // Loopback needs several connections from one IP. Outgoing connections are limited to the
    // chosen transport, as for the bare leecher.
    lt::settings_pack loopbackPeers;
    loopbackPeers.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    loopbackPeers.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    loopbackPeers.set_bool(lt::settings_pack::enable_outgoing_tcp, !utp);
    session->apply_settings(loopbackPeers);
    auto delegate = std::make_shared<bench::SilentDelegate>();
    auto engine = TVFennTorrent::initWithSession(session.get(), delegate);
    std::thread loop([engine] { engine->getTorrentAlertsLoop(); });
    auto start = Clock::now();
    std::string hash =
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", torrent}})).value_or("");
    bool connected = false;
    for (;;) {
        lt::torrent_handle h;
        for (const auto& t : session->get_torrents()) {
            if (sha1Hash2String(keyHash(t.info_hashes())) == hash) h = t;
        }
        if (h.is_valid()) {
            connectWhenRunning(h, seederPort, connected);
            if (h.status().is_finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The time is taken before shutdown, so stopping the status loop is not counted.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    engine->mustQuit = true;
    engine->wakeStatusLoop();
    loop.join();
    return secs;
}

// One leecher run; both memory figures are truncated to whole MiB.
struct Run {
    double seconds = 0;
    long peakRssMiB = 0;
    long peakAnonMiB = 0;
};

// The anonymous resident memory (heap included) of `pid` in KiB.
long anonKiB(pid_t pid) {
    // Reads the RssAnon line of /proc/<pid>/status. atol skips the spaces after the 8-character
    // prefix and stops at the kB unit. The result is 0 when the line or the process is gone.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    return 0;
}

// Runs `body` in a child process; its seconds, peak RSS (file pages of mapped
// files included) and peak anonymous RSS (sampled every 20 ms).
template <typename F>
Run inChild(F body) {
    // The pipe carries the child's seconds back to the parent. It also ends the sampling, because
    // poll reports it readable when data arrives or when the child exits and closes its end.
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double s = body();
        (void)!write(fds[1], &s, sizeof s);
        // _exit leaves without running atexit handlers or flushing stdio copied from the parent.
        _exit(0);
    }
    close(fds[1]);
    Run r;
    long anon = 0;
    for (;;) {
        anon = std::max(anon, anonKiB(pid));
        pollfd pfd{fds[0], POLLIN, 0};
        // poll returns 0 on timeout, which leads to another sample every 20 ms; readiness or an
        // error ends sampling.
        if (poll(&pfd, 1, 20) != 0) break;
    }
    (void)!read(fds[0], &r.seconds, sizeof r.seconds);
    close(fds[0]);
    int status = 0;
    rusage ru{};
    // wait4 reaps the child and yields its own rusage. ru_maxrss is in KiB, so dividing by 1024
    // truncates to MiB.
    wait4(pid, &status, 0, &ru);
    r.peakRssMiB = ru.ru_maxrss / 1024;
    r.peakAnonMiB = anon / 1024;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string nets = argc > 3 ? argv[3] : "both";
    char tmpl[] = "/tmp/tvf-throughput-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string data = root + "/seed";
    // mib << 20 converts MiB to bytes; the default 1024 gives 1 GiB per torrent.
    std::printf("writing %lld MiB twice (one file; 200 files)...\n", static_cast<long long>(mib));
    std::fflush(stdout);
    std::vector<std::pair<std::string, std::string>> torrents = {
        {"one file", makeContent(data, "single.bin", mib << 20, 1)},
        {"200 files", makeContent(data, "many", mib << 20, 200)},
    };

    int portPipe[2];
    if (pipe(portPipe) != 0) return 1;
    // One seeder, forked once, serves every run. It shares both torrents from the same data
    // directory.
    pid_t seeder = fork();
    if (seeder == 0) {
        close(portPipe[0]);
        runSeeder({torrents[0].second, torrents[1].second}, data, portPipe[1]);
    }
    close(portPipe[1]);
    int port = 0;
    (void)!read(portPipe[0], &port, sizeof port);

    std::printf("%-10s %-5s %-9s %-8s %10s %7s %10s %10s\n", "torrent", "net", "disk", "leecher",
                "median s", "/bare", "peak MiB", "anon MiB");
    // modes[0] is the mapped-file mode that the ratio column compares against.
    const std::vector<std::string> modes = {disk::kModeMmap, disk::kModePosix, disk::kModeKeptOpen};
    int runId = 0;
    for (const auto& [label, torrent] : torrents) {
        for (bool utp : {false, true}) {
            // "both" runs TCP and uTP, "tcp" or "utp" runs one of them, and any other value runs
            // neither.
            if (nets != "both" && nets != (utp ? "utp" : "tcp")) continue;
            // [mode][bare, engine]
            std::vector<std::array<std::vector<Run>, 2>> runs(modes.size());
            for (int r = 0; r < rounds; ++r) {
                for (size_t k = 0; k < modes.size(); ++k) {
                    // Round r starts at mode r % 3; for example, round 1 runs modes 1, 2, 0.
                    // Results are stored under m, so each row still gathers one mode.
                    size_t m = (k + static_cast<size_t>(r)) % modes.size();
                    const std::string& mode = modes[m];
                    // Each mode in each round gets a fresh directory. It is emptied between the
                    // bare and engine runs, so the engine downloads from nothing.
                    std::string dir = root + "/run" + std::to_string(runId++);
                    fs::create_directories(dir);
                    runs[m][0].push_back(
                        inChild([&] { return bareLeecher(torrent, dir, port, mode, utp); }));
                    fs::remove_all(dir);
                    fs::create_directories(dir);
                    runs[m][1].push_back(
                        inChild([&] { return engineLeecher(torrent, dir, port, mode, utp); }));
                    fs::remove_all(dir);
                }
            }
            auto median = [](std::vector<Run>& v) {
                // Sorts in place and takes the upper middle; with the default 3 rounds that is
                // index 1.
                std::sort(v.begin(), v.end(),
                          [](auto& a, auto& b) { return a.seconds < b.seconds; });
                return v[v.size() / 2].seconds;
            };
            // The baseline is the bare leecher on mapped files, so that row always shows 1.00.
            const double bareMapped = median(runs[0][0]);
            for (size_t m = 0; m < modes.size(); ++m) {
                for (int which = 0; which < 2; ++which) {
                    auto& v = runs[m][static_cast<size_t>(which)];
                    long rss = 0, anon = 0;
                    for (const auto& r : v) {
                        // The memory columns show the peak over all rounds, not the median.
                        rss = std::max(rss, r.peakRssMiB);
                        anon = std::max(anon, r.peakAnonMiB);
                    }
                    double s = median(v);
                    std::printf("%-10s %-5s %-9s %-8s %10.2f %7.2f %10ld %10ld\n", label.c_str(),
                                utp ? "uTP" : "TCP", modes[m].c_str(),
                                which == 0 ? "bare" : "engine", s, s / bareMapped, rss, anon);
                }
            }
            std::fflush(stdout);
        }
    }
    // The seeder waits in pause forever, so it is killed and then reaped before the directory is
    // removed.
    kill(seeder, SIGKILL);
    waitpid(seeder, nullptr, 0);
    fs::remove_all(root);
    return 0;
}
