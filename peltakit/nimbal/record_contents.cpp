/*
 * Lifts old top-level reduction parameters into nested objects and composes the index and shape
 * error messages.
 */
#include "peltakit/nimbal/record_contents.h"

namespace peltakit::nimbal {

void DimensionalityReductionParams::Normalize() {
    // Makes a second call do nothing, since the first sets PcaParams.
    if (PcaParams || TsneParams || UmapParams) {
        return;
    }
    // The nimbal:: prefix is needed because the member PcaParams hides the type of that name.
    PcaParams = nimbal::PcaParams{NumPcs};
    TsneParams = nimbal::TsneParams{NumTsnePcs, Perplexity};
}

// The base is initialised before the members, so the message reads structure before it is moved
// from.
DiffExpIndexError::DiffExpIndexError(std::int64_t index, std::int64_t length, std::string structure)
    : peltakit::PeltakitError("Invalid " + structure + " index (size: " + std::to_string(length) +
                              "): " + std::to_string(index)),
      my_index(index), my_length(length), my_struct(std::move(structure)) {}

DiffExpShapeError::DiffExpShapeError(std::int64_t desired, std::int64_t real, std::string structure)
    : peltakit::PeltakitError("Invalid " + structure + " shape (real size: " + std::to_string(real) +
                              "): " + std::to_string(desired)),
      my_desired(desired), my_real(real), my_struct(std::move(structure)) {}

} // namespace peltakit::nimbal
