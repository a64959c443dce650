// Facts about interfaces that the kernel's link data does not carry: what the
// PPP daemon behind a ppp link tunnels (read from /proc, no process is run),
// and the NetworkManager connection active on each interface (system D-Bus,
// when there is one).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvf {

// The NUL-separated command line of process `pid` under `procDir`; empty when
// it cannot be read (gone, kernel thread).
std::vector<std::string> readProcessCommandLine(const std::string& procDir, long pid);

// The parent process id of `pid`; nullopt when unknown.
std::optional<long> readParentPid(const std::string& procDir, long pid);

// "L2TP", "PPTP" or empty for the ppp interface `ifname`: finds its pppd by
// the daemon's pid file in `runDir` or by the interface its command line
// asks for, then judges the daemon's and its parent's command lines.
std::string pppTunnelTypeOf(const std::string& ifname, const std::string& procDir,
                            const std::string& runDir);

// Interface name -> type of the NetworkManager connection active on it
// ("vpn", "wireguard", "pppoe", ...). Empty without a system bus or without
// NetworkManager; every call is bounded by a short timeout and never starts
// NetworkManager.
std::map<std::string, std::string> networkManagerConnectionTypes();

}  // namespace tvf
