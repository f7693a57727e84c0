#pragma once

#include "vantu/pelta/nimbal_section.h"
#include "vantu/pelta/pelta_raw_reader.h"

#include <cstdint>
#include <vector>

namespace vantu::pelta {

/// The cluster label of every barcode: the clustering's whole Assignments
/// block, which must hold 16-bit signed integers ("assignments").
/// @throws PeltaFormatError, and the errors of the block read.
std::vector<std::int16_t> read_clustering_assignments(const PeltaRawReader& reader, const NimbalClustering& clustering);

} // namespace vantu::pelta
