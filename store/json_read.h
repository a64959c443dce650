// Lenient reads of JSON values for records: a value of an unexpected type is
// treated as absent, never thrown on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace tvf::store_detail {

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& obj, const char* key);

// A number (booleans count as 0 and 1, as numbers do on the page side),
// clamped into the type's range. Nothing for any other type.
std::optional<int64_t> numberAsInt64(const Json* v);
std::optional<int32_t> numberAsInt32(const Json* v);
std::optional<uint64_t> numberAsUInt64(const Json* v);
std::optional<bool> numberAsBool(const Json* v);
std::optional<std::string> stringValue(const Json* v);

}  // namespace tvf::store_detail
