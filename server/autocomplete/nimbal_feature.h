#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace server::autocomplete {

/// One feature of a dataset as the user interface receives it: the payload of
/// the search indices and the entry of the feature lists the "/nimbal"
/// handlers answer with. JSON "id", "name", "secondaryName", "type", "count",
/// and "contigIndex" / "contigLocation" only when set.
struct NimbalFeature {
    std::string Id;
    std::string Name;
    std::string SecondaryName;
    std::string Type;
    std::int64_t Count = 0;
    std::optional<std::int64_t> ContigIndex;
    std::optional<std::int64_t> ContigLocation;
};
void to_json(nlohmann::json& j, const NimbalFeature& feature);
void to_json(nlohmann::ordered_json& j, const NimbalFeature& feature);

} // namespace server::autocomplete
