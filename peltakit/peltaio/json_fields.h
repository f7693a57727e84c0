#pragma once

/// Reading stored JSON records the way the container's records are read:
/// keys matched without regard to ASCII case (an exact match wins), missing
/// or null members as zero values, and integers kept exact (never through a
/// double).

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/json/checked_number.h"
#include "peltakit/util/json/find_field.h"
#include "peltakit/util/json/outside_json.h"
#include "peltakit/util/sys/equal_fold.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace peltakit::peltaio {

// Case-insensitive matching is shared with every package.
using util::json::FindField;
using util::sys::EqualFoldAscii;

/// Parses JSON stored in a container (a section, a block, a header) through
/// the one door of outside JSON; `what` names it in messages.
/// @throws PeltaFormatError "<what>: <reason>" for text that is not JSON or
/// nests too deeply.
inline nlohmann::json ParseStoredJson(std::string_view text, std::string_view what) {
    try {
        return util::json::ParseOutsideJson(text, what);
    } catch (const util::json::OutsideJsonError& e) {
        throw PeltaFormatError(e.what());
    }
}
inline nlohmann::json ParseStoredJson(std::span<const std::uint8_t> bytes, std::string_view what) {
    return ParseStoredJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), what);
}

/// The member `key` of `object` as a signed 64-bit integer: 0 when missing or
/// null. `what` names the record in messages.
/// @throws PeltaFormatError when the member is not an integer in range.
template <class Json_>
std::int64_t FieldInt64(const Json_& object, std::string_view key, std::string_view what) {
    const Json_* v = FindField(object, key);
    if (v == nullptr || v->is_null()) {
        return 0;
    }
    std::int64_t value = 0;
    const util::json::NumberProblem problem =
        v->is_number() ? util::json::ConvertNumber(*v, value) : util::json::NumberProblem::NotNumber;
    if (problem == util::json::NumberProblem::OutOfRange) {
        throw PeltaFormatError(std::string(what) + ": \"" + std::string(key) + "\" is out of range");
    }
    if (problem != util::json::NumberProblem::None) {
        throw PeltaFormatError(std::string(what) + ": \"" + std::string(key) + "\" is not an integer");
    }
    return value;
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
