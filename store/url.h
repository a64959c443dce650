// Link texts of download records: web and magnet links stay as given, file
// paths become file URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvf {

// The URL text for a link or a path. A text that starts with a URL scheme
// ("magnet:", "http:", "file:" ...) is a link and is kept as it is; any other
// text is a file-system path and gives the file URL of that path (relative
// paths resolved against the working folder). "" for an empty text.
std::string urlFromUrlStr(std::string_view text);

// "file://" and the percent-encoded absolute path.
std::string fileUrlFromPath(std::string_view path);

// The path of a file URL, or nothing for any other URL.
std::optional<std::string> filePathFromUrl(std::string_view url);

// True when the text begins with a URL scheme followed by ':'.
bool hasUrlScheme(std::string_view text);

}  // namespace tvf
