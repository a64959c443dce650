// JSON helpers: every argument that crosses the page bridge is JSON text.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tvf {

// Insertion-ordered JSON value: key order is kept as built, so what the page
// receives matches the order in which the native side wrote the keys.
using Json = nlohmann::ordered_json;

// Parses JSON text whose top level is an object or an array. Returns nothing
// for text that is not JSON or whose top level is a scalar. The container type
// is not checked: an array parses to an array.
std::optional<Json> jsonToDict(std::string_view text);
// Same as jsonToDict; the name only says what the caller expects.
std::optional<Json> jsonToArray(std::string_view text);

// True when arrays and objects in the text nest deeper than `limit`
// (brackets inside strings do not count). Deeply nested values are refused
// before parsing: freeing or writing them recurses that deep.
bool jsonNestsDeeperThan(std::string_view text, int limit);

// Compact JSON text of a value (no added white space, keys in stored order).
// Invalid UTF-8 in strings is replaced rather than thrown on.
std::string toJsonStr(const Json& value);

// A new object with the receiver's values for the given keys, in the keys'
// order; missing keys are skipped. A non-object receiver gives an empty object.
Json splice(const Json& dict, std::initializer_list<std::string_view> keys);
Json splice(const Json& dict, const std::vector<std::string>& keys);

// Typed reads that never throw: the value when present and of the type, else
// nothing.
std::optional<std::string> jsonString(const Json& obj, std::string_view key);
std::optional<long long> jsonInt(const Json& obj, std::string_view key);
std::optional<bool> jsonBool(const Json& obj, std::string_view key);

}  // namespace tvf
