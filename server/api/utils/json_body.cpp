/*
 * Hands key lookup to the shared JSON utilities and turns a field failure into a JSONDecodeError
 * that names the key and the problem.
 */
#include "server/api/utils/json_body.h"

#include "peltakit/util/json/find_field.h"

namespace server::api::utils {

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
    return peltakit::util::json::FindField(object, key);
}

void BodyFieldFailure(const peltakit::util::json::FieldFailure& failure) {
    throw JSONDecodeError("json: cannot read \"" + std::string(failure.Key) + "\": " + failure.Text);
}

} // namespace server::api::utils
