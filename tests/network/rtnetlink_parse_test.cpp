/*
 * Builds rtnetlink byte streams by hand and checks what parseNetlinkMessages reports for them.
 * Buffer appends headers and attributes with 4-byte padding and patches each length field in place
 * once its content is known, so a message is built by begin, then appends, then end, in that
 * order. The tests cover a mixed dump that stops at NLMSG_DONE, a name without a terminator, an
 * error reply, damaged tails that must not cost the messages before them, and random corruption
 * that must never yield an index below 1.
 */
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "system/network/rtnetlink.h"

namespace tvf {
namespace {

// Netlink messages built by hand, kept 4-byte aligned.
class Buffer {
  public:
    size_t size() const { return bytes_.size(); }
    const void* data() const { return words().data(); }

    // Starts a message; returns its offset.
    size_t begin(uint16_t type) {
        // The zeroed header gets its real length only when end is called with the returned offset;
        // until then nlmsg_len is 0.
        size_t at = bytes_.size();
        nlmsghdr nh{};
        nh.nlmsg_type = type;
        append(&nh, sizeof(nh));
        return at;
    }
    // The length runs to the current end, so it covers padding and every attribute appended since
    // begin. Example: link(RTM_NEWLINK, 4, "tun0", "tun", ...) gives 16 bytes of nlmsghdr, 16 of
    // ifinfomsg, 12 for the name and 12 for the link info, so nlmsg_len is 56.
    void end(size_t msg) { setLen(msg, bytes_.size() - msg); }
    // Padding after every append keeps the next header on a 4-byte boundary, the alignment the
    // netlink and rtattr macros step by; the 5 bytes of "tun0" with its NUL take 8.
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    // As with begin, rta_len stays 0 until endAttr; attributes appended in between end up nested
    // inside this one.
    size_t beginAttr(uint16_t type) {
        size_t at = bytes_.size();
        rtattr rta{};
        rta.rta_type = type;
        append(&rta, sizeof(rta));
        return at;
    }
    // Headers are read and written through a local struct with memcpy, since the byte vector gives
    // no alignment for a direct cast. The length includes nested attributes with their padding:
    // IFLA_LINKINFO around the kind "tun" gets 4 + 8 = 12.
    void endAttr(size_t at) {
        rtattr rta{};
        std::memcpy(&rta, &bytes_[at], sizeof(rta));
        rta.rta_len = static_cast<unsigned short>(bytes_.size() - at);
        std::memcpy(&bytes_[at], &rta, sizeof(rta));
    }
    // With nulTerminated false the payload carries no NUL, as the unterminated-name test needs.
    void attr(uint16_t type, const std::string& value, bool nulTerminated = true) {
        size_t at = beginAttr(type);
        append(value.c_str(), value.size() + (nulTerminated ? 1 : 0));
        // The attribute's length excludes the padding.
        rtattr rta{};
        std::memcpy(&rta, &bytes_[at], sizeof(rta));
        // For "tun0" this is RTA_LENGTH(5) = 9, while the attribute takes 12 bytes in the buffer.
        rta.rta_len =
            static_cast<unsigned short>(RTA_LENGTH(value.size() + (nulTerminated ? 1 : 0)));
        std::memcpy(&bytes_[at], &rta, sizeof(rta));
    }
    void setLen(size_t msg, size_t len) {
        nlmsghdr nh{};
        std::memcpy(&nh, &bytes_[msg], sizeof(nh));
        nh.nlmsg_len = static_cast<uint32_t>(len);
        std::memcpy(&bytes_[msg], &nh, sizeof(nh));
    }
    // Can leave a size that is not a multiple of 4, which append never produces.
    void truncate(size_t n) { bytes_.resize(n); }
    // Raw access, so a test can overwrite headers after the message is complete.
    std::vector<unsigned char>& bytes() { return bytes_; }

    // An empty name or kind leaves that attribute out altogether; the parser then reports an empty
    // string.
    void link(uint16_t type, int index, const std::string& name, const std::string& kind,
              unsigned short arphrd, unsigned flags) {
        size_t m = begin(type);
        ifinfomsg ifi{};
        ifi.ifi_index = index;
        ifi.ifi_type = arphrd;
        ifi.ifi_flags = flags;
        append(&ifi, sizeof(ifi));
        if (!name.empty()) attr(IFLA_IFNAME, name);
        if (!kind.empty()) {
            size_t info = beginAttr(IFLA_LINKINFO);
            attr(IFLA_INFO_KIND, kind);
            endAttr(info);
        }
        end(m);
    }
    // No attributes: 16 bytes of header and 8 of ifaddrmsg, 24 in all.
    void addr(uint16_t type, int index, unsigned char family) {
        size_t m = begin(type);
        ifaddrmsg ifa{};
        ifa.ifa_family = family;
        ifa.ifa_index = static_cast<uint32_t>(index);
        append(&ifa, sizeof(ifa));
        end(m);
    }

