// The web shell's rules: listening addresses, the password hash, session
// cookies, the Origin check, login attempt limits and file names.
#include "shell/web/web_auth.h"

#include <gtest/gtest.h>

#include <set>

namespace tvf::web {
namespace {

using namespace std::chrono_literals;

TEST(WebListenAddress, ParsesPortsAndAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"8095", true, "127.0.0.1", 8095},
        {"0.0.0.0:9000", true, "0.0.0.0", 9000},
        {"192.168.1.5:1", true, "192.168.1.5", 1},
        {"[::1]:8095", true, "::1", 8095},
        {"localhost:65535", true, "localhost", 65535},
        {"0", false, "", 0},
        {"65536", false, "", 0},
        {"80a", false, "", 0},
        {":8095", false, "", 0},
        {"::1:8095", false, "", 0},
        {"[]:8095", false, "", 0},
        {"host name:80", false, "", 0},
        {"magnet:?xt=urn:btih:abc", false, "", 0},
        {"", false, "", 0},
    };
    // ASSERT stops at the first case whose success differs, so the host and port checks below only
    // run on addresses that parsed; streaming the text names the failing case.
    for (const auto& c : cases) {
        auto a = parseListenAddress(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }
}

TEST(WebListenAddress, KnowsLoopbackHosts) {
    for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"})
        EXPECT_TRUE(isLoopbackHost(h)) << h;
    for (const char* h : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "127.0.0", "127.0.0.1.evil.example",
                          "localhost.evil.example", "::", ""})
        EXPECT_FALSE(isLoopbackHost(h)) << h;
}

// A count of 1000 iterations keeps the test fast. Two hashes of one password must differ, start
// with the scheme and count, hold no plaintext, and each still verify. A one-letter case change,
// the empty password and one byte over kMaxPasswordBytes must not verify.
TEST(WebPassword, HashIsSaltedAndVerifies) {
    std::string a = hashPassword("correct horse", 1000);
    std::string b = hashPassword("correct horse", 1000);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);  // fresh salt each time
    EXPECT_EQ(a.rfind("pbkdf2-sha256$1000$", 0), 0u) << a;
    EXPECT_EQ(a.find("correct"), std::string::npos);
    EXPECT_TRUE(verifyPassword("correct horse", a));
    EXPECT_TRUE(verifyPassword("correct horse", b));
    EXPECT_FALSE(verifyPassword("correct horsE", a));
    EXPECT_FALSE(verifyPassword("", a));
    EXPECT_FALSE(verifyPassword(std::string(kMaxPasswordBytes + 1, 'x'), a));
}

// Without a count, hashPassword is expected to use kPasswordIterations, and that constant must be
// at least 100000.
TEST(WebPassword, DefaultHashIsSlowKind) {
    std::string h = hashPassword("pw");
    EXPECT_EQ(h.rfind("pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$", 0), 0u);
    EXPECT_GE(kPasswordIterations, 100000);
    EXPECT_TRUE(verifyPassword("pw", h));
}

TEST(WebPassword, MalformedStoredTextNeverMatches) {
    std::string good = hashPassword("pw", 10);
    // "pbkdf2-sha256$" is 14 characters, so the search starts at the iteration count and stops at
    // the dollar sign after it, leaving the last two fields.
    auto parts = good.substr(good.find('$', 14) + 1);  // salt$hash
    for (std::string stored :
         {std::string(), std::string("pw"), "sha1$10$" + parts, "pbkdf2-sha256$0$" + parts,
          "pbkdf2-sha256$x$" + parts, "pbkdf2-sha256$10$" + parts + "$extra",
          "pbkdf2-sha256$10$zz$" + parts.substr(parts.find('$') + 1),
          "pbkdf2-sha256$10$" + parts.substr(0, parts.size() - 2),
          "pbkdf2-sha256$10$$" + parts.substr(parts.find('$') + 1)}) {
        // Each variant must fail: empty text, no fields, another scheme name, a count of 0 or not
        // a number, an extra field, the salt replaced by "zz", the hash cut by two characters, and
        // an empty salt.
        EXPECT_FALSE(verifyPassword("pw", stored)) << stored;
    }
}

