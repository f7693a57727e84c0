/*
 * Moves an analysis record's two JSON blocks between the file and typed values. A read goes from
 * the descriptor in the record to the block's bytes and then to the parsed value. A write
 * serialises the value, writes the block and then stores the new descriptor in the record, which
 * changes in memory only.
 */
#include "peltakit/nimbal/formats/analysis_codec.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/peltaio/block_kind.h"

namespace peltakit::nimbal::formats {

DimensionalityReductionParams ReadAnalysisDimRedParams(peltaio::PeltaReader& reader, const NimbalAnalysis& analysis) {
    const auto& block = RequireBlock(analysis.DimRedParams, NimbalAnalysis::kJsonName, "DimRedParams");
    auto params = ReadJsonRecordFromBlock<DimensionalityReductionParams>(reader, block);
    params.Normalize();
    return params;
}

std::optional<Track> ReadAnalysisInitialTrack(peltaio::PeltaReader& reader, const NimbalAnalysis& analysis) {
    // Absence is an ordinary result for this field, whereas a missing "DimRedParams" throws.
    if (!analysis.InitialTrack) {
        return std::nullopt;
    }
    return ReadJsonRecordFromBlock<Track>(reader, *analysis.InitialTrack);
}

NimbalAnalysis& WriteAnalysisDimRedParams(peltaio::PeltaWriter& writer, NimbalAnalysis& analysis,
                                          const DimensionalityReductionParams& params) {
    // The descriptor is assigned after the write returns, so a failed write leaves the old one in
    // place.
    analysis.DimRedParams = detail::WriteRecordBlock(
        analysis, "DimRedParams", [&] { return detail::WriteJsonRecordBlock(writer, WriteRecord(params)); });
    return analysis;
}

NimbalAnalysis& WriteAnalysisInitialTrack(peltaio::PeltaWriter& writer, NimbalAnalysis& analysis, const Track& track) {
    analysis.InitialTrack = detail::WriteRecordBlock(
        analysis, "InitialTrack", [&] { return detail::WriteJsonRecordBlock(writer, WriteRecord(track)); });
    return analysis;
}

} // namespace peltakit::nimbal::formats
