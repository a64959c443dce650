// The socket is libtorrent's, which does not hand out its descriptor: it is
// found among the process's open descriptors by type and local address.
#include "system/network/udp_receive_buffer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tvf {

namespace {

int receiveBufferOf(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

// Whether `fd` is a UDP socket bound to `port` and, unless `want` is
// unspecified (family AF_UNSPEC), to that address.
bool isBoundUdp(int fd, const sockaddr_storage& want, int port) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
        return false;
    }
    sockaddr_storage local{};
    len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    if (local.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(local);
        if (ntohs(in.sin_port) != port) return false;
        if (want.ss_family == AF_UNSPEC) return true;
        return want.ss_family == AF_INET &&
               reinterpret_cast<const sockaddr_in&>(want).sin_addr.s_addr == in.sin_addr.s_addr;
    }
    if (local.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(local);
        if (ntohs(in6.sin6_port) != port) return false;
        if (want.ss_family == AF_UNSPEC) return true;
        return want.ss_family == AF_INET6 &&
               std::memcmp(&reinterpret_cast<const sockaddr_in6&>(want).sin6_addr, &in6.sin6_addr,
                           sizeof in6.sin6_addr) == 0;
    }
    return false;
}

// What SO_RCVBUF can ask for at most (the kernel caps requests there).
long receiveBufferLimit() {
    FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
    if (!f) return -1;
    long v = -1;
    if (std::fscanf(f, "%ld", &v) != 1) v = -1;
    std::fclose(f);
    return v;
}

// `address` as a socket address, family AF_UNSPEC for "any"; nullopt when it
// is no address at all.
std::optional<sockaddr_storage> parseAddress(const std::string& address) {
    sockaddr_storage a{};
    a.ss_family = AF_UNSPEC;
    if (address.empty()) return a;
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
        a.ss_family = in.sin_addr.s_addr == htonl(INADDR_ANY) ? AF_UNSPEC : AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        a.ss_family = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) ? AF_UNSPEC : AF_INET6;
        return a;
    }
    return std::nullopt;
}

}  // namespace

UdpBufferResult enlargeUdpReceiveBuffer(const std::string& address, int port, int bytes) {
    UdpBufferResult r;
    if (port <= 0 || port > 65535 || bytes <= 0) return r;
    const std::optional<sockaddr_storage> want = parseAddress(address);
    if (!want) return r;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return r;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == own) continue;
        // A descriptor closed (or reused) meanwhile fails these checks or is
        // some other UDP socket on that port, where a larger buffer is harmless.
        if (!isBoundUdp(static_cast<int>(fd), *want, port)) continue;
        r.found = true;
        r.before = receiveBufferOf(static_cast<int>(fd));
        // The kernel reports twice what was asked (its bookkeeping share), and
        // a request over the cap would shrink a larger default.
        long limit = receiveBufferLimit();
        long granted = limit > 0 ? std::min<long>(bytes, limit) : bytes;
        if (r.before >= 0 && r.before < 2 * granted) {
            ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        r.after = receiveBufferOf(static_cast<int>(fd));
        break;
    }
    ::closedir(dir);
    return r;
}

}  // namespace tvf
