#pragma once

#include "peltakit/util/json/binder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::autocomplete {

/// One feature of a dataset as the user interface receives it: the payload of
/// the search indices and the entry of the feature lists the "/nimbal"
/// handlers answer with.
struct NimbalFeature {
    static constexpr std::string_view kJsonName = "feature";
    std::string Id;
    std::string Name;
    std::string SecondaryName;
    std::string Type;
    std::int64_t Count = 0;
    std::optional<std::int64_t> ContigIndex;
    std::optional<std::int64_t> ContigLocation;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("id", s.Id);
        b("name", s.Name);
        b("secondaryName", s.SecondaryName);
        b("type", s.Type);
        b("count", s.Count);
        b("contigIndex", s.ContigIndex, peltakit::util::json::WhenAbsent::Omit);
        b("contigLocation", s.ContigLocation, peltakit::util::json::WhenAbsent::Omit);
    }
};
void to_json(nlohmann::json& j, const NimbalFeature& feature);
void to_json(nlohmann::ordered_json& j, const NimbalFeature& feature);

} // namespace server::autocomplete
