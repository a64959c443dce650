// Fetches web links into files, in the background, with libcurl.
//
// One process-wide fetcher (`WebFetcher::shared()`) drives every transfer
// through one libcurl multi handle on a worker thread of its own, so a slow or
// silent server occupies no thread of the shared work pool. Every transfer is
// bounded: in size (counted while receiving, whatever the server announces),
// in speed (a transfer that stays below a few hundred bytes a second is given
// up) and in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tvf {

struct WebFetchResult {
    bool ok = false;            // transfer complete and an HTTP 2xx answer
    bool cancelled = false;     // ended by cancelAll(), not by the server
    std::string file;           // the fetched bytes, in a file of its own in `folder`
    std::string suggestedName;  // a safe base name for the file
    std::string error;          // why it failed, for the user
    // The link led to a magnet link (a redirect to "magnet:"): no file, and
    // this is the torrent's link instead.
    std::string magnet;
};

struct WebFetchLimits {
    // A .torrent file larger than this is not a .torrent file.
    size_t maxBytes = 50 * 1024 * 1024;
    std::chrono::milliseconds connectTimeout{30'000};
    // Slower than lowSpeedBytes a second for lowSpeedTime: given up.
    long lowSpeedBytes = 512;
    std::chrono::seconds lowSpeedTime{30};
    // Upper bound for one whole fetch, redirects included.
    std::chrono::milliseconds totalTimeout{180'000};
    long maxRedirects = 5;
};

class WebFetcher {
  public:
    using Done = std::function<void(WebFetchResult)>;

    explicit WebFetcher(WebFetchLimits limits = {});
    // Cancels what is in flight (each `done` runs with `cancelled`).
    ~WebFetcher();
    WebFetcher(const WebFetcher&) = delete;
    WebFetcher& operator=(const WebFetcher&) = delete;

    // The process-wide fetcher, made on first use and kept until exit.
    static WebFetcher& shared();

    // Starts fetching `url` (http or https only, redirects included) into a
    // new file of `folder` that no other fetch uses; `done` runs on the
    // fetcher's thread when the fetch ends. A failed or cancelled fetch
    // leaves no file behind. A redirect to a magnet link ends the fetch with
    // the link in `magnet`.
    void fetch(const std::string& url, const std::string& folder, Done done);

    // Ends every fetch in flight at once; returns when their `done` has run.
    void cancelAll();

    // Fetches in flight (started and not yet done).
    size_t inFlight() const;

    // Limits for fetches started from now on.
    void setLimits(const WebFetchLimits& limits);
    WebFetchLimits limits() const;

  private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

// Starts a fetch on the shared fetcher.
void fetchUrlToFolder(const std::string& url, const std::string& folder, WebFetcher::Done done);

// A base name a server may suggest, made safe to join to a folder: no path,
// no NUL, not "." or "..", at most 255 bytes. "download.torrent" when nothing
// usable is left.
std::string safeBaseName(std::string name);

// The file name a response suggests: the Content-Disposition file name, else
// the last component of the URL's path, made safe.
std::string suggestedFileName(const std::string& contentDisposition, const std::string& url);

// Moves `from` into `folder` under `name`, or "name-2.ext", "name-3.ext"...
// when that is taken: an existing file is never replaced. Every name fits
// 255 bytes. The new path, or nothing (and `from` stays) when it cannot move.
std::optional<std::string> moveToUniqueName(const std::string& from, const std::string& folder,
                                            const std::string& name);

}  // namespace tvf
