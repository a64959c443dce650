/*
 * Keeps the set of VPN services up to date from rtnetlink. attach opens an event socket and a
 * query socket, queues a full update and starts a reader thread. The reader turns each batch of
 * events into a list of changed interfaces, or into a full update after lost messages, and queues
 * it on the shared serial queue. Each update dumps the current state, judges interfaces, stores
 * the new set in Core and notifies the observer. detach marks the session, wakes the reader
 * through an eventfd and joins it.
 */
#include "system/network/network_observer.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "system/log.h"
#include "system/network/host_facts.h"
#include "system/network/rtnetlink.h"
#include "system/network/vpn_type.h"

namespace tvf {

// State shared with the updates on the observer queue, so that they never
// depend on the lifetime of the NKTNetworkObserver itself.
struct NKTNetworkObserver::Core {
    NetworkObserverOptions options;
    mutable std::mutex mutex;
    // Replaced as a whole and never edited in place, so readers keep a consistent set without
    // holding the lock.
    std::shared_ptr<const VpnServices> services;
    std::weak_ptr<NKTVpnConnectionsObserver> observer;

    std::shared_ptr<const VpnServices> getServices() const {
        std::lock_guard lock(mutex);
        return services;
    }
    void setServices(std::shared_ptr<const VpnServices> s) {
        std::lock_guard lock(mutex);
        services = std::move(s);
    }
    std::shared_ptr<NKTVpnConnectionsObserver> lockObserver() const {
        std::lock_guard lock(mutex);
        return observer.lock();
    }
};

// One attachment: its sockets, its reader thread and the detached mark that
// the updates it queued check before doing anything.
struct NKTNetworkObserver::Session {
    std::shared_ptr<Core> core;
    // Set once by detach or a failed attach and never cleared; updates and the reader check it
    // before acting.
    std::atomic<bool> detached{false};
    NetlinkSocket events;   // subscribed to link and IPv4 address changes
    NetlinkSocket queries;  // dumps; used on the observer queue only
    // The eventfd that detach writes to in order to end the reader's poll. It is closed only when
    // the reader and every queued update have released the session.
    int wakeFd = -1;
    std::thread reader;

    ~Session() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

namespace {

// An interface the kernel reported a change for.
struct ChangedKey {
    int index = 0;
    std::string name;  // from the message, when it carried one
};

using Changes = std::optional<std::vector<ChangedKey>>;  // nullopt: full update

// Lazily gathered facts of one update.
class FactsSource {
  public:
    explicit FactsSource(const NetworkObserverOptions& options) : options_(options) {}

    // Copies name, kind and hardware type. When enabled, adds the NetworkManager connection type
    // for non-loopback links; for ppp links it adds the tunnel type from pppd. The NetworkManager
    // map is fetched at most once per FactsSource, that is once per update.
    IfaceFacts factsOf(const LinkRecord& link) {
        IfaceFacts f;
        f.name = link.name;
        f.kind = link.kind;
        f.arphrdType = link.arphrdType;
        if (options_.useNetworkManager && !(link.flags & IFF_LOOPBACK)) {
            if (!nmTypes_) nmTypes_ = networkManagerConnectionTypes();
            if (auto it = nmTypes_->find(link.name); it != nmTypes_->end()) {
                f.nmConnectionType = it->second;
            }
        }
        if (isPppLink(f))
            f.pppTunnelType = pppTunnelTypeOf(f.name, options_.procDir, options_.runDir);
        return f;
    }

  private:
    // Held by reference; update keeps the options alive through the session's Core for the
    // FactsSource's whole life.
    const NetworkObserverOptions& options_;
    std::optional<std::map<std::string, std::string>> nmTypes_;
};

// The VPN type of the service with interface `index`: by its link when the
// kernel lists it, otherwise by the name the change carried.
std::optional<std::string> vpnTypeOf(int index, const std::string& fallbackName,
                                     const NetlinkSnapshot& snap, FactsSource& facts,
                                     std::string& ifaceName) {
    if (auto it = snap.links.find(index); it != snap.links.end()) {
        ifaceName = it->second.name;
        IfaceFacts f = facts.factsOf(it->second);
        return ifaceCreateVPNType(&f);
    }
    // ifaceName is set on both paths, so the caller always gets the name that was judged.
    ifaceName = fallbackName;
    if (fallbackName.empty()) return std::nullopt;
    return ifaceCreateOVPNType(std::string_view(fallbackName));
}

}  // namespace

SerialQueue& NKTNetworkObserver::queue() {
    // Initialised once under C++ thread-safe static initialisation and never deleted.
    static SerialQueue* q = new SerialQueue("com.halvorn.TovinFenn.nwobsqueue");
    return *q;
}

// The updates and the reader thread.
struct NetworkObserverWork {
    using Core = NKTNetworkObserver::Core;
    using Session = NKTNetworkObserver::Session;

