#pragma once

/// Reading stored JSON records the way the container's records are read:
/// keys matched without regard to ASCII case (an exact match wins), missing
/// or null members as zero values, and integers kept exact (never through a
/// double).

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/json/field_reader.h"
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

namespace json_fields_detail {
/// "<record>: "<key>" is out of range", "is not an integer", "is not a
/// string" as PeltaFormatError.
[[noreturn]] inline void FailStoredField(const util::json::FieldFailure& failure) {
    const std::string problem = failure.Problem == util::json::JsonProblem::OutOfRange ? std::string("is out of range")
                                : failure.Problem == util::json::JsonProblem::NotInteger
                                    ? std::string("is not an integer")
                                    : failure.Text;
    throw PeltaFormatError(std::string(failure.Record) + ": \"" + std::string(failure.Key) + "\" " + problem);
}
} // namespace json_fields_detail

/// The member `key` of `object` as a signed 64-bit integer: 0 when missing or
/// null. `what` names the record in messages.
/// @throws PeltaFormatError when the member is not an integer in range.
template <class Json_>
std::int64_t FieldInt64(const Json_& object, std::string_view key, std::string_view what) {
    std::int64_t value = 0;
    util::json::ReadField(object, key, value, what, &json_fields_detail::FailStoredField);
    return value;
}

/// The member `key` of `object` as a string: "" when missing or null.
/// @throws PeltaFormatError when the member is not a string.
template <class Json_>
std::string FieldString(const Json_& object, std::string_view key, std::string_view what) {
    std::string value;
    util::json::ReadField(object, key, value, what, &json_fields_detail::FailStoredField);
    return value;
}

} // namespace peltakit::peltaio
