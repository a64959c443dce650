// Engine at scale: N small torrents added through the engine, then the cost
// of the status loop. Prints figures; asserts nothing.
//
//   engine_scale [torrents=10000] [passes=30] [check]
//
// The torrents come with resume data that has every piece, so they seed at
// once; with "check" they come without and libtorrent checks them first.
//
// Runs in a temporary HOME with everything on loopback.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "common/preferences.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "store/torrent_data.h"
#include "system/log.h"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace tvf;

namespace {

class QuietDelegate : public TVFEngineDelegate {
  public:
    void callJsOnMainThreadWithArgs(const NKTJSCallArgs&) override { ++pageCalls; }
    void addStatusItem() override {}
    void removeStatusItem() override {}
    void observeVPNChanges() override {}
    void unobserveVPNChanges() override {}
    bool isVpnConnected() override { return false; }
    void confirmTorrentAdd(const std::shared_ptr<TVFDownloadInfo>&) override {}
    void deliverUserNotification(const std::string&, const std::string&) override {}
    std::atomic<long> pageCalls{0};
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

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    int passes = argc > 2 ? std::atoi(argv[2]) : 30;
    bool check = argc > 3 && std::string(argv[3]) == "check";
    char tmpl[] = "/tmp/tvf-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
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
    fs::create_directories(home + "/src");
    // Data the resume data vouches for sits where finished downloads go, so
    // no storage moves follow; data to check sits where downloads start.
    std::string dataDir = check ? home + "/dl/.incomplete" : home + "/dl";
    fs::create_directories(home + "/dl/.incomplete");
    std::vector<std::string> files;
    std::vector<std::shared_ptr<lt::torrent_info>> infos;
    for (int i = 0; i < count; ++i) {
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
    // The alert queue stays as the engine sets it: the benchmark adds every
    // torrent before the first pass takes any alerts, and torrents whose
    // alerts the session drops must still be reported each pass.
    session->apply_settings(quiet);
    // Resume data with every piece, where the engine looks for it.
    for (const auto& ti : infos) {
        lt::add_torrent_params rp;
        rp.ti = ti;
        rp.info_hashes = ti->info_hashes();
        rp.save_path = dataDir;
        rp.have_pieces.resize(ti->num_pieces(), true);
        std::vector<char> buf = lt::write_resume_data_buf(rp);
        std::ofstream(engine->resumeFilePathFromInfoHash(ti->info_hashes().v1), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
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

    std::printf("measuring %d passes...\n", passes);
    std::fflush(stdout);
    std::vector<double> passCpu, passWall, passThread;
    std::vector<long> passCalls;
    long callsBefore = delegate->pageCalls;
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
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    long calls = delegate->pageCalls - callsBefore;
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
    std::printf("CPU until seeding             %.2f s\n", cpuStart);
    std::printf("status pass CPU (ms)          median %.1f, max %.1f over %d passes\n",
                passCpu[passCpu.size() / 2], passCpu.back(), passes);
    std::printf("  of it on the loop's thread  median %.1f, max %.1f\n",
                passThread[passThread.size() / 2], passThread.back());
    std::printf("status pass wall time (ms)    median %.1f, max %.1f\n",
                passWall[passWall.size() / 2], passWall.back());
    std::printf("page calls per pass           %.0f\n", static_cast<double>(calls) / passes);
    std::printf("alert queue size              %d\n",
                session->get_settings().get_int(lt::settings_pack::alert_queue_size));
    std::printf("idle CPU, 10 s without passes %.2f s\n", idleCpu);
    std::printf("RSS                           %ld MiB\n", rssKiB() / 1024);
    engine->mustQuit = true;
    engine.reset();
    session.reset();
    TVFennTorrent::setPrefs(nullptr);
    fs::remove_all(home);
    return 0;
}
