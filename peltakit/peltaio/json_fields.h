#pragma once

/// Reading stored JSON records the way the container's records are read:
/// keys matched without regard to ASCII case (an exact match wins), missing
/// or null members as zero values, and integers kept exact (never through a
/// double).

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/json/find_field.h"
#include "peltakit/util/sys/equal_fold.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace peltakit::peltaio {

// Case-insensitive matching is shared with every package.
using util::json::FindField;
using util::sys::EqualFoldAscii;

/// The member `key` of `object` as a signed 64-bit integer: 0 when missing or
/// null. `what` names the record in messages.
/// @throws PeltaFormatError when the member is not an integer in range.
template <class Json_>
std::int64_t FieldInt64(const Json_& object, std::string_view key, std::string_view what) {
    const Json_* v = FindField(object, key);
    if (v == nullptr || v->is_null()) {
        return 0;
    }
    if (v->is_number_unsigned()) {
        const auto u = v->template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw PeltaFormatError(std::string(what) + ": \"" + std::string(key) + "\" is out of range");
        }
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) {
        return v->template get<std::int64_t>();
    }
    throw PeltaFormatError(std::string(what) + ": \"" + std::string(key) + "\" is not an integer");
}

/// The member `key` of `object` as a string: "" when missing or null.
/// @throws PeltaFormatError when the member is not a string.
template <class Json_>
std::string FieldString(const Json_& object, std::string_view key, std::string_view what) {
    const Json_* v = FindField(object, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        throw PeltaFormatError(std::string(what) + ": \"" + std::string(key) + "\" is not a string");
    }
    return v->template get<std::string>();
}

} // namespace peltakit::peltaio
