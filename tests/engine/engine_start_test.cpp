/*
 * Checks how the engine starts: the listen port it binds, the UDP receive buffer it sets, the
 * session settings and folders it creates, the DHT router list, session state files, the file
 * loader's result codes, error conversion and pausing in VPN-only mode. Most tests put preferences
 * into `store` before `startEngine()`. They then inspect `session`, `engine`, `delegate` calls and
 * the text of `crashLog()`. The rest build a session directly or call free functions.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libtorrent/error_code.hpp>
#include <libtorrent/settings_pack.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "torrent_fixture.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using test::EngineTest;

class EngineStart : public EngineTest {};

// A loopback port that was free a moment ago.
int freePort() {
    // `a` is value-initialised, so its port is 0 and `bind` lets the kernel pick one;
    // `getsockname` reads it back. Closing the socket frees the port, but another process could
    // take it before the test uses it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(EngineStart, ListensOnExactlyTheStoredPort) {
    int port = freePort();
    store.setObject(pkListenPort, port);
    startEngine();
    EXPECT_EQ(session->listen_port(), port);
    EXPECT_EQ(crashLog().find("Can't start session"), std::string::npos);
}

// The port is bound and listening on loopback for the whole test, so the engine's own bind on it
// must fail with EADDRINUSE. The socket is closed only after the checks.
TEST_F(EngineStart, PortInUseIsLoggedAndTheEngineRunsOn) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    listen(s, 1);
    int port = ntohs(a.sin_port);
    store.setObject(pkListenPort, port);
    startEngine();
    EXPECT_EQ(session->listen_port(), 0);  // neither a neighbour nor a system-picked port
    EXPECT_NE(crashLog().find("Can't start session, error code: " + std::to_string(EADDRINUSE)),
              std::string::npos);
    close(s);
}

// The receive buffer of this process's UDP socket on `port`, as the kernel
// reports it; -1 when there is none.
int udpReceiveBufferOnPort(int port) {
    // Walks the descriptors this process has open. Entries that are not sockets fail `getsockopt`,
    // as does the iterator's own directory descriptor, and are skipped. Only IPv4 datagram sockets
    // are compared, and the first one on `port` wins.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in a{};
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) != port) {
            continue;
        }
        int size = 0;
        len = sizeof size;
        // This is the value the kernel reports, which on Linux is double the size requested with
        // SO_RCVBUF. Hence `expected` below is twice the capped limit.
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
        return size;
    }
    return -1;
}

// uTP's socket holds a fast sender's bursts: the default buffer overflows and
// every datagram lost there slows the transfer. Sockets libtorrent opens
// later (another address, another interface) get it too.
TEST_F(EngineStart, UdpSocketsGetALargeReceiveBuffer) {
    std::ifstream limits("/proc/sys/net/core/rmem_max");
    long rmemMax = 0;
    limits >> rmemMax;
    // The request is capped by rmem_max and by 4 MiB. With rmem_max 212992 the expected size is
    // 425984; with 8 MiB it is 2 * 4194304 = 8388608.
    const int expected = 2 * static_cast<int>(std::min<long>(rmemMax, 4 << 20));
    startEngine();
    int port = session->listen_port();
    ASSERT_GT(port, 0);
    // The start waits for the TCP socket; the UDP one's alert may come just
    // after, to the alert loop.
    std::thread loop([e = engine] { e->getTorrentAlertsLoop(); });
    EXPECT_TRUE(test::waitFor([&] { return udpReceiveBufferOnPort(port) == expected; }));

    int newPort = freePort();
    lt::settings_pack pack;
    // Moving the listen interface to a new port makes libtorrent open fresh sockets. They must get
    // the same buffer without another engine start.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(newPort));
    session->apply_settings(pack);
    EXPECT_TRUE(test::waitFor([&] { return udpReceiveBufferOnPort(newPort) == expected; }));
    // `mustQuit` is set before the wake-up so the woken loop sees it and returns; `join` would
    // otherwise block.
    engine->mustQuit = true;
    engine->wakeStatusLoop();
    loop.join();
}

TEST_F(EngineStart, SessionParametersAndFolders) {
    startEngine();
    auto s = session->get_settings();
    // Only the first eight characters are fixed; the rest of the fingerprint is not checked.
    EXPECT_EQ(s.get_str(lt::settings_pack::peer_fingerprint).substr(0, 8), "-LT1000-");
    EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_upnp));
    EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_natpmp));
    EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_lsd));
    EXPECT_TRUE(s.get_bool(lt::settings_pack::enable_dht));
    // With no routers stored, the bootstrap list is left empty rather than kept at libtorrent's
    // default.
    EXPECT_EQ(s.get_str(lt::settings_pack::dht_bootstrap_nodes), "");
    EXPECT_EQ(s.get_str(lt::settings_pack::user_agent), "libtorrent_fenn/1.0.9.0");
    EXPECT_EQ(s.get_int(lt::settings_pack::alert_mask) & lt::alert_category::stats, 0);
    EXPECT_NE(s.get_int(lt::settings_pack::alert_mask) & lt::alert_category::file_progress, 0);
    EXPECT_TRUE(fs::is_directory(home / "dl/.resume"));
    EXPECT_TRUE(fs::is_directory(home / "dl/.incomplete"));
    EXPECT_TRUE(fs::is_directory(home / "cache/com.halvorn.TovinFenn"));
    EXPECT_TRUE(fs::is_directory(TVFennTorrent::tempDirectory()));
    EXPECT_EQ(engine->sessionStatePath(), home / "dl/.resume/.session_state");
    EXPECT_FALSE(engine->mustQuit);
    EXPECT_EQ(engine->iResumeAlerts.load(), 0);
}

TEST_F(EngineStart, DhtRoutersReplaceTheLibraryList) {
    store.setObject(pkDHTRouters,
                    Json::array({Json::array({"127.0.0.1", 6881}), Json::array({"bad"}),
                                 Json::array({"::1", 7000}), Json::array({"x,y", 1})}));
    startEngine();
    EXPECT_EQ(session->get_settings().get_str(lt::settings_pack::dht_bootstrap_nodes),
              "127.0.0.1:6881,[::1]:7000");
}

TEST_F(EngineStart, NoEngineWhenTheFolderLayoutCannotBeMade) {
    // `blocker` is a regular file, so no folder can be created beneath it and the download layout
    // fails.
    std::ofstream(home / "blocker") << "x";
    store.setObject(pkDownloadFolder, home / "blocker/dl");
    // A session is built directly so `initWithSession` itself can be seen returning null.
    session = TVFennTorrent::createSession();
    EXPECT_EQ(TVFennTorrent::initWithSession(session.get(), delegate), nullptr);
}

// `createSession` must succeed for every state file. A missing, unparsable or empty file is
// ignored silently, while one of 8000001 bytes is rejected with code 100 and logged.
TEST_F(EngineStart, SessionStateFiles) {
    fs::create_directories(home / "dl/.resume");
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string logged;  // "" when nothing may be logged
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, ""},
        {"not bencoded", [](const std::string& p) { std::ofstream(p) << "garbage"; }, ""},
        {"empty", [](const std::string& p) { std::ofstream(p).flush(); }, ""},
        {"too large",
         [](const std::string& p) {
             std::ofstream f(p);
             f << std::string(8000001, 'd');
         },
         "Can't load session state from file " + home / "dl/.resume/.session_state" +
             ", error code: 100 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = home / "dl/.resume/.session_state";
        fs::remove(path);
        c.make(path);
        // Logging is reset for each case so `crashLog()` holds only that case's lines.
        fs::remove_all(home / "logs");
        configureLogging(home / "logs");
        auto s = TVFennTorrent::createSession();
        ASSERT_TRUE(s);
        std::string log = crashLog();
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("session state"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// `libtorrent__load_file` returns 0 on success. It returns -1 when the file cannot be read,
// setting `ec` only when the system gives a reason. It returns -2 with metadata_too_large (100)
// when the file is over the limit.
TEST(LoadFile, ResultCodes) {
    test::TempDir dir;
    std::ofstream(dir / "small") << "12345";
    std::ofstream(dir / "empty").flush();
    std::vector<char> buf;
    // `ec` starts with a value no call here produces, so a call that leaves it alone is visible.
    boost::system::error_code ec = lt::errors::invalid_bencoding;

    EXPECT_EQ(libtorrent__load_file(dir / "missing", buf, ec, 100), -1);
    EXPECT_EQ(ec, lt::errors::invalid_bencoding);  // left as it was

    EXPECT_EQ(libtorrent__load_file(dir / "small", buf, ec, 100), 0);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "12345");

    EXPECT_EQ(libtorrent__load_file(dir / "empty", buf, ec, 100), 0);
    EXPECT_TRUE(buf.empty());

    // The file holds 5 bytes and the limit is 4, so it is too large.
    EXPECT_EQ(libtorrent__load_file(dir / "small", buf, ec, 4), -2);
    EXPECT_EQ(ec.value(), 100);
    EXPECT_EQ(ec, lt::errors::metadata_too_large);

    EXPECT_EQ(libtorrent__load_file(dir.path(), buf, ec, 100), -1);  // a folder is no file
    EXPECT_EQ(ec.value(), EISDIR);
}

TEST(Ec2Err, CarriesValueCategoryAndMessage) {
    boost::system::error_code ec = lt::errors::duplicate_torrent;
    TVFError e = ec2err(ec);
    // The code is the raw value of the libtorrent error, 19 for duplicate_torrent.
    EXPECT_EQ(e.code, 19);
    EXPECT_EQ(e.category, "libtorrent");
    EXPECT_EQ(e.message, ec.message());
    TVFError sys = ec2err(boost::system::error_code(ENOENT, boost::system::system_category()));
    EXPECT_EQ(sys.code, ENOENT);
    EXPECT_EQ(sys.category, "system");
}

TEST_F(EngineStart, PauseSessionClearsTheWarningAndNestsOnTheVpnQueue) {
    startEngine();
    engine->pauseSession(true);
    EXPECT_TRUE(session->is_paused());
    engine->vpnWarningVisible = true;
    // Pausing an already paused session does not resume it, but it still hides the VPN warning.
    engine->pauseSession(true);  // already paused: only the flag changes
    EXPECT_TRUE(session->is_paused());
    EXPECT_FALSE(engine->vpnWarningVisible);
    // From the VPN queue itself it runs at once.
    std::promise<bool> done;
    // The promise gets `false` only if the resume has finished before `set_value`. That shows that
    // a call made on the VPN queue runs inline instead of being queued behind itself.
    vpnQueue().async([&] {
        engine->pauseSession(false);
        done.set_value(session->is_paused());
    });
    EXPECT_FALSE(done.get_future().get());
}

TEST_F(EngineStart, VpnOnlyModeWithoutVpnStartsPaused) {
    store.setObject(pkEnableVPNTraffic, true);
    startEngine();
    EXPECT_TRUE(engine->vpnTrafficEnabled);
    EXPECT_TRUE(session->is_paused());
    // Starting in VPN-only mode registers one observer and shows the warning once.
    EXPECT_EQ(delegate->callsNamed("<observe>").size(), 1u);
    EXPECT_EQ(delegate->callsNamed("ShowVPNWarning").size(), 1u);
    // A VPN comes up: the next evaluation resumes.
    delegate->vpnConnected = true;
    engine->vpnChanged();
    EXPECT_FALSE(session->is_paused());
}

TEST_F(EngineStart, VpnOnlyModeWithVpnAndModeOffDoNotPause) {
    delegate->vpnConnected = true;
    store.setObject(pkEnableVPNTraffic, true);
    startEngine();
    EXPECT_FALSE(session->is_paused());
    EXPECT_TRUE(delegate->callsNamed("ShowVPNWarning").empty());
    engine->pauseSession(true);
    // Turning the mode off lifts the earlier manual pause as well and clears the warning flag.
    engine->saveUserSettings({{"enableVPNTraffic", false}});  // mode off resumes
    EXPECT_FALSE(session->is_paused());
    EXPECT_FALSE(engine->vpnWarningVisible);
}

}  // namespace
}  // namespace tvf
