/*
 * Computes starting coordinates for the points of a graph, either from eigenvectors of its
 * normalised Laplacian or from a random stream. The spectral path builds the Laplacian, takes a
 * start block from a fixed generator, runs the block eigen-solver on both and copies all but the
 * lowest eigenvector into a row-major layout. The solver orthonormalises through one shared helper
 * and keeps its best iterate, so reaching the iteration cap yields warnings rather than an error.
 * Only the random path draws from the caller's generator.
 */
#include "tessik/umap/embedding.h"

#include "tessik/core/display.h"
#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/core/pcg.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <numeric>

namespace tessik::umap {

namespace {

constexpr const char* kTarget = "umap::embedding";

/// An orthonormal basis of the span of `block`'s columns, leaving out
/// directions that are numerically dependent on the others.
Eigen::MatrixXd orthonormal_basis(const Eigen::MatrixXd& block) {
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(block);
    // The threshold is relative to the largest pivot. Column pivoting puts the independent
    // directions first, so the first `rank` columns of Q span the block.
    qr.setThreshold(1e-10);
    const Eigen::Index rank = qr.rank();
    Eigen::MatrixXd q = qr.householderQ() * Eigen::MatrixXd::Identity(block.rows(), rank);
    return q;
}

} // namespace

EigenResult lobpcg_smallest(const SparseMat& op, const Eigen::MatrixXd& x0, double tol, int max_iter) {
    const Eigen::Index n = x0.rows();
    const Eigen::Index k = x0.cols();
    Eigen::MatrixXd x = orthonormal_basis(x0);
    if (x.cols() < k) {
        throw QueryError("the spectral layout's start block is degenerate");
    }
    // Rayleigh–Ritz on the start block.
    Eigen::MatrixXd ax = op * x;
    // x is orthonormal, so the projected problem is a plain symmetric one with ascending
    // eigenvalues. Rotating ax along with x keeps ax = op·x without another sparse product.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> small(x.transpose() * ax);
    x = x * small.eigenvectors();
    ax = ax * small.eigenvectors();
    Eigen::VectorXd lambda = small.eigenvalues();
    // With no previous direction yet, the first search space has 2k columns; later ones have 3k.
    Eigen::MatrixXd p(n, 0);

    EigenResult best;
    double best_worst = std::numeric_limits<double>::infinity();
    for (int iter = 0;; ++iter) {
        const Eigen::MatrixXd r = ax - x * lambda.asDiagonal();
        const Eigen::VectorXd norms = r.colwise().norm().transpose();
        const double worst = norms.maxCoeff();
        // The worst residual can rise from one iteration to the next, so the best iterate is kept
        // apart from the current one; on a tie the earlier one stays.
        if (!(worst >= best_worst)) {
            best = EigenResult{lambda, x, norms};
            best_worst = worst;
        }
        if (worst < tol || iter >= max_iter) {
            break;
        }
        // Search in the span of the iterate, the residuals and the previous
        // direction; the k smallest Ritz pairs are the next iterate.
        Eigen::MatrixXd s(n, x.cols() + r.cols() + p.cols());
        s << x, r, p;
        const Eigen::MatrixXd basis = orthonormal_basis(s);
        // Fewer than k independent directions cannot supply k Ritz pairs, so the best iterate so
        // far is returned.
        if (basis.cols() < k) {
            break;
        }
        const Eigen::MatrixXd ab = op * basis;
        Eigen::MatrixXd gram = basis.transpose() * ab;
        // Rounding leaves the product slightly asymmetric, while the solver reads just one
        // triangle; averaging makes both halves agree.
        gram = 0.5 * (gram + gram.transpose());
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> rr(gram);
        if (rr.info() != Eigen::Success) {
            break;
        }
        const Eigen::MatrixXd c = rr.eigenvectors().leftCols(k);
        const Eigen::MatrixXd x_new = basis * c;
        // The new direction: the part of the step orthogonal to the old iterate.
        p = x_new - x * (x.transpose() * x_new);
        // x may be overwritten only now, because p was formed from the old iterate.
        x = x_new;
        // x is basis·c, so op·x is ab·c, which leaves one sparse product per iteration.
        ax = ab * c;
        lambda = rr.eigenvalues().head(k);
    }
    return best;
}

Eigen::MatrixXd spectral_start_block(Eigen::Index n, Eigen::Index k) {
    // Fixed constants make the block depend on n and k alone, so repeated runs start alike.
    auto gen = core::Pcg128::with_first_product(0x8F5C4F6E8B5B475CULL, 0xE7E7A147E34DDEE3ULL);
    Eigen::MatrixXd x0(n, k);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < k; ++j) {
            x0(i, j) = gen.next_unit53();
        }
    }
    return x0;
}

