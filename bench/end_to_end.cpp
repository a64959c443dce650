// End-to-end download on loopback: the real headless program, a bare
// libtorrent leecher and qbittorrent-nox each fetch the same payload from the
// same seeder, in rotating order, for a seeder that speaks only TCP and one
// that also speaks uTP, with the payload as one file and as 200 files. Then a
// magnet link through the headless program with the file selection window:
// the time from OK to the first block. Prints figures; asserts nothing.
//
//   end_to_end_bench [MiB=1024] [rounds=3] [diskIOMode=(program default)]
//   end_to_end_bench connect [MiB=1] [rounds=7]
//
// TVF_BENCH_CLIENTS="bare,headless,qbt" picks the clients (all by default);
// "bare@name=value;name=value" adds a bare leecher with those libtorrent
// settings changed (for example the program's, to compare like with like),
// TVF_BENCH_SEEDERS=tcp or utp one seeder (both by default), TVF_BENCH_MAGNET=0
// leaves out the magnet link. udpDrop and seedDrop count the UDP datagrams the
// kernel dropped for a full receive buffer on the client's and the seeder's
// sockets during the download (uTP's losses).
//
// The second form only times connecting: a libtorrent leecher with the
// program's session tick and several uTP connect time-outs, to a seeder that
// speaks only TCP and to one that also speaks uTP, the peer coming from the
// tracker or from connect_peer.
//
// Needs root: the whole run happens in a network namespace of its own that
// holds nothing but lo, so no client can reach anything but loopback. Run it
// nice'd; on a shared machine the figures move with the load.
//
// Each round starts a fresh seeder process (it also serves a one-peer tracker
// on 127.0.0.1, which is how every client finds it) and a fresh client. The
// seeder records when the first peer connected (and over what), and when its
// upload counter moved, every 2 ms. Per client:
//   wall     handover (the add request) -> the client says the download finished
//   connect  handover -> the seeder sees the client's peer connection
//   data     the seeder's first payload byte -> its last
//   lag      the seeder's last byte -> the client says finished
//   CPU      the client's user+system time from handover to finished
//   anon     the client's peak anonymous resident memory (heap included), and
//   rss      its peak resident memory in all (file pages too), sampled each 20 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace lt = libtorrent;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Returns seconds on the steady clock. Only differences mean anything, and the seeder child's
// sample times are compared with the parent's, so this relies on the clock being the same in every
// process on the machine.
double secondsNow() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Payloads

struct Payload {
    // Shown in the table headings: "1 file" or "200 files".
    std::string label;
    // Path of the .torrent written beside the payload in `dir`, which each client is handed.
    std::string torrent;
    // v1 info hash, display name and the loopback tracker, with no percent-encoding, since the
    // name and URL here need none.
    std::string magnet;
    // The size actually written and seeded, which can be a little below what was asked: 1024 MiB
    // over 200 files gives 5368709 bytes each, 1073741800 in all, 24 bytes short.
    int64_t bytes = 0;
};

