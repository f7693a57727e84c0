#pragma once

// The genome-browser indexes of a chromatin-accessibility dataset: its run
// scaffold, the gene and transcript queries (cached by annotation hash) and
// the peak index (cached by peak-locations UUID). The caches share the one
// genome cache lock, held only for a map lookup or insertion; indexes are
// built outside it and never changed once built.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/peltaio/scaffold.h"
#include "server/api/errors/api_error.h"
#include "server/api/utils/gene_query.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::api::nimbal::utils {

/// A dataset that lacks what a peak or gene index is built from, or whose
/// peak lists do not fit its features; answered 500.
class PeakIndexError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// One peak. JSON "id", "refId", "start", "end", "attributes" (null when no
/// feature class labels the peak).
struct Peak {
    std::int64_t Id = 0;    ///< feature index (row of the matrix)
    std::int64_t RefId = 0; ///< contig index in the run scaffold
    std::uint32_t Start = 0;
    std::uint32_t End = 0;
    /// Class name → the peak's labels in that class joined with ",".
    std::optional<std::map<std::string, std::string>> Attributes;
};
void to_json(nlohmann::json& j, const Peak& peak);
void to_json(nlohmann::ordered_json& j, const Peak& peak);

using PeakPtr = std::shared_ptr<const Peak>;
/// Peaks ordered by RefId, Start, End.
using PeakArray = std::vector<PeakPtr>;

/// Peaks by contig. Built once, then only read (by many requests at once).
struct PeakQuery {
    std::shared_ptr<const peltakit::peltaio::Scaffold> Scaffold;
    /// Contig index → its peaks; a contig without peaks has no entry.
    std::unordered_map<std::int64_t, PeakArray> RefMap;

    /// The peaks of the window from `start` to `end` (contig names resolved
    /// on Scaffold): on the start contig those ending at or after the start
    /// base, on the end contig those starting before the end base, every peak
    /// of the contigs between.
    /// @throws peltakit::peltaio::ContigNameError; api::utils::GeneQueryError
    /// "End comes before start".
    PeakArray PeaksIn(const peltakit::peltaio::Coordinate& start, const peltakit::peltaio::Coordinate& end) const;
};

Peak NewPeak(std::int64_t id, std::int64_t ref_id, std::uint32_t start, std::uint32_t end,
             std::optional<std::map<std::string, std::string>> attributes);

/// The three parallel peak lists: contig indices, starts, ends.
struct PeakData {
    std::vector<std::uint32_t> ContigIds;
    std::vector<std::uint32_t> Starts;
    std::vector<std::uint32_t> Ends;
};

/// Builds the index: peak i has feature index `feature_indices[i]` and the
/// attributes `attributes[i]`.
/// @throws std::runtime_error when the lists differ in length or hold more
/// peaks than there are peak features (or attribute maps).
PeakQuery NewPeakQuery(const peltakit::peltaio::Scaffold& scaffold, const PeakData& data,
                       const std::vector<std::optional<std::map<std::string, std::string>>>& attributes,
                       const std::vector<std::int64_t>& feature_indices);

/// Per peak feature (type exactly "Peaks", ascending index), its attribute
/// map (none when no class labels it), and the peak feature indices.
struct PeakFeatureAttributes {
    std::vector<std::optional<std::map<std::string, std::string>>> Attributes;
    std::vector<std::int64_t> FeatureIndices;
};
PeakFeatureAttributes GetPeakFeatureAttributes(peltakit::nimbal::NimbalReader& reader);

/// The first run's scaffold; none when section 0 has no run.
std::optional<peltakit::peltaio::Scaffold> GetRunScaffold(peltakit::nimbal::NimbalReader& reader);

/// The dataset's gene query: cached by the first gene annotation record's
/// hash; a blank query over the run scaffold when there is none.
/// @throws std::runtime_error when there is neither an annotation nor a run;
/// read and build errors (nothing is cached then).
std::shared_ptr<const api::utils::GeneQuery> GetGeneQuery(peltakit::nimbal::NimbalReader& reader);
std::shared_ptr<const api::utils::TranscriptQuery> GetTranscriptQuery(peltakit::nimbal::NimbalReader& reader);

/// The dataset's peak index, cached by the first peak-locations UUID.
/// @throws std::runtime_error for a dataset without peak locations, run or
/// matrix, or with malformed peak lists; read errors. Nothing is cached then.
std::shared_ptr<const PeakQuery> GetPeakQuery(peltakit::nimbal::NimbalReader& reader);

std::shared_ptr<const PeakQuery> GetCachedPeakQuery(const std::string& uuid);
void SetCachedPeakQuery(const std::string& uuid, std::shared_ptr<const PeakQuery> query);

} // namespace server::api::nimbal::utils
