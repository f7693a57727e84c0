#pragma once

#include <Eigen/Core>

#include <functional>

namespace tessik {

/// Dense row-major matrix of the analysis results: PCA scores (one row per
/// barcode, one column per component), embeddings (one row per barcode, one
/// column per output dimension) and the points the neighbour searches read.
using DenseMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Called by long-running algorithms at their cancellation points (UMAP every
/// 50 epochs, t-SNE every ten iterations, ...). It returns normally while the
/// computation may go on and throws to stop it; the exception reaches the
/// algorithm's caller unchanged. An empty function never cancels.
using CancelCheck = std::function<void()>;

/// Runs `check` when it is set.
inline void check_cancel(const CancelCheck& check) {
    if (check) {
        check();
    }
}

} // namespace tessik