  private:
    // Copying into uint32_t words gives the parser a start aligned to 4 bytes, which a vector of
    // unsigned char does not promise; the tail of the last word is zero. The storage is rebuilt on
    // each call, so a pointer from data() holds only until the next call.
    const std::vector<uint32_t>& words() const {
        words_.assign((bytes_.size() + 3) / 4, 0);
        if (!bytes_.empty()) std::memcpy(words_.data(), bytes_.data(), bytes_.size());
        return words_;
    }
    std::vector<unsigned char> bytes_;
    mutable std::vector<uint32_t> words_;
};

// Passes the aligned copy with the byte count, not the word count, so the zero fill of the last
// word is never read.
NetlinkBatch parse(const Buffer& b) {
    return parseNetlinkMessages(b.data(), b.size());
}

TEST(NetlinkParseTest, LinksAndAddresses) {
    Buffer b;
    b.link(RTM_NEWLINK, 4, "tun0", "tun", ARPHRD_NONE, IFF_UP);
    b.link(RTM_DELLINK, 5, "tap1", "", ARPHRD_ETHER, 0);
    b.addr(RTM_NEWADDR, 4, AF_INET);
    b.addr(RTM_DELADDR, 6, AF_INET6);
    size_t route = b.begin(RTM_NEWROUTE);  // not ours: skipped
    rtmsg rt{};
    b.append(&rt, sizeof(rt));
    b.end(route);
    // A header-only NLMSG_DONE sets done, and parsing stops there.
    b.end(b.begin(NLMSG_DONE));
    b.addr(RTM_NEWADDR, 9, AF_INET);  // after the end of the dump: not read

    NetlinkBatch out = parse(b);
    EXPECT_FALSE(out.malformed);
    EXPECT_TRUE(out.done);
    ASSERT_EQ(out.links.size(), 2u);
    EXPECT_EQ(out.links[0].index, 4);
    EXPECT_EQ(out.links[0].name, "tun0");
    EXPECT_EQ(out.links[0].kind, "tun");
    EXPECT_EQ(out.links[0].arphrdType, ARPHRD_NONE);
    EXPECT_EQ(out.links[0].flags, static_cast<unsigned>(IFF_UP));
    EXPECT_FALSE(out.links[0].removed);
    EXPECT_EQ(out.links[1].name, "tap1");
    EXPECT_EQ(out.links[1].kind, "");
    // RTM_DELLINK and RTM_DELADDR set removed; the NEW types leave it false.
    EXPECT_TRUE(out.links[1].removed);
    ASSERT_EQ(out.addrs.size(), 2u);
    EXPECT_EQ(out.addrs[0].index, 4);
    EXPECT_EQ(out.addrs[0].family, AF_INET);
    EXPECT_FALSE(out.addrs[0].removed);
    EXPECT_EQ(out.addrs[1].family, AF_INET6);
    EXPECT_TRUE(out.addrs[1].removed);
}

TEST(NetlinkParseTest, NameWithoutTerminatorStaysInsideItsAttribute) {
    Buffer b;
    size_t m = b.begin(RTM_NEWLINK);
    ifinfomsg ifi{};
    ifi.ifi_index = 3;
    b.append(&ifi, sizeof(ifi));
    // The payload is six bytes with rta_len 10, followed by two zero bytes of padding; the
    // expected name is exactly those six characters.
    b.attr(IFLA_IFNAME, "abcdef", false);
    b.end(m);
    NetlinkBatch out = parse(b);
    ASSERT_EQ(out.links.size(), 1u);
    EXPECT_EQ(out.links[0].name, "abcdef");
}

TEST(NetlinkParseTest, ErrorReply) {
    Buffer b;
    size_t m = b.begin(NLMSG_ERROR);
    nlmsgerr err{};
    // nlmsgerr carries a negative errno; the batch reports it as a positive one, and an error
    // reply does not count as malformed.
    err.error = -EPERM;
    b.append(&err, sizeof(err));
    b.end(m);
    NetlinkBatch out = parse(b);
    EXPECT_EQ(out.error, EPERM);
    EXPECT_FALSE(out.malformed);
}

TEST(NetlinkParseTest, MalformedInputKeepsWhatCameBefore) {
    struct Case {
        const char* what;
        void (*damage)(Buffer&);
    };
    // Each buffer holds one good address message, then the damaged part.
    const std::vector<Case> cases = {
        {"length beyond the buffer",
         [](Buffer& b) {
             size_t m = b.begin(RTM_NEWLINK);
             ifinfomsg ifi{};
             ifi.ifi_index = 2;
             b.append(&ifi, sizeof(ifi));
             // 4096 points far past the 56 bytes the buffer holds.
             b.setLen(m, 4096);
         }},
        {"length shorter than a header",
         [](Buffer& b) {
             size_t m = b.begin(RTM_NEWLINK);
             // 4 is less than the 16-byte nlmsghdr.
             b.setLen(m, 4);
         }},
        {"link message without its body", [](Buffer& b) { b.end(b.begin(RTM_NEWLINK)); }},
        {"address message without its body", [](Buffer& b) { b.end(b.begin(RTM_DELADDR)); }},
        {"error message without its body", [](Buffer& b) { b.end(b.begin(NLMSG_ERROR)); }},
        {"link with index 0", [](Buffer& b) { b.link(RTM_NEWLINK, 0, "x", "", 0, 0); }},
        {"link with a negative index", [](Buffer& b) { b.link(RTM_NEWLINK, -3, "x", "", 0, 0); }},
        {"attribute longer than its message",
         [](Buffer& b) {
             size_t m = b.begin(RTM_NEWLINK);
             ifinfomsg ifi{};
             ifi.ifi_index = 2;
             b.append(&ifi, sizeof(ifi));
             size_t a = b.beginAttr(IFLA_IFNAME);
             b.append("eth", 4);
             // end runs before the attribute header is overwritten, so the message keeps its
             // correct 40 bytes and only the attribute claims too much.
             b.end(m);
             rtattr rta{};
             rta.rta_type = IFLA_IFNAME;
             // 2000 runs far past the 40-byte message.
             rta.rta_len = 2000;
             std::memcpy(&b.bytes()[a], &rta, sizeof(rta));
         }},
        {"trailing bytes", [](Buffer& b) { b.append("\x01\x02\x03\x04\x05\x06\x07\x08", 8); }},
    };
    for (const auto& c : cases) {
        Buffer b;
        // The intact 24-byte address message comes first in every case, so each case also checks
        // that damage later in the stream keeps it.
        b.addr(RTM_NEWADDR, 7, AF_INET);
        c.damage(b);
        NetlinkBatch out = parse(b);
        ASSERT_EQ(out.addrs.size(), 1u) << c.what;
        EXPECT_EQ(out.addrs[0].index, 7) << c.what;
        // A bad attribute only loses the attribute; anything else marks the batch.
        if (std::string(c.what) == "attribute longer than its message") {
            ASSERT_EQ(out.links.size(), 1u);
            EXPECT_EQ(out.links[0].name, "");
        } else {
            EXPECT_TRUE(out.malformed) << c.what;
            EXPECT_TRUE(out.links.empty()) << c.what;
        }
    }
}

TEST(NetlinkParseTest, EmptyAndRandomBuffersNeverCrash) {
    // A null pointer with length 0 must be accepted and give an empty batch.
    EXPECT_TRUE(parseNetlinkMessages(nullptr, 0).links.empty());
    Buffer good;
    good.link(RTM_NEWLINK, 4, "tun0", "tun", ARPHRD_NONE, IFF_UP);
    good.addr(RTM_NEWADDR, 4, AF_INET);
    good.link(RTM_DELLINK, 5, "tap1", "veth", ARPHRD_ETHER, 0);
    // A fixed seed gives the same 3000 buffers on every run, so a failure repeats.
    std::mt19937 rng(8);
    for (int round = 0; round < 3000; ++round) {
        Buffer b = good;
        auto& bytes = b.bytes();
        int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i)
            bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
        // About one round in four also cuts the buffer to a random length, which can be 0 or not a
        // multiple of 4.
        if (rng() % 4 == 0) b.truncate(rng() % bytes.size());
        NetlinkBatch out = parse(b);
        // Beyond running to the end, the only check is that no link or address with an index below
        // 1 gets through.
        for (const auto& l : out.links) EXPECT_GT(l.index, 0);
        for (const auto& a : out.addrs) EXPECT_GT(a.index, 0);
    }
}

}  // namespace
}  // namespace tvf
