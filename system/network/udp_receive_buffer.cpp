// The socket is libtorrent's, which does not hand out its descriptor: it is
// found among the process's open descriptors by type and local address.
#include "system/network/udp_receive_buffer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/dir_utils.h"

namespace tvf {

namespace {

int receiveBufferOf(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

// The port and the address bytes of an IPv4 or IPv6 socket address; false
// for any other family.
bool splitEndpoint(const sockaddr_storage& a, int* port, const void** addr, size_t* size) {
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        *port = ntohs(in.sin_port);
        *addr = &in.sin_addr;
        *size = sizeof in.sin_addr;
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        *port = ntohs(in6.sin6_port);
        *addr = &in6.sin6_addr;
        *size = sizeof in6.sin6_addr;
        return true;
    }
    return false;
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
    int localPort = 0, wantPort = 0;
    const void *localAddr = nullptr, *wantAddr = nullptr;
    size_t localSize = 0, wantSize = 0;
    if (!splitEndpoint(local, &localPort, &localAddr, &localSize) || localPort != port) {
        return false;
    }
    if (want.ss_family == AF_UNSPEC) return true;
    return want.ss_family == local.ss_family &&
           splitEndpoint(want, &wantPort, &wantAddr, &wantSize) &&
           std::memcmp(wantAddr, localAddr, localSize) == 0;
}

// What SO_RCVBUF can ask for at most (the kernel caps requests there); -1
// when unknown.
long receiveBufferLimit() {
    auto text = DirUtils::readFile("/proc/sys/net/core/rmem_max");
    if (!text) return -1;
    char* end = nullptr;
    long v = std::strtol(text->c_str(), &end, 10);
    return end == text->c_str() ? -1 : v;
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
