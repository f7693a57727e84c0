#pragma once

// The sSeq method of differential expression over a sparse count matrix:
// compute_sseq_params estimates size factors, per-feature means, variances
// and shrunk dispersions once per matrix and cell set; then
// sseq_differential_expression compares two groups of cells feature by
// feature.
//
//   auto params = tessik::diff_exp::compute_sseq_params(counts, std::nullopt, std::nullopt, std::nullopt);
//   auto result = tessik::diff_exp::sseq_differential_expression(counts, cells_a, cells_b, params);
//
// The count matrix is an AdaptiveMat of unsigned 32-bit counts with the plain
// count map: features as logical rows, cells as logical columns, stored by
// rows (kompa::CountMatrix) or as the transposed view of a matrix stored by
// cells (kompa::t of one). It is read through its stored non-zero counts
// only, never copied, and may be shared with other readers during a call.
// Both functions give bit-identical results in either orientation and for
// any number of threads.

#include "kompa/adaptive_mat.h"
#include "kompa/value_maps.h"
#include "tessik/core/dense.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessik::diff_exp {

/// The sSeq parameters of one count matrix and cell set.
struct SSeqParams {
    std::uint32_t num_cells = 0;    ///< N, the number of selected cells (saturated at 2^32 - 1)
    std::uint32_t num_features = 0; ///< G, the number of features (saturated the same way)
    /// One per matrix column when a cell list was given (0 for unselected
    /// columns), else one per cell.
    std::vector<double> size_factors;
    std::vector<double> means;              ///< per feature, mean of the normalised counts over the N cells
    std::vector<double> variances;          ///< per feature, their population variance
    std::vector<bool> used;                 ///< per feature, variance > 0
    std::vector<double> moment_dispersions; ///< per feature, method-of-moments dispersion (0 if not used)
    double zeta = 0.0;                      ///< shrinkage target: a quantile of the used moment dispersions
    double delta = 0.0;                     ///< shrinkage weight
    std::vector<double> dispersions;        ///< per feature, the shrunk dispersion
};

/// The per-feature results of one two-group comparison, in feature order.
struct DiffExpResult {
    std::vector<bool> tested;               ///< copy of the parameters' `used`
    std::vector<std::uint64_t> sums_a;      ///< count sums over the cells of A
    std::vector<std::uint64_t> sums_b;      ///< count sums over the cells of B
    std::vector<double> means;              ///< copy of the parameters' means
    std::vector<double> dispersions;        ///< copy of the parameters' dispersions
    std::vector<double> normalized_means_a; ///< sums_a / s_A (0 everywhere when s_A = 0)
    std::vector<double> normalized_means_b; ///< sums_b / s_B (0 everywhere when s_B = 0)
    std::vector<double> p_values;           ///< raw p-values
    std::vector<double> adjusted_p_values;  ///< Benjamini-Hochberg over the tested features; raw elsewhere
    std::vector<double> log2_fold_changes;  ///< log2 fold change of A against B, pseudo-count 1
};

/// Estimates the sSeq parameters.
/// @param matrix         G features x C cells of counts (see above)
/// @param zeta_quantile  quantile in [0, 1] of the used moment dispersions
///                       that becomes the shrinkage target; none means 0.995
/// @param cells          selected columns, ascending (a column may repeat
///                       and then counts as often); none selects every column
/// @param cell_totals    one total per selected cell (in list order); none
///                       means the cells' count sums
/// @throws QueryError for input the method cannot work on: no selected cells
///         ("assertion failed: !sorted_samples.is_empty()"), a zeta quantile
///         outside [0, 1] or NaN (the percentile's assertion texts), a cell
///         index at or above C, an unsorted cell list, a wrong number of cell
///         totals or a negative or non-finite one, and a median total of 0.
template <class Map_>
SSeqParams compute_sseq_params(const kompa::AdaptiveMat<Map_>& matrix, std::optional<double> zeta_quantile,
                               std::optional<std::span<const std::size_t>> cells,
                               std::optional<std::span<const double>> cell_totals);

/// Compares cells A with cells B feature by feature. The p-values run on the
/// oneTBB pool (nested use inside a parallel caller is fine); everything else
/// on the calling thread. Any error of a worker surfaces as this call's
/// exception.
/// @param cells_a, cells_b  ascending column lists (they may overlap; a cell
///                          in both counts in both)
/// @param params            parameters computed for this matrix
/// @throws QueryError when the parameters do not fit the matrix, a cell
///         index is out of range or a list is unsorted, or a feature's total
///         exceeds the limit of the exact test; whatever `cancel` throws
///         (checked per feature and within long exact tests).
template <class Map_>
DiffExpResult sseq_differential_expression(const kompa::AdaptiveMat<Map_>& matrix, std::span<const std::size_t> cells_a,
                                           std::span<const std::size_t> cells_b, const SSeqParams& params,
                                           const CancelCheck& cancel = {});

/// The exact partial-sums (error-free) summation of `values` in order.
double exact_sum(std::span<const double> values);

extern template SSeqParams compute_sseq_params(const kompa::CountMatrix&, std::optional<double>,
                                               std::optional<std::span<const std::size_t>>,
                                               std::optional<std::span<const double>>);
extern template SSeqParams compute_sseq_params(const kompa::AdaptiveMat<kompa::TransposeMap<kompa::CountMap>>&,
                                               std::optional<double>, std::optional<std::span<const std::size_t>>,
                                               std::optional<std::span<const double>>);
extern template DiffExpResult sseq_differential_expression(const kompa::CountMatrix&, std::span<const std::size_t>,
                                                           std::span<const std::size_t>, const SSeqParams&,
                                                           const CancelCheck&);
extern template DiffExpResult
sseq_differential_expression(const kompa::AdaptiveMat<kompa::TransposeMap<kompa::CountMap>>&,
                             std::span<const std::size_t>, std::span<const std::size_t>, const SSeqParams&,
                             const CancelCheck&);

} // namespace tessik::diff_exp