    // A full update keeps every IPv4 interface that vpnTypeOf calls a VPN, or keeps the stored set
    // when the dump fails. A partial update starts from the stored set and rejudges only the
    // changed indexes, leaving the set unchanged when the dump fails. Example: stored {"7":
    // "tun0"} and a change for 7 that lost its IPv4 give an empty set.
    static void update(const std::shared_ptr<Session>& s, const Changes& changed) {
        if (s->detached.load()) return;
        Core& core = *s->core;
        std::optional<NetlinkSnapshot> snap = s->queries.dump();
        if (!snap) logWarn("Can't read the network interfaces");

        auto current = core.getServices();
        VpnServices result;
        FactsSource facts(core.options);
        if (!changed) {
            if (snap) {
                for (int index : snap->ipv4Links) {
                    std::string name;
                    if (vpnTypeOf(index, {}, *snap, facts, name)) {
                        result[std::to_string(index)] = name;
                    }
                }
            } else if (current) {
                result = *current;
            }
        } else {
            if (current) result = *current;
            for (const ChangedKey& key : *changed) {
                if (!snap) break;
                std::string svc = std::to_string(key.index);
                std::string name;
                if (!snap->ipv4Links.contains(key.index)) {
                    result.erase(svc);  // lost IPv4 (or the link is gone)
                } else if (vpnTypeOf(key.index, key.name, *snap, facts, name)) {
                    result[svc] = name;
                } else {
                    // A link renamed away from a VPN name is no VPN any more.
                    result.erase(svc);
                }
            }
        }
        // The set is stored even if detach happened meanwhile, so vpnSvcsWIfaces keeps it; only
        // the notification is skipped.
        core.setServices(std::make_shared<const VpnServices>(std::move(result)));
        if (s->detached.load()) return;
        if (auto o = core.lockObserver()) o->vpnChanged();
    }

    static void queueUpdate(const std::shared_ptr<Session>& s, Changes changed) {
        // The task holds a reference to the session, keeping its sockets open until the task has
        // run.
        NKTNetworkObserver::queue().async(
            [s, changed = std::move(changed)] { update(s, changed); });
    }

    // Merges a batch into one key per interface index, in first-seen order, keeping the last
    // non-empty name. IPv4 address messages add their index without a name; other families are
    // ignored. Example: link 3 "ppp0", an IPv4 address on 3 and an IPv6 address on 4 give [{3,
    // "ppp0"}].
    static Changes changesOf(const NetlinkBatch& batch) {
        std::vector<ChangedKey> keys;
        auto note = [&](int index, const std::string& name) {
            auto it = std::find_if(keys.begin(), keys.end(),
                                   [&](const ChangedKey& k) { return k.index == index; });
            if (it == keys.end()) {
                keys.push_back({index, name});
            } else if (!name.empty()) {
                it->name = name;
            }
        };
        for (const auto& l : batch.links) note(l.index, l.name);
        for (const auto& a : batch.addrs) {
            if (a.family == AF_INET) note(a.index, {});
        }
        return keys;
    }

    static void readerLoop(std::shared_ptr<Session> s) {
        pollfd fds[2] = {{s->events.fd(), POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
        for (;;) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                logWarn("Network observer stopped, error code: %d", errno);
                return;
            }
            if (fds[1].revents != 0 || s->detached.load()) return;
            if (fds[0].revents == 0) continue;
            NetlinkBatch batch;
            bool overrun = false;
            bool ok = s->events.readPending(batch, overrun);
            if (s->detached.load()) return;
            if (overrun) {
                queueUpdate(s, std::nullopt);  // messages were lost: reread everything
            } else if (Changes keys = changesOf(batch); !keys->empty()) {
                queueUpdate(s, std::move(keys));
            }
            // Records read before the error have already been queued. The thread then ends, while
            // attached_ stays true.
            if (!ok) {
                logWarn("Network observer stopped, error code: %d", errno);
                return;
            }
        }
    }
};

NKTNetworkObserver::NKTNetworkObserver(std::weak_ptr<NKTVpnConnectionsObserver> observer,
                                       NetworkObserverOptions options)
    : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
    core_->observer = std::move(observer);
}

NKTNetworkObserver::~NKTNetworkObserver() {
    detach();
}

void NKTNetworkObserver::attach() {
    std::lock_guard lock(sessionMutex_);
    // sessionMutex_ serialises attach and detach; attaching twice does nothing.
    if (session_) return;
    auto s = std::make_shared<Session>();
    s->core = core_;
    // On any early return the new session is dropped, which closes whatever it opened, and the
    // observer stays detached.
    if (!s->events.open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR) || !s->queries.open(0)) return;
    s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeFd < 0) return;
    // Changes from now on are read by the reader; they queue behind the
    // full update, and each rereads the interface it names.
    NetworkObserverWork::queueUpdate(s, std::nullopt);
    try {
        s->reader = std::thread(&NetworkObserverWork::readerLoop, s);
    } catch (const std::system_error&) {
        s->detached = true;  // drops the queued full update
        return;
    }
    session_ = std::move(s);
    attached_ = true;
}

void NKTNetworkObserver::detach() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(sessionMutex_);
        if (!session_) return;
        // The session is taken out under the lock and joined after the lock is released.
        s = std::move(session_);
        attached_ = false;
    }
    s->detached = true;
    uint64_t one = 1;
    // Writing to the eventfd makes its poll slot readable, which ends the reader's wait; EINTR is
    // retried.
    while (::write(s->wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    // The reader never waits on the observer queue, so this join doesn't wait for queued updates.
    if (s->reader.joinable()) s->reader.join();
}

bool NKTNetworkObserver::isVpnConnected() const {
    // attached_ is checked first because the stored set outlives detach.
    if (!attached_.load()) return false;
    auto services = core_->getServices();
    return services && !services->empty();
}

std::shared_ptr<const VpnServices> NKTNetworkObserver::vpnSvcsWIfaces() const {
    return core_->getServices();
}

void NKTNetworkObserver::setVpnSvcsWIfaces(std::shared_ptr<const VpnServices> services) {
    core_->setServices(std::move(services));
}

std::weak_ptr<NKTVpnConnectionsObserver> NKTNetworkObserver::observer() const {
    std::lock_guard lock(core_->mutex);
    return core_->observer;
}

void NKTNetworkObserver::setObserver(std::weak_ptr<NKTVpnConnectionsObserver> observer) {
    std::lock_guard lock(core_->mutex);
    core_->observer = std::move(observer);
}

}  // namespace tvf
