// Engine at scale: N small torrents added through the engine, then the cost
// of the status loop. Prints figures; asserts nothing.
//
//   engine_scale [torrents=10000] [passes=30]
//
// Runs in a temporary HOME with everything on loopback.
#include <sys/resource.h>
#include <unistd.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>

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
    fs::create_directories(home + "/dl/.incomplete");
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string name = "t" + std::to_string(i) + ".bin";
        std::string data = home + "/dl/.incomplete/" + name;
        std::ofstream(data) << "payload " << i << std::string(1000, 'x');
        lt::file_storage fst;
        lt::add_files(fst, data);
        lt::create_torrent ct(fst, 16 * 1024, lt::create_torrent::v1_only);
        lt::set_piece_hashes(ct, home + "/dl/.incomplete");
        std::vector<char> buf;
        lt::bencode(std::back_inserter(buf), ct.generate());
        files.push_back(home + "/src/" + name + ".torrent");
        std::ofstream(files.back(), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }

    auto delegate = std::make_shared<QuietDelegate>();
    auto session = TVFennTorrent::createSession();
    auto engine = TVFennTorrent::initWithSession(session.get(), delegate);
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

    std::vector<double> passCpu;
    long callsBefore = delegate->pageCalls;
    for (int i = 0; i < passes; ++i) {
        double c = cpuSeconds();
        engine->runStatusPass();
        passCpu.push_back((cpuSeconds() - c) * 1000);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    long calls = delegate->pageCalls - callsBefore;
    double idle0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double idleCpu = cpuSeconds() - idle0;
    std::sort(passCpu.begin(), passCpu.end());

    auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("torrents                      %d\n", count);
    std::printf("add calls returned            %.2f s\n", secs(t0, tAdded));
    std::printf("all in the session            %.2f s\n", secs(t0, tInSession));
    std::printf("checking settled              %.2f s (%zu seeding)\n", secs(t0, tSeeding),
                seeding);
    std::printf("CPU until seeding             %.2f s\n", cpuStart);
    std::printf("status pass CPU (ms)          median %.1f, max %.1f over %d passes\n",
                passCpu[passCpu.size() / 2], passCpu.back(), passes);
    std::printf("page calls per pass           %.0f\n", static_cast<double>(calls) / passes);
    std::printf("idle CPU, 10 s without passes %.2f s\n", idleCpu);
    std::printf("RSS                           %ld MiB\n", rssKiB() / 1024);
    engine->mustQuit = true;
    engine.reset();
    session.reset();
    TVFennTorrent::setPrefs(nullptr);
    fs::remove_all(home);
    return 0;
}
