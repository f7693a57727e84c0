#pragma once

/// Reads of the feature-barcode count matrix: one feature row through
/// element-range reads, per-feature and per-barcode totals, the barcode and
/// feature lists and the feature types. Requests never load the whole
/// matrix.
///
/// Stored lists are checked before use: row pointers must be ascending and
/// inside their value blocks, barcode indices inside [0, "BarcodeCount"),
/// feature-type indices inside [0, n); a list that does not fit fails the
/// read with FormatError rather than indexing out of bounds.

#include "peltakit/nimbal/label_class.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/pelta_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace peltakit::nimbal::formats {

/// Lower-cased feature id or name (LowerCase) to the ascending list of every
/// feature index whose text lower-cases to it.
using FeatureIndexMap = std::unordered_map<std::string, std::vector<std::int64_t>>;

/// The id of the per-barcode total row of a feature type is this prefix and
/// the type ("type_sum_Gene Expression"). The type-sum UMI totals leave out
/// the rows of aggregate feature types ("type_sum_Motifs").
constexpr std::string_view kTypeSumFeatureIdPrefix = "type_sum_";
/// Barcode columns summed per range read of the full-table UMI scan.
constexpr std::int64_t kUMIScanBatch = 2000;

/// "Barcodes" / "FeatureIds" / "FeatureNames" as texts.
/// @throws FormatError when the field is missing or holds another type.
std::vector<std::string> ReadBarcodes(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);
std::vector<std::string> ReadFeatureIds(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);
std::vector<std::string> ReadFeatureNames(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);
/// "FeatureSecondaryNames", or `count` empty texts when the field is absent.
std::vector<std::string> ReadFeatureSecondaryNames(peltaio::PeltaReader& reader,
                                                   const NimbalFeatureBarcodeMatrix& matrix, std::int64_t count);

/// FeatureIndexMap of the texts of a string block.
FeatureIndexMap readLowercaseFeatureIndicesFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
FeatureIndexMap ReadLowercaseFeatureIdIndices(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);
FeatureIndexMap ReadLowercaseFeatureNameIndices(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

/// Per feature, the number of barcodes with a stored value: differences of
/// "CSRPointers", one entry per feature name.
/// @throws FormatError when there are more rows than feature names or the
/// pointers decrease.
std::vector<std::int64_t> ReadFeatureCounts(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

/// The feature-type label class: the stored one when both "FeatureTypeOffsets"
/// and "FeatureTypeIndices" are present, else the single label "Gene
/// Expression" over features 0 .. count - 1.
LabelClass readFeatureBarcodeFeatureTypes(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                          std::int64_t count);
/// The type of each of `count` features: for each label in order, each
/// feature it owns takes the label (a later label overwrites); a feature
/// under no label keeps "".
/// @throws FormatError for a type index outside [0, count).
std::vector<std::string> ReadFeatureTypes(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                          std::int64_t count);

/// A label class from its table of contents (JSON text: "labels",
/// "offsets") and its index block (64-bit integers), offsets checked.
/// @throws LabelClassError "indices already attached to LabelClass object"
/// when the table of contents already lists indices, or for offsets that do
/// not fit the indices.
LabelClass ReadLabelClass(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& table_of_contents,
                          const peltaio::PeltaBlock& indices);
/// ReadLabelClass of a feature- or barcode-class record's "TableOfContents"
/// and "Indices".
LabelClass ReadFeatureClass(peltaio::PeltaReader& reader, const NimbalFeatureClass& feature_class);

/// Feature row `feature` as "BarcodeCount" values (zeros where nothing is
/// stored): "CSRPointers" read whole, then two range reads of the row.
/// @throws FormatError for a feature without a row, pointers out of order,
/// or a stored barcode index outside [0, "BarcodeCount").
std::vector<double> ReadExpressionCounts(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                         std::int64_t feature);
/// As ReadExpressionCounts with the row pointers already read.
std::vector<double> readExpressionCountRow(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                           std::int64_t feature, const std::vector<std::int64_t>& pointers);

/// The total count of each barcode: the full-table scan when there is no
/// "UMICounts", the type-sum rows for pipeline files of version [3.0.0,
/// 3.1.1) (header 0), else the stored "UMICounts".
/// @throws FormatError when the stored totals are not "BarcodeCount" long.
std::vector<double> ReadUMICounts(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);
/// Sum of the rows the "Sum" feature type owns, except the type-sum rows of
/// aggregate feature types ("type_sum_Motifs").
std::vector<double> ReadUMICountsTypeSums(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);
/// Column sums of "CSCValues" over "CSCPointers", 2000 barcodes per read.
/// @throws FormatError when "CSCPointers" does not hold "BarcodeCount" + 1
/// ascending entries.
std::vector<double> ReadUMICountsFullTableScan(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

} // namespace peltakit::nimbal::formats
