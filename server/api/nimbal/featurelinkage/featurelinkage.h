#pragma once

/// The links of one feature of a chromatin-accessibility dataset: the other
/// features whose signal correlates with it, each placed on its contig, and
/// the genomic range the links span.

#include "peltakit/nimbal/formats/linked_features.h"
#include "peltakit/nimbal/label_class.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/peltaio/scaffold.h"
#include "server/api/common/handler.h"
#include "server/api/errors/api_error.h"
#include "server/api/errors/message_errors.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::featurelinkage {

/// A dataset whose feature-barcode matrix or linkage rows do not hold what
/// the linkage reads (a missing field, an index outside its list); answered
/// 500, unlike LinkageError.
class LinkageDataError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// A feature the linkage cannot describe: 422 with the message; logged as
/// "LinkageError: <message>".
class LinkageError : public errors::MessageError {
public:
    explicit LinkageError(const std::string& message) : MessageError("LinkageError", 422, message) {}
};

/// One link: "feature0", "feature1", "significance", "correlation", "distance".
struct NimbalFeatureLink {
    utils::NimbalFeature Feature0;
    utils::NimbalFeature Feature1;
    double Significance = 0;
    double Correlation = 0;
    std::int64_t Distance = 0;
};

/// "links" (null without links) and "range" ({"chrom", "start", "end"}).
struct NimbalFeatureLinks {
    std::optional<std::vector<NimbalFeatureLink>> Links;
    peltakit::peltaio::CoordinateRange Range;
};
nlohmann::ordered_json ToJson(const NimbalFeatureLinks& links);

struct FeatureLinkForm {
    std::string Path;
    std::string Feature;
    static const api::utils::FormFields<FeatureLinkForm>& Fields();
};

/// The linkage row read handed to the handler (the router passes
/// peltakit::nimbal::formats::ReadLinkedFeatureData).
using LinkedFeatureRead = std::function<peltakit::nimbal::formats::LinkedFeatureData(
    std::int64_t feature, peltakit::peltaio::PeltaReader& reader,
    const peltakit::nimbal::NimbalFeatureLinkage& linkage)>;

std::vector<std::string> getFeatures(peltakit::nimbal::NimbalReader& reader,
                                     const peltakit::nimbal::OptionalBlock& block, const std::string& fieldName);
peltakit::nimbal::LabelClass getFeatureTypes(peltakit::nimbal::NimbalReader& reader,
                                             const peltakit::nimbal::OptionalBlock& block);
/// The label whose offset run holds `featureIndex`.
/// @throws std::runtime_error for a label class without labels.
std::string getFeatureType(const peltakit::nimbal::LabelClass& labelClass, std::int64_t featureIndex);

/// The linkage computation with its reads as replaceable slots.
struct LinkDataReader {
    std::function<peltakit::nimbal::NimbalSection(peltakit::nimbal::NimbalReader&)> getImmutableSection;
    std::function<std::vector<std::string>(peltakit::nimbal::NimbalReader&, const peltakit::nimbal::OptionalBlock&,
                                           const std::string&)>
        getFeatures;
    std::function<std::string(const peltakit::nimbal::LabelClass&, std::int64_t)> getFeatureType;
    std::function<peltakit::nimbal::LabelClass(peltakit::nimbal::NimbalReader&, const peltakit::nimbal::OptionalBlock&)>
        getFeatureTypes;
    LinkedFeatureRead ReadLinkedFeatureData;

    /// The package's own reads and `read` for the linkage rows.
    static LinkDataReader Default(LinkedFeatureRead read);

    /// The links of the feature whose id is exactly `featureId`.
    /// @throws LinkageError for a feature on a non-nuclear contig;
    /// std::runtime_error "Can't find index of feature <id>" and for records
    /// or indices the dataset lacks.
    NimbalFeatureLinks GetLinkedFeatures(peltakit::nimbal::NimbalReader& reader, const std::string& featureId) const;
};

/// GET /featurelinkage/feature.
common::Handler Handler(const common::RendererPtr& renderer, LinkedFeatureRead read);
/// The handler with the stored linkage row read (for the route table).
common::Handler LinkageHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::featurelinkage
