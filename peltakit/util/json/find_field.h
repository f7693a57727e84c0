#pragma once

#include "peltakit/util/sys/equal_fold.h"

#include <string_view>

namespace peltakit::util::json {

/// The member of `object` named `key`: the exactly named one, else the first
/// whose name equals `key` without regard to ASCII case; nullptr when there is
/// none or `object` is not an object. `Json_` is an nlohmann JSON type (plain
/// or ordered).
template <class Json_>
const Json_* FindField(const Json_& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    if (auto it = object.find(key); it != object.end()) {
        return &*it;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (sys::EqualFoldAscii(it.key(), key)) {
            return &*it;
        }
    }
    return nullptr;
}

} // namespace peltakit::util::json
