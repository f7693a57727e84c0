#include "server/api/utils/json_body.h"

#include "server/api/common/headers.h"

namespace server::api::utils {

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto exact = object.find(key);
    if (exact != object.end()) {
        return &*exact;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (common::EqualFold(it.key(), key)) {
            return &it.value();
        }
    }
    return nullptr;
}

} // namespace server::api::utils
