// What the engine needs from the application: the page, the status item and
// the VPN state. The application delegate implements it; tests record calls.
#pragma once

#include <memory>
#include <string>

#include "bridge/js_call_args.h"

namespace tvf {

class TVFDownloadInfo;

class TVFEngineDelegate {
  public:
    virtual ~TVFEngineDelegate() = default;

    // Schedules a page function call on the main thread; calls keep their order.
    virtual void callJsOnMainThreadWithArgs(const NKTJSCallArgs& args) = 0;
    virtual void addStatusItem() = 0;
    virtual void removeStatusItem() = 0;
    // VPN-only mode: start and stop watching the network for VPN connections;
    // isVpnConnected is false while nothing watches.
    virtual void observeVPNChanges() = 0;
    virtual void unobserveVPNChanges() = 0;
    virtual bool isVpnConnected() = 0;
    // Opens (or brings forward) the file selection window of a new download on
    // the main thread; returns without waiting for it.
    virtual void confirmTorrentAdd(const std::shared_ptr<TVFDownloadInfo>& info) = 0;
    // Shows a user notification (not while the main window is active).
    virtual void deliverUserNotification(const std::string& title, const std::string& text) = 0;
    // Something the user gave cannot become a download: `what` names it,
    // `why` says why. Called on any thread; shown without waiting.
    virtual void addRefused(const std::string& what, const std::string& why) {
        (void)what;
        (void)why;
    }
    // The download list or its journal cannot be written (`path`, the
    // system's `reason`); called once when writes start failing, again only
    // after one got through. Called on any thread; shown without waiting.
    virtual void listWriteFailed(const std::string& path, const std::string& reason) {
        (void)path;
        (void)reason;
    }
};

}  // namespace tvf