std::vector<double> spectral_layout(const SparseMat& graph, std::size_t dim) {
    const auto start = std::chrono::steady_clock::now();
    const Eigen::Index n = graph.rows();
    // One eigenpair more than the layout has dimensions, because the lowest is dropped below.
    const auto k = static_cast<Eigen::Index>(dim) + 1;
    if (k > n) {
        throw QueryError(
            fmt::format("the spectral layout of {} points in {} dimensions needs at least {} points", n, dim, k));
    }
    // deg_i counts the stored off-diagonal entries of row i, pruned ones included.
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index r = 0; r < n; ++r) {
        std::int64_t deg = 0;
        for (SparseMat::InnerIterator it(graph, r); it; ++it) {
            deg += it.col() != r ? 1 : 0;
        }
        // A count of 0 makes this infinite. That does no harm while such a row stores nothing and,
        // by symmetry, no other row refers to it.
        d[static_cast<std::size_t>(r)] = 1.0 / std::sqrt(static_cast<double>(deg));
    }
    // L = I − (D·G)·D; a row without entries is the identity row.
    std::vector<Eigen::Triplet<double, std::int64_t>> triplets;
    triplets.reserve(static_cast<std::size_t>(graph.nonZeros() + n));
    for (Eigen::Index r = 0; r < n; ++r) {
        triplets.emplace_back(r, r, 1.0);
        for (SparseMat::InnerIterator it(graph, r); it; ++it) {
            const double v = (d[static_cast<std::size_t>(r)] * it.value()) * d[static_cast<std::size_t>(it.col())];
            triplets.emplace_back(r, it.col(), -v);
        }
    }
    SparseMat laplacian(n, n);
    // Triplets at the same position are summed, so a stored diagonal value v would give 1 − d·v·d
    // there.
    laplacian.setFromTriplets(triplets.begin(), triplets.end());
    const Eigen::MatrixXd x0 = spectral_start_block(n, k);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::info(kTarget,
              fmt::format("initialization for {} samples took {:.3f}s", n, static_cast<double>(ms.count()) / 1000.0));

    const double tol = static_cast<double>(static_cast<float>(1e-8));
    // 10·n is the smaller bound only for n = 1; from two points on the cap is 20.
    const int max_iter = static_cast<int>(std::min<std::int64_t>(20, 10 * static_cast<std::int64_t>(n)));
    const EigenResult eig = lobpcg_smallest(laplacian, x0, tol, max_iter);
    for (Eigen::Index i = 0; i < eig.residuals.size(); ++i) {
        if (eig.residuals[i] > 1e-5) {
            log::write(log::Level::Warn, kTarget, fmt::format("The {}th eigenvalue estimation did not converge!", i));
            log::write(
                log::Level::Warn, kTarget,
                fmt::format("Too large deviation of residual norm: {} > 1e-5", display_double(eig.residuals[i])));
        }
    }
    // The size test comes first because the result stays empty if no iterate was ever stored.
    if (eig.values.size() != k || !eig.values.allFinite() || !eig.vectors.allFinite()) {
        throw QueryError("the spectral layout's eigen-solver gave no usable eigenvectors");
    }
    std::vector<Eigen::Index> order(static_cast<std::size_t>(k));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return eig.values[a] < eig.values[b]; });
    std::vector<double> layout(static_cast<std::size_t>(n) * dim);
    for (std::size_t c = 0; c < dim; ++c) {
        // Skips order[0], the smallest eigenvalue. For dim = 2 the solver returns three columns,
        // and order[1] and order[2] become the coordinates.
        const Eigen::Index col = order[c + 1];
        for (Eigen::Index r = 0; r < n; ++r) {
            layout[static_cast<std::size_t>(r) * dim + c] = eig.vectors(r, col);
        }
    }
    return layout;
}

std::vector<double> random_layout(std::size_t n, std::size_t dim, core::ChaCha20& rng) {
    std::vector<double> layout(n * dim);
    for (double& x : layout) {
        for (;;) {
            // The top 52 random bits become the mantissa of a double in [1, 2), and subtracting 1
            // gives [0, 1). A v of 0.75 maps to 5.
            const double v = std::bit_cast<double>(rng.next_u64() >> 12 | 0x3FF0000000000000ULL) - 1.0;
            x = v * 20.0 - 10.0;
            // Keeps the interval half-open: a value rounded up to 10 would be drawn again.
            if (x < 10.0) {
                break;
            }
        }
    }
    return layout;
}

} // namespace tessik::umap
