#pragma once

/// The clonotype list: one row per clonotype chain, the rows of a clonotype
/// together, clonotypes by descending frequency, paged by chain rows. It is
/// counted from the working database, or, with an expression dataset, over
/// the repertoire barcodes that pair with the dataset's barcodes and pass the
/// expression-side filters.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/common/handler.h"
#include "server/api/trevik/summary/charts.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace server::api::trevik::clonotypes {

/// One cluster of the expression dataset.
struct ClusterFilter {
    std::int64_t ClusterGroupId = 0; ///< "clusterGroupId"
    std::string ClusterHash;         ///< "clusterHash"
    std::int16_t ClusterId = 0;      ///< "clusterId"
    std::string ClusterParentUuid;   ///< "clusterParentUuid"
    std::int64_t ClusterTrackId = 0; ///< "clusterTrackId"
};

/// The JSON body of the clonotype routes.
struct ClonotypeFilters {
    peltakit::trevikds::ClonotypeListFilters List;
    std::vector<std::int64_t> BarcodeIds; ///< "barcodeIds"
    std::string TypeEvidenceName;         ///< "typeEvidenceName"
    std::string AnalysisUuid;             ///< "analysisUuid"
    std::optional<ClusterFilter> Cluster; ///< "clusterFilter"
};
void from_json(const nlohmann::json& j, ClonotypeFilters& v);

/// 1 neither, 2 inkt, 3 mait, 4 both, 0 any other text.
std::uint64_t EvidenceTypeFromName(const std::string& name);
/// Sets typeEvidence from typeEvidenceName when that is not empty.
void ApplyEvidenceName(ClonotypeFilters& filters);

struct Chain {
    std::int64_t ChainId = 0;
    std::string ChainType;
    std::int64_t ClonotypeId = 0;
    std::string VGene, DGene, JGene, Cdr3Aa;
};

struct Clonotype {
    std::int64_t Id = 0;
    std::int64_t Frequency = 0;
    std::int64_t ChainCount = 0;
};

struct ClonotypeList {
    std::int64_t ChainCount = 0;
    std::optional<std::vector<Chain>> Chains;
    std::optional<std::map<std::int64_t, std::int64_t>> ClonotypeChainOffsets;
    std::map<std::int64_t, Clonotype> ClonotypesById;
    std::int64_t ClonotypeCount = 0;
    std::int64_t BarcodeCount = 0;
    std::int64_t MaxFrequency = 0;
    std::int64_t StartIdx = 0;
    std::int64_t StopIdx = 0;
    std::vector<std::int64_t> BarcodeIds;
};
void to_json(nlohmann::ordered_json& j, const ClonotypeList& v);
/// Appends the compact JSON text of ordered_json(v) (the renderer's
/// encoding, before the HTML escapes), written without building the
/// million-member offsets as a JSON tree.
void AppendJSON(std::string& out, const ClonotypeList& v);
/// Appends the compact JSON text of the groups as an array of
/// ordered_json(group), written as text.
void AppendJSON(std::string& out, const peltakit::trevikds::ClonotypeBarcodeGroups& groups);

struct ClonotypeLoadData {
    ClonotypeList List;
    std::optional<summary::TopSampleClonotypes> TopClonotypes;
};

/// Expression barcode indices a filter lets through; one that does not apply
/// lets every index through.
struct barcodeIDsFilter {
    std::set<std::int64_t> barcodeIDs;
    bool applies = false;
    bool FiltersOut(std::int64_t index) const { return applies && !barcodeIDs.contains(index); }
};

ClonotypeLoadData CreateClonotypeListAndChart(peltakit::trevikfile::ds::Reader& reader, ClonotypeFilters& filters,
                                              peltakit::nimbal::NimbalReader* gex, std::int64_t chart_size,
                                              bool ignore_overlap);
ClonotypeList createClonotypeListWithGexBarcodes(peltakit::trevikfile::ds::Reader& reader,
                                                 const ClonotypeFilters& filters, peltakit::nimbal::NimbalReader& gex,
                                                 bool ignore_overlap);
/// The chains of the window [start, end) of the clonotypes in `order`.
/// @throws peltakit::trevikds::invalidIndexError for a negative start or an
/// end not above the start.
std::vector<Chain> getChainsByClonotypeIds(peltakit::trevikfile::ds::Reader& reader,
                                           const std::map<std::int64_t, Clonotype>& clonotypes,
                                           const std::vector<std::int64_t>& order, std::int64_t start,
                                           std::int64_t end);
peltakit::trevikds::ClonotypeBarcodeGroups GetClonotypeBarcodeGroups(peltakit::trevikfile::ds::Reader& reader,
                                                                     peltakit::nimbal::NimbalReader* gex,
                                                                     ClonotypeFilters filters);
barcodeIDsFilter newAnalysisFilter(peltakit::nimbal::NimbalReader& gex, const std::string& uuid);
barcodeIDsFilter newClusterIDsFilter(peltakit::nimbal::NimbalReader& gex, const std::optional<ClusterFilter>& f);
/// Clonotype id to its number of paired barcodes in the filter's cluster.
std::map<std::int64_t, std::int64_t> getClonotypeIdsForClusterFilter(peltakit::trevikfile::ds::Reader& reader,
                                                                     const ClonotypeFilters& filters,
                                                                     peltakit::nimbal::NimbalReader& gex);

common::Handler LoadClonotypes(const common::RendererPtr& renderer);
common::Handler LoadClonotypeBarcodes(const common::RendererPtr& renderer);
common::Handler Honeycomb(const common::RendererPtr& renderer);

} // namespace server::api::trevik::clonotypes
