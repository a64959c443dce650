// The desktop registrations and the update installer, as the core uses them:
// default handler of magnet links and .torrent files, start at login through
// the helper program, and downloading an installer. The implementation for
// the Linux desktop lives in app/integration/; until it is wired in, the
// core runs with `unavailableSystemIntegration()`, which registers nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tvf {

class TVFSystemIntegration {
  public:
    virtual ~TVFSystemIntegration() = default;
    // True when the program is the default handler of the "magnet" scheme and
    // of .torrent files.
    virtual bool isDefaultApp() = 0;
    // Makes the program the default handler of both where it is not already.
    // Never unregisters anything.
    virtual void claimDefaultHandlers() = 0;
    // Whether the helper is registered to start at login.
    virtual bool isStartAtLogin() = 0;
    virtual void setStartAtLogin(bool enabled) = 0;
    // Downloads the installer at `url` and hands it over; `quit` asks the
    // program for its orderly quit after a hand-over.
    virtual void downloadInstallerAndLaunch(const std::string& url, std::function<void()> quit) = 0;
};

// Registers nothing: not the default handler, no start at login, and an
// installer download is logged and refused.
std::unique_ptr<TVFSystemIntegration> unavailableSystemIntegration();

}  // namespace tvf
