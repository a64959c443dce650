/*
 * Reads single JSON values leniently for the record readers. Each helper takes a possibly null
 * member pointer from member() and returns an empty optional for a missing member or a wrong type.
 * The number readers clamp out-of-range values rather than fail.
 */
#include "store/json_read.h"

#include <cmath>
#include <limits>

namespace tvf::store_detail {

// Also null for a non-object, so member() results feed the number readers directly.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

namespace {
// A double clamped into [lo, hi] before the cast, so huge values never
// overflow the conversion.
template <typename T>
T clampDouble(double d) {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // Each limit is rounded to a double; for int64 the top one becomes 2^63, so d >= hi catches
    // every value that would overflow the cast. Example: 1e20 gives the int64 maximum.
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(d)) return 0;
    if (d <= lo) return std::numeric_limits<T>::min();
    if (d >= hi) return std::numeric_limits<T>::max();
    // Fractions are cut toward zero: 2.9 gives 2, -2.9 gives -2.
    return static_cast<T>(d);
}
}  // namespace

std::optional<int64_t> numberAsInt64(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // Unsigned is tested first, so values above the int64 maximum clamp to it rather than going
    // through the signed read.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) return clampDouble<int64_t>(v->get<double>());
    return std::nullopt;
}

std::optional<int32_t> numberAsInt32(const Json* v) {
    auto n = numberAsInt64(v);
    if (!n) return std::nullopt;
    if (*n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (*n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(*n);
}

std::optional<uint64_t> numberAsUInt64(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // A negative float is clamped as a signed value and then wraps: -1.0 gives 2^64 - 1.
        if (d < 0) return static_cast<uint64_t>(clampDouble<int64_t>(d));
        return clampDouble<uint64_t>(d);
    }
    // Negative integers wrap, as an unsigned reading of them does.
    if (auto n = numberAsInt64(v)) return static_cast<uint64_t>(*n);
    return std::nullopt;
}

std::optional<bool> numberAsBool(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    // Any nonzero number is true, so 0.5 reads as true.
    if (v->is_number()) return v->get<double>() != 0;
    return std::nullopt;
}

std::optional<std::string> stringValue(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace tvf::store_detail
