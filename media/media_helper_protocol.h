// The lines the program and the media helper (tovinfenn-media) exchange over
// their socket, one JSON object per line.
//
//   program -> helper   {"path": "/abs/file", "type": "audio"}   ("type" only
//                        when the file's name decided it)
//   helper -> program   {"type": "video"}                       (or null: not media)
//   helper -> program   {"reader": {...}}                       (or null; only
//                        after a non-null type)
//
// The type comes first on its own line, so a helper that dies while reading
// tags or decoding a frame has already told what the file is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tvf {

// Longest line either side accepts (a reader answer carries a PNG
// thumbnail as Base64, a few tens of KiB).
inline constexpr size_t kMediaHelperMaxLine = 1u << 20;

struct MediaHelperRequest {
    std::string path;
    std::optional<std::string> type;  // "audio" or "video" when known
};

std::string encodeMediaHelperRequest(const MediaHelperRequest& request);
// Nothing for a line that is not a well-formed request.
std::optional<MediaHelperRequest> parseMediaHelperRequest(std::string_view line);

std::string encodeMediaHelperType(const std::optional<std::string>& type);
std::string encodeMediaHelperReader(const std::optional<Json>& reader);

// The type line: outer nothing for garbage; inner nothing for "not media".
std::optional<std::optional<std::string>> parseMediaHelperType(std::string_view line);
// The reader line, checked key by key against what a reader may produce:
// "avm" true, "name" text, "length" whole number or decimal text, and the
// four thumbnail keys together (a PNG data URL, its 40-digit SHA-1, two
// sizes up to 130). Outer nothing for garbage; inner nothing for "no data".
std::optional<std::optional<Json>> parseMediaHelperReader(std::string_view line);

}  // namespace tvf
