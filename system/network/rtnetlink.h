// A small rtnetlink client: parsing link and address messages, dumping the
// current links and IPv4 addresses, and a socket subscribed to their changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tvf {

struct LinkRecord {
    int index = 0;
    std::string name;
    std::string kind;  // IFLA_INFO_KIND, empty when the link has none
    unsigned short arphrdType = 0;
    unsigned flags = 0;
    bool removed = false;  // RTM_DELLINK
};

struct AddrRecord {
    int index = 0;
    unsigned char family = 0;
    bool removed = false;  // RTM_DELADDR
};

// What one buffer of netlink messages said. Malformed or truncated messages
// end the parse; what came before them is kept. `data` is 4-byte aligned.
struct NetlinkBatch {
    std::vector<LinkRecord> links;
    std::vector<AddrRecord> addrs;
    bool done = false;         // NLMSG_DONE seen (end of a dump)
    int error = 0;             // errno of an NLMSG_ERROR reply, 0 for none or an ack
    bool interrupted = false;  // a dump that changed while it was read
    bool malformed = false;
};

NetlinkBatch parseNetlinkMessages(const void* data, size_t size);

// The state the observer needs: every link, and which links have IPv4.
struct NetlinkSnapshot {
    std::map<int, LinkRecord> links;
    std::set<int> ipv4Links;
};

// A NETLINK_ROUTE socket, closed with the object. It belongs to the network
// namespace of the thread that opened it.
class NetlinkSocket {
  public:
    NetlinkSocket() = default;
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Opens the socket, subscribed to `groups` (RTMGRP_*; 0 for a socket that
    // only makes requests). False on failure.
    bool open(unsigned groups);
    int fd() const { return fd_; }

    // Dumps the links and the IPv4 addresses; nullopt when the kernel does
    // not answer completely within a few seconds.
    std::optional<NetlinkSnapshot> dump();

    // Reads what is waiting without blocking. Sets `overrun` when the kernel
    // dropped messages (the caller must then reread everything); returns
    // false when the socket failed for good.
    bool readPending(NetlinkBatch& into, bool& overrun);

  private:
    bool request(uint16_t type, unsigned char family, NetlinkBatch& into);

    int fd_ = -1;
    uint32_t seq_ = 0;
};

}  // namespace tvf
