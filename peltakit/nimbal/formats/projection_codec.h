#pragma once

#include "peltakit/error/peltakit_error.h"

/// Projection blocks: coordinates as 64-bit floats (kind 14, BGZF) in the
/// shape of the record's "Dims", and the barcodes without coordinates as
/// 32-bit unsigned integers (kind 10, BGZF), written only when there are any.

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/pelta_writer.h"

#include <stdexcept>

namespace peltakit::nimbal::formats {

/// The null-index read of a projection failed after its matrix was read:
/// carries the projection without its matrix, as the read returns it, and
/// the cause's text.
class ProjectionNullsError : public peltakit::PeltakitError {
public:
    ProjectionNullsError(Projection partial, const std::string& message)
        : peltakit::PeltakitError(message), my_partial(std::move(partial)) {}
    /// The projection with name and type but no matrix.
    const Projection& Partial() const noexcept { return my_partial; }

private:
    Projection my_partial;
};

/// "name" from the record's "Name", the matrix with the record's "Dims",
/// "type" from "Type", and the null indices when "Nulls" is present.
/// "parentImageUUID" is not filled (callers take the image from the record).
/// @throws FormatError when "Matrix" is missing, a dimension is negative or
/// the dimensions do not multiply to the number of values; the read's
/// failures; ProjectionNullsError when only the "Nulls" read fails.
Projection ReadProjectionData(peltaio::PeltaReader& reader, const NimbalProjection& projection);

/// Writes the matrix and, when non-empty, the null indices; sets "Dims",
/// "Matrix", "Type", "ParentImageUuid" and "Nulls". A failure on "Nulls"
/// leaves the other fields set.
/// @throws peltaio::BlockWriteError (block "Matrix" or "Nulls").
NimbalProjection& WriteProjectionData(peltaio::PeltaWriter& writer, NimbalProjection& record,
                                      const Projection& projection);

} // namespace peltakit::nimbal::formats