// Writes `files` files of pseudo-random bytes under dir/name, builds a torrent announcing to
// `announce`, hashes it from those files, saves it and derives the magnet link. Random data keeps
// the disk layer from profiting from repeated or compressible content.
Payload makePayload(const std::string& dir, const std::string& name, int64_t bytes, int files,
                    const std::string& announce) {
    // A fixed seed per file count, so every run writes the same bytes, while the 1-file and
    // 200-file payloads still differ from each other.
    std::mt19937_64 rng(42 + files);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    // Integer division: the remainder is never written, and `bytes` below reports each*files.
    int64_t each = bytes / files;
    for (int i = 0; i < files; ++i) {
        // One file sits directly at dir/name; many files go under the directory dir/name.
        // add_files on dir/name then picks up either layout.
        fs::path p = files == 1 ? fs::path(dir) / name
                                : fs::path(dir) / name / ("part" + std::to_string(i) + ".bin");
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        // Writes in chunks of at most 1 MiB, refilling the block from the generator before each
        // one so that no chunk repeats an earlier one; the last chunk may be shorter.
        for (int64_t left = each; left > 0;) {
            for (auto& w : block) w = rng();
            // block.size()*8 = 131072*8 = 1048576 bytes, so this caps each write at the whole
            // block.
            auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
            out.write(reinterpret_cast<const char*>(block.data()), n);
            left -= n;
        }
    }
    lt::file_storage fst;
    lt::add_files(fst, (fs::path(dir) / name).string());
    lt::create_torrent ct(fst);
    ct.add_tracker(announce);
    // Paths in the torrent are relative to `dir`, the parent of `name`, so the hashes must be read
    // from there. The seeders later use the same `dir` as their save path.
    lt::set_piece_hashes(ct, dir);
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    Payload p;
    p.torrent = dir + "/" + name + ".torrent";
    std::ofstream(p.torrent, std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Reloads the torrent just written to get its v1 info hash for the magnet link.
    lt::torrent_info ti(p.torrent);
    p.bytes = each * files;
    std::ostringstream v1;
    v1 << ti.info_hashes().v1;
    p.magnet = "magnet:?xt=urn:btih:" + v1.str() + "&dn=" + name + "&tr=" + announce;
    p.label = files == 1 ? "1 file" : std::to_string(files) + " files";
    return p;
}

// ---------------------------------------------------------------------------
// The seeder (a child process), with its tracker

std::atomic<bool> seederStop{false};

// Answers every announce with the seeder's address, compact form.
void serveTracker(int listenFd, int peerPort) {
    // Serves one connection at a time and never returns. It runs on a detached thread of the
    // seeder child and ends only when that process exits.
    for (;;) {
        int c = ::accept(listenFd, nullptr, nullptr);
        // A failed accept is simply retried.
        if (c < 0) continue;
        std::string req;
        char buf[2048];
        // Reads only up to the end of the headers. The announce's query (info hash, peer id, port)
        // is never looked at, so every request gets the same answer.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        std::string peer(6, '\0');
        uint32_t ip = htonl(INADDR_LOOPBACK);
        uint16_t port = htons(static_cast<uint16_t>(peerPort));
        std::memcpy(peer.data(), &ip, 4);
        std::memcpy(peer.data() + 4, &port, 2);
        // Bencoded dictionary with its keys in sorted order, as bencoding requires: one seed, no
        // leechers, re-announce every 1800 s, and one 6-byte peer entry.
        std::string body = "d8:completei1e10:incompletei0e8:intervali1800e5:peers6:" + peer + "e";
        // HTTP/1.0 with an explicit Content-Length, and the connection is closed after the write,
        // so the client knows where the body ends.
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
    }
}

// Seeds `torrent` from `dataDir`; writes its port to `portFd`, then a line per
// change (seconds, uploaded payload bytes, peers, 1 if the first peer came
// over uTP) to `samplesPath` until SIGTERM.
[[noreturn]] void runSeeder(const std::string& torrent, const std::string& dataDir, bool utp,
                            int trackerFd, int portFd, const std::string& samplesPath) {
    // The handler only sets the flag; the sampling loop below checks it every 2 ms and then
    // leaves.
    signal(SIGTERM, [](int) { seederStop = true; });
    lt::settings_pack s;
    // Port 0 lets libtorrent pick a free port, which is reported to the parent once it is known.
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    s.set_bool(lt::settings_pack::enable_dht, false);
    s.set_bool(lt::settings_pack::enable_lsd, false);
    s.set_bool(lt::settings_pack::enable_upnp, false);
    s.set_bool(lt::settings_pack::enable_natpmp, false);
    // TCP is always on; `utp` only decides whether uTP is offered too, in both directions.
    s.set_bool(lt::settings_pack::enable_incoming_utp, utp);
    s.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    // No alerts: the seeder learns everything by polling the torrent's status.
    s.set_int(lt::settings_pack::alert_mask, 0);
    lt::session ses{lt::session_params(s)};
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(torrent);
    p.save_path = dataDir;
    // seed_mode trusts the data without a hash check, so the seeder is ready at once. The torrent
    // starts paused and outside the auto manager, so its trackers can be dropped before it runs
    // and the resume below is not undone.
    p.flags |= lt::torrent_flags::seed_mode | lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    lt::torrent_handle h = ses.add_torrent(std::move(p));
    h.replace_trackers({});  // the seeder itself never announces
    h.resume();
    while (ses.listen_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int port = ses.listen_port();
    // The tracker thread serves the listening socket the parent created and this child inherited
    // through fork, answering with this seeder's port.
    std::thread(serveTracker, trackerFd, port).detach();
    (void)!::write(portFd, &port, sizeof port);
    ::close(portFd);
    FILE* out = std::fopen(samplesPath.c_str(), "w");
    int64_t lastUp = -1;
    int lastPeers = -1;
    // -1 until the first peer is seen. It then stays fixed, so the transport recorded is that of
    // the first peer only.
    int utpPeer = -1;
    while (!seederStop) {
        lt::torrent_status st = h.status();
        int peers = st.num_peers;
        if (peers > 0 && utpPeer < 0) {
            std::vector<lt::peer_info> list;
            h.get_peer_info(list);
            // The first entry of the peer list is taken as the first peer to have connected.
            if (!list.empty()) utpPeer = (list[0].flags & lt::peer_info::utp_socket) ? 1 : 0;
        }
        // A line is written only when the upload counter or the peer count changes. The file stays
        // small, and timings have a resolution of about the 2 ms poll.
        if (st.total_payload_upload != lastUp || peers != lastPeers) {
            std::fprintf(out, "%.6f %lld %d %d\n", secondsNow(),
                         static_cast<long long>(st.total_payload_upload), peers, utpPeer);
            lastUp = st.total_payload_upload;
            lastPeers = peers;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fclose(out);
    // _exit leaves without unwinding or running exit handlers inherited from the parent, so the
    // session's destructor does not run either. The samples file is closed just before.
    _exit(0);
}

// One line of the seeder's samples file: time, uploaded payload bytes, peer count, and the first
// peer's transport (-1 unknown, 0 TCP, 1 uTP).
struct Sample {
    double t;
    int64_t up;
    int peers;
    int utp;
};

// A running seeder child, its listening port, and where it writes its samples.
struct SeederRun {
    pid_t pid = -1;
    int port = 0;
    std::string samplesPath;

    // The order matters here. The child is sent SIGTERM and waited for before the file is read, so
    // its last lines have been flushed by fclose.
    std::vector<Sample> stop() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::vector<Sample> v;
        std::ifstream in(samplesPath);
        Sample s{};
        while (in >> s.t >> s.up >> s.peers >> s.utp) v.push_back(s);
        return v;
    }
};

// Forks a seeder for `pl` and returns only after the child has sent its port. If the child dies
// before writing it, the read returns nothing and `port` stays 0.
SeederRun startSeeder(const Payload& pl, const std::string& dataDir, bool utp, int trackerFd,
                      const std::string& samplesPath) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    SeederRun r;
    r.samplesPath = samplesPath;
    r.pid = ::fork();
    // The child never comes back from runSeeder, which is [[noreturn]].
    if (r.pid == 0) {
        ::close(fds[0]);
        runSeeder(pl.torrent, dataDir, utp, trackerFd, fds[1], samplesPath);
    }
    ::close(fds[1]);
    (void)!::read(fds[0], &r.port, sizeof r.port);
    ::close(fds[0]);
    return r;
}

// ---------------------------------------------------------------------------
// Watching a client process

struct ProcWatch {
    // The process whose /proc entries are read.
    pid_t pid = -1;
    // Highest RssAnon seen at a sampling moment, in KiB, so short peaks between samples can be
    // missed.
    long peakAnonKiB = 0;
    // Highest VmHWM seen, which is the kernel's own high-water mark of resident memory, so it
    // misses no peak.
    long peakRssKiB = 0;
    // Time of the last read, used to rate-limit reads to one per 20 ms. Setting it to 0 forces the
    // next call to read.
    double lastSample = 0;

    // Cheap enough to call from every wait loop: returns at once unless 20 ms have passed. Both
    // fields are parsed as the number after the label, in kB.
    void sample() {
        double now = secondsNow();
        if (now - lastSample < 0.02) return;
        lastSample = now;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 is a starts-with test. atol skips the spaces after the label
            // and stops at " kB".
            if (line.rfind("RssAnon:", 0) == 0) {
                peakAnonKiB = std::max(peakAnonKiB, std::atol(line.c_str() + 8));
            } else if (line.rfind("VmHWM:", 0) == 0) {
                peakRssKiB = std::max(peakRssKiB, std::atol(line.c_str() + 6));
            }
        }
    }
    // User plus system seconds so far.
    double cpu() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = all.rfind(')');
        // A process that is already gone reads as 0 seconds.
        if (close == std::string::npos) return 0;
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::atof(field.c_str());
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

// What one client run reports. All times are secondsNow() values; `ok` false means the client
// never said it finished within its time limit.
struct Result {
    bool ok = false;
    double start = 0;     // handover
    double finished = 0;  // the client said so
    double cpu = 0;
    // Peak memory converted from KiB and rounded down to whole MiB.
    long anonMiB = 0;
    long rssMiB = 0;
    double okAt = 0;  // magnet case: OK in the file selection window
};

// Asks politely first: SIGTERM, then checks 50 times a second for graceSeconds (60 s means 3000
// checks) and only then sends SIGKILL. Both paths reap the child, so no zombie is left.
void endProcess(pid_t pid, int graceSeconds) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < graceSeconds * 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Bare libtorrent: default settings, loopback only. For experiments,
// TVF_BENCH_BARE="name=value,..." changes libtorrent settings by name (for
// example "tick_interval=100,utp_connect_timeout=500") and
// TVF_BENCH_BARE_DISK=posix picks the plain-file disk I/O.

// UDP datagrams the kernel dropped for a full receive buffer, on the seeder's
// sockets and on all the others (the client's), from the per-socket counters:
// uTP loses packets there, and each loss costs it dearly. Read when the client
// says it finished, since its sockets go with it.
int gSeederPort = 0;
// Set by noteSocketDrops. main sets them to -1 before each client, so a run that never got as far
// as reading them prints -1.
long gSeederDrops = 0, gClientDrops = 0;
// Walks /proc/net/udp and /proc/net/udp6, taking from each socket line its local port and its last
// column, the drop counter. Sockets on the seeder's port are counted as the seeder's and all
// others as the client's, which holds because the network namespace holds no other UDP sockets.
void noteSocketDrops() {
    gSeederDrops = gClientDrops = 0;
    for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(file);
        std::string line;
        // Skips the header line.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, field;
            f >> sl >> local;
            std::string last;
            while (f >> field) last = field;
            // The local address reads as hexadecimal IP:port, for example "0100007F:1A2B", which
            // gives port 0x1A2B = 6699.
            long port = std::strtol(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16);
            (port == gSeederPort ? gSeederDrops : gClientDrops) += std::atol(last.c_str());
        }
    }
}

