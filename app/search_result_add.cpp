/*
 * Turns a result the page sends into a torrent source record. It reads the JSON, finds the
 * result's source by id, rebuilds the download link with that source's key, and fetches it into
 * `folder`. The fetch callback then hands `then` a magnet record, an opened-file record for the
 * kept file, or a failure.
 */
#include "app/search_result_add.h"

#include <unistd.h>

#include "app/torrent_sources.h"
#include "common/strings.h"
#include "engine/web_fetch.h"
#include "system/log.h"

namespace tvf {

void addSearchResult(std::string_view jsonStr, const std::vector<TorznabSource>& sources,
                     const std::string& folder, SearchResultAdd then) {
    auto args = jsonToDict(jsonStr);
    if (!args) {
        then.failed("the result is not readable");
        return;
    }
    std::string id = jsonString(*args, "source").value_or("");
    std::string link = trim(jsonString(*args, "link").value_or(""));
    std::string keyParam = jsonString(*args, "keyParam").value_or("");
    const TorznabSource* source = nullptr;
    // There is no break, so with two sources of the same id the last one wins. An unknown or empty
    // id leaves `source` null.
    for (const auto& s : sources) {
        if (s.id == id) source = &s;
    }
    // A source removed since the search: its link is fetched without a key.
    TorznabSource none;
    auto url = linkWithKey(link, source ? *source : none, keyParam);
    if (!url) {
        then.failed("the result has no usable link");
        return;
    }
    // The logged address goes through maskedUrl with the source's key; without a source the key is
    // empty.
    std::string key = source ? source->apiKey : "";
    std::string shown = maskedUrl(*url, key);
    fetchUrlToFolder(*url, folder, [then, folder, shown](WebFetchResult result) {
        // A magnet is taken before `result.ok` is looked at.
        if (!result.magnet.empty()) {
            then.add(magnetEventRecord(result.magnet, kCategorySearch));
            return;
        }
        if (!result.ok) {
            logWarn("can't fetch the search result %@: %@", shown, result.error);
            then.failed(result.error);
            return;
        }
        auto dest = moveToUniqueName(result.file, folder, result.suggestedName);
        if (!dest) {
            ::unlink(result.file.c_str());
            then.failed("can't keep the fetched file in " + folder);
            return;
        }
        then.add(openedFileRecord(*dest, kCategorySearch));
    });
}

std::string searchAddFailedPayload(const std::string& name, const std::string& reason) {
    Json payload = Json::object();
    payload["addFailed"] = {{"name", name}, {"reason", reason}};
    return toJsonStr(payload);
}

}  // namespace tvf
