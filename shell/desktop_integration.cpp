/*
 * Adapts the integration functions to the TVFSystemIntegration interface the application delegate
 * calls: each override forwards to one integration function, and the factory keeps the caller's
 * opener for the installer download.
 */
#include "shell/desktop_integration.h"

#include "app/integration/default_handler.h"
#include "app/integration/installer.h"
#include "app/integration/login_item.h"

namespace tvf {

namespace {

class DesktopIntegration : public TVFSystemIntegration {
  public:
    explicit DesktopIntegration(std::function<void(const std::string&)> openDefault)
        : openDefault_(std::move(openDefault)) {}

    bool isDefaultApp() override { return integration::isDefaultApp(); }
    void claimDefaultHandlers() override { integration::claimDefaultHandlers(); }
    bool isStartAtLogin() override { return integration::isStartAtLogin(); }
    void setStartAtLogin(bool enabled) override { integration::setStartAtLogin(enabled); }
    void downloadInstallerAndLaunch(const std::string& url, std::function<void()> quit) override {
        // The installer gets the stored opener and the quit callback; the third member stays null.
        integration::downloadInstallerAndLaunch(url, {openDefault_, std::move(quit), nullptr});
    }

  private:
    std::function<void(const std::string&)> openDefault_;
};

}  // namespace

std::unique_ptr<TVFSystemIntegration> desktopSystemIntegration(
    std::function<void(const std::string& uri)> openDefault) {
    return std::make_unique<DesktopIntegration>(std::move(openDefault));
}

}  // namespace tvf
