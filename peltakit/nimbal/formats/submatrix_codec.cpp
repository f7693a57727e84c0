/*
 * Moves the three blocks of a feature-barcode submatrix between a Pelta file and memory: two lists
 * of 64-bit indices and the filter parameters. Each reader first requires the record's optional
 * block field, then decodes the block it describes. Each writer stores a block through the
 * PeltaWriter and puts the resulting block description into the matching field. Nothing here
 * writes the record itself, so the new fields exist only in memory when a writer returns.
 */
#include "peltakit/nimbal/formats/submatrix_codec.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/peltaio/block_kind.h"

namespace peltakit::nimbal::formats {

namespace {

constexpr std::string_view kRecord = NimbalFeatureBarcodeSubmatrix::kJsonName;

// The field must be the member of this submatrix that name refers to, because name labels the
// write while field receives the result. The assignment happens after WriteRecordBlock returns, so
// a throwing write leaves the previous value in place.
NimbalFeatureBarcodeSubmatrix& WriteIndices(peltaio::PeltaWriter& writer, NimbalFeatureBarcodeSubmatrix& submatrix,
                                            const std::vector<std::int64_t>& indices, OptionalBlock& field,
                                            std::string_view name) {
    field = detail::WriteRecordBlock(submatrix, name, [&] {
        // The count is in elements, not bytes: five indices pass 5, although they occupy 40 bytes.
        return writer.WriteGZipCompressedBlock(indices, peltaio::KindInt64, static_cast<std::int64_t>(indices.size()),
                                               0);
    });
    return submatrix;
}

} // namespace

SubmatrixFilterParams ReadSubmatrixFilterParams(peltaio::PeltaReader& reader,
                                                const NimbalFeatureBarcodeSubmatrix& submatrix) {
    return ReadJsonRecordFromBlock<SubmatrixFilterParams>(
        reader, RequireBlock(submatrix.FilterParams, kRecord, "FilterParams"));
}

std::vector<std::int64_t> ReadSubmatrixFeatureIndices(peltaio::PeltaReader& reader,
                                                      const NimbalFeatureBarcodeSubmatrix& submatrix) {
    return readInt64sFromBlock(reader, RequireBlock(submatrix.FeatureIndices, kRecord, "FeatureIndices"));
}

std::vector<std::int64_t> ReadSubmatrixBarcodeIndices(peltaio::PeltaReader& reader,
                                                      const NimbalFeatureBarcodeSubmatrix& submatrix) {
    return readInt64sFromBlock(reader, RequireBlock(submatrix.BarcodeIndices, kRecord, "BarcodeIndices"));
}

NimbalFeatureBarcodeSubmatrix& WriteSubmatrixFeatureIndices(peltaio::PeltaWriter& writer,
                                                            NimbalFeatureBarcodeSubmatrix& submatrix,
                                                            const std::vector<std::int64_t>& indices) {
    return WriteIndices(writer, submatrix, indices, submatrix.FeatureIndices, "FeatureIndices");
}

NimbalFeatureBarcodeSubmatrix& WriteSubmatrixBarcodeIndices(peltaio::PeltaWriter& writer,
                                                            NimbalFeatureBarcodeSubmatrix& submatrix,
                                                            const std::vector<std::int64_t>& indices) {
    return WriteIndices(writer, submatrix, indices, submatrix.BarcodeIndices, "BarcodeIndices");
}

NimbalFeatureBarcodeSubmatrix& WriteSubmatrixFilterParams(peltaio::PeltaWriter& writer,
                                                          NimbalFeatureBarcodeSubmatrix& submatrix,
                                                          const SubmatrixFilterParams& params) {
    // WriteRecord runs inside the lambda, so a failure to convert the parameters passes through
    // WriteRecordBlock just as a failed write does.
    submatrix.FilterParams = detail::WriteRecordBlock(
        submatrix, "FilterParams", [&] { return detail::WriteJsonRecordBlock(writer, WriteRecord(params)); });
    return submatrix;
}

} // namespace peltakit::nimbal::formats
