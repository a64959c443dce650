/*
 * Parses rtnetlink messages into link and address records and wraps a netlink route socket.
 * parseNetlinkMessages walks one datagram, flagging a finished or interrupted dump, kernel errors
 * and malformed data. readPending drains everything queued on an event socket into one batch. dump
 * asks the kernel for all links and all IPv4 addresses and builds a snapshot keyed by interface
 * index, retrying when an attempt fails.
 */
#include "system/network/rtnetlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace tvf {

namespace {

// Size of one receive buffer; the socket asks the kernel for four times this.
constexpr size_t kBufferSize = 64 * 1024;
constexpr auto kDumpTimeout = std::chrono::seconds(5);

// Ends at the first NUL or at the end of the payload, whichever comes first, so an attribute
// without a NUL is taken whole.
std::string attrString(const rtattr* rta) {
    const char* p = static_cast<const char*>(RTA_DATA(rta));
    size_t len = RTA_PAYLOAD(rta);
    return std::string(p, strnlen(p, len));
}

// Walks the attributes nested inside IFLA_LINKINFO and returns the first IFLA_INFO_KIND; empty
// when the link carries no kind.
std::string linkKind(const rtattr* linkinfo) {
    int len = static_cast<int>(RTA_PAYLOAD(linkinfo));
    for (auto* rta = static_cast<const rtattr*>(RTA_DATA(linkinfo)); RTA_OK(rta, len);
         rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == IFLA_INFO_KIND) return attrString(rta);
    }
    return {};
}

// A message too short for ifinfomsg, or one with a non-positive index, fails, and the caller then
// marks the whole batch malformed. RTM_DELLINK records are kept, with removed set.
bool parseLink(const nlmsghdr* nh, NetlinkBatch& out) {
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
    LinkRecord rec;
    rec.index = ifi->ifi_index;
    rec.arphrdType = ifi->ifi_type;
    rec.flags = ifi->ifi_flags;
    rec.removed = nh->nlmsg_type == RTM_DELLINK;
    int len = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == IFLA_IFNAME) {
            rec.name = attrString(rta);
        } else if (rta->rta_type == IFLA_LINKINFO) {
            rec.kind = linkKind(rta);
        }
    }
    if (rec.index <= 0) return false;
    out.links.push_back(std::move(rec));
    return true;
}

// Keeps only the index, family and removal; the addresses themselves are not read.
bool parseAddr(const nlmsghdr* nh, NetlinkBatch& out) {
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
    AddrRecord rec;
    rec.index = static_cast<int>(ifa->ifa_index);
    rec.family = ifa->ifa_family;
    rec.removed = nh->nlmsg_type == RTM_DELADDR;
    if (rec.index <= 0) return false;
    out.addrs.push_back(rec);
    return true;
}

}  // namespace

NetlinkBatch parseNetlinkMessages(const void* data, size_t size) {
    NetlinkBatch out;
    // NLMSG_OK works on int lengths; anything larger is not one datagram.
    if (size > kBufferSize * 16) {
        out.malformed = true;
        return out;
    }
    int len = static_cast<int>(size);
    for (auto* nh = static_cast<const nlmsghdr*>(data); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
        // The kernel sets this flag when the state changed during a dump; request rejects such a
        // dump.
        if (nh->nlmsg_flags & NLM_F_DUMP_INTR) out.interrupted = true;
        switch (nh->nlmsg_type) {
            case NLMSG_DONE:
                out.done = true;
                return out;
            case NLMSG_ERROR:
                if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    out.malformed = true;
                    return out;
                }
                // A negative errno from the kernel; the negation of any other
                // value (INT_MIN) must not overflow either.
                out.error = static_cast<int>(
                    -static_cast<int64_t>(static_cast<const nlmsgerr*>(NLMSG_DATA(nh))->error));
                // An error of 0 is an acknowledgement, and parsing goes on. Example: -1 from the
                // kernel gives error 1 and stops here.
                if (out.error != 0) return out;
                break;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                if (!parseLink(nh, out)) {
                    out.malformed = true;
                    return out;
                }
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                if (!parseAddr(nh, out)) {
                    out.malformed = true;
                    return out;
                }
                break;
            default:
                break;  // NLMSG_NOOP, routes, ... : not ours
        }
    }
    // NLMSG_NEXT leaves in len the bytes not yet consumed; a leftover too short for a header stops
    // NLMSG_OK with len still above 0.
    if (len > 0) out.malformed = true;  // trailing bytes that are no message
    return out;
}

