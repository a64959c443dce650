// Downloads from peers that speak only TCP, only uTP, or both, through the
// engine with its own connection settings.
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "store/download_info.h"
#include "store/torrent_data.h"
#include "torrent_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using test::makeTorrent;
using test::waitFor;

class Transports : public test::EngineTest {
  protected:
    void SetUp() override {
        store.setObject(pkShouldConfirmTorrentAdd, false);
        startEngine();
        // The engine's transports stay as the program sets them: only the
        // seeder differs between cases.
        loop = std::thread([e = engine] { e->getTorrentAlertsLoop(); });
    }
    void TearDown() override {
        engine->mustQuit = true;
        engine->wakeStatusLoop();
        if (loop.joinable()) loop.join();
    }
    lt::torrent_handle handleOf(const std::string& hash) {
        for (const auto& h : session->get_torrents()) {
            if (sha1Hash2String(keyHash(h.info_hashes())) == hash) return h;
        }
        return {};
    }
    std::thread loop;
};

TEST_F(Transports, DownloadsFromTcpOnlyUtpOnlyAndDualPeers) {
    struct Case {
        const char* name;
        bool tcp, utp;
    };
    for (const Case& c :
         {Case{"tcp-only", true, false}, Case{"utp-only", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.name);
        std::string name = std::string(c.name) + ".bin";
        auto t = makeTorrent(home / ("src-" + name), name, {{name, 1 << 20}}, 64 * 1024);
        test::Seeder seeder(test::loopbackSettings(c.tcp, c.utp));
        // Slow enough that the connection can be looked at while it lasts.
        if (c.tcp && c.utp) seeder.limitUpload(256 * 1024);
        seeder.seed(t);
        ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
        engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
        ASSERT_TRUE(waitFor([&] { return handleOf(t.hash).is_valid(); }));
        auto info = engine->ltData()->downloadInfoByString(t.hash);
        ASSERT_TRUE(info);
        bool sawUtp = false, sawTcp = false;
        bool pointed = false;
        ASSERT_TRUE(waitFor(
            [&] {
                auto h = handleOf(t.hash);
                if (!pointed && !(h.status().flags & lt::torrent_flags::paused)) {
                    h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(seeder.port())});
                    pointed = true;
                }
                // The seeder's one transport is the only way in; with both,
                // which one was taken is seen while the slow transfer lasts.
                std::vector<lt::peer_info> peers;
                h.get_peer_info(peers);
                for (const auto& p : peers) {
                    if (p.flags & lt::peer_info::connecting) continue;
                    (p.flags & lt::peer_info::utp_socket ? sawUtp : sawTcp) = true;
                }
                return info->isCompleted();
            },
            60));
        EXPECT_TRUE(fs::exists(fs::path(home / "dl") / name) ||
                    fs::exists(fs::path(home / "dl/.incomplete") / name));
        // A peer that speaks both is reached over uTP, unless the uTP
        // connect took longer than its half-second time-out (a loaded
        // machine, a sanitizer build): then TCP. Either way it completes;
        // which one it was is said, not asserted.
        if (c.tcp && c.utp) {
            std::printf("dual peer seen over%s%s\n", sawUtp ? " uTP" : "", sawTcp ? " TCP" : "");
        }
    }
}

// The download limit holds for a peer on the same machine too: libtorrent
// leaves peers on local networks and loopback unlimited unless told.
TEST_F(Transports, DownloadLimitHoldsForPeersOnThisMachine) {
    ASSERT_FALSE(engine->saveAndApplyUserSettings(Json{{"downloadSpeed", 200}}));
    constexpr int64_t kSize = 8 << 20;
    auto t = makeTorrent(home / "src-limited", "limited.bin", {{"limited.bin", kSize}}, 64 * 1024);
    test::Seeder seeder(test::loopbackSettings(true, false));
    seeder.seed(t);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", t.torrentFile}}));
    ASSERT_TRUE(waitFor([&] { return handleOf(t.hash).is_valid(); }));
    auto h = handleOf(t.hash);
    bool pointed = false;
    ASSERT_TRUE(waitFor(
        [&] {
            if (!pointed && !(h.status().flags & lt::torrent_flags::paused)) {
                h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(seeder.port())});
                pointed = true;
            }
            return h.status().total_wanted_done > 0;
        },
        60));
    // Unlimited, loopback moves these 8 MiB in about a second; at 200 kB/s
    // they take about 40. Five seconds in, far from all of it is here.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    lt::torrent_status st = h.status();
    std::printf("after 5 s at 200 kB/s: %lld of %lld bytes\n",
                static_cast<long long>(st.total_wanted_done), static_cast<long long>(kSize));
    EXPECT_FALSE(st.is_finished);
    EXPECT_LT(st.total_wanted_done, kSize / 2);
}

}  // namespace
}  // namespace tvf
