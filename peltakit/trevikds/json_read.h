#pragma once

/// Reading the repertoire store's JSON records: members matched exactly
/// first, then without regard to ASCII case; a missing member or a JSON null
/// leaves the field unchanged.

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/util/json/checked_number.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace peltakit::trevikds {

/// The member `key`, or nullptr when missing or null.
inline const nlohmann::json* JsonMember(const nlohmann::json& j, std::string_view key) {
    const nlohmann::json* v = peltaio::FindField(j, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

/// Sets `field` from the member `key` when it is present.
/// @throws nlohmann::json::exception for a member of the wrong type, or
/// (out_of_range) a number that does not fit the field: out of its range, a
/// fraction for an integer.
template <class T_>
void ReadJsonMember(const nlohmann::json& j, std::string_view key, T_& field) {
    const nlohmann::json* v = JsonMember(j, key);
    if (v == nullptr) return;
    // A refused number leaves the field as it was.
    const std::string problem = util::json::GetChecked(*v, field);
    if (!problem.empty()) {
        throw nlohmann::json::out_of_range::create(406, "\"" + std::string(key) + "\" " + problem, nullptr);
    }
}

} // namespace peltakit::trevikds
