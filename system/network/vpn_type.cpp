/*
 * Decides whether a network interface is a VPN, and of what type, using only the facts passed in.
 * ifaceCreateVPNType checks PPP links first, then exact link kinds, then the NetworkManager
 * connection type, and finally falls back to the name prefixes of ifaceCreateOVPNType. The two
 * pppd helpers read command lines: one gives the "L2TP"/"PPTP" text that the PPP branch compares
 * against pppTunnelType, and the other gives the interface a pppd asks for.
 */
#include "system/network/vpn_type.h"

#include <net/if_arp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tvf {

namespace {

// Each char goes through unsigned char, so bytes above 127 are valid input to std::tolower.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "/usr/sbin/xl2tpd" gives "xl2tpd"; a path without a slash is returned whole.
std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Case-insensitive substring match on each argument: "PPPoL2TP.so" contains "l2tp".
bool anyArgContains(const std::vector<std::string>& args, std::string_view word) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
        return lower(a).find(word) != std::string::npos;
    });
}

// The tunnel named by a program's own name (the first argument).
std::string tunnelOfProgram(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    // Only the last path component is matched, so "xl2tpd" gives "L2TP" but "/opt/l2tp/helper"
    // gives empty.
    std::string prog = lower(baseName(args.front()));
    if (prog.find("l2tp") != std::string::npos) return "L2TP";
    if (prog.find("pptp") != std::string::npos) return "PPTP";
    return {};
}

}  // namespace

std::optional<std::string> ifaceCreateOVPNType(const std::optional<std::string_view>& name) {
    if (!name) return std::nullopt;
    // Case-sensitive match at the start of the name only: "tun0" and "tap1" match, "mytun0" does
    // not.
    static constexpr std::array<std::string_view, 5> kPrefixes = {"tun", "tap", "opnvpn", "opvpn",
                                                                  "ovpn"};
    for (auto prefix : kPrefixes) {
        if (name->starts_with(prefix)) return std::string("OVPN");
    }
    return std::nullopt;
}

bool isPppLink(const IfaceFacts& iface) {
    return iface.arphrdType == ARPHRD_PPP || iface.kind == "ppp";
}

std::optional<std::string> ifaceCreateVPNType(const IfaceFacts* iface) {
    if (!iface) return std::nullopt;
    // PPP is checked before everything else, so a PPP link is never judged by its name or
    // NetworkManager type; a PPP link whose tunnel is unknown ends here as nullopt.
    if (isPppLink(*iface)) {
        if (iface->pppTunnelType == "L2TP" || iface->pppTunnelType == "PPTP") {
            return "PPP:" + iface->pppTunnelType;
        }
        return std::nullopt;  // PPPoE, serial or mobile modems
    }
    // Exact, lowercase comparisons against the rtnetlink kind.
    if (iface->kind == "vti" || iface->kind == "vti6" || iface->kind == "xfrm") return "IPSec";
    if (iface->kind == "wireguard") return "VPN";
    if (iface->nmConnectionType == "vpn" || iface->nmConnectionType == "wireguard") return "VPN";
    // Every non-PPP link that reaches this line is judged by name alone, so "tun0" is "OVPN" even
    // when its kind is empty.
    return ifaceCreateOVPNType(std::string_view(iface->name));
}

std::string pppTunnelTypeFromCommandLines(const std::vector<std::string>& pppdArgs,
                                          const std::vector<std::string>& parentArgs) {
    // The plug-ins and helpers that carry PPP over a tunnel name it: pppol2tp.so,
    // nm-l2tp-pppd-plugin.so, pptp.so, `pty "pptp host --nolaunchpppd"`.
    if (pppdArgs.size() > 1) {
        // Element 0 is the program path and is skipped. L2TP is tested first, so options that
        // mention both give "L2TP".
        std::vector<std::string> options(pppdArgs.begin() + 1, pppdArgs.end());
        if (anyArgContains(options, "l2tp")) return "L2TP";
        if (anyArgContains(options, "pptp")) return "PPTP";
    }
    // xl2tpd or a pptp client that started pppd.
    return tunnelOfProgram(parentArgs);
}

std::optional<std::string> pppdInterfaceName(const std::vector<std::string>& pppdArgs) {
    std::optional<std::string> name;
    // Scans every adjacent pair, and the final argument is never read as an option. An "ifname"
    // returns at once, while a later numeric "unit" replaces an earlier one:
    // {"pppd","unit","3","ifname","vpn0"} gives "vpn0", {"pppd","unit","3"} gives "ppp3", and
    // "unit x1" is ignored.
    for (size_t i = 1; i + 1 < pppdArgs.size(); ++i) {
        const std::string& opt = pppdArgs[i];
        const std::string& value = pppdArgs[i + 1];
        if (opt == "ifname" && !value.empty()) {
            return value;  // ifname wins over unit
        }
        if (opt == "unit" && !value.empty() &&
            std::all_of(value.begin(), value.end(),
                        [](unsigned char c) { return std::isdigit(c); })) {
            name = "ppp" + value;
        }
    }
    return name;
}

}  // namespace tvf
