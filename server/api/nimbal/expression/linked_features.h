#pragma once

/// The mean expression of linked features in each of a list of barcode
/// groups, for the genome-browser view of feature links.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/nimbal/utils/load_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::expression {

/// Body of POST /expression/linked_features.
struct LinkedFeaturesExpForm {
    std::vector<std::string> LinkedFeatures;
    std::vector<std::vector<std::int64_t>> Clusters;
};
void from_json(const nlohmann::json& j, LinkedFeaturesExpForm& form);

/// "feature" and "exp" (one mean per cluster; a cluster without barcodes
/// has no mean and is sent as null).
struct FeatureExpression {
    utils::NimbalFeature Feature;
    std::vector<double> Exp;
};

/// "linkedFeatureExpression": one entry per requested id, null when the
/// dataset has no feature with that id.
struct LinkedFeaturesExp {
    std::vector<std::optional<FeatureExpression>> LinkedFeatureExpression;
};
nlohmann::ordered_json ToJson(const LinkedFeaturesExp& answer);

/// @throws std::runtime_error for a barcode index outside the dataset and
/// for a dataset without a feature-barcode matrix; read errors.
LinkedFeaturesExp GetLinkedFeaturesExpValues(peltakit::nimbal::NimbalReader& reader,
                                             const std::vector<std::string>& linkedFeatures,
                                             const std::vector<std::vector<std::int64_t>>& clusters);

common::Handler LinkedFeaturesExpHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::expression
