// Engine at scale: N small torrents added through the engine, then the cost
// of the status loop. Prints figures; asserts nothing.
//
//   engine_scale [torrents=10000] [passes=30] [check]
//   engine_scale [torrents] [passes] active [MiB per torrent=4] [KiB/s per torrent]
//
// The torrents come with resume data that has every piece, so they seed at
// once; with "check" they come without and libtorrent checks them first.
//
// With "active" the engine downloads them instead, from a plain libtorrent
// session in a child process (so its CPU is not counted here) that seeds
// every torrent on 127.0.0.1 at a limited rate per torrent. By default the
// rate is low enough that a torrent takes longer than the warm-up and the
// measured passes together, so the torrents the session lets run stay
// downloading through the window.
//
// Runs in a temporary HOME with everything on loopback.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "bench_support.h"
#include "common/preferences.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_fixture.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace tvf;

namespace {

// Counts the page calls instead of making them.
class QuietDelegate : public bench::SilentDelegate {
  public:
    void callJsOnMainThreadWithArgs(const NKTJSCallArgs& call) override {
        ++pageCalls;
        pageBytes +=
            static_cast<long>(call.functionName.size() + (call.arg ? call.arg->size() : 0));
    }
    std::atomic<long> pageCalls{0};
    std::atomic<long> pageBytes{0};
};

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread only: the pass itself, without what
// libtorrent's threads do meanwhile.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

int threadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

// The longest wait for downloads to get going before the passes are measured.
constexpr int kActiveWarmUpSeconds = 30;

std::string torrentName(int i) {
    return "t" + std::to_string(i) + ".bin";
}

// The seeding side of "active", in a child forked before this process has
// any other thread. It waits for the torrent count on `in`, seeds
// src/tN.bin.torrent from seed/ at `rate` bytes per second per torrent,
// writes its port to `out` and runs until `in` closes.
[[noreturn]] void runSeeder(const std::string& home, int in, int out, int rate) {
    int count = 0;
    if (read(in, &count, sizeof count) != sizeof count) _exit(1);
    lt::settings_pack s = test::loopbackSettings();
    s.set_int(lt::settings_pack::alert_mask, 0);
    // One peer per torrent, all of them served at once.
    s.set_int(lt::settings_pack::unchoke_slots_limit, -1);
    s.set_int(lt::settings_pack::connections_limit, count + 100);
    {
        lt::session ses{lt::session_params(s)};
        for (int i = 0; i < count; ++i) {
            lt::add_torrent_params p;
            p.ti = std::make_shared<lt::torrent_info>(home + "/src/" + torrentName(i) + ".torrent");
            p.save_path = home + "/seed";
            p.upload_limit = rate;
            p.flags |= lt::torrent_flags::seed_mode;
            p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
            ses.async_add_torrent(std::move(p));
        }
        int port = 0;
        for (int i = 0; i < 200 && (port = ses.listen_port()) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (write(out, &port, sizeof port) != sizeof port) _exit(1);
        char c;
        while (read(in, &c, 1) > 0) {
        }
    }
    _exit(0);
}

// Sparse files of zeros in seed/ and their .torrent files in src/. Every
// torrent has the same pieces, so they are hashed once.
std::vector<std::string> makeDownloads(const std::string& home, int count, int64_t size) {
    const int pieceSize = 64 * 1024;
    std::string seedDir = home + "/seed";
    fs::create_directories(seedDir);
    fs::create_directories(home + "/src");
    std::vector<lt::sha1_hash> hashes;
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string name = torrentName(i);
        std::ofstream(seedDir + "/" + name).close();
        fs::resize_file(seedDir + "/" + name, static_cast<uintmax_t>(size));
        lt::file_storage fst;
        fst.add_file(name, size);
        lt::create_torrent ct(fst, pieceSize, lt::create_torrent::v1_only);
        if (hashes.empty()) {
            lt::set_piece_hashes(ct, seedDir);
        } else {
            for (lt::piece_index_t p : fst.piece_range())
                ct.set_hash(p, hashes[static_cast<size_t>(static_cast<int>(p))]);
        }
        std::vector<char> buf;
        lt::bencode(std::back_inserter(buf), ct.generate());
        if (hashes.empty()) {
            lt::torrent_info ti(buf, lt::from_span);
            for (lt::piece_index_t p : fst.piece_range()) hashes.push_back(ti.hash_for_piece(p));
        }
        files.push_back(home + "/src/" + name + ".torrent");
        std::ofstream(files.back(), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    return files;
}

// What the downloads are doing: running (not paused, not finished),
// receiving data, finished. Points running torrents without a peer at the
// seeder: without a tracker nothing else tells them about it.
struct DownloadCounts {
    size_t running = 0, receiving = 0, finished = 0;
    int64_t rate = 0;  // payload bytes per second, all torrents
};

DownloadCounts tendDownloads(lt::session& ses, const lt::tcp::endpoint& seeder) {
    DownloadCounts c;
    auto running = ses.get_torrent_status(
        [&c](const lt::torrent_status& s) {
            if (s.is_finished) {
                ++c.finished;
                return false;
            }
            return !(s.flags & lt::torrent_flags::paused);
        },
        {});
    for (const auto& s : running) {
        if (s.state != lt::torrent_status::downloading) continue;
        ++c.running;
        if (s.download_payload_rate > 0) ++c.receiving;
        c.rate += s.download_payload_rate;
        if (s.num_peers == 0) s.handle.connect_peer(seeder);
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    int passes = argc > 2 ? std::atoi(argv[2]) : 30;
    bool check = argc > 3 && std::string(argv[3]) == "check";
    bool active = argc > 3 && std::string(argv[3]) == "active";
    double sizeMiB = active && argc > 4 ? std::atof(argv[4]) : 4;
    int64_t torrentSize = static_cast<int64_t>(sizeMiB * 1024 * 1024);
    // Enough that no torrent finishes within the warm-up and the passes.
    int rate = active && argc > 5
                   ? static_cast<int>(std::atof(argv[5]) * 1024)
                   : static_cast<int>(std::max<int64_t>(
                         4096, torrentSize * 2 / 3 / (passes + kActiveWarmUpSeconds)));
    char tmpl[] = "/tmp/tvf-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
    // The seeder is forked before anything here starts a thread.
    pid_t seederPid = -1;
    int toSeeder = -1, fromSeeder = -1;
    if (active) {
        if (threadCount() != 1) std::printf("warning: %d threads before fork\n", threadCount());
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return 1;
        std::fflush(stdout);
        seederPid = fork();
        if (seederPid < 0) return 1;
        if (seederPid == 0) {
            close(down[1]);
            close(up[0]);
            runSeeder(home, down[0], up[1], rate);
        }
        close(down[0]);
        close(up[1]);
        toSeeder = down[1];
        fromSeeder = up[0];
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    configureLogging("");

    PreferenceStore prefs(home + "/config/tovinfenn/preferences.json");
    prefs.setObjects({{pkBindToInterface, "127.0.0.1"},
                      {pkDHTRouters, Json::array()},
                      {pkListenPort, 0},
                      {pkDownloadFolder, home + "/dl"},
                      {pkShouldConfirmTorrentAdd, false},
                      {pkActiveSeeds, -1}});
    TVFennTorrent::setPrefs(&prefs);
    TVFennTorrent::registerInitialSettings();

    // Small single-file torrents whose data is already complete, so they seed.
    std::printf("making %d torrents...\n", count);
    std::fflush(stdout);
    std::vector<std::string> files;
    std::vector<std::shared_ptr<lt::torrent_info>> infos;
    lt::tcp::endpoint seeder;
    if (active) {
        files = makeDownloads(home, count, torrentSize);
        if (write(toSeeder, &count, sizeof count) != sizeof count) return 1;
        int port = 0;
        if (read(fromSeeder, &port, sizeof port) != sizeof port || port == 0) {
            std::printf("the seeder did not start\n");
            return 1;
        }
        seeder = {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
    }
    if (!active) fs::create_directories(home + "/src");
    // Data the resume data vouches for sits where finished downloads go, so
    // no storage moves follow; data to check sits where downloads start.
    std::string dataDir = check ? home + "/dl/.incomplete" : home + "/dl";
    fs::create_directories(home + "/dl/.incomplete");
    for (int i = 0; i < count && !active; ++i) {
        std::string name = "t" + std::to_string(i) + ".bin";
        std::string data = dataDir + "/" + name;
        std::ofstream(data) << "payload " << i << std::string(1000, 'x');
        lt::file_storage fst;
        lt::add_files(fst, data);
        lt::create_torrent ct(fst, 16 * 1024, lt::create_torrent::v1_only);
        lt::set_piece_hashes(ct, dataDir);
        std::vector<char> buf;
        lt::bencode(std::back_inserter(buf), ct.generate());
        files.push_back(home + "/src/" + name + ".torrent");
        std::ofstream(files.back(), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (!check) infos.push_back(std::make_shared<lt::torrent_info>(buf, lt::from_span));
    }

    auto delegate = std::make_shared<QuietDelegate>();
    auto session = TVFennTorrent::createSession();
    auto engine = TVFennTorrent::initWithSession(session.get(), delegate);
    // The engine starts the DHT once it listens; a benchmark stays off it.
    lt::settings_pack quiet;
    quiet.set_bool(lt::settings_pack::enable_dht, false);
    quiet.set_bool(lt::settings_pack::enable_lsd, false);
    quiet.set_bool(lt::settings_pack::enable_upnp, false);
    quiet.set_bool(lt::settings_pack::enable_natpmp, false);
    if (active) {
        // Reaches the seeder: one address, many connections, TCP only.
        quiet.set_bool(lt::settings_pack::enable_outgoing_utp, false);
        quiet.set_bool(lt::settings_pack::enable_incoming_utp, false);
        quiet.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    }
    // The alert queue stays as the engine sets it: the benchmark adds every
    // torrent before the first pass takes any alerts, and torrents whose
    // alerts the session drops must still be reported each pass.
    session->apply_settings(quiet);
    // Resume data with every piece, where the engine looks for it.
    bench::writeCompleteResumeData(*engine, infos, dataDir);
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", f}}));
    auto tAdded = std::chrono::steady_clock::now();
    // Let the loop take in every add alert.
    while (true) {
        engine->runStatusPass();
        if (session->get_torrents().size() == files.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto tInSession = std::chrono::steady_clock::now();
    // Let checking settle for up to a minute. The program keeps at most 50
    // torrents active at once, so the rest wait queued, paused.
    size_t seeding = 0;
    for (int i = 0; i < 60; ++i) {
        engine->runStatusPass();
        auto checking = session->get_torrent_status([](const lt::torrent_status& s) {
            return s.state == lt::torrent_status::checking_files ||
                   s.state == lt::torrent_status::checking_resume_data;
        });
        seeding = session
                      ->get_torrent_status([](const lt::torrent_status& s) {
                          return s.state == lt::torrent_status::seeding;
                      })
                      .size();
        if (checking.empty()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto tSeeding = std::chrono::steady_clock::now();
    double cpuStart = cpuSeconds() - cpu0;
    // Downloads: point them at the seeder and wait until as many receive
    // data as the session runs at once, or for the warm-up at most.
    DownloadCounts warm;
    size_t activeLimit = static_cast<size_t>(
        std::max(1, session->get_settings().get_int(lt::settings_pack::active_limit)));
    size_t want = std::min(static_cast<size_t>(count), activeLimit);
    for (int i = 0; active && i < kActiveWarmUpSeconds; ++i) {
        engine->runStatusPass();
        warm = tendDownloads(*session, seeder);
        if (warm.receiving >= want) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto tReceiving = std::chrono::steady_clock::now();

    std::printf("measuring %d passes...\n", passes);
    std::fflush(stdout);
    std::vector<double> passCpu, passWall, passThread;
    std::vector<long> passCalls;
    std::vector<size_t> passRunning, passReceiving;
    std::vector<int64_t> passRate;
    DownloadCounts windowStart = active ? tendDownloads(*session, seeder) : DownloadCounts{};
    long callsBefore = delegate->pageCalls;
    long bytesBefore = delegate->pageBytes;
    auto windowStartTime = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) {
        long calls0 = delegate->pageCalls;
        double c = cpuSeconds();
        double ct = threadCpuSeconds();
        auto w = std::chrono::steady_clock::now();
        engine->runStatusPass();
        passCpu.push_back((cpuSeconds() - c) * 1000);
        passThread.push_back((threadCpuSeconds() - ct) * 1000);
        passWall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w)
                .count());
        passCalls.push_back(delegate->pageCalls - calls0);
        if (active) {
            DownloadCounts c = tendDownloads(*session, seeder);
            passRunning.push_back(c.running);
            passReceiving.push_back(c.receiving);
            passRate.push_back(c.rate);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    double windowSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStartTime).count();
    long calls = delegate->pageCalls - callsBefore;
    long pageBytes = delegate->pageBytes - bytesBefore;
    DownloadCounts windowEnd = active ? tendDownloads(*session, seeder) : DownloadCounts{};
    double idle0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double idleCpu = cpuSeconds() - idle0;
    std::printf("each pass (CPU ms/page calls):");
    for (size_t i = 0; i < passCpu.size(); ++i) std::printf(" %.1f/%ld", passCpu[i], passCalls[i]);
    std::printf("\n");
    std::sort(passCpu.begin(), passCpu.end());
    std::sort(passWall.begin(), passWall.end());
    std::sort(passThread.begin(), passThread.end());

    auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("torrents                      %d\n", count);
    std::printf("add calls returned            %.2f s\n", secs(t0, tAdded));
    std::printf("all in the session            %.2f s\n", secs(t0, tInSession));
    std::printf("checking settled              %.2f s (%zu seeding)\n", secs(t0, tSeeding),
                seeding);
    if (active) {
        std::sort(passRunning.begin(), passRunning.end());
        std::sort(passReceiving.begin(), passReceiving.end());
        std::printf("torrent size, seeder rate     %.1f MiB, %.1f KiB/s per torrent\n", sizeMiB,
                    rate / 1024.0);
        std::printf("downloads receiving           %.2f s (%zu of %zu wanted)\n",
                    secs(t0, tReceiving), warm.receiving, want);
        std::printf("downloading during passes     min %zu, median %zu, max %zu\n",
                    passRunning.front(), passRunning[passRunning.size() / 2], passRunning.back());
        std::printf("  of them receiving data      min %zu, median %zu, max %zu\n",
                    passReceiving.front(), passReceiving[passReceiving.size() / 2],
                    passReceiving.back());
        std::sort(passRate.begin(), passRate.end());
        std::printf("download rate during passes   median %.0f KiB/s, max %.0f KiB/s\n",
                    passRate[passRate.size() / 2] / 1024.0, passRate.back() / 1024.0);
        std::printf("finished                      %zu before the passes, %zu after\n",
                    windowStart.finished, windowEnd.finished);
    }
    std::printf("CPU until seeding             %.2f s\n", cpuStart);
    std::printf("status pass CPU (ms)          median %.1f, max %.1f over %d passes\n",
                passCpu[passCpu.size() / 2], passCpu.back(), passes);
    std::printf("  of it on the loop's thread  median %.1f, max %.1f\n",
                passThread[passThread.size() / 2], passThread.back());
    std::printf("status pass wall time (ms)    median %.1f, max %.1f\n",
                passWall[passWall.size() / 2], passWall.back());
    std::printf("page calls per pass           %.0f\n", static_cast<double>(calls) / passes);
    std::printf("page calls per second         %.0f\n", static_cast<double>(calls) / windowSeconds);
    std::printf("page call bytes per pass      %.0f\n", static_cast<double>(pageBytes) / passes);
    std::printf("alert queue size              %d\n",
                session->get_settings().get_int(lt::settings_pack::alert_queue_size));
    std::printf(active ? "CPU, 10 s without passes      %.2f s (downloads go on)\n"
                       : "idle CPU, 10 s without passes %.2f s\n",
                idleCpu);
    std::printf("RSS                           %ld MiB\n", rssKiB() / 1024);
    engine->mustQuit = true;
    engine.reset();
    session.reset();
    TVFennTorrent::setPrefs(nullptr);
    if (active) {
        close(toSeeder);
        close(fromSeeder);
        waitpid(seederPid, nullptr, 0);
    }
    fs::remove_all(home);
    return 0;
}
