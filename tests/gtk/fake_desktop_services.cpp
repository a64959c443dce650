/*
 * Serves fake notification and status-area objects on a private connection to the bus named in
 * DBUS_SESSION_BUS_ADDRESS, and records each call in the public vectors. The constructor registers
 * one object per service from the interfaces parsed out of kInterfaces, then requests each
 * well-known name. Ownership arrives later: owned_ is counted up against wanted_, and ready()
 * compares the two. Method calls and property reads from every object go to the two static
 * handlers, with this object as user data. GLib delivers these callbacks through the main loop, so
 * a test must iterate it before ownership or calls show up.
 */
#include "fake_desktop_services.h"

#include <cstring>

namespace tvf::test {
namespace {

// Introspection data for the three interfaces. Method calls and property reads on the registered
// objects are checked against these declarations, and the handlers read arguments by the positions
// declared here.
const char* kInterfaces = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

}  // namespace

FakeDesktopServices::FakeDesktopServices(bool statusArea) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // A private connection rather than the shared one from g_bus_get. Closing it in the destructor
    // drops these names and objects together, without affecting other users of the bus in this
    // process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // With no bus, nothing is registered. wanted_ and owned_ both stay 0, so ready() is true.
    if (!connection_) return;
    node_ = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    // Static, so it outlives every registration. There is no property setter, and only reads reach
    // onGetProperty.
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    struct Service {
        const char* name;
        const char* path;
        const char* interface;
    };
    std::vector<Service> services = {
        {"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
         "org.freedesktop.Notifications"},
        {"org.gtk.Notifications", "/org/gtk/Notifications", "org.gtk.Notifications"},
    };
    // Without statusArea the watcher name is not owned, so the program sees a desktop with no
    // status area.
    if (statusArea) {
        services.push_back({"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.kde.StatusNotifierWatcher"});
    }
    for (const auto& s : services) {
        GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, s.interface);
        // Registered before the name is requested, so a caller that sees the name owned finds the
        // object already at its path.
        registrations_.push_back(g_dbus_connection_register_object(
            connection_, s.path, info, &vtable, this, nullptr, nullptr));
        // wanted_ counts requests, and the acquired callback raises owned_. ready() turns true
        // only after every requested name has arrived; a lost name is not counted down.
        ++wanted_;
        names_.push_back(g_bus_own_name_on_connection(
            connection_, s.name, G_BUS_NAME_OWNER_FLAGS_REPLACE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                ++static_cast<FakeDesktopServices*>(self)->owned_;
            },
            nullptr, this, nullptr));
    }
}

FakeDesktopServices::~FakeDesktopServices() {
    // Names are released and objects unregistered before the connection is closed and its
    // reference dropped.
    for (guint n : names_) g_bus_unown_name(n);
    for (guint r : registrations_) g_dbus_connection_unregister_object(connection_, r);
    if (node_) g_dbus_node_info_unref(node_);
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

void FakeDesktopServices::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                                       const gchar*, const gchar* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDesktopServices*>(data);
    // Stores the summary and body, which are arguments 3 and 4. The reply id is the new count of
    // stored notifications, so the first Notify gets 1 and the second gets 2.
    if (std::strcmp(method, "Notify") == 0) {
        const gchar *summary = nullptr, *body = nullptr;
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        self->notifications.push_back({summary ? summary : "", body ? body : ""});
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", guint(self->notifications.size())));
    } else if (std::strcmp(method, "AddNotification") == 0) {
        GVariant* dict = g_variant_get_child_value(parameters, 2);
        const gchar *title = nullptr, *body = nullptr;
        g_variant_lookup(dict, "title", "&s", &title);
        g_variant_lookup(dict, "body", "&s", &body);
        self->notifications.push_back({title ? title : "", body ? body : ""});
        g_variant_unref(dict);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
        // Advertises body support only.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        std::string name = service ? service : "";
        // A path alone means the caller's own connection.
        if (!name.empty() && name[0] == '/') name = std::string(sender) + name;
        self->statusItems.push_back(name);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // The other declared methods (CloseNotification, RemoveNotification,
        // RegisterStatusNotifierHost) succeed and do nothing.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

GVariant* FakeDesktopServices::onGetProperty(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar* property, GError**,
                                             gpointer data) {
    auto* self = static_cast<FakeDesktopServices*>(data);
    // A host is reported as registered whatever has been called.
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        // Every registered item in registration order, duplicates included.
        for (const auto& s : self->statusItems) g_variant_builder_add(&b, "s", s.c_str());
        return g_variant_builder_end(&b);
    }
    return nullptr;
}

}  // namespace tvf::test
