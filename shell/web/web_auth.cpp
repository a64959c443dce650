/*
 * Provides the web shell's checks as plain functions and three small stores. It parses the listen
 * address and decides whether a host is loopback or names this machine. Passwords become
 * PBKDF2-SHA256 hashes stored as scheme$iterations$salt$hash in hex, sessions are random hex
 * tokens carried in a cookie, and an Origin is compared with the Host. Callers pass the current
 * time in, so the session store and login limiter hold only timestamps and drop expired entries
 * when they are used. Request paths and upload names are reduced to plain relative file names.
 */
#include "shell/web/web_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace tvf::web {
namespace {

// The first of the four $-separated fields of a stored hash; verifyPassword refuses any other
// scheme.
constexpr std::string_view kHashScheme = "pbkdf2-sha256";
// Hex doubles the sizes: the salt is written as 32 characters and the hash as 64.
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Lowercase hex, high nibble first, so byte 0xAB becomes "ab".
std::string toHex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Odd lengths and non-hex pairs are refused, and uppercase digits are accepted. An empty text
// gives an empty vector, which verifyPassword refuses separately for the salt.
std::optional<std::vector<unsigned char>> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

bool derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out, size_t outSize) {
    // True only when OpenSSL reports success (1).
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(outSize), out) == 1;
}

// Empty parts are kept: "a$$b" gives ["a", "", "b"], and "" gives one empty part, so field counts
// stay exact.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool plainNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// --- Listening address -----------------------------------------------------------

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // Accepts "PORT", "HOST:PORT" or "[IPV6]:PORT"; with no colon the host keeps ListenAddress's
    // default. The split is at the last colon, so "[::1]:8080" gives host "::1" and port 8080.
    ListenAddress out;
    std::string_view portText = text;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
            if (host.find(':') == std::string_view::npos) return std::nullopt;
        } else if (host.find(':') != std::string_view::npos) {
            // An unbracketed host containing a colon, such as "::1:80", is ambiguous and refused.
            return std::nullopt;  // IPv6 addresses go in brackets
        }
        if (host.empty()) return std::nullopt;
        for (char c : host) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                  c == '%' || c == '_'))
                return std::nullopt;
        }
        out.host = std::string(host);
    }
    // Five digits at most, with no sign or trailing text, then a range of 1 to 65535.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    out.port = port;
    return out;
}

bool isLoopbackHost(std::string_view host) {
    std::string h = lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h == "::1") return true;
    // 127.0.0.0/8 written as four decimal parts.
    auto parts = split(h, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (auto p : parts) {
        int v = -1;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        // p.empty() refuses empty parts such as "127..0.1", which from_chars would report as
        // invalid anyway.
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 255)
            return false;
    }
    return true;
}

// Groups client addresses: an IPv6 address becomes its /64 prefix, with the zone removed and the
// last 8 bytes zeroed. An IPv4-mapped IPv6 becomes plain IPv4. Any other text, such as IPv4, is
// returned unchanged.
std::string networkOf(std::string_view address) {
    std::string a(address);
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    auto percent = a.find('%');  // a link-local address's zone
    if (percent != std::string::npos) a.resize(percent);
    in6_addr v6{};
    if (a.find(':') != std::string::npos && inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        // An IPv4 address written as IPv6 counts as itself.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
            return text;
        }
        for (int i = 8; i < 16; ++i) v6.s6_addr[i] = 0;
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        return std::string(text) + "/64";
    }
    return a;
}

// Checks in order: loopback, then an exact case-insensitive owner name, then the same canonical
// address among localAddresses. Host names are never resolved.
bool hostNamesThisMachine(std::string_view host, const std::vector<std::string>& localAddresses,
                          const std::vector<std::string>& ownerNames) {
    std::string h = lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return false;
    if (isLoopbackHost(h)) return true;
    for (const auto& name : ownerNames) {
        if (!name.empty() && lower(name) == h) return true;
    }
    // Addresses compare in their canonical text ("::ffff:…" and zero runs).
    auto canonical = [](const std::string& text) -> std::string {
        in6_addr v6{};
        in_addr v4{};
        char out[INET6_ADDRSTRLEN] = {};
        if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
            inet_ntop(AF_INET, &v4, out, sizeof out);
            return out;
        }
        if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
            inet_ntop(AF_INET6, &v6, out, sizeof out);
            return out;
        }
        return {};
    };
    std::string mine = canonical(h);
    // A host that is neither an owner name nor an address cannot match any local address.
    if (mine.empty()) return false;  // a name nobody configured
    for (const auto& a : localAddresses) {
        // Local addresses are also lowercased and canonicalised; one that does not parse gives "",
        // which never equals a non-empty mine.
        if (canonical(lower(a)) == mine) return true;
    }
    return false;
}

