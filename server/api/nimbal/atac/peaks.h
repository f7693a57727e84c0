#pragma once

/// The genome-browser answers of a chromatin-accessibility dataset: for the
/// requested windows, the peaks with the barcodes of each cluster that have
/// reads in them, the genes and transcripts underneath, and on request the
/// profile of fragment cut sites per cluster.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/peltaio/scaffold.h"
#include "peltakit/util/json/binder.h"
#include "server/api/common/handler.h"
#include "server/api/nimbal/utils/range_request.h"
#include "server/api/utils/gene_query.h"

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server::api::nimbal::atac {

/// Largest window of one range, in bases.
inline constexpr std::int64_t kMaxPeakWindow = 10'000'000;
/// Transcript parts are listed only while the windows total at most this.
inline constexpr std::int64_t kMaxTranscriptWidth = 1'000'000;
/// Most clusters one request may post unless `PELTA_MAX_PEAK_CLUSTERS` says
/// otherwise: each adds an entry to every peak of the answer. More are
/// refused with 400 "Cannot return results for more than <limit> clusters.".
inline constexpr std::size_t kDefaultMaxPeakClusters = 1000;

/// A user-defined group of barcodes ("name", "indices", "color", "visible").
struct BarcodeSubset {
    std::string Name;
    std::vector<std::int64_t> Indices;
    std::vector<std::int64_t> Color;
    bool Visible = false;
};
void from_json(const nlohmann::json& j, BarcodeSubset& subset);

/// The request body: "Ranges", "Flanking" and "clusters" (keys without
/// regard to case, unknown keys ignored).
struct PeakRangeForm {
    utils::GenomeRangeForm Range;
    std::vector<BarcodeSubset> Clusters;
};
void from_json(const nlohmann::json& j, PeakRangeForm& form);

/// One cluster of a density or shape answer.
struct ClusterSizeInfo {
    static constexpr std::string_view kJsonName = "cluster";
    std::string Name;
    std::int64_t Size = 0;
    std::vector<std::int64_t> Color;
    bool Visible = false;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("size", s.Size);
        b("color", s.Color);
        b("visible", s.Visible);
    }
};

/// One peak: "id" (the feature id of its row), "peak", "members" (per
/// cluster, its barcodes with reads in the peak, or null when none).
struct ClusterPeak {
    std::string PeakId;
    utils::PeakPtr Peak;
    std::vector<std::optional<std::vector<std::int32_t>>> ClusterMembers;
};

/// Position → number of fragment ends there. The ends are collected as they
/// come and counted by sorting them once: far cheaper than a hash-map update
/// per end, and it yields the positions in the ascending order the answer
/// lists them in.
class cutSites {
public:
    /// Adds 1 to the count at `position`.
    void Add(std::int64_t position) { my_positions.push_back(position); }
    void Reserve(std::size_t ends) { my_positions.reserve(ends); }
    /// Sorts the collected ends in place, so that Counts needs no copy.
    void Sort();
    /// The (position, count) pairs, ascending by position.
    std::vector<std::pair<std::int64_t, std::int64_t>> Counts() const;
    /// Calls visit(position, count) for each position, ascending.
    template <class Visit_>
    void ForEachCount(Visit_&& visit) const;

private:
    std::vector<std::int64_t> my_positions;
};
void setOrIncOne(cutSites& sites, std::int64_t position);

template <class Visit_>
void cutSites::ForEachCount(Visit_&& visit) const {
    auto walk = [&](const std::vector<std::int64_t>& sorted) {
        for (std::size_t i = 0; i < sorted.size();) {
            std::size_t j = i + 1;
            while (j < sorted.size() && sorted[j] == sorted[i]) {
                ++j;
            }
            visit(sorted[i], static_cast<std::int64_t>(j - i));
            i = j;
        }
    };
    if (std::is_sorted(my_positions.begin(), my_positions.end())) {
        walk(my_positions);
    } else {
        std::vector<std::int64_t> sorted = my_positions;
        std::sort(sorted.begin(), sorted.end());
        walk(sorted);
    }
}

struct PeakDensityResponse {
    peltakit::peltaio::Scaffold Scaffold;
    /// Null when no window holds a peak.
    std::optional<std::vector<ClusterPeak>> Peaks;
    std::vector<api::utils::GeneUIFeature> GeneAnnotations;
    std::vector<ClusterSizeInfo> ClusterInfo;
    /// Null in density answers and when no fragments file is known.
    std::optional<std::vector<cutSites>> Shapes;
};
/// The answer as JSON text ("scaffold", "peaks", "geneAnnotations",
/// "clusterInfo", "shapes").
std::string EncodePeakDensityResponse(const PeakDensityResponse& response);

PeakDensityResponse PeakDensityCalculation(peltakit::nimbal::NimbalReader& reader, const PeakRangeForm& form);
/// @throws std::runtime_error "Fragments index file not present";
/// fileio::FragmentsIOError when the remembered local file cannot be opened;
/// read errors. None when no fragments location is known.
std::optional<std::vector<cutSites>> PeakShapeCalculation(peltakit::nimbal::NimbalReader& reader,
                                                          const PeakRangeForm& form,
                                                          const PeakDensityResponse& density);
std::vector<api::utils::GeneUIFeature> getGeneAnnotations(peltakit::nimbal::NimbalReader& reader,
                                                          const utils::PeakQueryResult& result);

/// The dataset's barcode → index map, built once per dataset file (keyed by
/// its DatasetKey, so a file replaced at the same path is read again) and
/// kept for the most recently used datasets (as many as the search indices
/// keep).
using BarcodeIndexMap = absl::flat_hash_map<std::string, std::int32_t>;
std::shared_ptr<const BarcodeIndexMap> CachedBarcodeIndices(peltakit::nimbal::NimbalReader& reader);

common::Handler PeakDensityHandler(const common::RendererPtr& renderer);
common::Handler PeakShapeHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::atac