// The disk I/O choice for bare leechers: "posix" picks plain-file I/O, and anything else, or an
// unset variable, keeps libtorrent's default.
std::string bareDiskMode() {
    const char* v = std::getenv("TVF_BENCH_BARE_DISK");
    return v ? v : "";
}

// The settings of the bare client being run: "bare@name=value;..." in
// TVF_BENCH_CLIENTS runs a bare leecher with those on top of TVF_BENCH_BARE,
// side by side with the others.
std::string gBareVariant;

// Applies TVF_BENCH_BARE first and then gBareVariant, so the variant wins where both name the same
// setting. Commas become semicolons, so either separator works. Items without '=' are skipped, as
// are empty items such as the one an unset variable leaves; unknown names are reported and
// skipped.
lt::settings_pack applyBareSettings(lt::settings_pack s) {
    const char* v = std::getenv("TVF_BENCH_BARE");
    std::string all = std::string(v ? v : "") + ";" + gBareVariant;
    std::replace(all.begin(), all.end(), ',', ';');
    std::istringstream in(all);
    for (std::string item; std::getline(in, item, ';');) {
        auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        int id = lt::setting_by_name(name);
        if (id < 0) {
            std::fprintf(stderr, "no libtorrent setting %s\n", name.c_str());
            continue;
        }
        // The setting's type lies in the high bits of its id. Integers go through atoi, so a
        // non-number gives 0; booleans are true only for "1" or "true"; anything else is taken as
        // a string.
        if ((id & lt::settings_pack::type_mask) == lt::settings_pack::int_type_base) {
            s.set_int(id, std::atoi(value.c_str()));
        } else if ((id & lt::settings_pack::type_mask) == lt::settings_pack::bool_type_base) {
            s.set_bool(id, value == "1" || value == "true");
        } else {
            s.set_str(id, value);
        }
    }
    return s;
}

// Forks a libtorrent leecher with default settings plus applyBareSettings. The child sends its
// finish time back through a pipe. Meanwhile the parent polls in 10 ms steps, sampling memory, for
// at most 600 s.
Result bareLeecher(const Payload& pl, const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // Taken before fork, so `wall` includes forking and starting the session.
    double start = secondsNow();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        lt::settings_pack s;
        s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        s.set_bool(lt::settings_pack::enable_dht, false);
        s.set_bool(lt::settings_pack::enable_lsd, false);
        s.set_bool(lt::settings_pack::enable_upnp, false);
        s.set_bool(lt::settings_pack::enable_natpmp, false);
        // Status alerts are on so that torrent_finished_alert is delivered.
        s.set_int(lt::settings_pack::alert_mask, lt::alert_category::status);
        lt::session_params params(applyBareSettings(s));
        if (bareDiskMode() == "posix") params.disk_io_constructor = lt::posix_disk_io_constructor;
        lt::session ses(std::move(params));
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(pl.torrent);
        p.save_path = dir;
        ses.add_torrent(std::move(p));
        // No time limit in the child itself; the parent's deadline and its SIGKILL end it.
        for (bool done = false; !done;) {
            ses.wait_for_alert(std::chrono::milliseconds(100));
            std::vector<lt::alert*> alerts;
            ses.pop_alerts(&alerts);
            for (auto* a : alerts) {
                if (lt::alert_cast<lt::torrent_finished_alert>(a)) done = true;
            }
        }
        // Taken in the child on the same steady clock as r.start, so finished - start is the wall
        // time.
        double t = secondsNow();
        (void)!::write(fds[1], &t, sizeof t);
        // Stays alive so the parent can still read its /proc figures and its sockets' drop
        // counters.
        for (;;) ::pause();  // ended by the parent, which reads its figures first
    }
    ::close(fds[1]);
    ProcWatch w{pid};
    Result r;
    r.start = start;
    // Baseline CPU right after fork, before the child has done much; subtracting it leaves the
    // session's own work.
    double cpu0 = w.cpu();
    double deadline = start + 600;
    for (;;) {
        w.sample();
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 10) > 0) {
            double t = 0;
            // A short read, for example after the child died, leaves ok false.
            r.ok = ::read(fds[0], &t, sizeof t) == sizeof t;
            r.finished = t;
            noteSocketDrops();
            break;
        }
        // Past the deadline, the run counts as failed, but its CPU and memory are still recorded
        // below.
        if (secondsNow() > deadline) break;
    }
    // Forces one last sample regardless of the 20 ms limit, so the peaks include the end of the
    // run.
    w.lastSample = 0;
    w.sample();
    r.cpu = w.cpu() - cpu0;
    r.anonMiB = w.peakAnonKiB / 1024;
    r.rssMiB = w.peakRssKiB / 1024;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return r;
}

