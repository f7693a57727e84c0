#pragma once

// The initial layout of the UMAP epochs: the eigenvectors of the symmetric
// normalised graph Laplacian for graphs below 10,000 points, else coordinates
// drawn uniformly from [−10, 10).

#include "tessik/core/chacha.h"
#include "tessik/core/dense.h"
#include "tessik/umap/sparse.h"

#include <cstdint>
#include <vector>

namespace tessik::umap {

/// Graphs with at least this many columns take the random layout.
inline constexpr Eigen::Index kSpectralLimit = 10000;

/// What the block eigen-solver gives back: eigenvalues, the n × k
/// eigenvectors and the residual norms of its best iterate.
struct EigenResult {
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    Eigen::VectorXd residuals;
};

/// The k = x0.cols() smallest eigenpairs of the symmetric sparse `op` by
/// LOBPCG from the start block x0 (no constraints, no preconditioner): at
/// most max_iter iterations, stopping when every residual norm is below tol.
/// Throws QueryError when the block cannot be kept independent.
EigenResult lobpcg_smallest(const SparseMat& op, const Eigen::MatrixXd& x0, double tol, int max_iter);

/// The n × k start block of the spectral layout from the fixed PCG stream,
/// filled row by row with values in [0, 1).
Eigen::MatrixXd spectral_start_block(Eigen::Index n, Eigen::Index k);

/// The spectral layout of the (pruned) graph: n × dim, row-major, every
/// column a unit eigenvector estimate. Throws QueryError when dim + 1 > n or
/// the solver gives no usable eigenvalues.
std::vector<double> spectral_layout(const SparseMat& graph, std::size_t dim);

/// n × dim coordinates uniform in [−10, 10) from `rng`, in row-major order.
std::vector<double> random_layout(std::size_t n, std::size_t dim, core::ChaCha20& rng);

} // namespace tessik::umap
