// Creating the session and the controller, listening, pausing, VPN-only mode.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <sys/stat.h>
#include <fstream>
#include <tuple>
#include <vector>

#include "common/preferences.h"
#include "engine/alert_masks.h"
#include "engine/disk/disk_modes.h"
#include "engine/preference_keys.h"
#include "engine/status_entry.h"
#include "engine/store_av_cache.h"
#include "engine/torrent_engine.h"
#include "media/av_metadata_reader.h"
#include "media/play_list.h"
#include "store/list_journal.h"
#include "store/torrent_data.h"
#include "system/log.h"
#include "system/network/udp_receive_buffer.h"

namespace tvf {

namespace lt = libtorrent;

// Upper bound, in bytes, for the saved session state file; a larger file is refused by
// libtorrent__load_file with metadata_too_large and the session starts without saved DHT state.
constexpr int64_t kSessionStateSizeLimit = 8000000;
constexpr const char* kSessionStateFile = ".session_state";

// The queue is created on first call and never deleted, so it remains usable while other static
// objects are destroyed at exit.
SerialQueue& ltQueue() {
    static SerialQueue* q = new SerialQueue("com.halvorn.TovinFenn.ltqueue");
    return *q;
}

// VPN checks and pause/resume decisions are serialized on this queue, so a check and the pause it
// leads to run as one step.
SerialQueue& vpnQueue() {
    static SerialQueue* q = new SerialQueue("com.halvorn.TovinFenn.vpnqueue");
    return *q;
}

// Keeps the numeric value, the category name and the message text of a boost error in the engine's
// own error type.
TVFError ec2err(const boost::system::error_code& ec) {
    return TVFError(ec.value(), ec.category().name(), ec.message());
}

// Returns 0 on success (also for an empty file, with buf emptied), -1 when the path can't be
// stat'ed or opened, is a directory or has no size, -2 when it is over `limit` bytes, and -3 on a
// short read; a failing stat returns before `ec` is touched.
int libtorrent__load_file(const std::string& path, std::vector<char>& buf,
                          boost::system::error_code& ec, int64_t limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    ec.clear();
    if (S_ISDIR(st.st_mode)) {
        ec.assign(EISDIR, boost::system::system_category());
        return -1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ec.assign(errno ? errno : EIO, boost::system::system_category());
        return -1;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) {
        ec.assign(EIO, boost::system::system_category());
        return -1;
    }
    if (size > limit) {
        ec = lt::errors::metadata_too_large;
        return -2;
    }
    buf.resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    in.seekg(0, std::ios::beg);
    in.read(buf.data(), size);
    if (in.gcount() != size) {
        if (!ec) ec.assign(EIO, boost::system::system_category());
        return -3;
    }
    return 0;
}

// Static form: the state path is derived from a download folder before any engine exists, as
// createSession needs it.
std::string TVFennTorrent::sessionStatePathForDownloadFolder(const std::string& folder) {
    return resumeDirectory(folder) + "/" + kSessionStateFile;
}

std::string TVFennTorrent::sessionStatePath() const {
    return m_strResumeDir.get() + "/" + kSessionStateFile;
}

namespace {

// "host:port,host:port" from the stored [[host, port], ...] list; entries
// that are not a name and a port are skipped.
std::string dhtBootstrapNodes(const Json& routers) {
    // Example: [["node", 6881], ["::1", 6881]] yields "node:6881,[::1]:6881"; hosts with a comma
    // or space are dropped because they would split the comma-separated list.
    std::string out;
    if (!routers.is_array()) return out;
    for (const auto& entry : routers) {
        if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string() ||
            !entry[1].is_number_integer()) {
            continue;
        }
        std::string host = entry[0].get<std::string>();
        long long port = entry[1].get<long long>();
        if (host.empty() || host.find_first_of(", ") != std::string::npos || port <= 0 ||
            port > 65535) {
            continue;
        }
        if (!out.empty()) out += ',';
        // A bare IPv6 literal is bracketed so its colons are not read as the port separator.
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        out += host + ":" + std::to_string(port);
    }
    return out;
}

// The listen_interfaces text for one port on one interface or address, or on
// every interface when `iface` is empty.
std::string listenInterfaces(const std::string& iface, int port) {
    std::string p = std::to_string(port);
    if (iface.empty()) return "0.0.0.0:" + p + ",[::]:" + p;
    if (iface.find(':') != std::string::npos && iface.front() != '[') {
        return "[" + iface + "]:" + p;
    }
    return iface + ":" + p;
}

}  // namespace

