#pragma once

// Principal-component scores of a count matrix: log normalisation, the
// randomised block Krylov SVD, and the scores formed by the normalisation
// mode. Log records go to the target "workflow::incremental".

#include "kompa/adaptive_mat.h"
#include "tessik/core/dense.h"

#include <cstdint>

namespace tessik::pca {

/// The normalisation modes of a PCA request.
enum class NormalizationMode : int {
    /// Median-total target, log2, scores Xᵀ·U.
    Oxbrin = 0,
    /// Fixed 10000 target, natural log, scores V·diag(S).
    GlmPCA = 1,
    /// Fixed 10000 target, natural log, scores Xᵀ·U.
    Seurat = 2,
};

/// The log target of the PCA lines.
inline constexpr const char* kLogTarget = "workflow::incremental";

/// The n x num_pcs scores (n = barcodes, the columns of `counts`), row j
/// holding barcode j's coordinates on the components.
/// @param counts              features x barcodes counts (stored by rows or
///                            flagged transposed); never densified
/// @param num_pcs             number of components, 1 .. min(features, barcodes)
/// @param normalization_mode  0, 1 or 2 (NormalizationMode)
/// @throws QueryError "invalid PCA normalization mode: <mode>" for another
///         mode; "invalid k" for num_pcs 0 or above the matrix's smaller
///         dimension; "The input matrix must be at least 2x2." for fewer
///         than two features or barcodes; LAPACK's report when a dense
///         decomposition fails; whatever `cancel` throws (called after the
///         normalisation and after the decomposition).
DenseMat pca_scores(const kompa::CountMatrix& counts, std::uint32_t num_pcs, int normalization_mode,
                    const CancelCheck& cancel = {});

} // namespace tessik::pca
