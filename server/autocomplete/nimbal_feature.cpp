#include "server/autocomplete/nimbal_feature.h"

namespace server::autocomplete {

namespace {
template <class Json_>
void FeatureToJson(Json_& j, const NimbalFeature& f) {
    j = Json_::object();
    j["id"] = f.Id;
    j["name"] = f.Name;
    j["secondaryName"] = f.SecondaryName;
    j["type"] = f.Type;
    j["count"] = f.Count;
    if (f.ContigIndex) j["contigIndex"] = *f.ContigIndex;
    if (f.ContigLocation) j["contigLocation"] = *f.ContigLocation;
}
} // namespace

void to_json(nlohmann::json& j, const NimbalFeature& feature) { FeatureToJson(j, feature); }
void to_json(nlohmann::ordered_json& j, const NimbalFeature& feature) { FeatureToJson(j, feature); }

} // namespace server::autocomplete