std::unique_ptr<lt::session> TVFennTorrent::createSession() {
    PreferenceStore& p = prefs();
    lt::settings_pack pack;
    // The user agent and the fingerprint below are set before and after the preference defaults;
    // applyUserDefaultsToSessionSettings and applyAppDefaultsToSessionSettings may replace the
    // agent.
    pack.set_str(lt::settings_pack::user_agent, "libtorrent/1.0.9.0");
    applyUserDefaultsToSessionSettings(pack);
    applyAppDefaultsToSessionSettings(pack);
    pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("LT", 1, 0, 0, 0));
    // Port mapping and local discovery are never started; the DHT starts
    // once the session listens.
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    // An empty interface list keeps the new session from opening any socket; listen() sets the
    // real list after the engine is built.
    pack.set_str(lt::settings_pack::listen_interfaces, "");
    // Exactly the stored port: no neighbour ports, no port the system picks.
    pack.set_int(lt::settings_pack::max_retry_port_bind, 0);
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, dhtBootstrapNodes(p.object(pkDHTRouters)));
    // A narrower start-time mask; initWithSession switches to the full kAlertMask once the session
    // exists.
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(kAlertMaskAtStart));

    lt::session_params params;
    // The saved session state carries the DHT's node table between runs.
    std::string folder = p.stringForKey(pkDownloadFolder);
    // Uses the same fallback folder as the rest of the engine, so the state file is found where
    // the previous run wrote it.
    if (folder.empty()) folder = getDefaultDownloadFolder();
    std::string statePath = sessionStatePathForDownloadFolder(folder);
    std::vector<char> buf;
    boost::system::error_code ec;
    int r = libtorrent__load_file(statePath, buf, ec, kSessionStateSizeLimit);
    // A missing file fails in stat without setting `ec`, which is still zero from its declaration,
    // so a first run logs nothing; an oversized file or a read error is logged and the session
    // starts fresh.
    if (r != 0 && ec.value() != 0 && ec.value() != -1) {
        logError("Can't load session state from file %@, error code: %d ", statePath, ec.value());
    } else if (r == 0 && !buf.empty()) {
        lt::error_code dec;
        int pos = 0;
        // Depth is capped at 1000 and tokens at 1000000; a decode error drops the saved state
        // silently.
        lt::bdecode_node node = lt::bdecode(buf, dec, &pos, 1000, 1000000);
        if (!dec) {
            // Only the DHT part is taken; saved settings are discarded because `pack`, built from
            // preferences, is what the session gets.
            lt::session_params saved = lt::read_session_params(node, lt::session::save_dht_state);
            params.dht_state = std::move(saved.dht_state);
        }
    }
    params.settings = std::move(pack);
    // The disk I/O backend is chosen by the stored mode text, one of those listed in
    // engine/disk/disk_modes.h.
    params.disk_io_constructor = disk::diskIOConstructor(p.stringForKey(pkDiskIOMode));
    return std::make_unique<lt::session>(std::move(params));
}

std::shared_ptr<TVFennTorrent> TVFennTorrent::initWithSession(
    lt::session* session, std::weak_ptr<TVFEngineDelegate> delegate) {
    std::shared_ptr<TVFennTorrent> e(new TVFennTorrent());
    e->self_ = e;
    e->m_ses = session;
    e->appDelegate = std::move(delegate);
    // The engine is unusable without its folders, so the caller gets nullptr and must handle it.
    if (!e->saveAppDirs()) return nullptr;
    e->applySavedSettingsToSession();
    e->setLtData(TVFennTorrentData::init());
    e->avMetadataReader =
        TVFAVMetadataReader::avMetadataReaderWithCacheDir(e->m_strCacheFolder.get());
    std::weak_ptr<TVFennTorrent> weak = e;
    // The play list's page callback holds only a weak pointer, so it does not keep the engine
    // alive and does nothing once the engine is gone; only the first argument, if any, is passed
    // on.
    e->playList = std::make_shared<TVFPlayList>(
        e->avMetadataReader, makeStoreAvFileCache(weak),
        [weak](const std::string& function, const std::vector<std::string>& args) {
            if (auto engine = weak.lock()) {
                engine->callPage(function,
                                 args.empty() ? std::nullopt : std::optional<std::string>(args[0]));
            }
        });
    // Resume-alert and list-save bookkeeping start from zero for the new engine.
    e->iResumeAlerts = 0;
    e->mustQuit = false;
    e->torrentListLastSaved.set(std::nullopt);
    e->torrentListSaveRequests = 0;
    e->torrentListSaveRequestsQueued = 0;
    if (session) {
        lt::settings_pack pack;
        // Full alert mask replaces the narrower start mask now that the engine will consume
        // alerts.
        pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(kAlertMask));
        session->apply_settings(pack);
        // The peer class filter is fixed before listen(), so the first incoming peers already fall
        // under the speed limits.
        limitEveryPeer(*session);
        e->makeRoomForAlerts(0);
        e->listen();
        lt::settings_pack dht;
        dht.set_bool(lt::settings_pack::enable_dht, true);
        session->apply_settings(dht);
    }
    // Checked and paused in one step on the VPN queue: the observer's first
    // report is evaluated there too, so a VPN seen in between is never missed
    // (which would leave the session paused with the VPN up).
    vpnQueue().sync([&] {
        auto d = e->delegate();
        // With VPN-only mode on, a missing delegate counts as no VPN, so the session is paused.
        if (e->vpnTrafficEnabled && !(d && d->isVpnConnected())) e->p_pauseSession(true);
    });
    e->getPlayItemsFromDwnFolder();
    return e;
}