// --- Password ----------------------------------------------------------------------

std::string hashPassword(std::string_view password, int iterations) {
    // Failure of any kind, including an over-long password, iterations below 1 or no random bytes,
    // returns an empty string that the caller must treat as no hash.
    if (password.size() > kMaxPasswordBytes || iterations < 1) return {};
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
    unsigned char hash[kHashBytes];
    if (!derive(password, salt, iterations, hash, sizeof hash)) return {};
    // Produces "pbkdf2-sha256$ITERATIONS$" followed by 32 hex salt characters, "$", and 64 hex
    // hash characters.
    std::string out = std::string(kHashScheme) + "$" + std::to_string(iterations) + "$" +
                      toHex(salt.data(), salt.size()) + "$" + toHex(hash, sizeof hash);
    // The derived bytes are wiped from the stack once they have been copied into the text.
    OPENSSL_cleanse(hash, sizeof hash);
    return out;
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    if (password.size() > kMaxPasswordBytes) return false;
    auto parts = split(stored, '$');
    if (parts.size() != 4 || parts[0] != kHashScheme) return false;
    int iterations = 0;
    auto [end, ec] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // Iterations from the stored text are bounded to 1..100000000, which limits the work one login
    // can cost.
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
        iterations > 100000000)
        return false;
    auto salt = fromHex(parts[2]);
    auto expected = fromHex(parts[3]);
    // The salt may be any non-empty length, but the hash must be exactly 32 bytes.
    if (!salt || salt->empty() || !expected || expected->size() != kHashBytes) return false;
    unsigned char hash[kHashBytes];
    if (!derive(password, *salt, iterations, hash, sizeof hash)) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    bool same = CRYPTO_memcmp(hash, expected->data(), kHashBytes) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    return same;
}

// --- Sessions ----------------------------------------------------------------------

std::string newSessionToken() {
    // 32 random bytes give a 64-character token; empty when the generator fails.
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return toHex(bytes, sizeof bytes);
}

std::string sessionCookie(const std::string& token, bool secure) {
    // HttpOnly keeps the token from page scripts, and SameSite=Strict keeps it off cross-site
    // requests. Secure is added only for TLS.
    std::string cookie =
        std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    if (secure) cookie += "; Secure";
    return cookie;
}

// The first part with a matching name wins. Parts without '=' are skipped, and the value is
// trimmed but not unquoted.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
    for (auto part : split(header, ';')) {
        part = trim(part);
        auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
    }
    return std::nullopt;
}

std::string SessionStore::create(Clock::time_point now) {
    std::string token = newSessionToken();
    // A failed token leaves the store untouched and returns empty.
    if (token.empty()) return token;
    // Expired sessions go when new ones come.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Sessions idle longer than idleLimit_ are dropped; exactly at the limit they stay.
        it = now - it->second > idleLimit_ ? sessions_.erase(it) : std::next(it);
    }
    sessions_[token] = now;
    return token;
}

// A sliding expiry: each successful touch restarts the idle clock. If the limit were 30 minutes, a
// session last used 31 minutes ago is erased and refused here.
bool SessionStore::touch(const std::string& token, Clock::time_point now) {
    auto it = sessions_.find(token);
    if (token.empty() || it == sessions_.end()) return false;
    if (now - it->second > idleLimit_) {
        sessions_.erase(it);
        return false;
    }
    it->second = now;
    return true;
}

void SessionStore::remove(const std::string& token) {
    sessions_.erase(token);
}

