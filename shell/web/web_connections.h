// The web shell's limits on HTTP connections that libsoup does not keep by
// itself: how many connections a network and everyone may hold, how long a
// request's headers and an idle connection may take, and answering a refused
// request on its headers, before its body is read.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tvf::web {

// A request's headers must be complete this long after its connection opened
// (or after its first byte, on a kept-alive connection).
inline constexpr guint kHeaderSeconds = 10;
// A connection that moves no byte for this long is closed.
inline constexpr guint kIdleSeconds = 60;
inline constexpr int kMaxConnectionsPerNetwork = 32;
inline constexpr int kMaxConnections = 256;

// Counts open connections by network (see networkOf).
class ConnectionCounter {
  public:
    ConnectionCounter(int perNetwork = kMaxConnectionsPerNetwork, int total = kMaxConnections)
        : perNetwork_(perNetwork), total_(total) {}
    // Counts one more connection from `network`; false (and not counted)
    // when that would pass a limit.
    bool admit(const std::string& network);
    void release(const std::string& network);
    int open() const { return open_; }

  private:
    int perNetwork_;
    int total_;
    int open_ = 0;
    std::map<std::string, int> byNetwork_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers a request whose body has not been read: the connection is taken
// from libsoup, the answer written with "Connection: close", and the
// connection closed after what the client still sends is read and dropped
// for a moment (at most 1 MiB, 2 seconds), so that the client sees the
// answer instead of a reset.
void answerOnHeadersAndClose(SoupServerMessage* msg, guint status, const std::string& contentType,
                             const std::string& body, const HeaderList& headers);

// Calls `late` unless the message's headers arrive within `seconds`; the
// watch ends with the headers or the message.
void watchHeaderTime(SoupServerMessage* msg, guint seconds, std::function<void()> late);
void headersArrived(SoupServerMessage* msg);

// Ends a connection at once, from under libsoup: both directions are shut, so
// that its reads end and it lets the connection go.
void shutConnection(GSocket* socket);

}  // namespace tvf::web