void TVFennTorrent::limitEveryPeer(lt::session& session) {
    // libtorrent puts peers on local networks and loopback in a class of
    // their own, outside the global class that carries the speed limits, so
    // a peer next door downloaded at full speed whatever the settings said.
    // Every peer is in the global class; local ones keep their own class too
    // (always unchoked, a larger share of the connection limit).
    lt::ip_filter classes = session.get_peer_class_filter();
    // Peer class filter flags are a bitmask indexed by class id; this is the bit of the global
    // class.
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    std::vector<std::tuple<lt::address, lt::address, std::uint32_t>> ranges;
    auto [v4, v6] = classes.export_filter();
    for (const auto& r : v4)
        ranges.emplace_back(lt::address(r.first), lt::address(r.last), r.flags | global);
    for (const auto& r : v6)
        ranges.emplace_back(lt::address(r.first), lt::address(r.last), r.flags | global);
    // Re-adding a range with the same bounds overwrites its flags; e.g. a range holding only the
    // local class bit now holds local plus global.
    for (const auto& [first, last, flags] : ranges) classes.add_rule(first, last, flags);
    session.set_peer_class_filter(classes);
}

// Defaults use the system clock and the shared work pool; setListSaveTiming lets callers replace
// both before list saves are scheduled.
TVFennTorrent::TVFennTorrent()
    : clock_([] { return std::chrono::system_clock::now(); }),
      scheduleAfter_([](std::chrono::milliseconds delay, Task task) {
          WorkPool::shared().submitAfter(delay, std::move(task));
      }) {}

TVFennTorrent::~TVFennTorrent() = default;

void TVFennTorrent::setListSaveTiming(ClockFn clock, ScheduleFn schedule) {
    clock_ = std::move(clock);
    scheduleAfter_ = std::move(schedule);
}

void TVFennTorrent::applySavedSettingsToSession() {
    if (m_ses) {
        lt::settings_pack pack;
        // Same composition as in createSession, but without listen or DHT switches, so applying it
        // does not reopen sockets or stop the DHT.
        pack.set_str(lt::settings_pack::user_agent, "libtorrent/1.0.9.0");
        applyUserDefaultsToSessionSettings(pack);
        applyAppDefaultsToSessionSettings(pack);
        // The routers replace libtorrent's own bootstrap list entirely.
        pack.set_str(lt::settings_pack::dht_bootstrap_nodes,
                     dhtBootstrapNodes(prefs().object(pkDHTRouters)));
        m_ses->apply_settings(pack);
    }
    // Runs even without a session, so the VPN observer and the flag are set up either way.
    changeVpnTrafficEnabled(prefs().boolForKey(pkEnableVPNTraffic));
}

std::optional<std::string> TVFennTorrent::saveAndApplyUserSettings(const Json& values) {
    auto failed = saveUserSettings(values);
    if (failed || !m_ses) return failed;
    // Starts from the live settings so only the user-facing keys change and the listen, DHT and
    // alert settings stay as they are.
    lt::settings_pack pack = m_ses->get_settings();
    applyUserDefaultsToSessionSettings(pack);
    m_ses->apply_settings(pack);
    return std::nullopt;
}

