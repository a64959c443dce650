/*
 * Gathers interface facts from /proc, pid files and NetworkManager on the system D-Bus. Command
 * lines and parent pids come from the NUL-separated cmdline and status files, each capped at 64
 * KiB. pppTunnelTypeOf finds the pppd for an interface and passes its own and its parent's command
 * lines to pppTunnelTypeFromCommandLines. networkManagerConnectionTypes opens a private bus
 * connection, walks NetworkManager's devices and maps each device's interface names to the type of
 * its active connection.
 */
#include "system/network/host_facts.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "system/network/vpn_type.h"

namespace tvf {

namespace {

constexpr size_t kMaxProcFile = 64 * 1024;
// Per-call D-Bus timeout: a stuck NetworkManager delays each query by at most half a second.
constexpr int kDbusTimeoutMs = 500;

// Skips leading whitespace and reads a decimal number, ignoring anything after it. " 1234\n" gives
// 1234; empty text, "x", "0" or a negative number give nullopt.
std::optional<long> parsePid(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end == text.data() || pid <= 0) return std::nullopt;
    return pid;
}

// Reads at most kMaxProcFile bytes and shrinks the string to what was read. A file that can't be
// opened yields empty text, which callers treat as no data.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string data(kMaxProcFile, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// Compares only the last path component of argv[0], so "/usr/sbin/pppd" and "pppd" both match.
bool isPppd(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    std::string_view prog = args.front();
    auto slash = prog.rfind('/');
    if (slash != std::string_view::npos) prog.remove_prefix(slash + 1);
    return prog == "pppd";
}

// A kernel interface name used as a file name: never a path.
bool safeFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The pid file counts only when the process it names runs pppd. Otherwise, or when the name can't
// be a file name, every all-digit /proc entry is checked for a pppd whose command line
// pppdInterfaceName maps to ifname.
std::optional<long> pppdPidOf(const std::string& ifname, const std::string& procDir,
                              const std::string& runDir) {
    // pppd writes <runDir>/<ifname>.pid once the link is up.
    if (safeFileName(ifname)) {
        if (auto pid = parsePid(readSmallFile(runDir + "/" + ifname + ".pid"))) {
            if (isPppd(readProcessCommandLine(procDir, *pid))) return pid;
        }
    }
    std::error_code ec;
    // With the error_code overloads, an unreadable directory or a failed step ends the scan
    // instead of throwing.
    for (std::filesystem::directory_iterator it(procDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (entry.empty() || !std::all_of(entry.begin(), entry.end(),
                                          [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        auto pid = parsePid(entry);
        if (!pid) continue;
        auto args = readProcessCommandLine(procDir, *pid);
        if (isPppd(args) && pppdInterfaceName(args) == ifname) return pid;
    }
    return std::nullopt;
}

// --- NetworkManager over D-Bus ---

GVariant* callNm(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                 GVariant* params, const char* replyType) {
    GError* error = nullptr;
    // NO_AUTO_START keeps the call from launching NetworkManager when it isn't running.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.NetworkManager", path,
                                                  iface, method, params, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kDbusTimeoutMs,
                                                  nullptr, &error);
    // Any failure, including a timeout or a reply of the wrong type, is dropped and shows only as
    // a null reply.
    if (error) g_error_free(error);
    return reply;
}

// The value of one property, or null.
GVariant* nmProperty(GDBusConnection* bus, const char* path, const char* iface, const char* name) {
    // Asks the standard Properties interface and unwraps the "(v)" reply; the caller owns the
    // returned value.
    GVariant* reply = callNm(bus, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::string nmStringProperty(GDBusConnection* bus, const char* path, const char* iface,
                             const char* name) {
    GVariant* v = nmProperty(bus, path, iface, name);
    std::string out;
    // Object paths are accepted too, since ActiveConnection holds one; any other type gives empty
    // text.
    if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
              g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))) {
        out = g_variant_get_string(v, nullptr);
    }
    if (v) g_variant_unref(v);
    return out;
}

}  // namespace

std::vector<std::string> readProcessCommandLine(const std::string& procDir, long pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    std::string data = readSmallFile(procDir + "/" + std::to_string(pid) + "/cmdline");
    size_t start = 0;
    // Splits on NUL. The final NUL adds no empty argument, but an empty one inside the line is
    // kept: "a\0\0b\0" gives {"a", "", "b"}.
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        args.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return args;
}

std::optional<long> readParentPid(const std::string& procDir, long pid) {
    if (pid <= 0) return std::nullopt;
    std::istringstream in(readSmallFile(procDir + "/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // parsePid skips the whitespace after "PPid:" and rejects 0, so a process whose PPid is 0
        // has no parent here.
        if (line.starts_with("PPid:")) return parsePid(std::string_view(line).substr(5));
    }
    return std::nullopt;
}

std::string pppTunnelTypeOf(const std::string& ifname, const std::string& procDir,
                            const std::string& runDir) {
    auto pid = pppdPidOf(ifname, procDir, runDir);
    if (!pid) return {};
    std::vector<std::string> parentArgs;
    if (auto ppid = readParentPid(procDir, *pid)) {
        parentArgs = readProcessCommandLine(procDir, *ppid);
    }
    return pppTunnelTypeFromCommandLines(readProcessCommandLine(procDir, *pid), parentArgs);
}

std::map<std::string, std::string> networkManagerConnectionTypes() {
    std::map<std::string, std::string> types;
    // A private connection: the shared one ends the process when the bus
    // goes away, and a restart of the bus must not stop the program.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (!bus) {
        if (error) g_error_free(error);
        return types;
    }
    GVariant* devices = callNm(bus, "/org/freedesktop/NetworkManager",
                               "org.freedesktop.NetworkManager", "GetDevices", nullptr, "(ao)");
    if (devices) {
        GVariantIter* iter = nullptr;
        const char* devicePath = nullptr;
        g_variant_get(devices, "(ao)", &iter);
        // With "&o", each path is borrowed from the iterator and is valid only until the next
        // step.
        while (g_variant_iter_loop(iter, "&o", &devicePath)) {
            const char* devIface = "org.freedesktop.NetworkManager.Device";
            std::string active = nmStringProperty(bus, devicePath, devIface, "ActiveConnection");
            // NetworkManager reports "/" for a device with no active connection.
            if (active.empty() || active == "/") continue;
            std::string type = nmStringProperty(
                bus, active.c_str(), "org.freedesktop.NetworkManager.Connection.Active", "Type");
            if (type.empty()) continue;
            // Both names map to the type, so a lookup by either finds it. A later device with the
            // same name overwrites an earlier one.
            for (const char* prop : {"Interface", "IpInterface"}) {
                std::string name = nmStringProperty(bus, devicePath, devIface, prop);
                if (!name.empty()) types[name] = type;
            }
        }
        g_variant_iter_free(iter);
        g_variant_unref(devices);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return types;
}

}  // namespace tvf
