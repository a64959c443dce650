/*
 * Supplies the do-nothing TVFSystemIntegration: every query answers false, the registration calls
 * return without effect, and an installer download is only logged, its `quit` callback never
 * called.
 */
#include "app/system_integration.h"

#include "system/log.h"

namespace tvf {

namespace {

class UnavailableIntegration : public TVFSystemIntegration {
  public:
    bool isDefaultApp() override { return false; }
    void claimDefaultHandlers() override {}
    bool isStartAtLogin() override { return false; }
    void setStartAtLogin(bool) override {}
    void downloadInstallerAndLaunch(const std::string& url, std::function<void()>) override {
        logWarn("installer download is not available in this build, ignored %@", url);
    }
};

}  // namespace

std::unique_ptr<TVFSystemIntegration> unavailableSystemIntegration() {
    return std::make_unique<UnavailableIntegration>();
}

}  // namespace tvf