void TVFennTorrent::listen() {
    PreferenceStore& p = prefs();
    long long port = p.integerForKey(pkListenPort);
    std::string iface = p.stringForKey(pkBindToInterface);
    // A comma or space in the interface would split the listen_interfaces list into extra entries,
    // so it is refused before anything is applied.
    if (port < 0 || port > 65535 || iface.find_first_of(", ") != std::string::npos) {
        logError("Can't start session, error code: %d", static_cast<int>(EINVAL));
        return;
    }
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 listenInterfaces(iface, static_cast<int>(port)));
    // Outgoing connections leave from the same interface.
    if (!iface.empty()) pack.set_str(lt::settings_pack::outgoing_interfaces, iface);
    m_ses->apply_settings(pack);

    // libtorrent opens its sockets asynchronously: wait for the outcome so a
    // failure is reported now, as the start of the engine.
    const size_t expected = iface.empty() ? 2 : 1;
    size_t answered = 0;
    bool anySucceeded = false;
    std::vector<lt::error_code> failures;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Gives up after 5 seconds in 200 ms waits; sockets that have not answered by then are neither
    // counted nor reported.
    while (answered < expected && std::chrono::steady_clock::now() < deadline) {
        m_ses->wait_for_alert(std::chrono::milliseconds(200));
        std::vector<lt::alert*> alerts;
        m_ses->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
                // Every success alert is offered here, including the UDP ones that are not counted
                // below.
                widenUdpReceiveBuffer(*ok);
                if (ok->socket_type == lt::socket_type_t::tcp) {
                    ++answered;
                    anySucceeded = true;
                }
            } else if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(a)) {
                if (failed->socket_type == lt::socket_type_t::tcp) {
                    ++answered;
                    failures.push_back(failed->error);
                }
            }
        }
    }
    // Without a given interface, an IPv6-less machine failing on [::] is not
    // an error as long as IPv4 listens.
    if (!failures.empty() && !(iface.empty() && anySucceeded)) {
        logError("Can't start session, error code: %d", failures.front().value());
    }
}

void TVFennTorrent::widenUdpReceiveBuffer(const lt::listen_succeeded_alert& a) {
    // Only uTP sockets are UDP; TCP listen alerts return here unchanged.
    if (a.socket_type != lt::socket_type_t::utp) return;
    std::string address = a.address.to_string();
    UdpBufferResult r = enlargeUdpReceiveBuffer(address, a.port, kUdpReceiveBufferBytes);
    if (!r.found) {
        logWarn("UDP socket %s:%d not found to size its receive buffer", address, a.port);
    } else if (r.after != r.before) {
        logInfo("UDP receive buffer on %s:%d: %d bytes, was %d", address, a.port, r.after,
                r.before);
    }
}

void TVFennTorrent::pauseSession(bool pause) {
    // Public entry: runs the pause on the VPN queue so it can't interleave with a VPN check.
    vpnQueue().sync([&] { p_pauseSession(pause); });
}

void TVFennTorrent::p_pauseSession(bool pause) {
    if (!m_ses) return;
    bool paused = m_ses->is_paused();
    if (pause && !paused) {
        m_ses->pause();
    } else if (!pause && paused) {
        m_ses->resume();
    }
    // Any explicit pause or resume clears the VPN warning flag.
    vpnWarningVisible = false;
}

void TVFennTorrent::changeVpnTrafficEnabled(bool enabled) {
    vpnQueue().sync([&] { p_changeVpnTrafficEnabled(enabled); });
}

void TVFennTorrent::p_changeVpnTrafficEnabled(bool enabled) {
    // The flag is set before observing starts, so the re-check at the end sees the new mode.
    vpnTrafficEnabled = enabled;
    if (auto d = delegate()) {
        if (enabled) {
            d->observeVPNChanges();
        } else {
            d->unobserveVPNChanges();
        }
    }
    vpnChanged();
}

void TVFennTorrent::vpnChanged() {
    vpnQueue().sync([&] { p_vpnChanged(); });
}

void TVFennTorrent::p_vpnChanged() {
    auto d = delegate();
    bool connected = d && d->isVpnConnected();
    // With VPN-only mode off, the session is resumed whatever the VPN state.
    if (!vpnTrafficEnabled) {
        pauseSession(false);
        return;
    }
    if (!connected) {
        // Without a VPN the session is not paused here; only the warning is raised on the page and
        // the current pause state is kept.
        vpnWarningVisible = true;
        if (d) d->callJsOnMainThreadWithArgs(NKTJSCallArgs("ShowVPNWarning"));
        return;
    }
    // A connected VPN resumes the session directly, without clearing the warning flag the way
    // p_pauseSession does.
    if (m_ses && m_ses->is_paused()) m_ses->resume();
}

}  // namespace tvf
