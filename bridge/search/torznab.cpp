/*
 * Turns Torznab XML answers into structs and manages the stored list of sources and the request
 * and download addresses built from it. parseTorznabCaps and parseTorznabResults both go through
 * parseXml, then errorElement, then walk the tree; for each item, readItem relies on cleanText,
 * count, takeLink, parseFeedDate and the info-hash helpers. On the source side, JSON settings
 * become TorznabSource values, and joinQuery builds request URLs from them. maskedUrl,
 * linkWithoutKey and linkWithKey take the API key out of links through rewriteKeyParams and put it
 * back only on the source's origin. The state shared across calls is the one-time parser
 * initialisation and the mutex-guarded generator behind new source ids.
 */
#include "bridge/search/torznab.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "common/strings.h"

namespace tvf {

namespace {

// ---------------------------------------------------------------------------
// XML

struct DocFree {
    // The deleter lets Doc own the parsed tree, so every early return in the parsers frees it.
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// cleanText collects up to eight bytes past this bound, then cuts back to it with utf8Prefix.
constexpr size_t kMaxTextBytes = 500;

// The unsigned char cast keeps tolower defined for bytes above 0x7F; the length never changes,
// which magnetInfoHash relies on.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Parses an answer. No network, no DTD, entities never declared: a document
// with a DOCTYPE is refused before libxml2 sees it, so no entity of the
// source's can expand (billion laughs) or reach a file (XXE).
Doc parseXml(std::string_view xml, std::string* error) {
    // call_once runs xmlInitParser a single time, even when two threads make their first parse at
    // once.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // This is a plain, case-sensitive substring test on the raw text, so these markers anywhere in
    // the answer, even inside a comment or text, refuse it.
    if (xml.find("<!DOCTYPE") != std::string_view::npos ||
        xml.find("<!ENTITY") != std::string_view::npos) {
        *error = "the answer declares a document type, which is not accepted";
        return nullptr;
    }
    // xmlReadMemory takes an int length; this check keeps the cast below from wrapping.
    if (xml.size() > static_cast<size_t>(INT32_MAX)) {
        *error = "the answer is too large";
        return nullptr;
    }
    // Without XML_PARSE_HUGE libxml2 keeps its depth and text-size limits.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    Doc doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "answer.xml", nullptr, options));
    // An empty or unparsable answer, or one without a root element, all end up as "not XML".
    if (!doc || !xmlDocGetRootElement(doc.get())) {
        *error = "the answer is not XML";
        return nullptr;
    }
    // This is a second check on the parsed tree: any internal or external subset that reached the
    // document is refused too.
    if (doc->intSubset || doc->extSubset) {
        *error = "the answer declares a document type, which is not accepted";
        return nullptr;
    }
    return doc;
}

// The check is null-safe, matches elements only, and is case-sensitive. libxml2 keeps the local
// name in n->name, so a prefixed element such as torznab:attr matches "attr".
bool named(const xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// xmlGetProp returns a copy that the caller frees. A missing attribute and an empty one both give
// "".
std::string attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// Text shown on the page: control characters out, white space runs as one
// blank, bounded.
std::string cleanText(std::string_view s) {
    // Example: "  a\t\n b  " gives "a b". Leading blanks are dropped because out is still empty,
    // and trailing ones because a blank is only written before the next visible byte. Bytes from
    // 0x80 up are kept, so UTF-8 passes through.
    std::string out;
    out.reserve(std::min(s.size(), kMaxTextBytes));
    bool blank = false;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == ' ') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += ch;
        if (out.size() > kMaxTextBytes + 8) break;
    }
    return utf8Prefix(out, kMaxTextBytes);
}

// xmlNodeGetContent joins the text of all descendants, so nested markup inside an element still
// contributes its text.
std::string text(const xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// The whole trimmed string must be digits, with an optional leading '-'. For example, " 42 " gives
// 42, while "42x", "+5", "" or a value beyond int64 give nothing.
std::optional<int64_t> integer(std::string_view s) {
    std::string t = trim(s);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
}

// Same as integer, but negative numbers count as absent.
std::optional<int64_t> count(std::string_view s) {
    auto v = integer(s);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

// Only s is lower-cased, so prefix must already be written in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

bool isMagnet(std::string_view s) {
    // Links longer than 8192 bytes are refused, as they are for web links.
    return startsWithNoCase(s, "magnet:?") && s.size() <= 8192;
}

// Any blank or control byte anywhere in the link refuses it, not only at the ends.
bool isWebLink(std::string_view s) {
    return (startsWithNoCase(s, "http://") || startsWithNoCase(s, "https://")) &&
           s.size() <= 8192 && std::none_of(s.begin(), s.end(), [](char c) {
               return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
           });
}

// The source's own error element: <error code="100" description="..."/>.
std::optional<std::string> errorElement(const xmlNode* root) {
    // Example: <error code="100" description="bad key"/> gives "bad key (code 100)". Without a
    // description the generic text is used.
    if (!named(root, "error")) return std::nullopt;
    std::string description = cleanText(attr(root, "description"));
    std::string code = cleanText(attr(root, "code"));
    if (description.empty()) description = "the source reported an error";
    if (!code.empty()) description += " (code " + code + ")";
    return description;
}

// Keeps a link in the item: magnets as the magnet, web links as the download.
void takeLink(TorznabItem& item, std::string value) {
    // The first valid link of each kind wins. A value that is neither a magnet nor http or https
    // is dropped without error.
    value = trim(value);
    if (isMagnet(value)) {
        if (item.magnet.empty()) item.magnet = std::move(value);
    } else if (isWebLink(value)) {
        if (item.link.empty()) item.link = std::move(value);
    }
}

// Makes one pass over the item's children. Repeated title, pubDate or indexer elements overwrite
// earlier ones, and leechers is held aside until peers can be derived after the loop.
TorznabItem readItem(const xmlNode* node) {
    TorznabItem item;
    std::optional<int64_t> leechers;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (named(c, "title")) {
            item.title = cleanText(text(c));
        } else if (named(c, "link")) {
            takeLink(item, text(c));
        } else if (named(c, "enclosure")) {
            takeLink(item, attr(c, "url"));
            // An enclosure length only fills a gap; a <size> element or size attribute read later
            // still replaces it.
            if (!item.size) {
                if (auto n = count(attr(c, "length")); n && *n > 0) item.size = *n;
            }
        } else if (named(c, "size")) {
            if (auto n = count(text(c))) item.size = *n;
        } else if (named(c, "pubDate")) {
            item.published = parseFeedDate(text(c));
        } else if (named(c, "category")) {
            // Ids of 1000000 and above are dropped; duplicates are removed after the loop.
            if (auto n = count(text(c)); n && *n < 1000000) item.categories.push_back(int(*n));
        } else if (named(c, "jackettindexer") || named(c, "prowlarrindexer")) {
            item.indexer = cleanText(text(c));
        } else if (named(c, "attr")) {
            std::string name = lower(attr(c, "name"));
            std::string value = attr(c, "value");
            if (name == "seeders") {
                item.seeders = count(value);
            } else if (name == "peers") {
                item.peers = count(value);
            } else if (name == "leechers") {
                leechers = count(value);
            } else if (name == "infohash") {
                // An invalid hash gives "", which lets the magnet fallback below fill it.
                item.infoHash = normalInfoHash(trim(value));
            } else if (name == "magneturl") {
                // Unlike takeLink, a valid magneturl attribute replaces a magnet already taken
                // from a link or enclosure.
                if (isMagnet(trim(value))) item.magnet = trim(value);
            } else if (name == "size") {
                if (auto n = count(value)) item.size = *n;
            } else if (name == "category") {
                if (auto n = count(value); n && *n < 1000000) item.categories.push_back(int(*n));
            }
        }
    }
    // Peers are derived only when no peers attribute came. Example: seeders 10 and leechers 3 give
    // peers 13; with no seeders, peers equals leechers.
    if (!item.peers && leechers) item.peers = item.seeders.value_or(0) + *leechers;
    if (item.infoHash.empty() && !item.magnet.empty()) item.infoHash = magnetInfoHash(item.magnet);
    // Sorting and removing duplicates before the cap means the 16 smallest distinct ids are kept;
    // for example, [5000, 2000, 5000] becomes [2000, 5000].
    std::sort(item.categories.begin(), item.categories.end());
    item.categories.erase(std::unique(item.categories.begin(), item.categories.end()),
                          item.categories.end());
    if (item.categories.size() > 16) item.categories.resize(16);
    return item;
}

}  // namespace

// value is set only on success. A source's <error> root sets error and fromSource, and any other
// failure sets error alone.
TorznabAnswer<TorznabCaps> parseTorznabCaps(std::string_view xml) {
    TorznabAnswer<TorznabCaps> out;
    Doc doc = parseXml(xml, &out.error);
    if (!doc) return out;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (auto e = errorElement(root)) {
        out.error = *e;
        out.fromSource = true;
        return out;
    }
    if (!named(root, "caps")) {
        out.error = "the answer is not a capabilities document";
        return out;
    }
    TorznabCaps caps;
    for (const xmlNode* c = root->children; c; c = c->next) {
        // If several server elements appear, the last one's title is kept.
        if (named(c, "server")) caps.title = cleanText(attr(c, "title"));
        if (!named(c, "categories")) continue;
        for (const xmlNode* cat = c->children; cat; cat = cat->next) {
            // Sub-categories are flattened into the same list right after their parent. The cap of
            // 2000 counts both kinds; continue skips the rest without ending the loop.
            if (!named(cat, "category") || caps.categories.size() >= 2000) continue;
            auto id = count(attr(cat, "id"));
            // A rejected parent is skipped together with all its sub-categories, because the inner
            // loop is never reached.
            if (!id || *id >= 1000000) continue;
            caps.categories.push_back({int(*id), cleanText(attr(cat, "name"))});
            for (const xmlNode* sub = cat->children; sub; sub = sub->next) {
                if (!named(sub, "subcat") || caps.categories.size() >= 2000) continue;
                auto subId = count(attr(sub, "id"));
                if (subId && *subId < 1000000)
                    caps.categories.push_back({int(*subId), cleanText(attr(sub, "name"))});
            }
        }
    }
    out.value = std::move(caps);
    return out;
}

// The root must be <rss>, and its first <channel> child is the one read. A channel without usable
// items gives an empty list, not an error.
TorznabAnswer<std::vector<TorznabItem>> parseTorznabResults(std::string_view xml) {
    TorznabAnswer<std::vector<TorznabItem>> out;
    Doc doc = parseXml(xml, &out.error);
    if (!doc) return out;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (auto e = errorElement(root)) {
        out.error = *e;
        out.fromSource = true;
        return out;
    }
    const xmlNode* channel = nullptr;
    if (named(root, "rss")) {
        for (const xmlNode* c = root->children; c && !channel; c = c->next) {
            if (named(c, "channel")) channel = c;
        }
    }
    if (!channel) {
        out.error = "the answer is not a Torznab feed";
        return out;
    }
    std::vector<TorznabItem> items;
    // The limit counts kept items, so items that are skipped do not use it up.
    for (const xmlNode* c = channel->children; c && items.size() < kTorznabMaxItems; c = c->next) {
        if (!named(c, "item")) continue;
        TorznabItem item = readItem(c);
        // An item is usable only with a title and at least one link that passed the checks.
        if (item.title.empty() || (item.magnet.empty() && item.link.empty())) continue;
        items.push_back(std::move(item));
    }
    out.value = std::move(items);
    return out;
}

// Example: "Sat, 01 Jun 2024 10:00:00 +0200" loses its day name at the comma, then splits into
// [01, Jun, 2024, 10:00:00, +0200] and yields the instant 08:00:00 UTC of that day.
std::optional<int64_t> parseFeedDate(std::string_view s) {
    std::string t = trim(s);
    std::string_view v = t;
    // Everything up to the first comma is dropped; without a comma the fields start at the day.
    if (auto comma = v.find(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
    // Fields separated by blanks: day month year time zone.
    std::vector<std::string_view> f;
    // Splits on spaces only, and runs of spaces count as one separator.
    while (!v.empty()) {
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        size_t end = v.find(' ');
        if (!v.empty()) f.push_back(v.substr(0, end));
        v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    if (f.size() < 4) return std::nullopt;
    static constexpr std::array<const char*, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    auto day = integer(f[0]);
    auto year = integer(f[2]);
    // Only the first three letters are compared, so "June" matches as well as "Jun".
    std::string month = lower(f[1].substr(0, 3));
    auto m = std::find(kMonths.begin(), kMonths.end(), month);
    if (!day || !year || m == kMonths.end() || *day < 1 || *day > 31 || *year < 1970 ||
        *year > 9999)
        return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    // Hours and minutes are required and seconds are optional: "10:00" gives 10, 0, 0. "%2d" reads
    // at most two digits per field.
    if (std::sscanf(std::string(f[3]).c_str(), "%2d:%2d:%2d", &hh, &mm, &ss) < 2)
        return std::nullopt;
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(*year - 1900);
    tm.tm_mon = static_cast<int>(m - kMonths.begin());
    tm.tm_mday = static_cast<int>(*day);
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC, so the zone offset is applied separately below.
    int64_t when = timegm(&tm);
    if (f.size() >= 5) {
        std::string_view z = f[4];
        // Only five-character numeric offsets change the result, and a named zone such as GMT or Z
        // adds nothing. A zone ahead of UTC is subtracted: +0130 takes 5400 seconds off.
        if ((z.size() == 5) && (z[0] == '+' || z[0] == '-')) {
            auto hours = integer(z.substr(1, 2));
            auto minutes = integer(z.substr(3, 2));
            // Bad digits in an offset, as in "+02x0", refuse the whole date.
            if (!hours || !minutes) return std::nullopt;
            int64_t offset = *hours * 3600 + *minutes * 60;
            when -= z[0] == '+' ? offset : -offset;
        }
    }
    return when;
}

// Accepts either 40 hex digits in any case or 32 base32 digits in any case; every other length or
// alphabet gives "".
std::string normalInfoHash(std::string_view h) {
    if (h.size() == 40 && std::all_of(h.begin(), h.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        })) {
        return lower(h);
    }
    if (h.size() == 32) {
        // Base32 (RFC 4648), 160 bits.
        std::array<unsigned char, 20> bytes{};
        // 32 digits of 5 bits each make exactly 160 bits. A byte is emitted whenever 8 bits are
        // pending, so at ends at 20 and the '=' padding is not accepted. High bits left in buffer
        // are never read again.
        uint64_t buffer = 0;
        int bits = 0;
        size_t at = 0;
        for (char ch : h) {
            auto c = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            int v;
            if (c >= 'A' && c <= 'Z') {
                v = c - 'A';
            } else if (c >= '2' && c <= '7') {
                v = c - '2' + 26;
            } else {
                return "";
            }
            buffer = (buffer << 5) | static_cast<uint64_t>(v);
            bits += 5;
            if (bits >= 8) {
                bits -= 8;
                bytes[at++] = static_cast<unsigned char>((buffer >> bits) & 0xFF);
            }
        }
        // hexString turns the 20 decoded bytes into the returned hex text.
        return hexString(bytes.data(), bytes.size());
    }
    return "";
}

std::string magnetInfoHash(std::string_view magnet) {
    // The search runs on a lower-cased copy, but the value is cut from the original: both have the
    // same length, so base32 case is kept. The value runs to the next '&'.
    std::string m = lower(magnet);
    size_t at = m.find("xt=urn:btih:");
    if (at == std::string::npos) return "";
    // 12 is the length of "xt=urn:btih:", and only the first such parameter is read.
    std::string_view rest = magnet.substr(at + 12);
    return normalInfoHash(rest.substr(0, rest.find('&')));
}

// ---------------------------------------------------------------------------
// Sources

namespace {

// Input limits that isSourceUrl and sourcesFromPage enforce on what is stored.
constexpr size_t kMaxUrlLength = 2048;
constexpr size_t kMaxNameLength = 100;
constexpr size_t kMaxKeyLength = 256;

// The generator is seeded once from random_device, and the mutex serialises concurrent callers.
// The id is hexString of the first 6 bytes of a random 64-bit value; ids are not checked for
// uniqueness here.
std::string newSourceId() {
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mutex);
    uint64_t v = rng();
    return hexString(reinterpret_cast<const unsigned char*>(&v), 6);
}

// Spaces are allowed; callers that must refuse them check for them separately.
bool plainText(std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Where the query of a URL starts and ends (the fragment is not part of it).
std::pair<size_t, size_t> queryRange(std::string_view url) {
    size_t q = url.find('?');
    size_t hash = url.find('#');
    if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q))
        return {std::string_view::npos, std::string_view::npos};
    return {q + 1, hash == std::string_view::npos ? url.size() : hash};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// '+' becomes a space, and a '%' without two hex digits after it is kept as written.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps the RFC 3986 unreserved characters and writes every other byte as %XX with upper-case
// digits, so a space becomes %20.
std::string encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Rewrites the query parameters of `url` whose value is `key`: `replace`
// gives the new "name=value" text, or "" to drop the parameter.
template <typename Replace>
std::string rewriteKeyParams(std::string_view url, std::string_view key, Replace replace) {
    auto [begin, end] = queryRange(url);
    // Without a key, every empty value would match, so the URL is returned unchanged.
    if (key.empty() || begin == std::string_view::npos) return std::string(url);
    std::string_view query = url.substr(begin, end - begin);
    std::string out;
    while (true) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        size_t eq = part.find('=');
        std::string kept(part);
        if (eq != std::string_view::npos) {
            std::string_view value = part.substr(eq + 1);
            // The value is compared both raw and percent-decoded, so an encoded copy of the key is
            // caught too.
            if (value == key || percentDecoded(value) == key) kept = replace(part.substr(0, eq));
        }
        if (!kept.empty()) {
            if (!out.empty()) out += '&';
            out += kept;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    std::string result(url.substr(0, begin));
    if (out.empty()) {
        result.pop_back();  // the '?'
    } else {
        result += out;
    }
    result += url.substr(end);
    return result;
}

std::string joinQuery(std::string_view url, std::string_view param) {
    auto [begin, end] = queryRange(url);
    std::string head(url.substr(0, end == std::string_view::npos ? url.find('#') : end));
    std::string tail(
        end == std::string_view::npos
            ? (url.find('#') == std::string_view::npos ? "" : url.substr(url.find('#')))
            : url.substr(end));
    if (begin == std::string_view::npos) {
        head += '?';
    } else if (head.back() != '?' && head.back() != '&') {
        head += '&';
    }
    return head + std::string(param) + tail;
}

}  // namespace

std::optional<std::string> urlOrigin(std::string_view url) {
    std::string scheme;
    if (startsWithNoCase(url, "http://")) {
        scheme = "http://";
    } else if (startsWithNoCase(url, "https://")) {
        scheme = "https://";
    } else {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // An '@' means user information, which is refused so the origin cannot hide a different host.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    if (!plainText(authority) || authority.find(' ') != std::string_view::npos) return std::nullopt;
    return scheme + lower(authority);
}

// Adds to urlOrigin's checks a length cap of 2048, no fragment, and no blank, control byte or
// backslash anywhere in the address.
bool isSourceUrl(std::string_view url) {
    if (url.size() > kMaxUrlLength || !urlOrigin(url)) return false;
    if (url.find('#') != std::string_view::npos) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\';
    });
}

// Lenient: an entry that is not an object, has no id or has an unusable url is skipped, not fatal.
// A missing "enabled" counts as true, and the cap of 64 counts kept entries.
std::vector<TorznabSource> sourcesFromJson(const Json& stored) {
    std::vector<TorznabSource> out;
    if (!stored.is_array()) return out;
    for (const Json& e : stored) {
        if (!e.is_object() || out.size() >= kMaxSearchSources) continue;
        TorznabSource s;
        s.id = jsonString(e, "id").value_or("");
        s.name = jsonString(e, "name").value_or("");
        s.url = jsonString(e, "url").value_or("");
        s.apiKey = jsonString(e, "apiKey").value_or("");
        s.enabled = jsonBool(e, "enabled").value_or(true);
        if (s.id.empty() || !isSourceUrl(s.url)) continue;
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

// One source as stored or as the page sees it: the two differ in the key only.
Json sourcesJson(const std::vector<TorznabSource>& sources, bool keysShown) {
    Json out = Json::array();
    for (const auto& s : sources) {
        // keysShown is true only for storage; the page gets "set" or "not set" in place of the
        // key.
        std::string key = keysShown ? s.apiKey : (s.apiKey.empty() ? "not set" : "set");
        out.push_back({{"id", s.id},
                       {"name", s.name},
                       {"url", s.url},
                       {"apiKey", std::move(key)},
                       {"enabled", s.enabled}});
    }
    return out;
}

}  // namespace

Json sourcesToJson(const std::vector<TorznabSource>& sources) {
    return sourcesJson(sources, true);
}

Json sourcesForPage(const std::vector<TorznabSource>& sources) {
    return sourcesJson(sources, false);
}

// Strict, unlike sourcesFromJson: one bad entry refuses the whole list, and error is written only
// when it is not null.
std::optional<std::vector<TorznabSource>> sourcesFromPage(const Json& given,
                                                          const std::vector<TorznabSource>& stored,
                                                          std::string* error) {
    auto refuse = [&](std::string why) -> std::optional<std::vector<TorznabSource>> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (!given.is_array()) return refuse("\"searchSources\" must be a list of sources");
    if (given.size() > kMaxSearchSources)
        return refuse("at most " + std::to_string(kMaxSearchSources) + " search sources are kept");
    std::vector<TorznabSource> out;
    std::set<std::string> ids;
    for (const Json& e : given) {
        if (!e.is_object()) return refuse("each search source must be an object");
        TorznabSource s;
        std::string url = trim(jsonString(e, "url").value_or(""));
        if (!isSourceUrl(url))
            return refuse(
                "a search source needs an http or https address without user name, "
                "such as http://127.0.0.1:9696/1/api");
        s.url = url;
        s.name = trim(jsonString(e, "name").value_or(""));
        if (!plainText(s.name) || s.name.size() > kMaxNameLength)
            return refuse("a search source's name is at most " + std::to_string(kMaxNameLength) +
                          " characters on one line");
        if (s.name.empty()) s.name = urlOrigin(url)->substr(url.find("://") + 3);
        auto enabled = e.find("enabled");
        if (enabled != e.end() && !enabled->is_boolean())
            return refuse("a search source's \"enabled\" must be true or false");
        // A missing "enabled" means enabled; a non-boolean one was refused above.
        s.enabled = enabled == e.end() || enabled->get<bool>();
        std::string id = jsonString(e, "id").value_or("");
        const TorznabSource* before = nullptr;
        // An empty id never matches, and an id that is not stored gets a fresh one below, so the
        // page cannot choose ids.
        for (const auto& old : stored) {
            if (!id.empty() && old.id == id) before = &old;
        }
        s.id = before ? before->id : newSourceId();
        // A second entry in the same list carrying an id already taken gets a fresh id.
        if (!ids.insert(s.id).second) s.id = newSourceId();
        auto key = e.find("apiKey");
        // A given "apiKey" replaces the stored key, and an empty string clears it.
        if (key != e.end()) {
            if (!key->is_string()) return refuse("an API key must be text");
            std::string k = trim(key->get<std::string>());
            if (k.size() > kMaxKeyLength || !plainText(k) || k.find(' ') != std::string::npos)
                return refuse("an API key is at most " + std::to_string(kMaxKeyLength) +
                              " characters without spaces");
            s.apiKey = k;
        } else if (before && urlOrigin(before->url) == urlOrigin(s.url)) {
            s.apiKey = before->apiKey;
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::string torznabCapsUrl(const TorznabSource& source) {
    std::string url = joinQuery(source.url, "t=caps");
    if (!source.apiKey.empty()) url = joinQuery(url, "apikey=" + encoded(source.apiKey));
    return url;
}

std::string torznabSearchUrl(const TorznabSource& source, std::string_view query,
                             const std::vector<int>& categories) {
    std::string url = joinQuery(source.url, "t=search&q=" + encoded(query));
    if (!categories.empty()) {
        std::string cats;
        // Ids are joined with plain commas, as in "cat=2000,5000"; only the query text and the key
        // are encoded.
        for (int c : categories) cats += (cats.empty() ? "" : ",") + std::to_string(c);
        url = joinQuery(url, "cat=" + cats);
    }
    if (!source.apiKey.empty()) url = joinQuery(url, "apikey=" + encoded(source.apiKey));
    return url;
}

std::string maskedUrl(std::string_view url, std::string_view key) {
    // First the values of parameters holding the key are masked, then every other literal copy of
    // the key, for example in the path.
    std::string out = rewriteKeyParams(
        url, key, [](std::string_view name) { return std::string(name) + "=***"; });
    // Anywhere else (a path segment): masked too.
    if (!key.empty()) {
        // The search resumes three bytes past the inserted "***", so the mask itself is not
        // searched again.
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 3))
            out.replace(at, key.size(), "***");
    }
    return out;
}

std::string linkWithoutKey(std::string_view link, const TorznabSource& source,
                           std::string* keyParam) {
    std::string name;
    // Only the first matching parameter's name is kept. With an empty key nothing is removed, so
    // keyParam ends up "".
    std::string out = rewriteKeyParams(link, source.apiKey, [&](std::string_view n) {
        if (name.empty()) name = std::string(n);
        return std::string();
    });
    // Requiring urlOrigin(link) stops two addresses without an origin from comparing equal as both
    // empty.
    bool sameOrigin = urlOrigin(link) && urlOrigin(link) == urlOrigin(source.url);
    if (keyParam) *keyParam = sameOrigin ? name : "";
    // A copy of the key left outside the query, such as in the path, is masked before the link
    // goes to the page.
    if (!source.apiKey.empty() && out.find(source.apiKey) != std::string::npos)
        return maskedUrl(out, source.apiKey);
    return out;
}

std::optional<std::string> linkWithKey(std::string_view link, const TorznabSource& source,
                                       std::string_view keyParam) {
    // Besides the web-link check, urlOrigin also refuses links with user information.
    if (!isWebLink(link) || !urlOrigin(link)) return std::nullopt;
    std::string out(link);
    bool sameOrigin = urlOrigin(link) == urlOrigin(source.url);
    // keyParam comes back from the page, so it must be 1 to 64 letters, digits, '_' or '-';
    // otherwise the link is returned without a key.
    bool nameOk = !keyParam.empty() && keyParam.size() <= 64 &&
                  std::all_of(keyParam.begin(), keyParam.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                  });
    if (sameOrigin && nameOk && !source.apiKey.empty())
        out = joinQuery(out, std::string(keyParam) + "=" + encoded(source.apiKey));
    return out;
}

std::vector<int> torznabCategoriesFor(std::string_view filter, const TorznabCaps& caps) {
    struct Filter {
        const char* name;
        std::vector<int> ids;
    };
    // Each filter name maps to a fixed list of ids. Ids come out in table order, and only those
    // the caps list; any other filter matches no entry.
    static const Filter kFilters[] = {
        {"video", {2000, 5000}}, {"audio", {3000}}, {"software", {4000}},
        {"games", {1000, 4050}}, {"books", {7000}},
    };
    std::vector<int> out;
    for (const auto& f : kFilters) {
        if (filter != f.name) continue;
        for (int id : f.ids) {
            bool listed = std::any_of(caps.categories.begin(), caps.categories.end(),
                                      [&](const TorznabCategory& c) { return c.id == id; });
            if (listed) out.push_back(id);
        }
    }
    return out;
}

// Optional fields appear only when present. The link goes through linkWithoutKey, and keyParam is
// included so that linkWithKey can restore the key when the page asks for the link.
Json torznabItemJson(const TorznabItem& item, const TorznabSource& source) {
    Json j = Json::object();
    j["name"] = item.title;
    if (!item.magnet.empty()) j["magnet"] = item.magnet;
    if (!item.link.empty()) {
        std::string keyParam;
        j["link"] = linkWithoutKey(item.link, source, &keyParam);
        if (!keyParam.empty()) j["keyParam"] = keyParam;
    }
    if (!item.infoHash.empty()) j["infoHash"] = item.infoHash;
    if (item.size) j["size"] = *item.size;
    if (item.seeders) j["seeders"] = *item.seeders;
    if (item.peers) j["peers"] = *item.peers;
    if (item.published) j["published"] = *item.published;
    if (!item.categories.empty()) j["categories"] = item.categories;
    if (!item.indexer.empty()) j["indexer"] = item.indexer;
    return j;
}

}  // namespace tvf
