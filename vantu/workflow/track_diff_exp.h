#pragma once

// The analysis server's answer to a differential-expression request: every
// group of barcodes the request names is tested feature by feature with the
// sSeq method against the barcodes it is compared with.
//
//   ::vantu::DiffExpResponse answer = vantu::workflow::get_track_diff_exp_values(std::move(request));
//
// Each request opens the dataset file itself, reads what it needs, closes it
// again and keeps nothing: requests are independent of each other and of the
// server's analysis state. The groups are tested in parallel on the oneTBB
// pool; the answer keeps group order.

#include "proto/vantu.pb.h"

#include "tessik/diff_exp/diff_exp.h"
#include "vantu/pelta/matrix_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantu::workflow {

/// Smallest total a feature needs to be loaded: the double-precision machine
/// epsilon (2^-52), so exactly the features without any count are left out.
inline constexpr double kMinFeatureTotal = 2.220446049250313e-16;

/// The count matrix of one request and its sSeq parameters.
struct DiffExpMatrix {
    /// Features of the library type as rows, every barcode of the dataset as
    /// a column.
    pelta::AdaptiveFeatureBarcodeMatrix matrix;
    /// Per row, the feature's index in the dataset file.
    std::vector<std::size_t> feature_indices;
    /// The parameters over the request's cells.
    tessik::diff_exp::SSeqParams params;
};

/// Loads a request's count matrix and computes its sSeq parameters.
///
/// @param matrix_path     the dataset file (its bytes must be UTF-8 text)
/// @param library_type    feature type whose features are loaded (a class is
///                        kept when its label contains this text)
/// @param gene_selection  dataset features to leave out; absent for none
/// @param use_umi         take per-barcode totals from the dataset (its
///                        summary feature of the library type, else its UMI
///                        totals); false: the totals are the loaded counts'
///                        column sums
/// @param zeta_quintile   quantile of the dispersion shrinkage target in
///                        [0, 1]; exactly 0.0 (or -0.0) selects the default
/// @param cells           the barcodes taking part, ascending (repeats
///                        allowed); absent: every barcode
/// Logs "computing sseq parameters" (target "diff_exp::utils") before the
/// parameters are computed. The file is closed before that.
/// @throws tessik::QueryError "matrix_path" for a path that is not UTF-8,
///         and for a request or dataset beyond the limits of the method (no
///         matrix record, no barcodes, a zeta quintile outside [0, 1], with
///         use_umi no run or a malformed feature-type class, without use_umi
///         no feature of the library type with a count, cells unsorted or
///         out of range, a median total of 0, ...);
///         pelta::Error and its kinds for whatever the dataset reader fails on.
DiffExpMatrix init_matrix(std::string_view matrix_path, std::string_view library_type,
                          std::optional<std::span<const std::uint32_t>> gene_selection, bool use_umi,
                          double zeta_quintile, std::optional<std::span<const std::size_t>> cells);

/// The type name of every feature of the file (empty for features no class
/// covers). Each label takes the index range of the first position holding
/// its text; a feature covered twice keeps the later label. Linear in the
/// labels and indices.
/// @throws tessik::QueryError when the class is malformed or lists a feature
///         not below `feature_count`.
std::vector<std::string> feature_type_names(const pelta::LabelClass& classes, std::int32_t feature_count);

/// Answers a differential-expression request.
///
/// Groups: with a `track`, one per entry c of `clusterIndices` (in request
/// order), holding the cells of the cell list that `GroupClusters[c]` lists
/// and compared with the other cells of the list; the cell list is
/// `cellSelection`, or every barcode when it is empty. Without a track, one
/// group per label of at least 0 of the dataset's clustering named
/// `clusterName`, in ascending label order, compared with every other
/// barcode taking part (the cell list's barcodes when `cellSelection` is
/// given, else all).
///
/// The answer has one `featureIndices` and `featureNames` entry per loaded
/// feature and one `ClusterDiffExpStats` per group, in group order: the
/// request's `clusterName`, the group id as `clusterIdx`, and per feature the
/// group's size-normalised mean, its log2 fold change against the compared
/// barcodes and its Benjamini-Hochberg adjusted p-value. Each group's test
/// logs "computing differential expression for cluster <id>" (target
/// "diff_exp::utils_ui").
///
/// Errors end the request (no partial answer); any file it opened is closed
/// first. An error inside a parallel group test is rethrown here.
/// @throws tessik::QueryError "Matrix_pointer is nil" without a
///         `matrixPointer`, "clustering_path" when the second open's path is
///         not UTF-8, and for groups beyond the limits (a cluster index not
///         below the track's groups or above 32767, no clustering of the
///         name, assignments not matching the barcodes), plus everything
///         init_matrix and the sSeq test throw.
::vantu::DiffExpResponse get_track_diff_exp_values(::vantu::DiffExpRequest request);

} // namespace vantu::workflow
