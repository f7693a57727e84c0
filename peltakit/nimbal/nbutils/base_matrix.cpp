/*
 * Parses section 0 and moves its first matrix record out of that local copy, or throws when there
 * is none.
 */
#include "peltakit/nimbal/nbutils/base_matrix.h"

namespace peltakit::nimbal::nbutils {

NimbalFeatureBarcodeMatrix GetBaseFeatureBarcodeMatrix(NimbalReader& reader) {
    NimbalSection section = reader.GetSection(0);
    if (section.Matrices.empty()) {
        throw NoMatrixError();
    }
    return std::move(section.Matrices.front());
}

} // namespace peltakit::nimbal::nbutils
