#pragma once

/// Submatrix blocks: feature and barcode indices into the base matrix
/// (64-bit integers, kind 6, gzip) and the filter that produced them (gzip
/// JSON text, kind 25).

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/pelta_writer.h"

#include <cstdint>
#include <vector>

namespace peltakit::nimbal::formats {

/// @throws FormatError when the field is missing; the read's failures.
SubmatrixFilterParams ReadSubmatrixFilterParams(peltaio::PeltaReader& reader,
                                                const NimbalFeatureBarcodeSubmatrix& submatrix);
std::vector<std::int64_t> ReadSubmatrixFeatureIndices(peltaio::PeltaReader& reader,
                                                      const NimbalFeatureBarcodeSubmatrix& submatrix);
std::vector<std::int64_t> ReadSubmatrixBarcodeIndices(peltaio::PeltaReader& reader,
                                                      const NimbalFeatureBarcodeSubmatrix& submatrix);

/// @throws peltaio::BlockWriteError (block "FeatureIndices", "BarcodeIndices"
/// or "FilterParams").
NimbalFeatureBarcodeSubmatrix& WriteSubmatrixFeatureIndices(peltaio::PeltaWriter& writer,
                                                            NimbalFeatureBarcodeSubmatrix& submatrix,
                                                            const std::vector<std::int64_t>& indices);
NimbalFeatureBarcodeSubmatrix& WriteSubmatrixBarcodeIndices(peltaio::PeltaWriter& writer,
                                                            NimbalFeatureBarcodeSubmatrix& submatrix,
                                                            const std::vector<std::int64_t>& indices);
NimbalFeatureBarcodeSubmatrix& WriteSubmatrixFilterParams(peltaio::PeltaWriter& writer,
                                                          NimbalFeatureBarcodeSubmatrix& submatrix,
                                                          const SubmatrixFilterParams& params);

} // namespace peltakit::nimbal::formats
