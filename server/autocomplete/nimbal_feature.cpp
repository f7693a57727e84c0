/*
 * Converts a feature to either kind of nlohmann JSON value through WriteRecord, so both overloads
 * carry the same fields.
 */
#include "server/autocomplete/nimbal_feature.h"

namespace server::autocomplete {

void to_json(nlohmann::json& j, const NimbalFeature& feature) {
    j = nlohmann::json(peltakit::util::json::WriteRecord(feature));
}
void to_json(nlohmann::ordered_json& j, const NimbalFeature& feature) {
    j = peltakit::util::json::WriteRecord(feature);
}

} // namespace server::autocomplete
