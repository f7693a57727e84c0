#pragma once

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/genes/gene_annotations.h"
#include "peltakit/peltaio/genes/gff_feature.h"
#include "peltakit/peltaio/genes/transcript_annotations.h"
#include "peltakit/peltaio/scaffold.h"
#include "server/api/errors/api_error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server::api::utils {

/// A feature of a built query: shared by every request, never changed.
using FeaturePtr = std::shared_ptr<const peltakit::peltaio::genes::GffFeature>;
using FeatureList = std::vector<FeaturePtr>;

/// A window lookup whose end lies before its start.
class GeneQueryError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

namespace detail {
/// Per contig, the running maximum of the feature ends of its RefMap list:
/// entry i is the largest end among features 0..i.
using MaxEndMap = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;
} // namespace detail

/// The genes of one annotation table, indexed by id, name and contig.
/// Built once per annotation content and read by many requests at once.
struct GeneQuery {
    std::shared_ptr<const peltakit::peltaio::Scaffold> Scaffold;
    /// One feature per distinct id; a later row replaces an earlier one.
    std::unordered_map<std::string, FeaturePtr> IdMap;
    /// All rows with a name, in row order.
    std::unordered_map<std::string, FeatureList> NameMap;
    /// All rows of a contig, in row order (ascending by start, then end).
    std::unordered_map<std::int64_t, FeatureList> RefMap;

    /// The gene with id `id` (exact, case-sensitive), or nullptr.
    FeaturePtr FeatureById(const std::string& id) const;
    /// The genes named `name` (exact), in row order; empty when none.
    FeatureList FeaturesByName(const std::string& name) const;
    /// The genes overlapping the window from `start` to `end`, in contig and
    /// row order: on the start contig those ending at or after the start
    /// base, on the end contig those starting before the end base, all genes
    /// of the contigs between.
    /// @throws ContigNameError when a chrom does not resolve on Scaffold;
    /// GeneQueryError "End comes before start".
    FeatureList FeaturesIn(const peltakit::peltaio::Coordinate& start, const peltakit::peltaio::Coordinate& end) const;
    /// One [gene id, gene name] pair per distinct id, in the row order of the
    /// first row with that id.
    std::vector<std::array<std::string, 2>> GeneNameTuples() const;

    /// Ids in first-row order (filled by NewGeneQuery).
    std::vector<std::string> IdOrder;
    detail::MaxEndMap MaxEnds;
};

/// The transcript parts (exons, UTRs) of one annotation table by contig.
struct TranscriptQuery {
    std::shared_ptr<const peltakit::peltaio::Scaffold> Scaffold;
    /// All parts of a contig, in row order.
    std::unordered_map<std::int64_t, FeatureList> RefMap;

    /// As GeneQuery::FeaturesIn.
    FeatureList FeaturesIn(const peltakit::peltaio::Coordinate& start, const peltakit::peltaio::Coordinate& end) const;

    detail::MaxEndMap MaxEnds;
};

/// Builds the gene query of a table sorted by contig, start and end: each
/// gene gets its display lane as a "Z" attribute.
/// @throws AnnotationError for columns shorter than Refs or references
/// outside the scaffold.
GeneQuery NewGeneQuery(const peltakit::peltaio::genes::GeneAnnotations& genes);
/// Builds the transcript query of a sorted table.
/// @throws AnnotationError as NewGeneQuery, also for references outside the
/// id dictionaries.
TranscriptQuery NewTranscriptQuery(const peltakit::peltaio::genes::TranscriptAnnotations& transcripts);
GeneQuery GetBlankGeneQuery(const peltakit::peltaio::Scaffold& scaffold);
TranscriptQuery GetBlankTranscriptQuery(const peltakit::peltaio::Scaffold& scaffold);

