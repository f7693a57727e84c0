#pragma once

/// The feature endpoints of "/nimbal": feature id and name lists, per-barcode
/// expression, the expression scatter plot, the three feature searches, the
/// lookup of features by id and the per-barcode count of distinct features.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/nimbal/gene/expression.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form_decoder.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace server::api::nimbal::gene {

/// Request of GET /genes/exp.
struct NimbalExpressionForm {
    std::string Path;
    std::vector<std::string> Genes;
    std::string CombineMethod;
    std::string UmiFeatureType;
    static const api::utils::FormFields<NimbalExpressionForm>& Fields();
};

/// Request of the three feature searches.
struct NimbalFeatureSearchForm {
    std::string Path;
    std::string Feature;
    std::int64_t NumResults = 0;
    static const api::utils::FormFields<NimbalFeatureSearchForm>& Fields();
};

/// Request of GET /genes/byid.
struct NimbalFeatureLookupForm {
    std::string Path;
    std::vector<std::string> Features;
    static const api::utils::FormFields<NimbalFeatureLookupForm>& Fields();
};

/// Request of GET /genes/counts.
struct FeatureCountForm {
    std::string Path;
    std::string FeatureType;
    bool UseEstimate = false;
    static const api::utils::FormFields<FeatureCountForm>& Fields();
};

/// Search results when the client asks for none or a negative number.
inline constexpr std::int64_t kDefaultSearchResults = 10;
/// Barcode columns of "CSCIndices" read per ranged read of the exact count.
inline constexpr std::int64_t kCountChunkBarcodes = 1000;

/// Every feature id / name of the base matrix, in feature order.
std::vector<std::string> GetFeatureIdList(peltakit::nimbal::NimbalReader& reader);
std::vector<std::string> GetFeatureNameList(peltakit::nimbal::NimbalReader& reader);

std::vector<utils::NimbalFeature> SearchFeatures(peltakit::nimbal::NimbalReader& reader,
                                                 const NimbalFeatureSearchForm& form);
std::vector<utils::NimbalFeature> SearchPeaksGenes(peltakit::nimbal::NimbalReader& reader,
                                                   const NimbalFeatureSearchForm& form);
std::vector<utils::NimbalFeature> SearchReferenceGenes(peltakit::nimbal::NimbalReader& reader,
                                                       const NimbalFeatureSearchForm& form);

/// Each requested id that exists (without regard to case) under the text as
/// sent, with the feature record of its first index.
std::map<std::string, utils::NimbalFeature> LookupFeatures(peltakit::nimbal::NimbalReader& reader,
                                                           const NimbalFeatureLookupForm& form);

/// Per barcode, the number of features of `featureType` with a stored value
/// (exactly, or estimated from the other types' average densities).
/// @throws std::runtime_error for types the file format cannot count, and
/// FormatError for stored lists that do not fit the matrix.
std::vector<std::int64_t> CountDistinctFeatures(peltakit::nimbal::NimbalReader& reader, const std::string& featureType,
                                                bool estimate);

common::Handler GeneEnsembleHandler(const common::RendererPtr& renderer);
common::Handler GeneNameHandler(const common::RendererPtr& renderer);
common::Handler GeneExpressionHandler(const common::RendererPtr& renderer);
common::Handler GeneExpressionProjectionHandler(const common::RendererPtr& renderer);
common::Handler FeatureSearchHandler(const common::RendererPtr& renderer);
common::Handler PeakGeneSearchHandler(const common::RendererPtr& renderer);
common::Handler FeatureReferenceSearchHandler(const common::RendererPtr& renderer);
common::Handler FeatureLookupHandler(const common::RendererPtr& renderer);
common::Handler FeatureCountHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::gene
