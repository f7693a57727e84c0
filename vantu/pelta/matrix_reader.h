#pragma once

// Reading a dataset's feature-barcode count matrix: the loader that turns it
// into adaptive sparse rows (features as rows, barcodes as columns), and the
// small readers the differential-expression request uses directly.
//
// Matrix layouts in the file:
//   CSR over features: CSRPointers has one entry per feature plus one; the
//     stored entries of feature r are elements P[r] .. P[r+1] of CSRIndices
//     (the barcode column, int64) and CSRValues (the count, float64).
//   CSC over barcodes: CSCPointers has one entry per barcode plus one; the
//     entries of barcode c are elements Q[c] .. Q[c+1] of CSCValues.
//
// Every reader takes an open reader and a matrix record of its first section.
// A block the reader needs but the record lacks is PeltaFormatError
// MissingField, a block of another element type UnexpectedFieldFormat, each
// with the reader's name of the block ("csr_pointers", "feature_ids", ...).
// Pointers, indices and declared counts are checked before use; what does not
// fit fails with an Error whose text starts "Encountered a bad Nimbal file".

#include "vantu/pelta/label_class.h"
#include "vantu/pelta/nimbal_section.h"
#include "vantu/pelta/pelta_raw_reader.h"

#include "kompa/adaptive_mat.h"
#include "kompa/adaptive_vec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::pelta {

/// A loaded count matrix; immutable once built.
struct AdaptiveFeatureBarcodeMatrix {
    /// Copy of the record's Reference.
    std::string reference;
    /// The barcodes of the columns, in column order.
    std::vector<std::string> barcodes;
    /// Ids and names of the kept features, in file order.
    std::vector<std::string> feature_ids;
    std::vector<std::string> feature_names;
    /// The feature-type classes after the type filter; their indices are
    /// feature indices of the file (features dropped for other reasons stay).
    LabelClass feature_types;
    /// One row per kept feature, shape (kept features, barcodes.size()).
    kompa::CountMatrix matrix;
};

/// Features per range read of the loader.
constexpr std::size_t kLoaderChunkFeatures = 512;
/// Barcodes per range read of read_umi_counts.
constexpr std::size_t kUmiChunkBarcodes = 2000;

/// The whole CSRPointers block ("csr_pointers").
std::vector<std::int64_t> get_csr_pointers(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

/// Elements [start, end) of CSRIndices ("csr_indices").
/// @throws Error when end < start.
std::vector<std::int64_t> get_csr_indices_between(const PeltaRawReader& reader,
                                                  const NimbalFeatureBarcodeMatrix& matrix, std::int64_t start,
                                                  std::int64_t end);

/// Elements [start, end) of CSRValues ("csr_values").
/// @throws Error when end < start.
std::vector<double> get_csr_values_between(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                           std::int64_t start, std::int64_t end);

/// The feature ids: FeatureIds from format version 2.0.0 on, Genes before
/// ("feature_ids").
std::vector<std::string> read_feature_ids(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

/// The dense row of one feature: one count per declared barcode, 0.0 where
/// nothing is stored.
std::vector<double> read_expression_counts(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                           std::size_t feature);

/// The total count of every barcode: UMICounts as stored when the record has
/// it, otherwise the column sums of the CSC counts (added in stored order),
/// read kUmiChunkBarcodes columns at a time.
std::vector<double> read_umi_counts(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

/// The feature-type classes: the record's FeatureTypeOffsets JSON with the
/// FeatureTypeIndices attached, or, when either block is absent, the single
/// class "Gene Expression" over every declared feature.
/// @throws Error "Indices already attached to LabelClass object." when the
/// JSON carries indices of its own; JsonError; Error when the offsets do not
/// fit the labels and indices.
LabelClass _read_feature_barcode_feature_types(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix);

/// Loads the count matrix as adaptive rows.
///
/// @param feature_type    keep only the features of the classes whose label
///                        contains it (byte-exact substring; "" keeps all);
///                        absent: no type filter, the declared counts give
///                        the shape
/// @param gene_selection  feature indices to leave out (entries beyond the
///                        features have no effect)
/// @param cell_selection  barcode positions to keep, in column order; absent
///                        keeps all, present and empty keeps none. Positions
///                        may come in any order (output column j shows
///                        position j's barcode); one listed k times gives k
///                        columns holding the same counts.
/// @param min_total       features whose stored counts add up to less are left
///                        out (columns outside the selection count too)
/// Features whose id starts with "genome_sum" are always left out. Counts
/// become unsigned 32-bit by saturation.
/// @return the matrix and, per row, the feature's index in the file.
/// @throws Error "Encountered a bad Nimbal file -- csr pointers.len() == P,
/// feature_ids.len() == N: <Reference>" when the rows do not match the ids,
/// and the errors of the block reads and checks.
std::pair<AdaptiveFeatureBarcodeMatrix, std::vector<std::size_t>>
read_adaptive_csr_matrix(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                         std::optional<std::string_view> feature_type,
                         std::optional<std::span<const std::uint32_t>> gene_selection,
                         std::optional<std::span<const std::uint32_t>> cell_selection, double min_total);

/// Where each file column goes under a cell selection (positions in any
/// order; output column j shows file column selection[j]).
struct ColumnMap {
    /// Per file column: its first output column, or -1 when left out.
    std::vector<std::int32_t> first;
    /// Per file column: how many output columns show it (the number of
    /// times the selection lists it).
    std::vector<std::uint32_t> copies;
    /// Per file column c: its output columns are outputs[offsets[c] ..
    /// offsets[c + 1]), ascending. offsets has one entry per file column plus one.
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> outputs;

    /// The map of `selection` over `file_columns` columns.
    /// @throws Error when a position is not below file_columns, or when the
    /// selection has more than 2^31 - 1 entries.
    static ColumnMap from_selection(std::span<const std::uint32_t> selection, std::size_t file_columns);
};

/// One row of length `length` from its stored column indices and counts, with
/// no remapping. The scratch lists are cleared, refilled and kept for reuse.
/// @throws Error when an index is negative or not below `length`, or the
/// indices do not increase.
kompa::AdaptiveVec get_vec_fast(std::span<const std::int64_t> indices, std::span<const double> values,
                                std::size_t length, std::vector<std::uint32_t>& value_scratch,
                                std::vector<std::uint32_t>& index_scratch);

/// The same through a column map: entries of left-out columns are dropped,
/// the others placed at their output columns (every copy).
/// @throws Error when an index is negative or not below the map's length, or
/// the mapped columns do not increase.
kompa::AdaptiveVec get_vec(const ColumnMap& column_map, std::span<const std::int64_t> indices,
                           std::span<const double> values, std::size_t length,
                           std::vector<std::uint32_t>& value_scratch, std::vector<std::uint32_t>& index_scratch);

} // namespace vantu::pelta
