// Deciding whether a network interface is a VPN, from what Linux and, when
// present, NetworkManager and the PPP daemon tell about it. The functions here
// are pure: they look only at the facts handed to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvf {

// What is known about one network interface.
struct IfaceFacts {
    std::string name;               // kernel interface name, e.g. "tun0"
    std::string kind;               // rtnetlink link kind (IFLA_INFO_KIND), e.g. "tun", "veth"
    unsigned short arphrdType = 0;  // ARPHRD_* hardware type of the link
    // Type of the NetworkManager connection active on the interface ("vpn",
    // "wireguard", "pppoe", "gsm", ...); empty when unknown.
    std::string nmConnectionType;
    // For a PPP interface: the tunnel its daemon carries ("L2TP", "PPTP"), or
    // empty when it is not known or is none of these.
    std::string pppTunnelType;
};

// The VPN type of an interface: "PPP:L2TP" or "PPP:PPTP" for PPP carried by
// such a tunnel, nullopt for any other PPP link (PPPoE, modems); "IPSec" for
// IPsec VTI/XFRM links; "VPN" for WireGuard links and interfaces of a
// NetworkManager VPN or WireGuard connection; otherwise the name rule of
// ifaceCreateOVPNType. Null facts give nullopt.
std::optional<std::string> ifaceCreateVPNType(const IfaceFacts* iface);

// "OVPN" when the name begins with "tun", "tap", "opnvpn", "opvpn" or "ovpn";
// otherwise (and for a null name) nullopt.
std::optional<std::string> ifaceCreateOVPNType(const std::optional<std::string_view>& name);

// True for links of the PPP family (by hardware type or link kind).
bool isPppLink(const IfaceFacts& iface);

// The tunnel a pppd process carries, judged from its command line and its
// parent's: "L2TP" (pppol2tp plug-in, started by xl2tpd or NetworkManager's
// L2TP plug-in), "PPTP" (pptp helper or plug-in), or empty.
std::string pppTunnelTypeFromCommandLines(const std::vector<std::string>& pppdArgs,
                                          const std::vector<std::string>& parentArgs);

// The interface a pppd command line asks for ("ifname X", or "unit N" for
// pppN); nullopt when it names none.
std::optional<std::string> pppdInterfaceName(const std::vector<std::string>& pppdArgs);

}  // namespace tvf
