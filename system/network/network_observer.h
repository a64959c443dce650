// Watches the network interfaces that have IPv4 configured and keeps the set
// of those that are VPNs; tells its owner after every update.
//
// The source is the kernel's rtnetlink (links and IPv4 addresses): a full
// update when the observer attaches, then an update for every batch of
// changes. A "service" is an interface with IPv4, keyed by its interface
// index (decimal text); its value is the interface name. Whether a service
// is a VPN is decided by ifaceCreateVPNType (vpn_type.h) from the link's
// kind and hardware type, the PPP daemon behind a ppp link and, when it runs,
// NetworkManager.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/queues.h"

namespace tvf {

struct NetworkObserverWork;

// Implemented by the application delegate.
class NKTVpnConnectionsObserver {
  public:
    virtual ~NKTVpnConnectionsObserver() = default;
    virtual void observeVPNChanges() = 0;
    virtual void unobserveVPNChanges() = 0;
    virtual bool isVpnConnected() = 0;
    // Called on the observer queue after every update of the VPN set, whether
    // or not the set changed.
    virtual void vpnChanged() = 0;
};

// Connected VPN services: interface index (decimal) -> interface name.
using VpnServices = std::map<std::string, std::string>;

struct NetworkObserverOptions {
    // Ask NetworkManager (system D-Bus) about the connection on each interface.
    bool useNetworkManager = true;
    // Where process and pid files are read when judging ppp links.
    std::string procDir = "/proc";
    std::string runDir = "/run";
};

class NKTNetworkObserver {
  public:
    // The serial queue "com.halvorn.TovinFenn.nwobsqueue" on which updates run
    // and the owner is told. One per process, never destroyed.
    static SerialQueue& queue();

    // Keeps `observer` weakly. Not attached.
    explicit NKTNetworkObserver(std::weak_ptr<NKTVpnConnectionsObserver> observer,
                                NetworkObserverOptions options = {});
    // Detaches.
    ~NKTNetworkObserver();
    NKTNetworkObserver(const NKTNetworkObserver&) = delete;
    NKTNetworkObserver& operator=(const NKTNetworkObserver&) = delete;

    // Starts watching: opens the rtnetlink sockets in the calling thread's
    // network namespace and queues a full update on the observer queue. Does
    // nothing when already attached; a failure leaves the observer detached.
    void attach();
    // Stops watching. Updates still queued are dropped; an update already
    // running may still finish and tell the owner. Never waits for the
    // observer queue, so it may be called from any queue, including from
    // within vpnChanged. Does nothing when not attached.
    void detach();

    bool attached() const { return attached_.load(); }
    // True while attached and at least one VPN service is up.
    bool isVpnConnected() const;

    // The last computed set; null before the first update. Kept after detach.
    std::shared_ptr<const VpnServices> vpnSvcsWIfaces() const;
    void setVpnSvcsWIfaces(std::shared_ptr<const VpnServices> services);

    std::weak_ptr<NKTVpnConnectionsObserver> observer() const;
    void setObserver(std::weak_ptr<NKTVpnConnectionsObserver> observer);

  private:
    friend struct NetworkObserverWork;
    struct Core;
    struct Session;

    std::shared_ptr<Core> core_;
    std::mutex sessionMutex_;
    std::shared_ptr<Session> session_;
    std::atomic<bool> attached_{false};
};

}  // namespace tvf
