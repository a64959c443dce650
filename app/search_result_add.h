// Adding a search result that has only a download link: the link is fetched
// here, with the source's key put back in (the page never has it), and what
// it gives, a .torrent file or a redirect to a magnet link, is added as any
// other torrent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/search/torznab.h"
#include "common/json.h"

namespace tvf {

struct SearchResultAdd {
    // The torrent source record to add (app/torrent_sources.h); on the
    // fetcher's thread.
    std::function<void(Json record)> add;
    // Why the result could not be added, for the page; on any thread.
    std::function<void(std::string reason)> failed;
};

// `jsonStr` is {"source": id, "link": text, "keyParam": text, "name": text}
// as the page sends it for a result without a magnet link. The fetched file
// lands in `folder`.
void addSearchResult(std::string_view jsonStr, const std::vector<TorznabSource>& sources,
                     const std::string& folder, SearchResultAdd then);

// The payload of the `ShowResult` that tells the page an add failed:
// {"addFailed": {"name": name, "reason": reason}}.
std::string searchAddFailedPayload(const std::string& name, const std::string& reason);

}  // namespace tvf
