// A private X server (Xvfb) and D-Bus session bus for each run of the desktop
// shell tests, so they never draw on the developer's screen or talk to the
// developer's session. Started before the first test, stopped after the last.
#pragma once

#include <string>

namespace tvf::test {

// The display name (":N") and bus address of the private session, set in
// DISPLAY and DBUS_SESSION_BUS_ADDRESS for the test process and its children.
const std::string& privateDisplay();
const std::string& privateBusAddress();

}  // namespace tvf::test
