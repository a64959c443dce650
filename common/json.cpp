/*
 * Parses and writes the ordered JSON values that cross the page bridge. Parsing first measures
 * bracket depth, so nesting deeper than kMaxNesting is refused before nlohmann parses anything.
 * Typed readers return nothing for a missing key or a mismatched type, where a plain get would
 * throw.
 */
#include "common/json.h"

namespace tvf {

bool jsonNestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // A backslash skips the next character, so an escaped quote does not end the
                // string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Example with limit 2: in "[[[1]]]" the third '[' raises depth to 3, so the function
            // returns true.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

namespace {
// Deeper than anything the page or the search service sends.
constexpr int kMaxNesting = 512;
}  // namespace

std::optional<Json> jsonToDict(std::string_view text) {
    if (jsonNestsDeeperThan(text, kMaxNesting)) return std::nullopt;
    // With exceptions off, bad input gives a discarded value rather than a throw.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
    return value;
}

std::optional<Json> jsonToArray(std::string_view text) {
    return jsonToDict(text);
}

std::string toJsonStr(const Json& value) {
    // Indent -1 means no white space at all. Invalid UTF-8 becomes U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
// One body serves both splice overloads, so key order and skipping behave the same for either key
// list.
template <typename Keys>
Json spliceKeys(const Json& dict, const Keys& keys) {
    Json out = Json::object();
    if (!dict.is_object()) return out;
    for (const auto& key : keys) {
        auto it = dict.find(std::string(key));
        if (it != dict.end()) out[std::string(key)] = *it;
    }
    return out;
}
}  // namespace

Json splice(const Json& dict, std::initializer_list<std::string_view> keys) {
    return spliceKeys(dict, keys);
}

Json splice(const Json& dict, const std::vector<std::string>& keys) {
    return spliceKeys(dict, keys);
}

std::optional<std::string> jsonString(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<long long> jsonInt(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
    // Floats are truncated toward zero, so 2.9 reads as 2. Booleans read as 1 or 0.
    if (it->is_number_float()) return static_cast<long long>(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return std::nullopt;
}

std::optional<bool> jsonBool(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    // Any non-zero number counts as true, so 0.5 reads as true.
    if (it->is_number()) return it->get<double>() != 0;
    return std::nullopt;
}

}  // namespace tvf