// Tokens are expected to be 64 characters and to differ between calls. The cookie gets "; Secure"
// only when the second argument is true.
TEST(WebSession, CookieIsHttpOnlyStrictAndSecureUnderTls) {
    std::string token = newSessionToken();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, newSessionToken());
    std::string plain = sessionCookie(token, false);
    EXPECT_EQ(plain, "tvf_session=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(sessionCookie(token, true), plain + "; Secure");
}

// Only the whole cookie name matches, so a name with a prefix or suffix is not the session cookie.
// Spaces around a value are trimmed ("abc " gives "abc"), and a missing cookie or an empty header
// gives nullopt.
TEST(WebSession, ReadsCookieHeaders) {
    EXPECT_EQ(cookieValue("tvf_session=abc", "tvf_session"), "abc");
    EXPECT_EQ(cookieValue("a=1; tvf_session=abc ; b=2", "tvf_session"), "abc");
    EXPECT_EQ(cookieValue("xtvf_session=abc", "tvf_session"), std::nullopt);
    EXPECT_EQ(cookieValue("tvf_sessionx=abc; b", "tvf_session"), std::nullopt);
    EXPECT_EQ(cookieValue("", "tvf_session"), std::nullopt);
}

// With a 10-minute idle limit, each successful touch restarts the clock. Touches at 9 and 18
// minutes each fall within 10 minutes of the last use, but 29 minutes is 11 minutes after the last
// one. Once expired, the session stays unknown. The empty token and a token with an extra
// character are refused.
TEST(WebSession, StoreKnowsLiveSessionsOnly) {
    SessionStore store(10min);
    auto t0 = Clock::time_point() + 1h;
    std::string a = store.create(t0);
    EXPECT_TRUE(store.touch(a, t0 + 9min));
    EXPECT_TRUE(store.touch(a, t0 + 18min));   // a use keeps it alive
    EXPECT_FALSE(store.touch(a, t0 + 29min));  // idle too long
    EXPECT_FALSE(store.touch(a, t0 + 29min));
    std::string b = store.create(t0);
    EXPECT_FALSE(store.touch("", t0));
    EXPECT_FALSE(store.touch(b + "0", t0));
    store.remove(b);
    EXPECT_FALSE(store.touch(b, t0));
    // A size of 0 shows that the expired session was dropped from the store, not just refused.
    EXPECT_EQ(store.size(), 0u);
}

// The origin must match the Host header in scheme (taken from the TLS flag), in host ignoring
// case, and in port. A missing port counts as 443 under TLS and 80 otherwise. "null", an empty
// origin or an empty host never match.
TEST(WebOrigin, SameSchemeHostAndPortOnly) {
    struct Case {
        const char* origin;
        const char* host;
        bool tls;
        bool ok;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8095", "127.0.0.1:8095", false, true},
        {"http://LOCALHOST:8095", "localhost:8095", false, true},
        {"https://box.example", "box.example:443", true, true},
        {"http://box.example", "box.example:80", false, true},
        {"http://box.example", "box.example", false, true},
        {"https://127.0.0.1:8095", "127.0.0.1:8095", false, false},
        {"http://127.0.0.1:8095", "127.0.0.1:8095", true, false},
        {"http://127.0.0.1:8096", "127.0.0.1:8095", false, false},
        {"http://evil.example", "127.0.0.1:8095", false, false},
        {"null", "127.0.0.1:8095", false, false},
        {"", "127.0.0.1:8095", false, false},
        {"http://127.0.0.1:8095", "", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(originMatchesHost(c.origin, c.host, c.tls), c.ok) << c.origin << " " << c.host;
    // The port is dropped but IPv6 brackets are kept, and a host without a port comes back
    // unchanged.
    EXPECT_EQ(hostWithoutPort("127.0.0.1:8095"), "127.0.0.1");
    EXPECT_EQ(hostWithoutPort("[::1]:8095"), "[::1]");
    EXPECT_EQ(hostWithoutPort("box"), "box");
}

TEST(WebLogin, LimitsFailuresPerAddress) {
    LoginLimiter limiter(3, 1min);
    auto t0 = Clock::time_point() + 1h;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.allowed("10.0.0.1", t0 + i * 1s));
        limiter.failed("10.0.0.1", t0 + i * 1s);
    }
    EXPECT_FALSE(limiter.allowed("10.0.0.1", t0 + 3s));
    EXPECT_TRUE(limiter.allowed("10.0.0.2", t0 + 3s));  // others are not held up
    EXPECT_FALSE(limiter.allowed("10.0.0.1", t0 + 59s));
    EXPECT_TRUE(limiter.allowed("10.0.0.1", t0 + 60s));  // the first failure left the window
    limiter.failed("10.0.0.1", t0 + 60s);
    EXPECT_FALSE(limiter.allowed("10.0.0.1", t0 + 60s));
    limiter.succeeded("10.0.0.1");
    EXPECT_TRUE(limiter.allowed("10.0.0.1", t0 + 60s));
}

