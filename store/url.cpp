/*
 * Converts between link text, local paths and file URLs. urlFromUrlStr keeps text that
 * hasUrlScheme accepts as a link and turns anything else into a file URL through fileUrlFromPath,
 * which makes the path absolute, normalizes it and percent-encodes it. filePathFromUrl goes the
 * other way, for local file URLs only.
 */
#include "store/url.h"

#include <cctype>
#include <filesystem>

namespace tvf {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters a file URL's path keeps as they are.
bool keepsInPath(unsigned char c) {
    if (isAlpha(static_cast<char>(c)) || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '/':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// True only when the text opens with a letter followed by letters, digits, '+', '-' or '.' up to a
// ':'. "magnet:?xt" passes, while "1abc:" and "abc" (no colon) fail.
bool hasUrlScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return false;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return true;
        if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return false;
}

std::string fileUrlFromPath(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (p.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // A relative path is joined to the working directory, or to "/" when that cannot be read,
        // so the result always names an absolute path.
        p = (ec ? std::filesystem::path("/") : cwd) / p;
    }
    std::string abs = p.lexically_normal().string();
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // The reserve is a lower bound only, since each escaped byte takes three characters instead of
    // one.
    out.reserve(out.size() + abs.size());
    for (unsigned char c : abs) {
        if (keepsInPath(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Each byte outside keepsInPath becomes '%' and two uppercase hex digits. A space
            // (0x20) gives "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string urlFromUrlStr(std::string_view text) {
    if (text.empty()) return {};
    // A link keeps its text even when it holds characters a strict URL parser
    // refuses (a magnet link with blanks in its name is still a magnet link).
    if (hasUrlScheme(text)) return std::string(text);
    return fileUrlFromPath(text);
}

// Returns nullopt unless the URL starts with "file:" in any letter case and its path begins with
// '/'.
std::optional<std::string> filePathFromUrl(std::string_view url) {
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands rather than refused.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
            if (hi >= 0 && lo >= 0) {
                path.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        path.push_back(rest[i]);
    }
    return path;
}

}  // namespace tvf
