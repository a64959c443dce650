/*
 * Checks how network interfaces are classified as VPNs: the name-only rule behind "OVPN", the full
 * classification from an interface's link kind, hardware type, connection type and PPP tunnel
 * type, and the two helpers that read pppd command lines for the tunnel type and the interface
 * name. Each test is a table of inputs and expected results.
 */
#include "system/network/vpn_type.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <optional>
#include <string>
#include <vector>

namespace tvf {
namespace {

using Opt = std::optional<std::string>;

TEST(OVPNTypeTest, NameRule) {
    struct Case {
        std::optional<std::string> name;
        Opt expected;
    };
    // The rule is a case-sensitive match at the start of the name: "utun3" and "xtap" hold a
    // prefix but not at the start, "Tun0" differs in case, and "tu" is too short.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"tun", "OVPN"},
        {"tun0", "OVPN"},
        {"tap0", "OVPN"},
        {"tap1", "OVPN"},
        {"opnvpn2", "OVPN"},
        {"opvpn", "OVPN"},
        {"ovpn-office", "OVPN"},
        {"utun3", std::nullopt},  // starts with "utun", not "tun"
        {"tu", std::nullopt},
        {"Tun0", std::nullopt},
        {"eth0", std::nullopt},
        {"wg0", std::nullopt},
        {"ppp0", std::nullopt},
        {"xtap", std::nullopt},
    };
    for (const auto& c : cases) {
        // The optional string becomes an optional view of c.name, which outlives the call; nullopt
        // stays nullopt.
        std::optional<std::string_view> arg;
        if (c.name) arg = *c.name;
        EXPECT_EQ(ifaceCreateOVPNType(arg), c.expected) << (c.name ? *c.name : "(null)");
    }
}

TEST(VPNTypeTest, NullInterfaceIsNoVpn) {
    // A null facts pointer gives no type rather than failing.
    EXPECT_EQ(ifaceCreateVPNType(nullptr), std::nullopt);
}

TEST(VPNTypeTest, KernelAndManagerFacts) {
    struct Case {
        IfaceFacts facts;
        Opt expected;
    };
    // Facts are given as name, kind, hardware type, connection type and PPP tunnel type, the order
    // the failure message prints them. A "ppp" kind alone selects the PPP branch (the case with
    // type 0), and once in it a tunnel-like name such as "tun9" gives nothing; an SSTP tunnel
    // gives nothing either. A non-VPN connection type does not stop the name rule: "tap1" over
    // 802-3-ethernet is still OVPN.
    const std::vector<Case> cases = {
        // PPP: only an L2TP or PPTP tunnel makes it a VPN; never the name rule.
        {{"ppp0", "", ARPHRD_PPP, "", "L2TP"}, "PPP:L2TP"},
        {{"ppp1", "ppp", ARPHRD_PPP, "", "PPTP"}, "PPP:PPTP"},
        {{"ppp0", "ppp", 0, "", "L2TP"}, "PPP:L2TP"},
        {{"ppp0", "", ARPHRD_PPP, "", ""}, std::nullopt},
        {{"ppp0", "", ARPHRD_PPP, "pppoe", ""}, std::nullopt},
        {{"ppp0", "", ARPHRD_PPP, "gsm", "SSTP"}, std::nullopt},
        {{"tun9", "", ARPHRD_PPP, "", ""}, std::nullopt},
        // IPsec and WireGuard links, whatever their names.
        {{"vti0", "vti", ARPHRD_TUNNEL, "", ""}, "IPSec"},
        {{"ip6vti0", "vti6", ARPHRD_TUNNEL6, "", ""}, "IPSec"},
        {{"ipsec0", "xfrm", ARPHRD_NONE, "", ""}, "IPSec"},
        {{"wg0", "wireguard", ARPHRD_NONE, "", ""}, "VPN"},
        // NetworkManager connections of VPN kinds.
        {{"office", "", ARPHRD_NONE, "vpn", ""}, "VPN"},
        {{"wgnm", "", ARPHRD_NONE, "wireguard", ""}, "VPN"},
        {{"eth0", "", ARPHRD_ETHER, "802-3-ethernet", ""}, std::nullopt},
        // Everything else: the name.
        {{"tun0", "tun", ARPHRD_NONE, "", ""}, "OVPN"},
        {{"tap0", "tun", ARPHRD_ETHER, "", ""}, "OVPN"},
        {{"utun3", "tun", ARPHRD_NONE, "", ""}, std::nullopt},
        {{"tap1", "veth", ARPHRD_ETHER, "", ""}, "OVPN"},
        {{"tap1", "", ARPHRD_ETHER, "802-3-ethernet", ""}, "OVPN"},
        {{"eth0", "", ARPHRD_ETHER, "", ""}, std::nullopt},
        {{"gre1", "gre", ARPHRD_IPGRE, "", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ifaceCreateVPNType(&c.facts), c.expected)
            << c.facts.name << " kind=" << c.facts.kind << " type=" << c.facts.arphrdType
            << " nm=" << c.facts.nmConnectionType << " ppp=" << c.facts.pppTunnelType;
    }
}

TEST(PppdTest, TunnelFromCommandLines) {
    struct Case {
        std::vector<std::string> pppd;
        std::vector<std::string> parent;
        std::string expected;
    };
    // In these cases the tunnel is recognised from a pppol2tp or l2tp plugin, an xl2tpd options
    // file under an xl2tpd parent, a pptp pty command or a pptp parent; a PPPoE plugin, a serial
    // device or an empty command line gives "".
    const std::vector<Case> cases = {
        {{"/usr/sbin/pppd", "passive", "nodetach", "plugin", "pppol2tp.so", "pppol2tp", "7"},
         {"/usr/sbin/xl2tpd"},
         "L2TP"},
        {{"pppd", "file", "/etc/ppp/options.xl2tpd"}, {"/usr/sbin/xl2tpd", "-D"}, "L2TP"},
        {{"/usr/sbin/pppd", "plugin", "/usr/lib/pppd/2.4.9/nm-l2tp-pppd-plugin.so"},
         {"/usr/libexec/nm-l2tp-service"},
         "L2TP"},
        {{"/usr/sbin/pppd", "pty", "/usr/sbin/pptp vpn.example --nolaunchpppd", "ifname", "ppp3"},
         {"/usr/sbin/NetworkManager"},
         "PPTP"},
        {{"pppd", "call", "office"}, {"pptp", "vpn.example"}, "PPTP"},
        {{"/usr/sbin/pppd", "plugin", "rp-pppoe.so", "eth0"}, {"/sbin/init"}, ""},
        {{"/usr/sbin/pppd", "/dev/ttyUSB0", "115200"}, {}, ""},
        // The program's own name is not an option.
        {{"/opt/l2tp/pppd"}, {}, ""},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        std::string args;
        // The joined arguments only label a failure.
        for (const auto& a : c.pppd) args += a + " ";
        EXPECT_EQ(pppTunnelTypeFromCommandLines(c.pppd, c.parent), c.expected) << args;
    }
}

TEST(PppdTest, InterfaceNameFromOptions) {
    struct Case {
        std::vector<std::string> args;
        Opt expected;
    };
    // ifname takes the next argument as it is; unit takes a number and gives "ppp" followed by it;
    // with both present (unit first here) ifname wins. A non-numeric unit or an option without a
    // value gives nothing, and the first argument is the program itself, never an option.
    const std::vector<Case> cases = {
        {{"pppd", "ifname", "vpn0"}, "vpn0"},
        {{"pppd", "unit", "4"}, "ppp4"},
        {{"pppd", "unit", "4", "ifname", "office"}, "office"},
        {{"pppd", "unit", "x4"}, std::nullopt},
        {{"pppd", "ifname"}, std::nullopt},
        {{"pppd", "call", "isp"}, std::nullopt},
        {{"ifname", "ppp0"}, std::nullopt},  // the program name itself is no option
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pppdInterfaceName(c.args), c.expected) << testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace tvf
