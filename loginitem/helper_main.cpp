// The login helper: started by the desktop at login (through its autostart
// entry), starts the main program unless it already runs, and exits.
#include "app/integration/desktop_entry.h"
#include "app/integration/login_helper.h"
#include "app/integration/process_paths.h"
#include "system/instance_lock.h"

int main() {
    using namespace tvf::integration;
    std::string self = selfExecutablePath();
    if (self.empty()) return 0;
    return helperMain(
        self,
        // The program runs when it holds its lock (any shell, with or without
        // a session bus) or owns its name on the bus.
        [] { return tvf::InstanceLock::isTaken() || isNameOwnedOnSessionBus(bikAppBundleId); },
        launchDetached);
}
