// The web shell's security rules, free of any HTTP library: the listening
// address, the stored password hash, session tokens and cookies, the Origin
// check of the WebSocket and the per-address limit on login attempts.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvf::web {

using Clock = std::chrono::steady_clock;

// --- Listening address -----------------------------------------------------------

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// "PORT", "ADDRESS:PORT" or "[IPv6]:PORT"; nothing for anything else (a port
// outside 1..65535, an empty or malformed address).
std::optional<ListenAddress> parseListenAddress(std::string_view text);
// Whether an address or host name only reaches this machine.
bool isLoopbackHost(std::string_view host);
// The network an address counts for in the limits: an IPv6 address's /64
// ("2001:db8:1:2::/64"), an IPv4 address itself; anything else as given.
std::string networkOf(std::string_view address);
// Whether a Host header (without port) names this program: localhost or a
// loopback address, one of `localAddresses` (the machine's own) or one of
// `ownerNames` (compared without case). A DNS name an attacker controls that
// resolves to this machine is none of these.
bool hostNamesThisMachine(std::string_view host, const std::vector<std::string>& localAddresses,
                          const std::vector<std::string>& ownerNames);

// --- Password ----------------------------------------------------------------------

// PBKDF2-HMAC-SHA256 rounds of a new hash.
inline constexpr int kPasswordIterations = 600000;
// Longer passwords are refused (the hash would be slow for nothing).
inline constexpr size_t kMaxPasswordBytes = 1024;

// "pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>" with a fresh random salt.
// Empty when the random source failed.
std::string hashPassword(std::string_view password, int iterations = kPasswordIterations);
// Whether the password matches the stored text (constant-time comparison);
// false for a malformed stored text.
bool verifyPassword(std::string_view password, std::string_view stored);

// --- Sessions ----------------------------------------------------------------------

inline constexpr const char* kSessionCookie = "tvf_session";

// 32 random bytes as hex; empty when the random source failed.
std::string newSessionToken();
// The Set-Cookie value of a session.
std::string sessionCookie(const std::string& token, bool secure);
// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

// Sessions live until logged out or idle for `idleLimit`.
class SessionStore {
  public:
    explicit SessionStore(Clock::duration idleLimit = std::chrono::hours(24 * 7))
        : idleLimit_(idleLimit) {}
    std::string create(Clock::time_point now);
    // Whether the token names a live session; a use keeps it alive.
    bool touch(const std::string& token, Clock::time_point now);
    void remove(const std::string& token);
    size_t size() const { return sessions_.size(); }

  private:
    Clock::duration idleLimit_;
    std::map<std::string, Clock::time_point> sessions_;
};

// --- Origin -------------------------------------------------------------------------

// Whether a WebSocket (or a form post) with this Origin header comes from the
// page served under this Host header: same scheme, host and port. A missing
// Origin is refused.
bool originMatchesHost(std::string_view origin, std::string_view host, bool tls);
// The host part of a Host header ("name", "1.2.3.4", "[::1]" without port).
std::string hostWithoutPort(std::string_view host);

// --- Login attempts -----------------------------------------------------------------

// At most `maxFailures` wrong passwords per key (a client's network, see
// networkOf) within `window`; then the key waits until the oldest failure
// leaves the window.
class LoginLimiter {
  public:
    explicit LoginLimiter(int maxFailures = 5, Clock::duration window = std::chrono::minutes(1))
        : maxFailures_(maxFailures), window_(window) {}
    bool allowed(const std::string& address, Clock::time_point now);
    void failed(const std::string& address, Clock::time_point now);
    void succeeded(const std::string& address);

  private:
    void prune(Clock::time_point now);
    int maxFailures_;
    Clock::duration window_;
    std::map<std::string, std::vector<Clock::time_point>> failures_;
};

// --- Files ------------------------------------------------------------------------

// The file below the page folder a request path names ("/" is the page), or
// nothing for paths leaving it, hidden names, or anything but plain
// segments of letters, digits, '-', '_' and '.'.
std::optional<std::string> pageFileForPath(std::string_view path);
// A file name for an uploaded .torrent: the client's base name reduced to
// letters, digits, '-', '_', '.' and spaces, at most 100 bytes, ending in
// ".torrent", never hidden; `unique` (e.g. a counter) goes in front.
std::string safeUploadName(std::string_view clientName, std::string_view unique);

}  // namespace tvf::web