// --- Origin -------------------------------------------------------------------------

std::string hostWithoutPort(std::string_view host) {
    // Removes the port: "[::1]:8080" gives "[::1]" with brackets kept, and "localhost:8080" gives
    // "localhost".
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return std::string(
            host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
    }
    auto colon = host.find(':');
    return std::string(host.substr(0, colon));
}

bool originMatchesHost(std::string_view origin, std::string_view host, bool tls) {
    if (origin.empty() || host.empty()) return false;
    std::string expected = std::string(tls ? "https://" : "http://") + lower(host);
    // Browsers leave out the scheme's default port in the Origin; the Host
    // header may carry it.
    std::string_view defaultPort = tls ? ":443" : ":80";
    if (expected.size() > defaultPort.size() &&
        expected.compare(expected.size() - defaultPort.size(), defaultPort.size(), defaultPort) ==
            0) {
        expected.resize(expected.size() - defaultPort.size());
    }
    return lower(origin) == expected;
}

// --- Login attempts -----------------------------------------------------------------

void LoginLimiter::prune(Clock::time_point now) {
    // Failures older than window_ (at or past it) are dropped, along with any address left with
    // none.
    for (auto it = failures_.begin(); it != failures_.end();) {
        auto& times = it->second;
        times.erase(std::remove_if(times.begin(), times.end(),
                                   [&](Clock::time_point t) { return now - t >= window_; }),
                    times.end());
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
}

// An address may try while it has fewer than maxFailures_ failures inside the window. Once it
// reaches that count, it waits until the oldest failure ages out.
bool LoginLimiter::allowed(const std::string& address, Clock::time_point now) {
    prune(now);
    auto it = failures_.find(address);
    return it == failures_.end() || static_cast<int>(it->second.size()) < maxFailures_;
}

void LoginLimiter::failed(const std::string& address, Clock::time_point now) {
    prune(now);
    failures_[address].push_back(now);
}

void LoginLimiter::succeeded(const std::string& address) {
    // A success clears every recorded failure for the address.
    failures_.erase(address);
}

// --- Files ------------------------------------------------------------------------

std::optional<std::string> pageFileForPath(std::string_view path) {
    // "/" or "" gives main.html. Every other path must be absolute, with each segment non-empty,
    // not starting with '.', and made only of letters, digits, '-', '_' and '.'. This refuses
    // "..", hidden names, "//" and a trailing slash; "/js/app.js" gives "js/app.js".
    if (path == "/" || path.empty()) return std::string("main.html");
    if (path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    std::string out;
    for (auto segment : split(path, '/')) {
        if (segment.empty() || segment.front() == '.') return std::nullopt;
        if (!std::all_of(segment.begin(), segment.end(), plainNameChar)) return std::nullopt;
        if (!out.empty()) out += '/';
        out += segment;
    }
    // The page's own tests and tools are not part of it.
    if (out.rfind("tests/", 0) == 0 || out.rfind("bench/", 0) == 0) return std::nullopt;
    // The result has no leading slash and contains only checked segments.
    return out;
}

std::string safeUploadName(std::string_view clientName, std::string_view unique) {
    // Only the last component after '/' or '\' is kept.
    auto slash = clientName.find_last_of("/\\");
    if (slash != std::string_view::npos) clientName.remove_prefix(slash + 1);
    std::string base;
    for (char c : clientName) {
        if (plainNameChar(c) || c == ' ') base.push_back(c);
    }
    // ".torrent" is removed case-insensitively before the leading trim. For example, "C:\x\My
    // File!.TORRENT" becomes "My File!.TORRENT", then "My File.TORRENT", then "My File".
    if (lower(base).size() >= 8 && lower(base).ends_with(".torrent")) base.resize(base.size() - 8);
    while (!base.empty() && (base.front() == '.' || base.front() == ' ')) base.erase(0, 1);
    // The base is capped at 80 bytes, and an empty one becomes "upload". The unique prefix keeps
    // same-named uploads apart.
    if (base.size() > 80) base.resize(80);
    if (base.empty()) base = "upload";
    return std::string(unique) + "-" + base + ".torrent";
}

}  // namespace tvf::web
