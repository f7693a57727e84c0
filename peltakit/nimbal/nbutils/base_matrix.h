#pragma once

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/nimbal_records.h"

#include <stdexcept>
#include <string>

namespace peltakit::nimbal::nbutils {

/// A dataset whose immutable section lists no feature-barcode matrix:
/// "dataset has no feature-barcode matrix".
class NoMatrixError : public std::runtime_error {
public:
    NoMatrixError() : std::runtime_error("dataset has no feature-barcode matrix") {}
};

/// The base matrix: the first record of "Matrices" in section 0.
/// @throws NoMatrixError; the section read's failures.
NimbalFeatureBarcodeMatrix GetBaseFeatureBarcodeMatrix(NimbalReader& reader);

} // namespace peltakit::nimbal::nbutils
