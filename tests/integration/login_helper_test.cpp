/*
 * Tests the login helper in three ways: helperMain with injected "is it running" and "launch"
 * callbacks, isNameOwnedOnSessionBus against a private dbus-daemon, and the built helper binary
 * run as a separate process. NameOwner claims a bus name on a connection of its own, so a test can
 * switch the program between running and not running. Its destructor closes that connection, which
 * releases the name. The HelperProgram fixture copies the helper into a temp folder beside a shell
 * script named tovinfenn. That script appends to the file named in $TVF_FAKE_MARKER, so a start
 * shows up as that file appearing.
 */
#include "app/integration/login_helper.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support.h"

namespace tvf::integration {
namespace {

namespace fs = std::filesystem;
using test::PrivateBus;
using test::ScopedEnv;
using test::TempDir;

TEST(LoginHelper, StartsTheProgramBesideItOnlyWhenItIsNotRunning) {
    struct Case {
        bool running;
        bool launchWorks;
    };
    // The three cases are a running program (no launch), a stopped one whose launch succeeds, and
    // a stopped one whose launch fails. The status is 0 in all three, so a failed launch does not
    // change the exit status.
    for (const Case& c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(c.running);
        std::vector<std::string> launched;
        int status = helperMain(
            "/opt/tf/bin/tovinfenn-helper", [&] { return c.running; },
            [&](const std::string& path) {
                launched.push_back(path);
                return c.launchWorks;
            });
        EXPECT_EQ(status, 0);
        // The launch path is the helper's own folder with the file name tovinfenn, so
        // /opt/tf/bin/tovinfenn-helper gives /opt/tf/bin/tovinfenn.
        EXPECT_EQ(launched, c.running ? std::vector<std::string>{}
                                      : std::vector<std::string>{"/opt/tf/bin/tovinfenn"});
    }
}

// Owns `name` on the bus at `address` while it lives.
class NameOwner {
  public:
    // Opens a separate authenticated message-bus connection, then asks the bus daemon for the name
    // with RequestName. owned_ stays false if the connection, the call or the reply fails, so
    // tests assert owned() before relying on it.
    NameOwner(const std::string& address, const char* name) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!bus_) return;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;  // primary owner
            g_variant_unref(reply);
        }
    }
    ~NameOwner() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    bool owned() const { return owned_; }

  private:
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
};

TEST(LoginHelper, AsksTheSessionBusForTheProgramsName) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // Points the session bus address at the private daemon for this test only;
    // isNameOwnedOnSessionBus picks the bus from this variable.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_FALSE(isNameOwnedOnSessionBus("com.halvorn.TovinFenn"));
    {
        NameOwner owner(bus.address(), "com.halvorn.TovinFenn");
        ASSERT_TRUE(owner.owned());
        EXPECT_TRUE(isNameOwnedOnSessionBus("com.halvorn.TovinFenn"));
        // A longer name that merely starts with the owned one is not matched, so the lookup is for
        // the exact name.
        EXPECT_FALSE(isNameOwnedOnSessionBus("com.halvorn.TovinFenn-Helper"));
    }
    EXPECT_FALSE(isNameOwnedOnSessionBus("com.halvorn.TovinFenn"));
}

TEST(LoginHelper, NoBusCountsAsNotRunning) {
    TempDir dir;
    // The socket path lies in an empty temp folder, so connecting fails, and that failure must
    // read as not running rather than as an error.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus"));
    EXPECT_FALSE(isNameOwnedOnSessionBus("com.halvorn.TovinFenn"));
}

// The helper program itself, copied next to a stand-in main program that
// writes the file named by $TVF_FAKE_MARKER when it starts.
class HelperProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copying puts the built helper beside the script, so its lookup of a sibling program
        // finds the script.
        fs::copy_file(TVF_HELPER_PATH, helper_);
        std::ofstream(dir_ / "tovinfenn") << "#!/bin/sh\necho started >> \"$TVF_FAKE_MARKER\"\n";
        // The script needs its execute bits, or the helper could not start it.
        chmod((dir_ / "tovinfenn").c_str(), 0755);
    }
    int runHelper(const std::string& busAddress, const std::string& marker) {
        return test::runToEnd(
            {helper_}, {{"DBUS_SESSION_BUS_ADDRESS", busAddress}, {"TVF_FAKE_MARKER", marker}});
    }

    TempDir dir_;
    std::string helper_ = dir_ / "tovinfenn-helper";
};

TEST_F(HelperProgram, LeavesARunningProgramAloneAndStartsOneThatIsNot) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    {
        NameOwner owner(bus.address(), "com.halvorn.TovinFenn");
        ASSERT_TRUE(owner.owned());
        // Only the status is checked here; the absence of this run's marker is checked last, once
        // the second run has shown that starts do write markers.
        EXPECT_EQ(runHelper(bus.address(), dir_ / "while-running"), 0);
    }
    EXPECT_EQ(runHelper(bus.address(), dir_ / "not-running"), 0);
    // The script may write its marker after the helper has exited, so the file is polled for up to
    // a minute.
    EXPECT_TRUE(test::waitForFile(dir_ / "not-running"));
    // Had the first run started the program, that start came earlier.
    EXPECT_FALSE(fs::exists(dir_ / "while-running"));
}

TEST_F(HelperProgram, StartsTheProgramWithoutABus) {
    EXPECT_EQ(runHelper("unix:path=" + (dir_ / "no-bus"), dir_ / "started"), 0);
    EXPECT_TRUE(test::waitForFile(dir_ / "started"));
}

}  // namespace
}  // namespace tvf::integration