// "/" maps to main.html, and other paths lose their leading slash. Refused: "..", segments
// starting with a dot, a doubled slash, a folder, the tests folder, percent-encoded dots, and a
// path without a leading slash.
TEST(WebFiles, PagePathsStayInThePageFolder) {
    struct Case {
        const char* path;
        const char* file;  // null: refused
    };
    const Case cases[] = {
        {"/", "main.html"},          {"/main.css", "main.css"},
        {"/js/web.js", "js/web.js"}, {"/js/../main.html", nullptr},
        {"/../secret", nullptr},     {"/.git/config", nullptr},
        {"/js/.hidden", nullptr},    {"//etc/passwd", nullptr},
        {"/js/", nullptr},           {"/tests/helpers.mjs", nullptr},
        {"/a%2e%2e/b", nullptr},     {"relative", nullptr},
    };
    for (const auto& c : cases) {
        auto f = pageFileForPath(c.path);
        if (c.file) {
            EXPECT_EQ(f, c.file) << c.path;
        } else {
            EXPECT_EQ(f, std::nullopt) << c.path;
        }
    }
}

// An IPv4 address stands alone, and an IPv4-mapped IPv6 address becomes plain IPv4. Any other IPv6
// address, bracketed or with a zone, reduces to its /64 prefix in compressed form. Text that is
// not an address comes back unchanged.
TEST(WebNetworks, IPv6AddressesCountByTheirSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"[2001:db8:1:3::9]", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::1", "::/64"},
        {"?", "?"},
    };
    for (const auto& [address, network] : cases) EXPECT_EQ(networkOf(address), network) << address;
}

// A host is accepted when it is a loopback name, one of the local addresses in any equal IPv6
// spelling ("2001:db8:0::10" is "2001:db8::10"), or a listed name in any letter case. Names with
// an added suffix, other addresses and the empty host are refused.
TEST(WebHosts, OnlyNamesOfThisMachineWhenAPasswordIsSet) {
    const std::vector<std::string> local = {"192.0.2.10", "2001:db8::10"};
    const std::vector<std::string> names = {"Torrents.Example.org"};
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"[::1]", true},
        {"192.0.2.10", true},
        {"[2001:db8:0::10]", true},
        {"torrents.example.org", true},
        {"rebind.example", false},
        {"192.0.2.11", false},
        {"", false},
        {"torrents.example.org.evil", false},
        {"[2001:db8::11]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostNamesThisMachine(c.host, local, names), c.ok) << c.host;
}

// Only the last segment after either kind of slash is kept, and leading dots, angle brackets and
// newlines are dropped. The extension becomes lower-case ".torrent", or is added, and an empty
// name becomes "upload", all behind the prefix and a dash.
TEST(WebFiles, UploadNamesAreSafe) {
    EXPECT_EQ(safeUploadName("Ubuntu 24.04.torrent", "7"), "7-Ubuntu 24.04.torrent");
    EXPECT_EQ(safeUploadName("../../etc/passwd", "7"), "7-passwd.torrent");
    EXPECT_EQ(safeUploadName("C:\\x\\a.TORRENT", "7"), "7-a.torrent");
    EXPECT_EQ(safeUploadName(".hidden.torrent", "7"), "7-hidden.torrent");
    EXPECT_EQ(safeUploadName("", "7"), "7-upload.torrent");
    EXPECT_EQ(safeUploadName("\n<script>.torrent", "7"), "7-script.torrent");
    // 300 letters give 2 for "7-", 80 for the kept base and 8 for ".torrent", so the base is cut
    // to 80 characters.
    EXPECT_EQ(safeUploadName(std::string(300, 'a'), "7").size(), 2 + 80 + 8u);
}

}  // namespace
}  // namespace tvf::web
