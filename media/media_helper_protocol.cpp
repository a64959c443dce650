/*
 * Builds and checks the newline-ended JSON lines that pass between the program and the media
 * helper. The encoders write one object per line. Each parser first caps the line's size and
 * nesting, then accepts only the exact keys and value kinds its sender may write, so anything else
 * comes back as nothing rather than as a partly read value.
 */
#include "media/media_helper_protocol.h"

#include <cmath>

#include "media/av_metadata_reader.h"

namespace tvf {

namespace {

// A single object of the expected shallow shape, or nothing.
std::optional<Json> parseObject(std::string_view line) {
    // Size and depth are tested on the raw text, before jsonToDict parses it.
    if (line.size() > kMediaHelperMaxLine || jsonNestsDeeperThan(line, 3)) return std::nullopt;
    auto value = jsonToDict(line);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

bool isMediaType(const std::string& t) {
    return t == kFTypeAudio || t == kFTypeVideo;
}

bool isDecimalText(const std::string& s) {
    // One to 20 ASCII digits, with no sign, spaces or point.
    if (s.empty() || s.size() > 20) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isLowerHex40(const std::string& s) {
    if (s.size() != 40) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Only the alphabet is tested, '=' included; an empty string fails.
bool isBase64Text(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
        if (!ok) return false;
    }
    return !s.empty();
}

bool isThumbnailSide(const Json& v) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    // A whole number from 0 to kThumbnailSide: 97.0 passes, while 97.5 and 131 fail.
    return std::isfinite(d) && d >= 0 && d <= kThumbnailSide && d == std::floor(d);
}

// True when the reader's answer holds only what a reader writes.
bool validReader(const Json& r) {
    if (!r.is_object()) return false;
    // Counts the thumbnail keys found; a thumbnail and its SHA-1 without sizes give 2, and the
    // answer is rejected.
    int thumbnailKeys = 0;
    for (auto it = r.begin(); it != r.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (key == kPlayItemAvmKey) {
            // "avm" must be true; false is rejected like a value of the wrong kind.
            if (!v.is_boolean() || !v.get<bool>()) return false;
        } else if (key == kPlayItemNameKey) {
            if (!v.is_string()) return false;
        } else if (key == kPlayItemLengthKey) {
            if (v.is_string()) {
                if (!isDecimalText(v.get<std::string>())) return false;
            } else if (!v.is_number_integer()) {
                return false;
            }
        } else if (key == kThumbnailKey) {
            static const std::string prefix = "data:image/png;base64,";
            if (!v.is_string()) return false;
            const auto& s = v.get_ref<const std::string&>();
            if (s.rfind(prefix, 0) != 0 || !isBase64Text(std::string_view(s).substr(prefix.size())))
                return false;
            ++thumbnailKeys;
        } else if (key == kThumbnailSha1Key) {
            if (!v.is_string() || !isLowerHex40(v.get<std::string>())) return false;
            ++thumbnailKeys;
        } else if (key == kThumbnailWidthKey || key == kThumbnailHeightKey) {
            if (!isThumbnailSide(v)) return false;
            ++thumbnailKeys;
        } else {
            // Any key a reader never writes rejects the whole answer.
            return false;
        }
    }
    return r.contains(kPlayItemAvmKey) && (thumbnailKeys == 0 || thumbnailKeys == 4);
}

}  // namespace

std::string encodeMediaHelperRequest(const MediaHelperRequest& request) {
    Json j = Json::object();
    j["path"] = request.path;
    if (request.type) j["type"] = *request.type;
    return toJsonStr(j) + "\n";
}

std::optional<MediaHelperRequest> parseMediaHelperRequest(std::string_view line) {
    auto j = parseObject(line);
    if (!j) return std::nullopt;
    auto path = jsonString(*j, "path");
    // Only an absolute path with no NUL byte is accepted: "/a/b.mp3" passes, while "b.mp3" and ""
    // fail.
    if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
        return std::nullopt;
    MediaHelperRequest request{*path, std::nullopt};
    // A present "type" must name audio or video; an absent one leaves the type unknown.
    if (j->contains("type")) {
        auto type = jsonString(*j, "type");
        if (!type || !isMediaType(*type)) return std::nullopt;
        request.type = type;
    }
    return request;
}

std::string encodeMediaHelperType(const std::optional<std::string>& type) {
    Json j = Json::object();
    // An unknown type is sent as JSON null, which the program reads as "not media".
    j["type"] = type ? Json(*type) : Json(nullptr);
    return toJsonStr(j) + "\n";
}

std::string encodeMediaHelperReader(const std::optional<Json>& reader) {
    Json j = Json::object();
    j["reader"] = reader ? *reader : Json(nullptr);
    return toJsonStr(j) + "\n";
}

std::optional<std::optional<std::string>> parseMediaHelperType(std::string_view line) {
    auto j = parseObject(line);
    // Exactly one key, "type"; an object with any extra key counts as garbage.
    if (!j || j->size() != 1 || !j->contains("type")) return std::nullopt;
    const Json& t = (*j)["type"];
    // null gives an engaged outer optional holding an empty inner one.
    if (t.is_null()) return std::optional<std::string>();
    if (!t.is_string() || !isMediaType(t.get<std::string>())) return std::nullopt;
    return std::optional<std::string>(t.get<std::string>());
}

std::optional<std::optional<Json>> parseMediaHelperReader(std::string_view line) {
    auto j = parseObject(line);
    // The same single-key rule as the type line, with "reader".
    if (!j || j->size() != 1 || !j->contains("reader")) return std::nullopt;
    const Json& r = (*j)["reader"];
    if (r.is_null()) return std::optional<Json>();
    if (!validReader(r)) return std::nullopt;
    return std::optional<Json>(r);
}

}  // namespace tvf
