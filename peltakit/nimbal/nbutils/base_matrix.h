#pragma once

#include "peltakit/error/peltakit_error.h"

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/nimbal_records.h"

#include <stdexcept>
#include <string>

namespace peltakit::nimbal::nbutils {

/// A dataset whose immutable section lists no feature-barcode matrix:
/// "dataset has no feature-barcode matrix".
class NoMatrixError : public peltakit::PeltakitError {
public:
    NoMatrixError() : peltakit::PeltakitError("dataset has no feature-barcode matrix") {}
};

/// The base matrix: the first record of "Matrices" in section 0.
/// @throws NoMatrixError; the section read's failures.
NimbalFeatureBarcodeMatrix GetBaseFeatureBarcodeMatrix(NimbalReader& reader);

} // namespace peltakit::nimbal::nbutils