NetlinkSocket::~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool NetlinkSocket::open(unsigned groups) {
    // Non-blocking, so a receive with nothing queued returns EAGAIN instead of waiting.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    int size = static_cast<int>(kBufferSize * 4);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // nl_pid 0 lets the kernel pick the port. A groups value of 0, as the query socket uses,
    // subscribes to nothing.
    addr.nl_groups = groups;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

// Reads datagrams until none is left and appends their records to into. Lost messages are reported
// through overrun, which is set on ENOBUFS, on a truncated datagram or on malformed data, and
// reading goes on. Any other receive error returns false at once.
bool NetlinkSocket::readPending(NetlinkBatch& into, bool& overrun) {
    std::vector<char> buf(kBufferSize);
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == ENOBUFS) {
                overrun = true;
                continue;
            }
            return false;
        }
        if (n == 0) return true;
        // Only the kernel speaks on this socket; a truncated datagram lost
        // messages just like an overrun.
        if (from.nl_pid != 0) continue;
        if (msg.msg_flags & MSG_TRUNC) {
            overrun = true;
            continue;
        }
        NetlinkBatch part = parseNetlinkMessages(buf.data(), static_cast<size_t>(n));
        if (part.malformed) overrun = true;
        into.links.insert(into.links.end(), part.links.begin(), part.links.end());
        into.addrs.insert(into.addrs.end(), part.addrs.begin(), part.addrs.end());
    }
}

// Sends one dump request and appends the answer's records until NLMSG_DONE. The exchange shares a
// five-second deadline. A kernel error, an interrupted dump, malformed data or the deadline return
// false, possibly leaving into partly filled.
bool NetlinkSocket::request(uint16_t type, unsigned char family, NetlinkBatch& into) {
    struct {
        nlmsghdr nh;
        union {
            ifinfomsg link;
            ifaddrmsg addr;
        } body;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    req.nh.nlmsg_type = type;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A fresh sequence number per request lets answers to an earlier request be skipped below.
    req.nh.nlmsg_seq = ++seq_;
    if (type == RTM_GETLINK) {
        req.body.link.ifi_family = family;
    } else {
        req.body.addr.ifa_family = family;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return false;
    }
    std::vector<char> buf(kBufferSize);
    auto deadline = std::chrono::steady_clock::now() + kDumpTimeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sockaddr_nl from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (from.nl_pid != 0) continue;
        // Skip answers to an earlier, abandoned request.
        if (static_cast<size_t>(n) >= sizeof(nlmsghdr) &&
            reinterpret_cast<const nlmsghdr*>(buf.data())->nlmsg_seq != seq_) {
            continue;
        }
        NetlinkBatch part = parseNetlinkMessages(buf.data(), static_cast<size_t>(n));
        if (part.malformed || part.error != 0 || part.interrupted) return false;
        into.links.insert(into.links.end(), part.links.begin(), part.links.end());
        into.addrs.insert(into.addrs.end(), part.addrs.begin(), part.addrs.end());
        if (part.done) return true;
    }
}

// Dumps links and then IPv4 addresses, up to three attempts. Removed records are dropped, links
// are keyed by index, and ipv4Links collects each index with an IPv4 address. A socket that never
// opened, or three failed attempts, give nullopt.
std::optional<NetlinkSnapshot> NetlinkSocket::dump() {
    if (fd_ < 0) return std::nullopt;
    // A dump that raced with a change is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        NetlinkBatch links;
        NetlinkBatch addrs;
        if (!request(RTM_GETLINK, AF_UNSPEC, links) || !request(RTM_GETADDR, AF_INET, addrs)) {
            continue;
        }
        NetlinkSnapshot snap;
        for (auto& l : links.links) {
            if (!l.removed) snap.links[l.index] = l;
        }
        for (auto& a : addrs.addrs) {
            if (!a.removed && a.family == AF_INET) snap.ipv4Links.insert(a.index);
        }
        return snap;
    }
    return std::nullopt;
}

}  // namespace tvf
