/*
 * Moves a projection between its in-memory form and the blocks named by its record. Reading
 * decodes the matrix, checks its length against the record's dimensions and decodes the null
 * indices last. Writing stores the matrix, copies the plain fields into the record, then stores
 * the null indices if there are any.
 */
#include "peltakit/nimbal/formats/projection_codec.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/peltaio/block_kind.h"

namespace peltakit::nimbal::formats {

namespace {

void CheckShape(const std::vector<std::int64_t>& dims, std::size_t values, const std::string& name) {
    // Without dimensions there is no shape to compare, so a matrix of any length passes.
    if (dims.empty()) {
        return;
    }
    std::uint64_t product = 1;
    for (std::int64_t d : dims) {
        // The sign is tested before the cast, which would turn -1 into a huge positive number.
        // Dimensions {2, 10} give 1 * 2 * 10 = 20.
        if (d < 0 || __builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product)) {
            throw FormatError("NimbalProjection \"" + name + "\": invalid dimension " + std::to_string(d));
        }
    }
    if (product != values) {
        throw FormatError("NimbalProjection \"" + name + "\": dimensions hold " + std::to_string(product) +
                          " values, the matrix " + std::to_string(values));
    }
}

} // namespace

Projection ReadProjectionData(peltaio::PeltaReader& reader, const NimbalProjection& record) {
    const auto& matrix = RequireBlock(record.Matrix, NimbalProjection::kJsonName, "Matrix");
    Projection projection;
    projection.Name = record.Name;
    projection.Type = record.Type;
    std::vector<double> data = ReadFloat64sFromBlock(reader, matrix);
    std::vector<std::int64_t> dims = record.Dims.value_or(std::vector<std::int64_t>{});
    CheckShape(dims, data.size(), record.Name);
    if (record.Nulls) {
        try {
            projection.Nulls = ReadUint32sFromBlock(reader, *record.Nulls);
        } catch (const std::exception& e) {
            throw ProjectionNullsError(std::move(projection), e.what());
        }
    }
    // Filled in after the nulls read, so the projection handed to ProjectionNullsError carries no
    // matrix.
    projection.Matrix.Data = std::move(data);
    projection.Matrix.Dims = std::move(dims);
    return projection;
}

NimbalProjection& WriteProjectionData(peltaio::PeltaWriter& writer, NimbalProjection& record,
                                      const Projection& projection) {
    const std::vector<double>& data = projection.Matrix.GetData();
    record.Matrix = detail::WriteRecordBlock(record, "Matrix", [&] {
        return writer.WriteBGZFCompressedBlock(data, peltaio::KindFloat64, static_cast<std::int64_t>(data.size()), 0);
    });
    record.Dims = projection.Matrix.GetDims();
    record.Type = projection.Type;
    record.ParentImageUuid = projection.ParentImageUUID;
    // An empty list writes no block and leaves record.Nulls as it was.
    if (!projection.Nulls.empty()) {
        record.Nulls = detail::WriteRecordBlock(record, "Nulls", [&] {
            return writer.WriteBGZFCompressedBlock(projection.Nulls, peltaio::KindUint32,
                                                   static_cast<std::int64_t>(projection.Nulls.size()), 0);
        });
    }
    return record;
}

} // namespace peltakit::nimbal::formats
