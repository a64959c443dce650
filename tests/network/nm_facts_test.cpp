// NetworkManager facts from a stand-in NetworkManager on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>

#include "system/network/host_facts.h"
#include "test_support.h"

namespace tvf {
namespace {

// The three interfaces are used by index in serve(): 0 for the manager, 1 for devices, 2 for
// active connections. Reordering them changes what each object is registered with.
const char* const kIntrospection = R"(
<node>
  <interface name="org.freedesktop.NetworkManager">
    <method name="GetDevices"><arg type="ao" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Device">
    <property name="Interface" type="s" access="read"/>
    <property name="IpInterface" type="s" access="read"/>
    <property name="ActiveConnection" type="o" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Connection.Active">
    <property name="Type" type="s" access="read"/>
  </interface>
</node>)";

// Values of a device's Interface, IpInterface and ActiveConnection properties.
struct FakeDevice {
    std::string iface, ipIface, active;
};

// Devices and active connections by object path.
const std::map<std::string, FakeDevice> kDevices = {
    {"/org/freedesktop/NetworkManager/Devices/1", {"wgnm0", "wgnm0", "/AC/1"}},
    {"/org/freedesktop/NetworkManager/Devices/2", {"eth0", "ppp0", "/AC/2"}},
    {"/org/freedesktop/NetworkManager/Devices/3", {"eth1", "eth1", "/"}},
    {"/org/freedesktop/NetworkManager/Devices/4", {"tun7", "tun7", "/AC/missing"}},
};
// "/AC/missing" has no entry here, so tun7's Type read fails, and device 3's "/" is not registered
// either.
const std::map<std::string, std::string> kActiveTypes = {{"/AC/1", "wireguard"},
                                                         {"/AC/2", "pppoe"}};

// Serves the objects above as "org.freedesktop.NetworkManager" on its own
// thread and main context.
class FakeNetworkManager {
  public:
    // Blocks until serve() reports. Capturing ready by reference works because get() waits for
    // set_value, and serve() does not touch ready after that.
    explicit FakeNetworkManager(std::string address) : address_(std::move(address)) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { serve(ready); });
        ok_ = started.get();
    }
    // The quit has to run on the server thread's context, where the loop runs. When no loop was
    // made, serve() has already gone past set_value and only cleanup is left, so join returns.
    ~FakeNetworkManager() {
        if (loop_)
            g_main_context_invoke(
                context_,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        thread_.join();
    }
    bool ok() const { return ok_; }

  private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                       gpointer) {
        if (std::string(method) != "GetDevices") return;
        // Replies with every path in kDevices, in map order, as one array of object paths.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
        for (const auto& [path, dev] : kDevices) g_variant_builder_add(&b, "o", path.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &b));
    }
    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                           const gchar* prop, GError** error, gpointer) {
        // One getter serves all registered objects. The path chooses a device or an active
        // connection. A device path asked for another property falls through to the
        // active-connection lookup and then to the error.
        std::string p = path, name = prop;
        if (auto it = kDevices.find(p); it != kDevices.end()) {
            if (name == "Interface") return g_variant_new_string(it->second.iface.c_str());
            if (name == "IpInterface") return g_variant_new_string(it->second.ipIface.c_str());
            if (name == "ActiveConnection") {
                return g_variant_new_object_path(it->second.active.c_str());
            }
        }
        if (auto it = kActiveTypes.find(p); it != kActiveTypes.end() && name == "Type") {
            return g_variant_new_string(it->second.c_str());
        }
        // The client's Get sees this error for any path and property pair not handled above.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
        return nullptr;
    }

    void serve(std::promise<bool>& ready) {
        context_ = g_main_context_new();
        // Making the new context thread-default lets the connection's callbacks and method
        // handlers dispatch here on this thread's loop, not on the global default context.
        g_main_context_push_thread_default(context_);
        // MESSAGE_BUS_CONNECTION makes the connection register with the bus and get a unique name,
        // which RequestName needs.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        bool ok = conn && info;
        if (ok) {
            // Every registration shares this vtable, with onCall for methods and onGet for
            // property reads. It is static so it lasts as long as the thread serves.
            static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
            ok = g_dbus_connection_register_object(conn, "/org/freedesktop/NetworkManager",
                                                   info->interfaces[0], &vtable, nullptr, nullptr,
                                                   nullptr) != 0;
            for (const auto& [path, dev] : kDevices) {
                // Because of &&, the first failed registration stops any further ones, and ok
                // stays false.
                ok = ok &&
                     g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[1],
                                                       &vtable, nullptr, nullptr, nullptr) != 0;
            }
            for (const auto& [path, type] : kActiveTypes) {
                ok = ok &&
                     g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[2],
                                                       &vtable, nullptr, nullptr, nullptr) != 0;
            }
            // Asks for the well-known name with no flags and a 5 second timeout. Only whether a
            // reply came back is checked, not the reply code it carries.
            GVariant* reply = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.NetworkManager", 0u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = ok && reply;
            if (reply) g_variant_unref(reply);
        }
        // A loop exists only after full success, which is also the destructor's test for whether
        // to quit it.
        if (ok) loop_ = g_main_loop_new(context_, FALSE);
        // Wakes the constructor before the loop starts. From here on, ready is no longer used.
        ready.set_value(ok);
        if (loop_) {
            // Runs until the destructor's invoked callback quits it.
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
        }
        if (info) g_dbus_node_info_unref(info);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        // Pops the context pushed at the start, after the connection is closed, so no callback can
        // still target it.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
};

class PrivateBus {
  public:
    // Starts a private bus daemon for this object's lifetime. It is shut down and released in the
    // destructor.
    PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
    ~PrivateBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    std::string address() const {
        const char* a = g_test_dbus_get_bus_address(bus_);
        // A null address becomes empty, which the test takes as "no daemon" and skips.
        return a ? a : "";
    }

  private:
    GTestDBus* bus_;
};

TEST(NetworkManagerFactsTest, ConnectionTypesByInterface) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "Skipped: can't start a private D-Bus daemon";
    // Aims the system-bus lookup inside networkManagerConnectionTypes at the private bus for the
    // rest of the test.
    test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

    // A bus without NetworkManager: no facts, and no waiting on it.
    EXPECT_TRUE(networkManagerConnectionTypes().empty());

    // The name is owned only once the constructor returns, so the earlier call found no owner.
    FakeNetworkManager nm(bus.address());
    ASSERT_TRUE(nm.ok());
    // Device 2 is listed under both its Interface and its IpInterface. eth1 has no active
    // connection ("/"), and tun7's Type read fails, so neither appears.
    const std::map<std::string, std::string> expected = {
        {"wgnm0", "wireguard"}, {"eth0", "pppoe"}, {"ppp0", "pppoe"}};
    EXPECT_EQ(networkManagerConnectionTypes(), expected);
}

}  // namespace
}  // namespace tvf
