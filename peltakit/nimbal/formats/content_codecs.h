#pragma once

/// Blocks of the remaining records: filters, gene lists, metrics, run
/// metadata and scaffold, spatial tiles, settings and enrichment, cell data
/// tables and peak locations.

#include "peltakit/nimbal/filters/bool_filter.h"
#include "peltakit/nimbal/metadata/run_metadata.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/pelta_writer.h"
#include "peltakit/peltaio/scaffold.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::nimbal::formats {

// ---- Filters and gene lists (gzip JSON text, kind 25) ----

/// The stored filter, its "uuid" replaced by the record's "Uuid".
/// @throws FormatError when "Contents" is missing; filters::FilterJSONError.
filters::BoolFilter ReadBoolFilter(peltaio::PeltaReader& reader, const NimbalBoolFilter& record);
/// @throws peltaio::BlockWriteError (block "Contents").
NimbalBoolFilter& WriteBoolFilter(peltaio::PeltaWriter& writer, NimbalBoolFilter& record,
                                  const filters::BoolFilter& filter);

GeneList ReadGeneList(peltaio::PeltaReader& reader, const NimbalGeneList& record);
/// @throws peltaio::BlockWriteError (block "Contents").
NimbalGeneList& WriteGeneList(peltaio::PeltaWriter& writer, NimbalGeneList& record, const GeneList& list);

// ---- Pipeline contents ----

/// The metrics object (kind 27).
nlohmann::json ReadMetrics(peltaio::PeltaReader& reader, const NimbalMetrics& record);

/// The run's metadata, or std::nullopt when the run has no "Metadata".
/// @throws metadata::RunMetadataError for stored metadata that does not decode.
std::optional<metadata::RunMetadata> ReadRunMetadata(peltaio::PeltaReader& reader, const NimbalRun& run);

/// The run's genome scaffold, read from its "Scaffold" block.
/// @throws peltaio::PeltaFormatError "scaffold block missing" when the run
/// has none, and as peltaio::formats::ReadScaffoldFromSpec.
peltaio::Scaffold ReadRunScaffold(peltaio::PeltaReader& reader, const NimbalRun& run);

// ---- Spatial records ----

/// The bytes of the tile at `tile_path`.
/// @throws FormatError "tile not stored: %s" when the record has no such tile.
std::vector<std::uint8_t> ReadSpatialTile(peltaio::PeltaReader& reader, const NimbalSpatialImageTiles& record,
                                          const std::string& tile_path);

/// The settings object of one image (kind 27).
nlohmann::json ReadSpatialImageSettings(peltaio::PeltaReader& reader, const NimbalSpatialImageSettings& record);
/// @throws peltaio::BlockWriteError (block "Contents").
NimbalSpatialImageSettings& WriteSpatialImageSettings(peltaio::PeltaWriter& writer, NimbalSpatialImageSettings& record,
                                                      const nlohmann::json& settings);

/// The eight per-feature lists, read in the order "FeatureNames",
/// "FeatureIds", "I", "P", "AdjustedP", "UMICountsPerFeature",
/// "MNACountsPerFeature", "BarcodesPerFeature", the first failure ending the
/// read.
/// @throws FormatError also when the lists differ in length.
SpatialEnrichment ReadSpatialEnrichment(peltaio::PeltaReader& reader, const NimbalSpatialEnrichment& record);

// ---- Cell data tables ----

/// The row labels ("Labels", texts).
std::vector<std::string> ReadCellDataLabels(peltaio::PeltaReader& reader, const NimbalCellDataTable& record);
/// Row `row` of "Matrix": "Dims"[1] values from element row × "Dims"[1], by
/// an element-range read (so "Matrix" is raw or BGZF).
/// @throws FormatError for fewer than two dimensions, a negative row or
/// width, or a row past the end of the block.
std::vector<double> ReadCellDataTableRow(peltaio::PeltaReader& reader, const NimbalCellDataTable& record,
                                         std::int64_t row);

// ---- Peaks ----

/// The three parallel lists of a peak record: contig indices, starts, ends.
struct PeakLocationLists {
    std::vector<std::uint32_t> ContigIds;
    std::vector<std::uint32_t> Starts;
    std::vector<std::uint32_t> Ends;
};

/// "ContigId", "Start" and "End", each read whole as 32-bit unsigned integers.
/// Contig indices are returned as stored: a peak on a contig the scaffold does
/// not hold is kept (no window lookup reaches it), so users of an index check
/// it against the scaffold before they look a contig up.
/// @throws FormatError when the lists differ in length.
PeakLocationLists ReadPeakLocations(peltaio::PeltaReader& reader, const NimbalPeakLocations& record);

} // namespace peltakit::nimbal::formats
