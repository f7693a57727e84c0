#pragma once

#include "peltakit/error/peltakit_error.h"

/// The binned genome model: a scaffold is a reference genome as an ordered
/// list of contigs, each covering an inclusive base range cut into bins of a
/// fixed width. Genome-browser requests name contigs loosely ("1", "chr1",
/// "MT", "chrM", "A_chr1" in a mixed-species reference); the scaffold
/// resolves such names, turns coordinates into bin numbers and cuts
/// sub-scaffolds that cover exactly a requested window.
///
/// All records are plain values and never change once read; operations that
/// derive a scaffold return a new one. Global bin numbers run over the whole
/// scaffold in contig order: contig k owns [S_k, S_k + Bins_k), S_k the sum
/// of Bins of the contigs before it. Every lookup is a linear scan of the
/// contig list; no name index is kept.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peltakit::peltaio {

/// A scaffold operation that cannot give an answer: a sub-scaffold whose ends
/// are out of order or off their contigs, or a contig whose bin width or
/// range makes bin arithmetic impossible. The text is the system's own.
class ScaffoldError : public peltakit::PeltakitError {
public:
    explicit ScaffoldError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A contig name that resolves to no contig ("invalid contig name: %s") or to
/// contigs of several species ("ambiguous contig name (multiple species
/// match): %s").
class ContigNameError : public ScaffoldError {
public:
    explicit ContigNameError(const std::string& message) : ScaffoldError(message) {}
};

/// One genome position. JSON {"chrom", "base"}.
struct Coordinate {
    /// Contig name as given by the caller.
    std::string Chrom;
    std::int64_t Base = 0;

    friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

/// An inclusive base range on one contig. JSON {"chrom", "start", "end"}.
struct CoordinateRange {
    std::string Chrom;
    /// First base.
    std::int64_t Start = 0;
    /// Last base, inclusive.
    std::int64_t End = 0;

    /// End - Start + 1.
    std::int64_t Length() const noexcept { return End - Start + 1; }
    Coordinate GetStartCoordinate() const { return {Chrom, Start}; }
    Coordinate GetEndCoordinate() const { return {Chrom, End}; }
    std::pair<Coordinate, Coordinate> GetCoordinates() const { return {GetStartCoordinate(), GetEndCoordinate()}; }

    friend bool operator==(const CoordinateRange&, const CoordinateRange&) = default;
};

/// [first, end) bin indices that merge into one bin when downsampling.
using BinSpan = std::pair<std::int64_t, std::int64_t>;

/// One contig: bin i (0-based) starts at Coordinates.Start + i × BinWidth;
/// every bin but the last ends BinWidth − 1 bases later, the last at
/// Coordinates.End. JSON {"name", "bins", "binWidth", "pos"}.
///
/// The per-coordinate operations compare a coordinate's chrom with
/// Coordinates.Chrom exactly (case-sensitive), not with Name.
struct Contig {
    std::string Name;
    /// Number of bins.
    std::int64_t Bins = 0;
    /// Bases per bin; at least 1 in valid data. Operations that divide or
    /// multiply by it throw ScaffoldError for a contig where it is not.
    std::int64_t BinWidth = 0;
    /// The bases the contig covers; its Chrom equals Name.
    CoordinateRange Coordinates;

    /// The bin holding `c`, or −1 when c lies on another chrom or outside
    /// [Start, End].
    /// @throws ScaffoldError when BinWidth ≤ 0 and the coordinate lies on the contig.
    std::int64_t BinForCoordinate(const Coordinate& c) const;

    /// As BinForCoordinate, but a base below Start gives 0 and a base above
    /// End gives Bins − 1; another chrom still gives −1.
    std::int64_t NearestBinForCoordinate(const Coordinate& c) const;

    /// The bases of bin `i`, or std::nullopt when i < 0 or i ≥ Bins.
    /// @throws ScaffoldError when BinWidth ≤ 0 or the bin start overflows.
    std::optional<CoordinateRange> CoordinatesOfBin(std::int64_t i) const;

    /// The bins that merge into each new bin when downsampling by `factor`:
    /// [f·i, f·(i+1)) for every whole group, then the rest. std::nullopt for
    /// factor ≤ 0.
    std::optional<std::vector<BinSpan>> DownsampleBins(std::int64_t factor) const;

    /// The contig downsampled by `factor`: same name and range, one bin per
    /// DownsampleBins pair, width factor × BinWidth. std::nullopt for factor ≤ 0.
    /// @throws ScaffoldError when the new width overflows.
    std::optional<Contig> GetDownsampledContig(std::int64_t factor) const;

    friend bool operator==(const Contig&, const Contig&) = default;
};

/// A reference genome. JSON {"name", "contigs", "species"}.
struct Scaffold {
    std::string Name;
    /// Contigs in genome order.
    std::vector<Contig> Contigs;
    /// Species names of a mixed-species reference; empty for a single genome.
    std::vector<std::string> Species;

