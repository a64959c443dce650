/*
 * Text helpers for UTF-8 strings, built on GLib. Trimming and the last-character check decode code
 * points with GLib's validator and stop at the first invalid sequence. Prefix cutting steps back
 * over continuation bytes so that no character is split. The HTTPS check is a byte-level scan of
 * the scheme, forbidden bytes and the authority.
 */
#include "common/strings.h"

#include <glib.h>

namespace tvf {

namespace {

bool isTrimmedSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The default branch covers U+2000 to U+200A, the fixed-width spaces.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length, or 0 when
// the bytes are not valid UTF-8 (those bytes are never trimmed).
size_t decodeAt(std::string_view s, size_t i, char32_t& out) {
    gunichar c = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
    // -1 marks invalid bytes and -2 a sequence cut off by the end of the view; both count as not
    // decodable.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
    out = c;
    return static_cast<size_t>(g_utf8_skip[static_cast<unsigned char>(s[i])]);
}

}  // namespace

std::string utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // The first byte left out must not continue a character that is kept.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        size_t len = decodeAt(s, begin, c);
        if (len == 0 || !isTrimmedSpace(c)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        size_t len = decodeAt(s, start, c);
        // start + len != end catches stray continuation bytes or a sequence running past end, and
        // trimming stops there.
        if (len == 0 || start + len != end || !isTrimmedSpace(c)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool endsWithCharacter(std::string_view s, char16_t c) {
    if (s.empty()) return false;
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    // Invalid trailing bytes give false rather than comparing a partly decoded value.
    if (decodeAt(s, start, cp) == 0) return false;
    // A code point above U+FFFF ends in a low surrogate in UTF-16: for U+1F600, (0x1F600 -
    // 0x10000) & 0x3FF is 0x200, giving 0xDE00.
    char16_t last = cp < 0x10000 ? static_cast<char16_t>(cp)
                                 : static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return last == c;
}

std::string hexString(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High nibble first, so the byte 0xA5 becomes "a5".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

std::string SHA1(std::string_view bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

bool isHttpsAddress(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    if (text.size() <= kScheme.size() ||
        g_ascii_strncasecmp(text.data(), kScheme.data(), kScheme.size()) != 0) {
        return false;
    }
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Rejects control bytes, space, DEL and backslash anywhere in the text, the scheme
        // included.
        if (c <= 0x20 || c == 0x7F || ch == '\\') return false;
    }
    std::string_view rest = text.substr(kScheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The authority ends at the first '/', '?' or '#'; an '@' in it would carry user information.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    // A port, when given, is digits only.
    if (authority.front() != '[') {
        auto colon = authority.find(':');
        // A leading colon leaves the host empty.
        if (colon == 0) return false;
        if (colon != std::string_view::npos) {
            std::string_view port = authority.substr(colon + 1);
            // One to five digits: "host:443" passes, while "host:" and "host:123456" fail.
            if (port.empty() || port.size() > 5) return false;
            for (char ch : port) {
                if (ch < '0' || ch > '9') return false;
            }
        }
    }
    return true;
}

}  // namespace tvf