// ---------------------------------------------------------------------------
// The headless program: JSON lines on its standard input and output.

class Headless {
  public:
    // Writes preferences.json where the program will look for it, then starts the program with
    // --headless. Its standard input and output are pipes to us, its stderr goes to
    // home/stderr.log, and HOME and the XDG directories point into `home`, so each run starts from
    // a fresh state.
    Headless(const std::string& program, const std::string& home, const Json& prefs) {
        fs::create_directories(home + "/config/tovinfenn");
        std::ofstream(home + "/config/tovinfenn/preferences.json") << prefs.dump();
        int in[2], out[2];
        // Without the pipes there is nothing to measure, so the benchmark ends.
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int err = ::open((home + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(in[1]);
            ::close(out[0]);
            // XDG_CONFIG_HOME is home/config, matching the path where preferences.json was just
            // written.
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "--headless", nullptr);
            // Reached only if exec failed. The parent then reads end-of-file and its waits fail.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Closes the program's stdin first so it sees end-of-file, then gives it 60 s to leave on
    // SIGTERM before killing it. stdout is closed last, so the child never writes into a closed
    // pipe before it has been reaped.
    ~Headless() {
        if (toChild_ >= 0) ::close(toChild_);
        endProcess(pid_, 60);
        ::close(fromChild_);
    }
    pid_t pid() const { return pid_; }

    // One JSON object per line. The write result is ignored; main ignores SIGPIPE, so a program
    // that has died does not take the benchmark down with it.
    void send(const Json& line) {
        std::string s = line.dump() + "\n";
        (void)!::write(toChild_, s.data(), s.size());
    }
    // The next output line, or nullopt after `ms` without one (`idle` runs
    // meanwhile).
    std::optional<Json> next(int ms, const std::function<void()>& idle) {
        // Complete lines already buffered are returned first. Lines that are not JSON are dropped.
        // End-of-file or a read error returns nullopt at once, without waiting out `ms`.
        double until = secondsNow() + ms / 1000.0;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                Json j = Json::parse(line, nullptr, false);
                if (!j.is_discarded()) return j;
                continue;
            }
            // Runs at least every 10 ms or so while waiting, which is how memory keeps being
            // sampled during a download.
            if (idle) idle();
            double left = until - secondsNow();
            if (left <= 0) return std::nullopt;
            pollfd pfd{fromChild_, POLLIN, 0};
            // The poll is capped at 10 ms so `idle` keeps running. The +1 keeps a wait of under 1
            // ms from becoming a 0 ms poll that would spin.
            if (::poll(&pfd, 1, std::min(10, static_cast<int>(left * 1000) + 1)) > 0) {
                char chunk[65536];
                ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
                if (n <= 0) return std::nullopt;
                buf_.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    // Waits for a line `pred` accepts; false after `ms`.
    bool waitFor(int ms, const std::function<bool(const Json&)>& pred,
                 const std::function<void()>& idle = {}) {
        // Lines that `pred` rejects are consumed and lost. A nullopt from next before the
        // deadline, after end-of-file, makes this loop again until time runs out.
        double until = secondsNow() + ms / 1000.0;
        while (secondsNow() < until) {
            // Hands down only the time left, plus 1 ms, so a single call cannot run past the
            // overall deadline.
            auto j = next(static_cast<int>((until - secondsNow()) * 1000) + 1, idle);
            if (j && pred(*j)) return true;
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    // Bytes read but not yet split into lines; a partial line waits here for the rest.
    std::string buf_;
};

// Accepts a program line whose page is "UpdateDownloads" and whose first argument is a string
// holding a JSON array of records. It is true if any record has "completed": true. For example,
// args ["[{\"completed\":true}]"] matches.
bool isCompletedRecord(const Json& j) {
    if (j.value("page", "") != "UpdateDownloads" || !j["args"].is_array() || j["args"].empty()) {
        return false;
    }
    Json recs = Json::parse(j["args"][0].get<std::string>(), nullptr, false);
    if (!recs.is_array()) return false;
    for (const auto& r : recs) {
        if (r.is_object() && r.value("completed", false)) return true;
    }
    return false;
}

Json headlessPrefs(const std::string& dir, const std::string& diskMode, bool confirm) {
    Json prefs = {{"DHTRouters", Json::array()},
                  {"bindToInterface", "127.0.0.1"},
                  {"listenPort", 0},
                  {"downloadFolder", dir + "/dl"},
                  {"shouldConfirmTorrentAdd", confirm},
                  {"enableSystemTray", false}};
    if (!diskMode.empty()) prefs["diskIOMode"] = diskMode;
    return prefs;
}

// Waits up to 60 s for the program to say it is ready, takes the CPU baseline, then hands over the
// torrent file and waits up to 600 s for a completed record. The clock starts after start-up, so
// start-up is never counted.
Result headlessLeecher(const std::string& program, const Payload& pl, const std::string& dir,
                       const std::string& diskMode) {
    Headless app(program, dir, headlessPrefs(dir, diskMode, false));
    ProcWatch w{app.pid()};
    auto idle = [&] { w.sample(); };
    Result r;
    if (!app.waitFor(
            60000, [](const Json& j) { return j.value("shell", "") == "ready"; }, idle)) {
        return r;
    }
    double cpu0 = w.cpu();
    r.start = secondsNow();
    // args is an array holding one string, and that string itself holds JSON.
    app.send({{"id", 1}, {"call", "AddTorrent"}, {"args", {Json{{"file", pl.torrent}}.dump()}}});
    r.ok = app.waitFor(600000, isCompletedRecord, idle);
    // Taken when the completed line has been read, so it includes the time the program takes to
    // report and the pipe's delay.
    r.finished = secondsNow();
    noteSocketDrops();
    w.lastSample = 0;
    w.sample();
    r.cpu = w.cpu() - cpu0;
    r.anonMiB = w.peakAnonKiB / 1024;
    r.rssMiB = w.peakRssKiB / 1024;
    return r;
}

// The magnet link with the file selection window: OK a second after it
// opened, then until the download finished.
Result headlessMagnet(const std::string& program, const Payload& pl, const std::string& dir) {
    // The confirm flag is on, so adding the magnet opens the file selection window and the program
    // waits for an answer.
    Headless app(program, dir, headlessPrefs(dir, "", true));
    ProcWatch w{app.pid()};
    auto idle = [&] { w.sample(); };
    Result r;
    if (!app.waitFor(
            60000, [](const Json& j) { return j.value("shell", "") == "ready"; }, idle)) {
        return r;
    }
    r.start = secondsNow();
    // A magnet is handed over as "url", where a torrent file is handed over as "file".
    app.send({{"id", 1}, {"call", "AddTorrent"}, {"args", {Json{{"url", pl.magnet}}.dump()}}});
    std::string hash;
    // The confirm request carries the torrent's hash, which the answer below must echo back.
    if (!app.waitFor(
            60000,
            [&](const Json& j) {
                if (j.value("shell", "") != "confirmTorrentAdd") return false;
                hash = j.value("hash", "");
                return true;
            },
            idle)) {
        return r;
    }
    // The predicate never matches, so this just waits one second while still sampling. Any lines
    // that arrive meanwhile are dropped.
    app.waitFor(
        1000, [](const Json&) { return false; }, idle);
    r.okAt = secondsNow();
    // The OK press: the hash taken from the confirm request, with ok true.
    app.send({{"shell", "answerConfirm"}, {"hash", hash}, {"ok", true}});
    // No CPU or memory figures are kept here; only okAt and finished are used.
    r.ok = app.waitFor(600000, isCompletedRecord, idle);
    r.finished = secondsNow();
    noteSocketDrops();
    return r;
}

// ---------------------------------------------------------------------------
// qbittorrent-nox through its Web API on 127.0.0.1

std::string http(int port, const std::string& method, const std::string& path,
                 const std::string& contentType = "", const std::string& body = "") {
    // One blocking connection per request, with Connection: close. Returns the body, or an empty
    // string when the connection fails, the answer is not HTTP/1.x, or the headers never end.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    // Content-Length is always sent, 0 for a GET.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Loops because a write to a socket may take only part of the request.
    for (size_t off = 0; off < req.size();) {
        ssize_t n = ::write(fd, req.data() + off, req.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The answer ends after Content-Length bytes of body (the server may keep
    // the connection open regardless).
    std::string resp;
    char buf[65536];
    size_t bodyStart = std::string::npos, length = std::string::npos;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        resp.append(buf, static_cast<size_t>(n));
        if (bodyStart == std::string::npos) {
            auto end = resp.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            bodyStart = end + 4;
            std::string head = resp.substr(0, end);
            // Only the headers are lowercased, so Content-Length is found whatever its case; the
            // body is left as it is.
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            auto cl = head.find("content-length:");
            // 15 is the length of "content-length:"; strtoul skips the spaces after it.
            if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        }
        // Without a Content-Length, reading goes on until the server closes the connection.
        if (length != std::string::npos && resp.size() >= bodyStart + length) break;
    }
    ::close(fd);
    if (resp.rfind("HTTP/1.", 0) != 0 || bodyStart == std::string::npos) return {};
    // With no Content-Length, `length` is npos and substr takes the rest.
    return resp.substr(bodyStart, length);
}

// Binds port 0 on loopback, reads back the port the kernel chose, and closes the socket, so the
// port number can be handed to qbittorrent-nox.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Writes a qBittorrent.conf under dir/home and starts qbittorrent-nox with HOME there. It waits
// for the Web API, uploads the torrent, then polls the torrent list every 20 ms until a torrent is
// complete and in a seeding state, for at most 600 s.
Result qbtLeecher(const Payload& pl, const std::string& dir) {
    int webPort = freePort();
    int peerPort = freePort();
    // XDG_CONFIG_HOME in the child is home/.config, so this is where qbittorrent-nox reads its
    // configuration.
    fs::create_directories(dir + "/home/.config/qBittorrent");
    fs::create_directories(dir + "/dl");
    // Legal notice accepted so it starts without asking. DHT, LSD, PeX, UPnP and port forwarding
    // are off, it is bound to lo on the peer port chosen above, and it saves to dir/dl. The Web UI
    // is on loopback without authentication or CSRF checks, so the plain requests below are
    // accepted.
    std::ofstream(dir + "/home/.config/qBittorrent/qBittorrent.conf")
        << "[LegalNotice]\nAccepted=true\n\n"
           "[BitTorrent]\n"
           "Session\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
           "Session\\Interface=lo\nSession\\InterfaceName=lo\n"
           "Session\\InterfaceAddress=127.0.0.1\n"
           "Session\\Port="
        << peerPort << "\nSession\\DefaultSavePath=" << dir
        << "/dl\nSession\\TempPathEnabled=false\n\n"
           "[Network]\nPortForwardingEnabled=false\n\n"
           "[Preferences]\n"
           "Bittorrent\\DHT=false\nBittorrent\\LSD=false\nBittorrent\\PeX=false\n"
           "Connection\\UPnP=false\nConnection\\ResolvePeerCountries=false\n"
           "WebUI\\Address=127.0.0.1\nWebUI\\Port="
        << webPort
        << "\nWebUI\\LocalHostAuth=false\nWebUI\\UseUPnP=false\nWebUI\\CSRFProtection=false\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        // qbittorrent-nox's output goes to dir/qbt.log, which is removed with the run's directory.
        int log = ::open((dir + "/qbt.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::string home = dir + "/home";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        std::string web = "--webui-port=" + std::to_string(webPort);
        ::execlp("qbittorrent-nox", "qbittorrent-nox", web.c_str(), nullptr);
        _exit(127);
    }
    ProcWatch w{pid};
    Result r;
    // Up to 300 tries 100 ms apart, so about 30 s. If the Web API never answers, the add below
    // fails and is reported.
    for (int i = 0; i < 300 && http(webPort, "GET", "/api/v2/app/version").empty(); ++i) {
        w.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream tf(pl.torrent, std::ios::binary);
    std::string torrentBytes((std::istreambuf_iterator<char>(tf)),
                             std::istreambuf_iterator<char>());
    const std::string b = "tvfbenchboundary7d1a";
    // A multipart form with two parts: the torrent file as "torrents" and the save path as
    // "savepath". The boundary must not occur inside the torrent bytes.
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"torrents\"; "
                       "filename=\"t.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
                       torrentBytes + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"savepath\"\r\n\r\n" + dir +
                       "/dl\r\n--" + b + "--\r\n";
    // The baseline is taken after start-up, so only the download's CPU is counted.
    double cpu0 = w.cpu();
    r.start = secondsNow();
    std::string added =
        http(webPort, "POST", "/api/v2/torrents/add", "multipart/form-data; boundary=" + b, body);
    // Any answer that does not start with "Ok" means the torrent was not accepted; the run then
    // stays failed.
    if (added.rfind("Ok", 0) != 0) {
        std::fprintf(stderr, "qbittorrent-nox refused the torrent: %s\n", added.c_str());
    } else {
        double deadline = r.start + 600;
        double lastPoll = 0;
        while (secondsNow() < deadline) {
            w.sample();
            // The list is fetched at most every 20 ms; the 5 ms sleep lets memory sampling go on
            // between fetches.
            if (secondsNow() - lastPoll >= 0.02) {
                lastPoll = secondsNow();
                Json list =
                    Json::parse(http(webPort, "GET", "/api/v2/torrents/info"), nullptr, false);
                bool done = false;
                if (list.is_array()) {
                    for (const auto& t : list) {
                        // Finished: every piece checked, and seeding (or
                        // queued or paused as a seed).
                        std::string state = t.value("state", "");
                        if (std::getenv("TVF_BENCH_DEBUG")) {
                            std::fprintf(stderr, "qbt %.3f %s %.4f\n", secondsNow() - r.start,
                                         state.c_str(), t.value("progress", 0.0));
                        }
                        // Progress 1.0 alone could still be a torrent at the end of its checks. A
                        // seeding, queued or paused seed state shows the download is finished.
                        if (t.value("progress", 0.0) >= 1.0 &&
                            (state == "uploading" || state == "stalledUP" || state == "queuedUP" ||
                             state == "pausedUP" || state == "forcedUP")) {
                            done = true;
                        }
                    }
                }
                if (done) {
                    r.ok = true;
                    r.finished = secondsNow();
                    noteSocketDrops();
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    w.lastSample = 0;
    w.sample();
    r.cpu = w.cpu() - cpu0;
    r.anonMiB = w.peakAnonKiB / 1024;
    r.rssMiB = w.peakRssKiB / 1024;
    // 30 s of grace after SIGTERM before SIGKILL.
    endProcess(pid, 30);
    return r;
}

// ---------------------------------------------------------------------------
// Figures

// Not measured.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The figures of one run. NaN means not measured and prints as "-". Memory is 0 and utp -1 for a
// failed run.
struct Figures {
    double wall = kNone, connect = kNone, data = kNone, lag = kNone, cpu = kNone;
    long anon = 0, rss = 0;
    int utp = -1;
};

// Combines the client's own times with the seeder's samples. For example: start 100.00; a sample
// at 100.05 with 1 peer gives connect 0.05 s; the first upload at 100.10 and the last increase at
// 105.10 give data 5.00 s; a finish at 105.13 gives lag 30 ms.
Figures figuresOf(const Result& r, const std::vector<Sample>& s) {
    Figures f;
    // A failed run yields no figures at all, not even CPU or memory.
    if (!r.ok) return f;
    f.wall = r.finished - r.start;
    f.cpu = r.cpu;
    f.anon = r.anonMiB;
    f.rss = r.rssMiB;
    double firstByte = -1, lastByte = -1;
    for (const auto& x : s) {
        if (std::isnan(f.connect) && x.peers > 0) {
            f.connect = x.t - r.start;
            f.utp = x.utp;
        }
        // Samples taken before the transport was known carry -1 and are skipped, so the last known
        // transport is kept.
        if (x.utp >= 0) f.utp = x.utp;
        if (firstByte < 0 && x.up > 0) firstByte = x.t;
    }
    for (size_t i = 1; i < s.size(); ++i) {
        // Only a rise of the counter counts as a byte sent, so a sample written for a change in
        // the peer count alone does not move lastByte.
        if (s[i].up > s[i - 1].up) lastByte = s[i].t;
    }
    if (firstByte >= 0 && lastByte >= 0) f.data = lastByte - firstByte;
    if (lastByte >= 0) f.lag = r.finished - lastByte;  // may be a little below 0 over uTP
    return f;
}

// Drops NaN values first and returns the upper middle value of an even count: {1, 2, 3, 4} gives
// 3. If nothing is left, it returns NaN.
double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return kNone;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// NaN prints as "-". Anything else goes through the printf format into at most 31 characters.
std::string num(double v, const char* fmt = "%.2f") {
    if (std::isnan(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// ---------------------------------------------------------------------------
// Connect study: how long a libtorrent leecher with the program's connection
// settings (100 ms session tick, uTP connect time-out `utpMs`) takes from
// adding the torrent to a finished handshake, and over which transport.

struct Connect {
    // Plain data, sent back raw through a pipe. NaN seconds means no finished handshake within 10
    // s.
    double seconds = kNone;
    int utp = -1;
};

// Forks a leecher with a 100 ms tick and the given uTP connect time-out. If `viaTracker` is false,
// it drops the torrent's trackers and dials the seeder with connect_peer instead. It checks the
// peer list every 2 ms for up to 10 s and stops at the first peer past connecting and handshake.
Connect connectOnce(const Payload& pl, const std::string& dir, int utpMs, bool viaTracker,
                    int seederPort) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        lt::settings_pack s;
        s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        s.set_bool(lt::settings_pack::enable_dht, false);
        s.set_bool(lt::settings_pack::enable_lsd, false);
        s.set_bool(lt::settings_pack::enable_upnp, false);
        s.set_bool(lt::settings_pack::enable_natpmp, false);
        s.set_int(lt::settings_pack::tick_interval, 100);
        s.set_int(lt::settings_pack::utp_connect_timeout, utpMs);
        // applyBareSettings goes last, so TVF_BENCH_BARE can override the tick and the time-out,
        // as the printed heading says.
        lt::session ses{lt::session_params(applyBareSettings(s))};
        auto ti = std::make_shared<lt::torrent_info>(pl.torrent);
        if (!viaTracker) ti->clear_trackers();
        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = dir;
        double start = secondsNow();
        lt::torrent_handle h = ses.add_torrent(std::move(p));
        if (!viaTracker) {
            h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                            static_cast<unsigned short>(seederPort)});
        }
        Connect c;
        while (secondsNow() < start + 10) {
            std::vector<lt::peer_info> peers;
            h.get_peer_info(peers);
            for (const auto& pi : peers) {
                if (pi.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
                // If several peers are connected, the last one in the list sets the figures.
                c.seconds = secondsNow() - start;
                c.utp = (pi.flags & lt::peer_info::utp_socket) ? 1 : 0;
            }
            if (!std::isnan(c.seconds)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)!::write(fds[1], &c, sizeof c);
        _exit(0);
    }
    ::close(fds[1]);
    Connect c;
    (void)!::read(fds[0], &c, sizeof c);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return c;
}

// For each of the five uTP time-outs, each kind of seeder and each way of finding the peer (20
// rows), this runs `rounds` connects, each against a fresh seeder. Each row prints the median, the
// maximum, and how many of the successful connects ran over uTP.
int connectStudy(const Payload& pl, const std::string& root, const std::string& data, int trackerFd,
                 int rounds) {
    std::printf(
        "\n== connect: add -> handshake done, libtorrent with a 100 ms tick (unless TVF_BENCH_BARE "
        "sets one), median of %d\n",
        rounds);
    std::printf("%-9s %-10s %-13s %9s %9s %9s\n", "uTP ms", "seeder", "peer from", "median s",
                "max s", "over uTP");
    int runId = 0;
    // uTP connect time-outs in milliseconds.
    for (int utpMs : {3000, 500, 300, 250, 150}) {
        for (bool utp : {false, true}) {
            for (bool viaTracker : {true, false}) {
                std::vector<double> secs;
                int overUtp = 0, n = 0;
                for (int r = 0; r < rounds; ++r) {
                    std::string dir = root + "/c" + std::to_string(runId++);
                    fs::create_directories(dir);
                    SeederRun seeder = startSeeder(pl, data, utp, trackerFd, dir + "/samples");
                    Connect c = connectOnce(pl, dir, utpMs, viaTracker, seeder.port);
                    // Stopped only to end the seeder; its samples are not used here.
                    seeder.stop();
                    fs::remove_all(dir);
                    secs.push_back(c.seconds);
                    if (!std::isnan(c.seconds)) {
                        ++n;
                        overUtp += c.utp == 1;
                    }
                }
                double mx = kNone;
                for (double x : secs) {
                    // Any comparison with NaN is false, so the first real value replaces the
                    // initial NaN, and after that only larger values do.
                    if (!std::isnan(x) && !(x <= mx)) mx = x;
                }
                std::printf("%-9d %-10s %-13s %9s %9s %6d/%d\n", utpMs,
                            utp ? "TCP+uTP" : "TCP only", viaTracker ? "tracker" : "connect_peer",
                            num(median(secs), "%.3f").c_str(), num(mx, "%.3f").c_str(), overUtp, n);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

// Loopback only: a network namespace of our own with nothing but lo, up.
bool isolateNetwork() {
    // A new network namespace starts with only lo, and lo is down. Every process forked later
    // inherits it, so the clients can reach nothing but loopback.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads lo's flags, then sets them again with up and running added.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Parses the arguments, isolates the network, and opens the tracker socket that every seeder will
// inherit. It writes both payloads, then runs either the connect study or the full matrix of
// seeders, payloads, rounds and clients, followed by the magnet rounds.
int main(int argc, char** argv) {
    bool connectOnly = argc > 1 && std::string(argv[1]) == "connect";
    if (connectOnly) {
        --argc;
        ++argv;
    }
    // The default MiB is 1 in connect mode and 1024 otherwise; an argument that is not a number
    // gives 0.
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : (connectOnly ? 1 : 1024);
    int rounds = argc > 2 ? std::atoi(argv[2]) : (connectOnly ? 7 : 3);
    std::string diskMode = argc > 3 ? argv[3] : "";
    std::string program = TOVINFENN_HEADLESS_PATH;
    if (!isolateNetwork()) {
        std::fprintf(stderr, "needs root for a loopback-only network namespace (unshare)\n");
        return 2;
    }
    // `command -v` exits with 0 only when it finds the command.
    bool haveQbt = std::system("command -v qbittorrent-nox >/dev/null") == 0;
    if (!haveQbt) std::fprintf(stderr, "qbittorrent-nox is not installed: left out\n");
    // Writes to a closed pipe or socket then fail with EPIPE instead of ending the benchmark.
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/tvf-e2e-XXXXXX";
    std::string root = mkdtemp(tmpl);
    // Made once, before the payloads, because its port goes into the announce URL of both
    // torrents. Every seeder child inherits it and serves it, and the parent never accepts on it.
    int trackerFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (::bind(trackerFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(trackerFd, 16) != 0 ||
        ::getsockname(trackerFd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        return 1;
    }
    std::string announce = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/announce";

    std::string data = root + "/seed";
    std::printf("writing %lld MiB twice (1 file; 200 files)...\n", static_cast<long long>(mib));
    std::fflush(stdout);
    // mib << 20 turns MiB into bytes: 1024 becomes 1073741824. Both payloads go into `data`, which
    // is also every seeder's save path.
    std::vector<Payload> payloads = {makePayload(data, "single.bin", mib << 20, 1, announce),
                                     makePayload(data, "many", mib << 20, 200, announce)};
    if (connectOnly) {
        // The connect study uses only the single-file payload.
        int rc = connectStudy(payloads[0], root, data, trackerFd, rounds);
        fs::remove_all(root);
        return rc;
    }
    std::printf("headless program: %s (disk I/O: %s)\n", program.c_str(),
                diskMode.empty() ? "its default" : diskMode.c_str());

    std::vector<std::string> clients = {"bare", "headless"};
    if (haveQbt) clients.push_back("qbt");
    // The variable replaces the whole list, the qbittorrent-nox check included.
    if (const char* only = std::getenv("TVF_BENCH_CLIENTS")) {  // e.g. "bare,headless"
        clients.clear();
        std::istringstream in(only);
        for (std::string c; std::getline(in, c, ',');) clients.push_back(c);
    }
    int runId = 0;
    // A numbered directory per run. The counter is shared with the magnet rounds, so their
    // directories never collide.
    auto runDir = [&] {
        std::string d = root + "/run" + std::to_string(runId++);
        fs::create_directories(d);
        return d;
    };

    std::vector<bool> seederKinds = {false, true};  // speaks uTP
    // Any value other than "tcp" or "utp" keeps both seeders.
    if (const char* k = std::getenv("TVF_BENCH_SEEDERS"); k && std::string(k) == "tcp") {
        seederKinds = {false};
    } else if (k && std::string(k) == "utp") {
        seederKinds = {true};
    }
    for (bool utp : seederKinds) {
        for (const auto& pl : payloads) {
            std::printf("\n== seeder %s, %s, %lld MiB\n", utp ? "TCP+uTP" : "TCP only",
                        pl.label.c_str(), static_cast<long long>(mib));
            std::printf("%-3s %-9s %7s %8s %7s %7s %6s %6s %6s %4s %7s %8s\n", "rnd", "client",
                        "wall s", "connect", "data s", "lag ms", "cpu s", "anonMB", "rssMB", "utp",
                        "udpDrop", "seedDrop");
            std::map<std::string, std::vector<Figures>> all;
            for (int r = 0; r < rounds; ++r) {
                for (size_t k = 0; k < clients.size(); ++k) {
                    // The client order moves by one each round. With three clients: round 0 runs
                    // bare, headless, qbt; round 1 runs headless, qbt, bare; round 2 runs qbt,
                    // bare, headless. No client always runs first.
                    const std::string& c = clients[(k + r) % clients.size()];
                    std::string dir = runDir();
                    SeederRun seeder = startSeeder(pl, data, utp, trackerFd, dir + "/samples");
                    // noteSocketDrops uses this port to tell the seeder's UDP sockets from the
                    // client's.
                    gSeederPort = seeder.port;
                    gSeederDrops = gClientDrops = -1;
                    Result res;
                    // A client name matching none of these leaves `res` failed, and its row prints
                    // dashes.
                    if (c == "bare") res = bareLeecher(pl, dir);
                    if (c.rfind("bare@", 0) == 0) {
                        // The variant is read by applyBareSettings inside the forked leecher and
                        // is cleared right after, so other clients never see it.
                        gBareVariant = c.substr(5);
                        res = bareLeecher(pl, dir);
                        gBareVariant.clear();
                    }
                    if (c == "headless") res = headlessLeecher(program, pl, dir, diskMode);
                    if (c == "qbt") res = qbtLeecher(pl, dir);
                    // The seeder is stopped only after the client has finished, so its samples
                    // cover the whole run.
                    Figures f = figuresOf(res, seeder.stop());
                    all[c].push_back(f);
                    std::printf(
                        "%-3d %-9s %7s %8s %7s %7s %6s %6ld %6ld %4s %7ld %8ld\n", r, c.c_str(),
                        num(f.wall).c_str(), num(f.connect, "%.3f").c_str(), num(f.data).c_str(),
                        num(f.lag * 1000, "%.0f").c_str(), num(f.cpu).c_str(), f.anon, f.rss,
                        f.utp < 0 ? "-" : (f.utp ? "yes" : "no"), gClientDrops, gSeederDrops);
                    std::fflush(stdout);
                    // Removes the run's downloaded copy and logs before the next run, so disk use
                    // does not grow.
                    fs::remove_all(dir);
                }
            }
            std::printf("median:\n");
            std::map<std::string, double> wall;
            for (const auto& c : clients) {
                // The median of one field over this client's rounds; NaN rounds are ignored.
                auto pick = [&](auto field) {
                    std::vector<double> v;
                    for (const auto& f : all[c]) v.push_back(field(f));
                    return median(v);
                };
                wall[c] = pick([](const Figures& f) { return f.wall; });
                std::printf(
                    "    %-9s %7s %8s %7s %7s %6s %6s %6s\n", c.c_str(), num(wall[c]).c_str(),
                    num(pick([](const Figures& f) { return f.connect; }), "%.3f").c_str(),
                    num(pick([](const Figures& f) { return f.data; })).c_str(),
                    num(pick([](const Figures& f) { return f.lag * 1000; }), "%.0f").c_str(),
                    num(pick([](const Figures& f) { return f.cpu; })).c_str(),
                    num(pick([](const Figures& f) { return double(f.anon); }), "%.0f").c_str(),
                    num(pick([](const Figures& f) { return double(f.rss); }), "%.0f").c_str());
            }
            // operator[] reads a client that was not run as 0 and a client that always failed as
            // NaN; neither passes > 0, so ratios appear only when both took part.
            if (wall["bare"] > 0 && wall["headless"] > 0) {
                std::printf("wall headless/bare %.2f", wall["headless"] / wall["bare"]);
                if (wall.count("qbt") && wall["qbt"] > 0) {
                    std::printf("   headless/qbt %.2f   qbt/bare %.2f",
                                wall["headless"] / wall["qbt"], wall["qbt"] / wall["bare"]);
                }
                std::printf("\n");
            }
            std::fflush(stdout);
        }
    }

    // Only the exact value "0" skips the magnet rounds.
    if (const char* m = std::getenv("TVF_BENCH_MAGNET"); m && std::string(m) == "0") {
        fs::remove_all(root);
        return 0;
    }
    // The magnet link with the file selection window, from the dual seeder.
    std::printf(
        "\n== magnet link with the file selection window (OK 1 s after it opened), "
        "seeder TCP+uTP, 1 file\n");
    std::vector<double> okToFirst;
    for (int r = 0; r < rounds; ++r) {
        std::string dir = runDir();
        // Always the dual seeder and the single-file payload.
        SeederRun seeder = startSeeder(payloads[0], data, true, trackerFd, dir + "/samples");
        Result res = headlessMagnet(program, payloads[0], dir);
        auto s = seeder.stop();
        double first = kNone;
        int64_t atOk = 0;
        for (const auto& x : s) {
            // The upload counter as of the last sample at or before the OK press.
            if (x.t <= res.okAt) atOk = x.up;
            // The first block is the first sample after OK that shows 16384 more bytes uploaded,
            // the usual BitTorrent block size. For example, atOk 0 and a sample 0.042 s after OK
            // showing 16384 give 0.042 s. When OK never happened, okAt stays 0 and the result is
            // NaN.
            if (res.okAt > 0 && x.t > res.okAt && x.up >= atOk + 16384) {
                first = x.t - res.okAt;
                break;
            }
        }
        okToFirst.push_back(first);
        std::printf("round %d: OK -> first block %s s, OK -> finished record %s s\n", r,
                    num(first, "%.3f").c_str(),
                    num(res.ok ? res.finished - res.okAt : kNone).c_str());
        std::fflush(stdout);
        fs::remove_all(dir);
    }
    std::printf("OK -> first block, median %s s\n", num(median(okToFirst), "%.3f").c_str());
    fs::remove_all(root);
    return 0;
}
