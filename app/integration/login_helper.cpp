/*
 * Holds the login helper's work: a one-off session-bus query for whether a name has an owner, a
 * detached spawn of an executable, and helperMain. helperMain joins the two through callbacks
 * passed in, so both can be replaced. helperMain exits with 0 whatever happens; a failed launch
 * only shows on stderr.
 */
#include "app/integration/login_helper.h"

#include <gio/gio.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>

#include "app/integration/desktop_entry.h"
#include "app/integration/process_paths.h"

extern char** environ;

namespace tvf::integration {

namespace {

constexpr int kBusTimeoutMs = 3000;

}  // namespace

bool isNameOwnedOnSessionBus(std::string_view busName) {
    // A connection of its own, made from the current environment, rather than
    // GIO's shared one, which is made once per process.
    GError* error = nullptr;
    // Any failure to find or reach the session bus reads as not owned, so the helper then starts
    // the program.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    std::string name(busName);
    // The call waits at most kBusTimeoutMs, 3 s; a timeout or an error reply counts as not owned.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    bool owned = false;
    if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has;
        g_variant_unref(reply);
    } else {
        g_clear_error(&error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

bool launchDetached(const std::string& path) {
    // A session of its own, so closing the helper's terminal (when there is
    // one) does not take the program with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts a new session; its pid is not kept, and the helper never waits for it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // The path is used as given, with no PATH search, and also as argv[0].
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

int helperMain(std::string_view selfPath, const std::function<bool()>& isRunning,
               const std::function<bool(const std::string&)>& launch) {
    if (isRunning()) return 0;
    std::string program = siblingExecutable(selfPath, kMainProgramName);
    if (!launch(program))
        std::fprintf(stderr, "tovinfenn-helper: can't start %s\n", program.c_str());
    return 0;
}

}  // namespace tvf::integration
