// Torznab: the feed-style search API that indexer managers and many trackers
// speak. A source is one API address with its key; `t=caps` says what it
// can do, `t=search&q=...` answers an RSS document whose items carry
// torznab attributes (seeders, peers, info-hash, magnet link).
//
// Answers are untrusted XML read with libxml2: no network, no DTD, no
// entity declarations at all (a document that has a DOCTYPE is refused
// before it is parsed), depth and size bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tvf {

// One category a source offers (`t=caps`), top level or sub-category.
struct TorznabCategory {
    int id = 0;
    std::string name;
};

struct TorznabCaps {
    std::string title;  // the server's title, when it gives one
    std::vector<TorznabCategory> categories;
};

// One search result as the page receives it. Links are checked: the magnet
// starts with "magnet:?", the download link is http or https.
struct TorznabItem {
    std::string title;
    std::string magnet;
    std::string link;      // .torrent download link (may carry the source's key)
    std::string infoHash;  // 40 lower-case hex digits, when known
    std::optional<uint64_t> size;
    std::optional<int64_t> seeders;
    std::optional<int64_t> peers;
    std::optional<int64_t> published;  // seconds since 1970
    std::vector<int> categories;
    std::string indexer;  // the indexer behind an aggregate endpoint
};

// What a source's answer was: its content, or why it is not usable.
template <typename T>
struct TorznabAnswer {
    std::optional<T> value;
    std::string error;        // for the user; set when there is no value
    bool fromSource = false;  // `error` is the source's own error element
};

// Results of one source are cut to this many.
inline constexpr size_t kTorznabMaxItems = 1000;

// The capabilities in a `t=caps` answer, or the source's error element's
// description, or why the text is not a caps document.
TorznabAnswer<TorznabCaps> parseTorznabCaps(std::string_view xml);

// The items of a `t=search` answer (at most kTorznabMaxItems), or the
// source's error element's description, or why the text is not a feed.
TorznabAnswer<std::vector<TorznabItem>> parseTorznabResults(std::string_view xml);

// "Sat, 01 Jun 2024 10:00:00 +0000" (RFC 822/1123 dates as feeds write
// them, zones as offsets, "GMT", "UT", "UTC" or "Z") as seconds since 1970.
std::optional<int64_t> parseFeedDate(std::string_view text);

// The info-hash a magnet link names (btih, hex or base32) as 40 lower-case
// hex digits, or "" when it names none.
std::string magnetInfoHash(std::string_view magnet);
// A hash given as 40 hex or 32 base32 digits, as 40 lower-case hex digits.
std::string normalInfoHash(std::string_view text);

// ---------------------------------------------------------------------------
// Sources as the setting "searchSources" keeps them.

struct TorznabSource {
    std::string id;  // chosen by the program, stable across edits
    std::string name;
    std::string url;  // the API address, http or https
    std::string apiKey;
    bool enabled = true;
};

// Sources asked per search at most.
inline constexpr size_t kMaxSearchSources = 64;

// "scheme://host[:port]" of an http or https address, lower-cased scheme and
// host; nothing for other addresses or ones with user information.
std::optional<std::string> urlOrigin(std::string_view url);

// True for an address a source may have: http or https, a host, no user
// information, no fragment, no white space or control characters.
bool isSourceUrl(std::string_view url);

// The stored sources (a JSON array; anything unusable is left out).
std::vector<TorznabSource> sourcesFromJson(const Json& stored);
Json sourcesToJson(const std::vector<TorznabSource>& sources);

// The sources as the page sees them: the key replaced by "apiKey": "set" or
// "not set".
Json sourcesForPage(const std::vector<TorznabSource>& sources);

// The sources to store from what the page sent, given what is stored. An
// entry without "apiKey" keeps the stored key of the entry with its "id",
// but only while its address keeps the same origin: a key is never handed
// to another server than the one it was given for. New entries get an id.
// Nothing (and `error` says why) when the list is not acceptable.
std::optional<std::vector<TorznabSource>> sourcesFromPage(const Json& given,
                                                          const std::vector<TorznabSource>& stored,
                                                          std::string* error);

// The request addresses of a source: `t=caps`, and `t=search` with the
// query and, when given, the categories.
std::string torznabCapsUrl(const TorznabSource& source);
std::string torznabSearchUrl(const TorznabSource& source, std::string_view query,
                             const std::vector<int>& categories);

// `url` with the value of every query parameter that holds `key` replaced by
// "***": for log lines.
std::string maskedUrl(std::string_view url, std::string_view key);

// A download link as the page may see it: every query parameter holding the
// key is removed, and the name of the first one is put in `keyParam` (only
// for links on the source's own origin, where the key is put back when the
// link is fetched).
std::string linkWithoutKey(std::string_view link, const TorznabSource& source,
                           std::string* keyParam);

// The link to fetch for a result the page adds: the key goes back under
// `keyParam` only when the link is on the source's own origin. Nothing when
// the link is not http or https.
std::optional<std::string> linkWithKey(std::string_view link, const TorznabSource& source,
                                       std::string_view keyParam);

// The page's category filter ("video", "audio", ...) as top-level Torznab
// category ids, limited to those the caps list; empty for "" or "all", an
// unknown filter, or a source that lists none of them.
std::vector<int> torznabCategoriesFor(std::string_view filter, const TorznabCaps& caps);

// One item in the form the page reads (see docs/search.md).
Json torznabItemJson(const TorznabItem& item, const TorznabSource& source);

}  // namespace tvf
