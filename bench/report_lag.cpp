// How long after libtorrent finishes a download the page hears of it: the
// engine with its status loop downloads from a seeder on loopback, and the
// time from the torrent's finish (seen by polling its status every
// millisecond) to the first record that says "completed" is printed.
// Asserts nothing.
//
//   report_lag_bench [rounds=10] [KiB=4096]
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "common/preferences.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_fixture.h"
#include "system/log.h"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace tvf;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when the page is first told that a download completed.
class CompletionWatch : public bench::SilentDelegate {
  public:
    // Only UpdateDownloads calls that carry an argument are inspected. The JSON must contain the
    // exact text "completed":true with no space after the colon.
    void callJsOnMainThreadWithArgs(const NKTJSCallArgs& args) override {
        if (args.functionName != "UpdateDownloads" || !args.arg) return;
        if (args.arg->find("\"completed\":true") == std::string::npos) return;
        std::lock_guard lock(mutex_);
        // Only the first matching call is stamped. The lock is needed because the engine's thread
        // writes this while the round's poll reads at().
        if (!at_) at_ = Clock::now();
    }
    std::optional<Clock::time_point> at() {
        std::lock_guard lock(mutex_);
        return at_;
    }

  private:
    std::mutex mutex_;
    std::optional<Clock::time_point> at_;
};

// Each round uses its own directory r<round>, so rounds share no files. The result is the lag in
// ms, or -1 when either moment was not seen before the 60 s deadline.
double oneRound(const std::string& root, int round, int64_t kib) {
    std::string dir = root + "/r" + std::to_string(round);
    std::string name = "lag" + std::to_string(round) + ".bin";
    // One file of kib KiB with 256 KiB pieces; the default 4096 KiB gives 16 pieces.
    auto t = test::makeTorrent(dir + "/src", name, {{name, kib * 1024}}, 256 * 1024);
    test::Seeder seeder;
    seeder.seed(t);
    while (seeder.port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    PreferenceStore prefs(dir + "/prefs.json");
    // Port 0 lets the system choose a port. The empty DHT router list and the loopback bind keep
    // traffic local, and turning off add confirmation lets the add proceed with no page.
    prefs.setObjects({{pkBindToInterface, "127.0.0.1"},
                      {pkDHTRouters, Json::array()},
                      {pkListenPort, 0},
                      {pkDownloadFolder, dir + "/dl"},
                      {pkShouldConfirmTorrentAdd, false}});
    // The global preferences pointer refers to the local prefs, so it is cleared only after the
    // engine and session are destroyed.
    TVFennTorrent::setPrefs(&prefs);
    TVFennTorrent::registerInitialSettings();
    auto session = TVFennTorrent::createSession();
    test::allowLoopbackPeers(*session);
    auto delegate = std::make_shared<CompletionWatch>();
    auto engine = TVFennTorrent::initWithSession(session.get(), delegate);
    std::thread loop([engine] { engine->getTorrentAlertsLoop(); });
    // If the add fails, the hash is empty, no handle matches, and the loop runs to the deadline,
    // giving -1.
    std::string hash =
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}})).value_or("");
    bool connected = false;
    std::optional<Clock::time_point> finished;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!delegate->at() && Clock::now() < deadline) {
        lt::torrent_handle h;
        // The handle is found again on every poll by comparing info-hash strings with the engine's
        // hash.
        for (const auto& th : session->get_torrents()) {
            if (sha1Hash2String(keyHash(th.info_hashes())) == hash) h = th;
        }
        if (h.is_valid()) {
            auto st = h.status();
            // The seeder is dialed once, and only after the torrent has left the paused state.
            if (!connected && !(st.flags & lt::torrent_flags::paused)) {
                h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(seeder.port())});
                connected = true;
            }
            // The finish is stamped at the first poll that sees is_finished, so it can trail the
            // true finish by about a millisecond.
            if (!finished && st.is_finished) finished = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // mustQuit is set before the wake so the woken loop sees it and returns, and the loop is
    // joined before the engine is released.
    engine->mustQuit = true;
    engine->wakeStatusLoop();
    loop.join();
    engine.reset();
    session.reset();
    TVFennTorrent::setPrefs(nullptr);
    auto told = delegate->at();
    if (!finished || !told) return -1;
    // Told before the 1 ms poll saw the finish: no lag to speak of.
    return std::max(0.0, std::chrono::duration<double, std::milli>(*told - *finished).count());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    int64_t kib = argc > 2 ? std::atoll(argv[2]) : 4096;
    configureLogging("");
    char tmpl[] = "/tmp/tvf-report-lag-XXXXXX";
    // mkdtemp fills in the XXXXXX. HOME and XDG_CACHE_HOME then point inside root, so anything
    // resolved from them lands there and is removed at the end.
    std::string root = mkdtemp(tmpl);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    std::vector<double> lags;
    for (int r = 0; r < rounds; ++r) {
        double ms = oneRound(root, r, kib);
        std::printf("round %d: finish -> completed record %.1f ms\n", r, ms);
        std::fflush(stdout);
        // Failed rounds are printed as -1 but left out of the median and the max.
        if (ms >= 0) lags.push_back(ms);
    }
    fs::remove_all(root);
    if (lags.empty()) return 1;
    std::sort(lags.begin(), lags.end());
    // For an even count this takes the upper middle; for example, 10 lags give lags[5], the sixth
    // smallest.
    std::printf("report lag over %zu rounds: median %.1f ms, max %.1f ms\n", lags.size(),
                lags[lags.size() / 2], lags.back());
    return 0;
}
