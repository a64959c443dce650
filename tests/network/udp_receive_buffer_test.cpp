// Finding a UDP socket by its local address and giving it a larger receive
// buffer, on real sockets.
#include "system/network/udp_receive_buffer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tvf {
namespace {

// A socket bound to a port the system picks on `address`; closed with it.
struct BoundSocket {
    // port stays 0 when bind fails, which the IPv6 cases read as no IPv6 loopback on this machine.
    int fd = -1;
    int port = 0;
    // wantPort 0 lets the system pick a free port; any other value binds exactly that port, as the
    // TCP socket sharing the UDP port number does.
    BoundSocket(int family, int type, const char* address, int wantPort = 0) {
        fd = ::socket(family, type, 0);
        sockaddr_storage a{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(a);
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(wantPort));
            ::inet_pton(AF_INET, address, &in.sin_addr);
            len = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<uint16_t>(wantPort));
            ::inet_pton(AF_INET6, address, &in6.sin6_addr);
            len = sizeof in6;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
        len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    }
    ~BoundSocket() { ::close(fd); }
    // SO_RCVBUF as the kernel reports it, which is the doubled figure that expectedGrant computes.
    int receiveBuffer() const {
        int v = 0;
        socklen_t len = sizeof v;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
        return v;
    }
};

long procLong(const char* path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

// What the kernel grants for a request of `bytes`: capped at rmem_max, and
// reported doubled.
int expectedGrant(int bytes) {
    long cap = procLong("/proc/sys/net/core/rmem_max");
    // A cap that is not positive counts as no cap. Example: a request of 8388608 with rmem_max
    // 212992 gives 2 × 212992 = 425984; with rmem_max above the request, twice the request comes
    // back.
    return 2 * static_cast<int>(cap > 0 && cap < bytes ? cap : bytes);
}

TEST(UdpReceiveBuffer, TheSocketOnThatAddressGetsTheLargerBuffer) {
    BoundSocket udp(AF_INET, SOCK_DGRAM, "127.0.0.1");
    ASSERT_GT(udp.port, 0);
    int before = udp.receiveBuffer();
    // Without room above the current size an enlarged buffer could not be told from an untouched
    // one, so the test stops here.
    ASSERT_GT(expectedGrant(kUdpReceiveBufferBytes), before)
        << "this machine's rmem_max leaves nothing to enlarge";
    UdpBufferResult r = enlargeUdpReceiveBuffer("127.0.0.1", udp.port, kUdpReceiveBufferBytes);
    EXPECT_TRUE(r.found);
    // before is the size the socket had, after the size granted, and the socket itself must now
    // report after.
    EXPECT_EQ(r.before, before);
    EXPECT_EQ(r.after, expectedGrant(kUdpReceiveBufferBytes));
    EXPECT_EQ(udp.receiveBuffer(), r.after);
}

TEST(UdpReceiveBuffer, MatchesOnlyUdpOnThatAddressAndPort) {
    BoundSocket v4(AF_INET, SOCK_DGRAM, "127.0.0.1");
    BoundSocket v6(AF_INET6, SOCK_DGRAM, "::1");
    ASSERT_GT(v4.port, 0);
    // A TCP socket on the same port number is not the one meant.
    BoundSocket tcp(AF_INET, SOCK_STREAM, "127.0.0.1", v4.port);
    ASSERT_EQ(tcp.port, v4.port);
    const int tcpBefore = tcp.receiveBuffer();
    struct Case {
        std::string address;
        int port;
        const BoundSocket* expected;  // nullptr: nothing found
    };
    const Case cases[] = {
        {"127.0.0.1", v4.port, &v4},
        {"", v4.port, &v4},         // any address
        {"0.0.0.0", v4.port, &v4},  // unspecified is any address
        {"127.0.0.2", v4.port, nullptr},
        {"::1", v4.port, nullptr},
        {"127.0.0.1", v4.port == 65535 ? 65534 : v4.port + 1, nullptr},
        {"::1", v6.port, &v6},
        {"::", v6.port, &v6},
        {"not an address", v4.port, nullptr},
        {"127.0.0.1", 0, nullptr},
        {"127.0.0.1", 70000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
        if (c.expected == &v6 && v6.port == 0) continue;  // no IPv6 loopback here
        UdpBufferResult r = enlargeUdpReceiveBuffer(c.address, c.port, kUdpReceiveBufferBytes);
        // A socket that was found must then report exactly r.after.
        EXPECT_EQ(r.found, c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(c.expected->receiveBuffer(), r.after);
        }
    }
    EXPECT_EQ(tcp.receiveBuffer(), tcpBefore);
}

TEST(UdpReceiveBuffer, NeverMakesABufferSmaller) {
    BoundSocket udp(AF_INET, SOCK_DGRAM, "127.0.0.1");
    ASSERT_GT(udp.port, 0);
    int before = udp.receiveBuffer();
    // 4096 is taken to be below a fresh socket's size, so the socket is found but keeps the size
    // it had.
    UdpBufferResult r = enlargeUdpReceiveBuffer("127.0.0.1", udp.port, 4096);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.after, before);
    EXPECT_EQ(udp.receiveBuffer(), before);
}

}  // namespace
}  // namespace tvf
