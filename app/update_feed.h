// The update feed: a small JSON document at an https address that names the
// newest version of the program and where its installer is
// (docs/update-feed.md). The page decides when to look; the core fetches and
// checks the feed, since the page itself may not reach the network, and
// answers with the page function `ShowUpdate`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tvf {

// Name of the page function that receives the outcome of an update check.
inline constexpr const char* kShowUpdateFunction = "ShowUpdate";

// One feed, checked.
struct UpdateFeed {
    std::string version;    // dotted numbers, e.g. "1.4.2"
    long long build = -1;   // -1 when the feed gives none
    std::string installer;  // https address of the installer
    std::string notes;      // plain text, may be empty
};

// Reads a feed. Nothing, with `error` set, when the text is not a feed: not
// a JSON object, no usable "version", an "installer" that is not an https
// address, a "build" that is not a whole number, "notes" that are not text.
std::optional<UpdateFeed> parseUpdateFeed(std::string_view text, std::string& error);

// Compares two versions of dotted numbers ("1.10" > "1.9"; "1.2" == "1.2.0").
// Negative, 0 or positive as strcmp; text that is not such a version sorts
// before every version.
int compareVersions(std::string_view a, std::string_view b);

// True when the feed names a newer program than version `current` of build
// `currentBuild` (a number as text; a feed build only counts when both
// versions are equal and both builds are numbers).
bool feedIsNewer(const UpdateFeed& feed, std::string_view current, std::string_view currentBuild);

// Where the check runs and what it trusts. The default trusts the system's
// certificate authorities; tests give their own.
struct UpdateCheckOptions {
    std::string caFile;
    size_t maxFeedBytes = 64 * 1024;
    long timeoutSeconds = 60;
};

// Fetches the feed at `feedUrl` on a libcurl worker thread of its own (never
// on the shared work pool) and calls `done` on a worker thread with the
// payload of `ShowUpdate` (see below). Only https addresses are fetched
// (redirects included); an empty address answers "off" and anything else
// that is not https answers "failed" without a request.
//
// Payload: {"status": "available" | "current" | "failed" | "off",
//           "currentVersion": text,
//           "version", "build", "installer", "notes" (available and current),
//           "error": text (failed)}
void checkUpdateFeed(const std::string& feedUrl, const std::string& currentVersion,
                     const std::string& currentBuild, std::function<void(Json)> done,
                     UpdateCheckOptions options = {});

}  // namespace tvf
