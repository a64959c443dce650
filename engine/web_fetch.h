// Fetches a web link into a file, in the background, with libcurl.
#pragma once

#include <functional>
#include <string>

namespace tvf {

struct WebFetchResult {
    bool ok = false;            // transfer complete and an HTTP 2xx answer
    std::string file;           // the fetched bytes, in a file of `folder`
    std::string suggestedName;  // a safe base name for the file
    std::string error;          // why it failed
};

// Starts fetching `url` (http or https only, redirects included) into a new
// file in `folder`; `done` runs on a pool thread when the fetch ends.
void fetchUrlToFolder(const std::string& url, const std::string& folder,
                      std::function<void(WebFetchResult)> done);

// A base name a server may suggest, made safe to join to a folder: no path,
// no NUL, not "." or "..", at most 255 bytes. "download.torrent" when nothing
// usable is left.
std::string safeBaseName(std::string name);

// The file name a response suggests: the Content-Disposition file name, else
// the last component of the URL's path, made safe.
std::string suggestedFileName(const std::string& contentDisposition, const std::string& url);

}  // namespace tvf
