#pragma once

/// Blocks of analysis records: the dimensionality-reduction parameters and
/// the initial grouping, each gzip JSON text (kind 25).

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/nimbal/track.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/pelta_writer.h"

#include <optional>

namespace peltakit::nimbal::formats {

/// "DimRedParams", normalised (DimensionalityReductionParams::Normalize), so
/// records written before the nested parameter objects read the same way.
/// @throws FormatError when the field is missing; the read's and the JSON
/// decoder's failures.
DimensionalityReductionParams ReadAnalysisDimRedParams(peltaio::PeltaReader& reader, const NimbalAnalysis& analysis);

/// "InitialTrack", or std::nullopt when the record has none.
std::optional<Track> ReadAnalysisInitialTrack(peltaio::PeltaReader& reader, const NimbalAnalysis& analysis);

/// Writes `params` as "DimRedParams" (kind 25, gzip) and returns the record.
/// @throws peltaio::BlockWriteError (block "DimRedParams").
NimbalAnalysis& WriteAnalysisDimRedParams(peltaio::PeltaWriter& writer, NimbalAnalysis& analysis,
                                          const DimensionalityReductionParams& params);

/// Writes `track` as "InitialTrack" (kind 25, gzip).
/// @throws peltaio::BlockWriteError (block "InitialTrack").
NimbalAnalysis& WriteAnalysisInitialTrack(peltaio::PeltaWriter& writer, NimbalAnalysis& analysis, const Track& track);

} // namespace peltakit::nimbal::formats
