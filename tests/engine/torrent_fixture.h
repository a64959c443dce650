// Real torrents for engine tests: generated files and .torrent files, a
// seeding libtorrent session on 127.0.0.1, and a small local HTTP server.
#pragma once

#include <libtorrent/address.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/torrent_engine.h"

namespace tvf::test {

struct MadeTorrent {
    std::string torrentFile;  // the .torrent file
    std::string dataDir;      // the folder holding the content
    std::string hash;         // the key: v1 info-hash text
    std::string name;
    std::vector<char> bytes;  // the bencoded .torrent
};

// Writes `files` (relative path, size) below dataDir/name (or dataDir/name
// itself for one file named like the torrent) and a .torrent for them.
inline MadeTorrent makeTorrent(const std::string& dir, const std::string& name,
                               const std::vector<std::pair<std::string, int64_t>>& files,
                               int pieceSize = 16 * 1024, const std::string& tracker = "",
                               libtorrent::create_flags_t flags = {}) {
    namespace fs = std::filesystem;
    namespace lt = libtorrent;
    MadeTorrent t;
    t.dataDir = dir + "/data";
    t.name = name;
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(name)));
    for (const auto& [path, size] : files) {
        fs::path p = fs::path(t.dataDir) / path;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        std::string block(static_cast<size_t>(size), '\0');
        for (auto& c : block) c = static_cast<char>(rng());
        out << block;
    }
    lt::file_storage fs_;
    lt::add_files(fs_, (fs::path(t.dataDir) / name).string());
    lt::create_torrent ct(fs_, pieceSize, flags);
    if (!tracker.empty()) ct.add_tracker(tracker);
    lt::set_piece_hashes(ct, t.dataDir);
    lt::bencode(std::back_inserter(t.bytes), ct.generate());
    t.torrentFile = dir + "/" + name + ".torrent";
    std::ofstream(t.torrentFile, std::ios::binary)
        .write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    lt::torrent_info ti(t.torrentFile);
    t.hash = sha1Hash2String(keyHash(ti.info_hashes()));
    return t;
}

// Settings for sessions in tests: loopback only, TCP only, nothing else.
inline libtorrent::settings_pack loopbackSettings() {
    namespace lt = libtorrent;
    lt::settings_pack s;
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    s.set_bool(lt::settings_pack::enable_dht, false);
    s.set_bool(lt::settings_pack::enable_lsd, false);
    s.set_bool(lt::settings_pack::enable_upnp, false);
    s.set_bool(lt::settings_pack::enable_natpmp, false);
    s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    s.set_bool(lt::settings_pack::enable_incoming_utp, false);
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    s.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    return s;
}

// Loopback settings for a peer that speaks only TCP, only uTP, or both.
inline libtorrent::settings_pack loopbackSettings(bool tcp, bool utp) {
    namespace lt = libtorrent;
    lt::settings_pack s = loopbackSettings();
    s.set_bool(lt::settings_pack::enable_incoming_tcp, tcp);
    s.set_bool(lt::settings_pack::enable_outgoing_tcp, tcp);
    s.set_bool(lt::settings_pack::enable_incoming_utp, utp);
    s.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    return s;
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// Limits the session's uploads to every peer, loopback ones included
// (libtorrent leaves peers on the local network unlimited by default); 0 lifts
// the limit.
inline void limitUploadToAllPeers(libtorrent::session& ses, int bytesPerSecond) {
    namespace lt = libtorrent;
    lt::ip_filter classes;
    classes.add_rule(lt::make_address_v4("0.0.0.0"), lt::make_address_v4("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    ses.set_peer_class_filter(classes);
    lt::settings_pack s;
    s.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    ses.apply_settings(s);
}

// A plain libtorrent session that seeds the torrents given to it.
class Seeder {
  public:
    explicit Seeder(libtorrent::settings_pack settings = loopbackSettings())
        : ses_(libtorrent::session_params(std::move(settings))) {}
    ~Seeder() {
        stopDialing_ = true;
        if (dialer_.joinable()) dialer_.join();
    }
    // Connects to a leecher on 127.0.0.1:port, for every torrent, once a
    // second: how a download added from a .torrent file without trackers
    // finds this seeder.
    void keepDialing(int port) {
        dialer_ = std::thread([this, port] {
            namespace lt = libtorrent;
            while (!stopDialing_) {
                for (const lt::torrent_handle& h : ses_.get_torrents()) {
                    h.connect_peer(
                        lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), std::uint16_t(port)));
                }
                for (int i = 0; i < 10 && !stopDialing_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void seed(const MadeTorrent& t) {
        namespace lt = libtorrent;
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(t.torrentFile);
        p.save_path = t.dataDir;
        p.flags |= lt::torrent_flags::seed_mode;
        p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        ses_.add_torrent(std::move(p));
    }
    int port() const { return ses_.listen_port(); }
    // Keeps downloads from it in flight for a while.
    void limitUpload(int bytesPerSecond) { limitUploadToAllPeers(ses_, bytesPerSecond); }

  private:
    libtorrent::session ses_;
    std::atomic<bool> stopDialing_{false};
    std::thread dialer_;
};

// Enough settings for the engine's session to reach a seeder on loopback.
inline void allowLoopbackPeers(libtorrent::session& ses) {
    namespace lt = libtorrent;
    lt::settings_pack s;
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    s.set_bool(lt::settings_pack::enable_incoming_utp, false);
    ses.apply_settings(s);
}

// A tiny HTTP/1.1 server on 127.0.0.1. Each path has a list of answers used
// in turn (the last one repeats): a status code and a body.
class HttpServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentDisposition;
        int delayMs = 0;
        // A redirect target (sent as Location).
        std::string location;
        // Bytes sent after `body`, made up on the fly.
        size_t fillBytes = 0;
        // No Content-Length: the body goes in chunks until the connection ends.
        bool chunked = false;
        // Sent this many bytes a second (0: as fast as it goes).
        int bytesPerSecond = 0;
    };

    HttpServer();
    ~HttpServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void set(const std::string& path, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answers);
    }
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return count_[path];
    }
    // Answers being sent right now.
    int sending() const { return sending_.load(); }

  private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> sending_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> answers_;
    std::map<std::string, int> count_;
    std::vector<std::thread> handlers_;
};

// Polls `cond` for up to `seconds`.
inline bool waitFor(const std::function<bool()>& cond, double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

}  // namespace tvf::test

namespace tvf::test {

// Runs the GLib default main context on a thread of its own, standing in for
// the program's main thread.
class MainLoopThread {
  public:
    MainLoopThread() {
        loop_ = g_main_loop_new(g_main_context_default(), FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(g_main_context_default());
            g_main_loop_run(loop_);
        });
    }
    ~MainLoopThread() {
        g_main_loop_quit(loop_);
        g_main_context_wakeup(g_main_context_default());
        thread_.join();
        g_main_loop_unref(loop_);
    }

  private:
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace tvf::test
