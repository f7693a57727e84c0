#pragma once

/// Reading the repertoire store's JSON records: members matched exactly
/// first, then without regard to ASCII case; a missing member or a JSON null
/// leaves the field unchanged.

#include "peltakit/peltaio/json_fields.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace peltakit::trevikds {

/// The member `key`, or nullptr when missing or null.
inline const nlohmann::json* JsonMember(const nlohmann::json& j, std::string_view key) {
    const nlohmann::json* v = peltaio::FindField(j, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

/// Sets `field` from the member `key` when it is present.
/// @throws nlohmann::json::exception for a member of the wrong type.
template <class T_>
void ReadJsonMember(const nlohmann::json& j, std::string_view key, T_& field) {
    if (const nlohmann::json* v = JsonMember(j, key)) v->get_to(field);
}

} // namespace peltakit::trevikds