    /// Sum of Bins. @throws ScaffoldError on overflow.
    std::int64_t TotalBins() const;
    /// Sum over contigs of End − Start + 1. @throws ScaffoldError on overflow.
    std::int64_t TotalBases() const;
    /// Chrom and Start of the first contig's range; std::nullopt when empty.
    std::optional<Coordinate> GetStartCoordinate() const;
    /// Chrom and End of the last contig's range; std::nullopt when empty.
    std::optional<Coordinate> GetEndCoordinate() const;

    /// The contig owning global bin `bin` and the bin within it; (nullptr, 0)
    /// for a negative bin or one past the last contig. The pointer refers
    /// into Contigs.
    std::pair<const Contig*, std::int64_t> ContigOffsetAtBin(std::int64_t bin) const;

    /// S_k for every contig. @throws ScaffoldError on overflow.
    std::vector<std::int64_t> ContigStartBinBoundaries() const;
    /// S_k + Bins_k for every contig. @throws ScaffoldError on overflow.
    std::vector<std::int64_t> ContigEndBinBoundaries() const;
    /// [S_k, S_k + Bins_k] of the contig `name` resolves to.
    /// @throws ContigNameError as GetContigIndexByName.
    std::array<std::int64_t, 2> ContigBinBoundaries(std::string_view name) const;

    /// Resolves a loosely typed contig name (exact or case-folded match,
    /// with or without "chr", mitochondrial aliases MT/chrM, species
    /// prefixes) to a contig index.
    /// @throws ContigNameError "invalid contig name: %s" or "ambiguous contig
    /// name (multiple species match): %s".
    std::int64_t GetContigIndexByName(std::string_view name) const;

    /// Index of the first contig whose range holds `c` (exact chrom
    /// comparison, no name resolution), or −1.
    std::int64_t GetContigIndexByCoordinate(const Coordinate& c) const;
    /// The global bin of `c` after resolving its chrom; −1 when the name does
    /// not resolve or the base lies off the contig.
    std::int64_t GetBinIndexByCoordinate(const Coordinate& c) const;
    /// As GetBinIndexByCoordinate, clamped to the contig's bins.
    std::int64_t GetNearestBinIndexByCoordinate(const Coordinate& c) const;

    /// Every contig's DownsampleBins pairs shifted to global bins, in
    /// order. std::nullopt for factor ≤ 0.
    std::optional<std::vector<BinSpan>> DownsampleBins(std::int64_t factor) const;
    /// Every contig downsampled by `factor`, same name and species.
    /// std::nullopt for factor ≤ 0.
    std::optional<Scaffold> GetDownsampledScaffold(std::int64_t factor) const;

    /// A scaffold named "<Name>:<names joined by ','>" holding, in order, the
    /// contig each name resolves to; names that do not resolve are skipped,
    /// a name given twice adds its contig twice.
    Scaffold GetContigSliceByName(const std::vector<std::string>& names) const;

    /// The scaffold named `name` covering the bins from the one holding
    /// `start` to the one holding `end`: the first contig cut before the
    /// start bin, the last after the end bin, the ones between unchanged.
    /// @throws ContigNameError for an end that does not resolve (the start's
    /// first); ScaffoldError "end chromosome before start", "end position
    /// before start" or "invalid coordinate for %s: %d".
    Scaffold GetSubScaffold(std::string name, const Coordinate& start, const Coordinate& end) const;

    friend bool operator==(const Scaffold&, const Scaffold&) = default;
};

/// True when `a` and `b` are equal under simple Unicode case folding
/// (UTF-8; an invalid byte compares as U+FFFD).
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// JSON forms. Writing emits the keys in the documented order; reading
// matches keys without regard to case, takes missing or null members as
// zero values or empty lists and ignores unknown keys.
// Reading throws PeltaFormatError for a member of the wrong type.
void to_json(nlohmann::json& j, const Coordinate& value);
void to_json(nlohmann::ordered_json& j, const Coordinate& value);
void from_json(const nlohmann::json& j, Coordinate& value);
void from_json(const nlohmann::ordered_json& j, Coordinate& value);
void to_json(nlohmann::json& j, const CoordinateRange& value);
void to_json(nlohmann::ordered_json& j, const CoordinateRange& value);
void from_json(const nlohmann::json& j, CoordinateRange& value);
void from_json(const nlohmann::ordered_json& j, CoordinateRange& value);
void to_json(nlohmann::json& j, const Contig& value);
void to_json(nlohmann::ordered_json& j, const Contig& value);
void from_json(const nlohmann::json& j, Contig& value);
void from_json(const nlohmann::ordered_json& j, Contig& value);
void to_json(nlohmann::json& j, const Scaffold& value);
void to_json(nlohmann::ordered_json& j, const Scaffold& value);
void from_json(const nlohmann::json& j, Scaffold& value);
void from_json(const nlohmann::ordered_json& j, Scaffold& value);

} // namespace peltakit::peltaio
