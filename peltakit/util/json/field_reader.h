#pragma once

/// The one reader of single JSON members, for code that reads an object
/// member by member instead of through a record's Bind list. Members are
/// found as the binder finds them and read as a binder field of the same
/// type is read: numbers through ConvertNumber, failures through a handler.

#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/find_field.h"

#include <string_view>
#include <utility>

namespace peltakit::util::json {

/// The member `key` of `object` (see FindField), or nullptr when it is
/// missing or null.
template <class Json_>
const Json_* PresentField(const Json_& object, std::string_view key) {
    const Json_* value = FindField(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

/// Reads the member `key` of `object` into `out` the way a binder field of
/// its type is read; a missing or null member leaves `out` as it was and
/// answers false. `what` names the object in messages.
/// @throws RecordJSONError "<what>: "<key>" <problem>", or what
/// `on_failure` throws, when the member does not fit `out`; `out` is then
/// left as it was.
template <class Json_, class T_>
bool ReadField(const Json_& object, std::string_view key, T_& out, std::string_view what,
               FailureHandler on_failure = nullptr) {
    const Json_* value = PresentField(object, key);
    if (value == nullptr) {
        return false;
    }
    T_ read{};
    ReadValue(*value, read, Where{what, key, on_failure});
    out = std::move(read);
    return true;
}

} // namespace peltakit::util::json
