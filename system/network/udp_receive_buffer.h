// Giving a UDP socket this process already holds a larger receive buffer.
#pragma once

#include <string>

namespace tvf {

// What the engine asks for on the sockets uTP and the DHT read from. The
// kernel's default (about 200 KiB) overflows in the bursts a fast uTP sender
// makes, and every datagram dropped there makes the sender back off. The
// kernel caps the request at net.core.rmem_max.
inline constexpr int kUdpReceiveBufferBytes = 4 << 20;

struct UdpBufferResult {
    bool found = false;  // a UDP socket with that local address was open
    int before = 0;      // its receive buffer before, as the kernel reports it
    int after = 0;       // and after
};

// Finds this process's UDP socket bound to `address`:`port` (any address when
// `address` is empty or unspecified) and asks for a receive buffer of at least
// `bytes`. A buffer already as large is left alone, never made smaller.
UdpBufferResult enlargeUdpReceiveBuffer(const std::string& address, int port, int bytes);

}  // namespace tvf
