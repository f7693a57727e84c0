/*
 * Reads and writes the blocks behind filters, gene lists, metrics, runs, spatial records, cell
 * data tables and peaks. A read first resolves the record's descriptor, then fetches the block
 * through the shared typed reads, and where several lists or dimensions belong together it checks
 * them against each other before returning. A write stores the block first and then puts its
 * descriptor into the caller's record, so a failed write leaves the record as it was.
 */
#include "peltakit/nimbal/formats/content_codecs.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/formats/read_scaffold.h"

namespace peltakit::nimbal::formats {

namespace {

// The view borrows the bytes, so callers keep the vector in a named local until parsing is done.
std::string_view AsText(const std::vector<std::uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/// A gzip kind-25 block of JSON text already in its final form.
peltaio::PeltaBlock WriteJsonText(peltaio::PeltaWriter& writer, const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Taken before the call, because the vector is moved into one of the arguments and its size
    // could no longer be relied on there.
    const auto size = static_cast<std::int64_t>(bytes.size());
    return writer.WriteGZipCompressedBlock(std::move(bytes), peltaio::KindJSONRecord, size, 0);
}

} // namespace

filters::BoolFilter ReadBoolFilter(peltaio::PeltaReader& reader, const NimbalBoolFilter& record) {
    const auto text =
        ReadBytesFromBlock(reader, RequireBlock(record.Contents, NimbalBoolFilter::kJsonName, "Contents"));
    filters::BoolFilter filter;
    filter.UnmarshalJSON(AsText(text));
    // Set after the decode so that the record's identifier wins over one found in the stored text.
    filter.UUID = record.Uuid;
    return filter;
}

NimbalBoolFilter& WriteBoolFilter(peltaio::PeltaWriter& writer, NimbalBoolFilter& record,
                                  const filters::BoolFilter& filter) {
    // MarshalJSON already yields finished text, so it is stored as bytes instead of passing
    // through a JSON value, which could change its layout.
    record.Contents =
        detail::WriteRecordBlock(record, "Contents", [&] { return WriteJsonText(writer, filter.MarshalJSON()); });
    return record;
}

GeneList ReadGeneList(peltaio::PeltaReader& reader, const NimbalGeneList& record) {
    return ReadJsonRecordFromBlock<GeneList>(reader,
                                             RequireBlock(record.Contents, NimbalGeneList::kJsonName, "Contents"));
}

NimbalGeneList& WriteGeneList(peltaio::PeltaWriter& writer, NimbalGeneList& record, const GeneList& list) {
    record.Contents = detail::WriteRecordBlock(record, "Contents",
                                               [&] { return detail::WriteJsonRecordBlock(writer, WriteRecord(list)); });
    return record;
}

nlohmann::json ReadMetrics(peltaio::PeltaReader& reader, const NimbalMetrics& record) {
    return ReadJsonObjectFromBlock(reader, RequireBlock(record.Contents, NimbalMetrics::kJsonName, "Contents"));
}

std::optional<metadata::RunMetadata> ReadRunMetadata(peltaio::PeltaReader& reader, const NimbalRun& run) {
    // A run without metadata is valid, so this returns empty where other reads in this file throw
    // for a missing field.
    if (!run.Metadata) {
        return std::nullopt;
    }
    const auto text = ReadBytesFromBlock(reader, *run.Metadata);
    metadata::RunMetadata value;
    value.UnmarshalJSON(AsText(text));
    return value;
}

peltaio::Scaffold ReadRunScaffold(peltaio::PeltaReader& reader, const NimbalRun& run) {
    // The descriptor is passed on without RequireBlock; the scaffold reader reports a missing one
    // with its own error type.
    return peltaio::formats::ReadScaffoldFromSpec(reader, run.Scaffold);
}

std::vector<std::uint8_t> ReadSpatialTile(peltaio::PeltaReader& reader, const NimbalSpatialImageTiles& record,
                                          const std::string& tile_path) {
    // A record with no tile map and a map without this path end in the same error below. The path
    // must match a stored key exactly.
    if (record.Tiles) {
        if (auto it = record.Tiles->find(tile_path); it != record.Tiles->end()) {
            return ReadBytesFromBlock(reader, it->second);
        }
    }
    throw FormatError("tile not stored: " + tile_path);
}

nlohmann::json ReadSpatialImageSettings(peltaio::PeltaReader& reader, const NimbalSpatialImageSettings& record) {
    return ReadJsonObjectFromBlock(reader,
                                   RequireBlock(record.Contents, NimbalSpatialImageSettings::kJsonName, "Contents"));
}

NimbalSpatialImageSettings& WriteSpatialImageSettings(peltaio::PeltaWriter& writer, NimbalSpatialImageSettings& record,
                                                      const nlohmann::json& settings) {
    record.Contents =
        detail::WriteRecordBlock(record, "Contents", [&] { return detail::WriteJsonObjectBlock(writer, settings); });
    return record;
}

SpatialEnrichment ReadSpatialEnrichment(peltaio::PeltaReader& reader, const NimbalSpatialEnrichment& record) {
    constexpr std::string_view kRecord = NimbalSpatialEnrichment::kJsonName;
    // Every descriptor is resolved before the first block is read, so a missing field fails
    // without any block I/O, and the first one missing in this order is the one named. The
    // positions here are the indices used to unpack `values` below; change both together.
    const std::vector<peltaio::PeltaBlock> blocks{
        RequireBlock(record.FeatureNames, kRecord, "FeatureNames"),
        RequireBlock(record.FeatureIds, kRecord, "FeatureIds"),
        RequireBlock(record.I, kRecord, "I"),
        RequireBlock(record.P, kRecord, "P"),
        RequireBlock(record.AdjustedP, kRecord, "AdjustedP"),
        RequireBlock(record.UMICountsPerFeature, kRecord, "UMICountsPerFeature"),
        RequireBlock(record.MNACountsPerFeature, kRecord, "MNACountsPerFeature"),
        RequireBlock(record.BarcodesPerFeature, kRecord, "BarcodesPerFeature"),
    };
    std::vector<peltaio::BlockValue> values = ReadMultiBlockData(reader, blocks);
    SpatialEnrichment e;
    // The label is the field name, not a block position, so a type mismatch reads like "P:
    // expected 64-bit floats, block holds texts".
    e.FeatureNames = RequireList<std::string>(std::move(values[0]), "FeatureNames", "texts");
    e.FeatureIds = RequireList<std::string>(std::move(values[1]), "FeatureIds", "texts");
    e.I = RequireList<double>(std::move(values[2]), "I", "64-bit floats");
    e.P = RequireList<double>(std::move(values[3]), "P", "64-bit floats");
    e.AdjustedP = RequireList<double>(std::move(values[4]), "AdjustedP", "64-bit floats");
    e.UMICountsPerFeature = RequireList<std::int64_t>(std::move(values[5]), "UMICountsPerFeature", "64-bit integers");
    e.MNACountsPerFeature = RequireList<double>(std::move(values[6]), "MNACountsPerFeature", "64-bit floats");
    e.BarcodesPerFeature = RequireList<std::int64_t>(std::move(values[7]), "BarcodesPerFeature", "64-bit integers");
    const std::size_t n = e.FeatureNames.size();
    for (std::size_t size : {e.FeatureIds.size(), e.I.size(), e.P.size(), e.AdjustedP.size(),
                             e.UMICountsPerFeature.size(), e.MNACountsPerFeature.size(), e.BarcodesPerFeature.size()}) {
        if (size != n) {
            throw FormatError(std::string(kRecord) + " " + record.Uuid + ": per-feature lists of " + std::to_string(n) +
                              " and " + std::to_string(size) + " entries");
        }
    }
    return e;
}

std::vector<std::string> ReadCellDataLabels(peltaio::PeltaReader& reader, const NimbalCellDataTable& record) {
    return readStringsFromBlock(reader, RequireBlock(record.Labels, NimbalCellDataTable::kJsonName, "Labels"));
}

std::vector<double> ReadCellDataTableRow(peltaio::PeltaReader& reader, const NimbalCellDataTable& record,
                                         std::int64_t row) {
    const auto& matrix = RequireBlock(record.Matrix, NimbalCellDataTable::kJsonName, "Matrix");
    const std::string what = "NimbalCellDataTable \"" + record.Name + "\"";
    // The width comes from the second dimension, so it must exist before it is indexed.
    if (!record.Dims || record.Dims->size() < 2) {
        throw FormatError(what + ": fewer than two dimensions");
    }
    const std::int64_t width = (*record.Dims)[1];
    std::int64_t start = 0;
    std::int64_t end = 0;
    // The checks run left to right: `start` is set by the multiplication before the addition uses
    // it. With width 4 and 40 values, row 2 gives start 8 and end 12, while row 10 gives end 44
    // and throws. Negative rows need their own test, since row -1 would give start -4 and end 0,
    // which passes the upper bound. The overflow builtins stop a huge row from wrapping round to a
    // small end.
    if (row < 0 || width < 0 || __builtin_mul_overflow(row, width, &start) ||
        __builtin_add_overflow(start, width, &end) || end > matrix.ArraySize) {
        throw FormatError(what + ": row " + std::to_string(row) + " of width " + std::to_string(width) +
                          " lies past the end of its " + std::to_string(matrix.ArraySize) + " values");
    }
    // The third argument is a length, not an end: row 2 of width 4 reads elements 8 to 11.
    return ReadFloat64RangeFromBlock(reader, matrix, start, width);
}

PeakLocationLists ReadPeakLocations(peltaio::PeltaReader& reader, const NimbalPeakLocations& record) {
    constexpr std::string_view kRecord = NimbalPeakLocations::kJsonName;
    PeakLocationLists peaks;
    // Fields are resolved and read one at a time, so a missing "End" is reported only after the
    // first two blocks have been read.
    peaks.ContigIds = ReadUint32sFromBlock(reader, RequireBlock(record.ContigId, kRecord, "ContigId"));
    peaks.Starts = ReadUint32sFromBlock(reader, RequireBlock(record.Start, kRecord, "Start"));
    peaks.Ends = ReadUint32sFromBlock(reader, RequireBlock(record.End, kRecord, "End"));
    const std::string what = std::string(kRecord) + " \"" + record.Name + "\"";
    // Comparing both other lists with the contig list is enough to make all three equal, so one
    // index is valid in each of them.
    if (peaks.Starts.size() != peaks.ContigIds.size() || peaks.Ends.size() != peaks.ContigIds.size()) {
        throw FormatError(what + ": " + std::to_string(peaks.ContigIds.size()) + " contig indices, " +
                          std::to_string(peaks.Starts.size()) + " starts and " + std::to_string(peaks.Ends.size()) +
                          " ends");
    }
    return peaks;
}

} // namespace peltakit::nimbal::formats