/// The process-wide caches of built queries, keyed by the annotation
/// record's Hash as stored. Entries live for the process; storing under an
/// existing key replaces the entry. Each accessor holds GenomeCacheLock()
/// for the map access only.
std::shared_ptr<const GeneQuery> GetCachedGeneQuery(const peltakit::nimbal::PeltaGeneAnnotations& record);
void SetCachedGeneQuery(const peltakit::nimbal::PeltaGeneAnnotations& record, std::shared_ptr<const GeneQuery> query);
std::shared_ptr<const TranscriptQuery>
GetCachedTranscriptQuery(const peltakit::nimbal::PeltaTranscriptAnnotations& record);
void SetCachedTranscriptQuery(const peltakit::nimbal::PeltaTranscriptAnnotations& record,
                              std::shared_ptr<const TranscriptQuery> query);

/// Appends the attribute ("Z", lane in decimal).
void SetFeatureZ(peltakit::peltaio::genes::GffFeature& feature, int lane);
/// The first "Z" attribute as a decimal integer; −1 when missing, empty or
/// not an integer.
int GetFeatureZ(const peltakit::peltaio::genes::GffFeature& feature);
/// The first "gene_name" attribute without leading and trailing double
/// quotes and spaces; empty when there is none.
std::string GetFeatureGeneName(const peltakit::peltaio::genes::GffFeature& feature);
/// As GetFeatureGeneName for "gene_id".
std::string GetFeatureGeneId(const peltakit::peltaio::genes::GffFeature& feature);
/// 1 → "+", −1 → "-", 0 → ".", anything else "undefined".
std::string StrandText(int strand);

/// A feature part as the genome view draws it.
struct GenericFeature {
    std::int64_t Start = 0;
    std::int64_t End = 0;
    std::string Strand;
    friend bool operator==(const GenericFeature&, const GenericFeature&) = default;
};

/// The transcript parts of one gene, merged into one record.
struct TranscriptUIFeature {
    std::string Id;
    std::vector<GenericFeature> Exons;
    std::vector<GenericFeature> UTRs;
    std::int64_t Start = 0;
    std::int64_t End = 0;
};

/// One gene as the genome view draws it.
struct GeneUIFeature {
    std::string Id;
    std::string Name;
    std::string Chrom;
    std::int64_t Start = 0;
    std::int64_t End = 0;
    /// Display lane, −1 when unknown.
    int Z = -1;
    std::string Strand;
    std::optional<TranscriptUIFeature> Transcript;
};

void to_json(nlohmann::ordered_json& j, const GenericFeature& f);
void to_json(nlohmann::ordered_json& j, const TranscriptUIFeature& f);
/// Keys "id", "name", "chrom", "start", "end", "Z", "strand", "transcript"
/// (null without transcript).
void to_json(nlohmann::ordered_json& j, const GeneUIFeature& f);

/// The record of one gene feature, without transcript.
GeneUIFeature NewGeneUIFeature(const peltakit::peltaio::genes::GffFeature& gene);
/// One record per gene, in order, each with the transcript parts whose
/// "gene_id" is the gene's merged into one transcript record (none when the
/// gene has no parts).
std::vector<GeneUIFeature> GetGeneUIFeatures(const FeatureList& genes, const FeatureList& transcripts);

/// The window from `start` to `end` widened by `flanking`: "" leaves it;
/// "<n>bp" widens both sides by n bases; "<F>x" (both ends on one chrom)
/// widens each side by F times the window's length; any other text only
/// clamps. A widened or clamped start is at least 1, the end at most its
/// contig's last base. An unparsable, negative or non-finite amount leaves
/// the window unchanged and unclamped.
/// @throws ContigNameError when the end's chrom does not resolve.
std::pair<peltakit::peltaio::Coordinate, peltakit::peltaio::Coordinate>
GetFlankedCoordinates(const peltakit::peltaio::Scaffold& scaffold, std::string_view flanking,
                      const peltakit::peltaio::Coordinate& start, const peltakit::peltaio::Coordinate& end);

} // namespace server::api::utils
