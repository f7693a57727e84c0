#pragma once

// Randomised block Krylov SVD: the leading k singular triplets of an operator
// that is only ever multiplied with thin dense blocks (the normalised,
// centred expression matrix, a kompa::LowRankOffset). A fixed-seed random
// block is pushed five times through A·Aᵀ (or Aᵀ·A) in the smaller of the
// two dimensions, each result orthonormalised; the span of the five blocks
// holds the dominant singular vectors, and a small dense SVD inside it gives
// the answer.

#include "kompa/dense_view.h"
#include "kompa/low_rank_offset.h"
#include "tessik/core/error.h"
#include "tessik/core/pcg.h"
#include "tessik/pca/dense_lapack.h"

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tessik::pca {

/// Number of power blocks of the Krylov subspace.
inline constexpr std::size_t kKrylovBlocks = 5;

/// A ≈ u·diag(s)·vt: u (m x k) with orthonormal columns, s (k values,
/// non-increasing), vt (k x n) with orthonormal rows. No sign convention.
struct SvdResult {
    kompa::ColMatrix u;
    Eigen::VectorXd s;
    kompa::RowMatrix vt;
};

/// The start-block generator: a fresh one per call, so equal inputs give
/// equal results.
inline core::Pcg128 svd_start_generator() { return core::Pcg128(0xad6cad067346f087ULL, 0x45cdb581f973f2edULL); }

namespace detail {

/// A rows x cols matrix filled row by row with values in [-1, 1).
inline kompa::RowMatrix random_block(std::size_t rows, std::size_t cols) {
    core::Pcg128 g = svd_start_generator();
    kompa::RowMatrix x(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
        for (Eigen::Index c = 0; c < x.cols(); ++c) {
            x(r, c) = g.next_signed_unit();
        }
    }
    return x;
}

/// The row-major (cols x rows) view of the transpose of a column-major matrix
/// (the same memory).
inline kompa::DenseView<const double> transposed_view(const kompa::ColMatrix& m) {
    return {m.data(), static_cast<std::size_t>(m.cols()), static_cast<std::size_t>(m.rows()),
            static_cast<std::ptrdiff_t>(m.rows()), 1};
}

/// The (cols x rows) view of the transpose of a row-major matrix.
inline kompa::DenseView<const double> transposed_view(const kompa::RowMatrix& m) {
    return {m.data(), static_cast<std::size_t>(m.cols()), static_cast<std::size_t>(m.rows()), 1,
            static_cast<std::ptrdiff_t>(m.cols())};
}

} // namespace detail

/// The leading k singular triplets of `a` (m x n) with block width
/// b = min(l, m, n).
/// @throws QueryError "The input matrix must be at least 2x2." when m or n is
///         below 2; "invalid k" when k is 0, above min(m, n), or above the
///         subspace's width min(m, n, 5·b); LAPACK's report when a dense
///         decomposition fails.
template <class Map_>
SvdResult svd_bk(const kompa::LowRankOffset<Map_>& a, std::size_t k, std::size_t l) {
    using kompa::ColMatrix;
    using kompa::RowMatrix;
    const std::size_t m = a.rows();
    const std::size_t n = a.cols();
    if (m < 2 || n < 2) {
        throw QueryError("The input matrix must be at least 2x2.");
    }
    const std::size_t small = std::min(m, n);
    if (small < k) {
        throw QueryError("invalid k");
    }
    const std::size_t b = std::min(l, small);
    // With no components, or a subspace narrower than k, the answer would
    // have fewer than k triplets.
    if (k == 0 || std::min(small, kKrylovBlocks * b) < k) {
        throw QueryError("invalid k");
    }
    const auto bi = static_cast<Eigen::Index>(b);
    const auto ki = static_cast<Eigen::Index>(k);
    // Kᵀ of the description: the orthonormal blocks side by side.
    ColMatrix kt = ColMatrix::Zero(static_cast<Eigen::Index>(small), static_cast<Eigen::Index>(kKrylovBlocks * b));
    SvdResult out;
    if (m < n) {
        RowMatrix x = detail::random_block(b, m);
        for (std::size_t i = 0; i < kKrylovBlocks; ++i) {
            const ColMatrix y = kompa::dot(kompa::view_of(x), a);  // b x n
            const ColMatrix z = a.dot(detail::transposed_view(y)); // m x b
            const ColMatrix q = thin_q(z);
            kt.middleCols(static_cast<Eigen::Index>(i) * bi, bi) = q;
            x = q.transpose();
        }
        const ColMatrix q = thin_q(std::move(kt));               // m x q
        const ColMatrix bm = kompa::t(a).dot(kompa::view_of(q)); // n x q
        ThinSvd svd = thin_svd(bm);
        out.u = q * svd.vt.topRows(ki).transpose();
        out.s = svd.s.head(ki);
        out.vt = svd.u.leftCols(ki).transpose();
    } else {
        RowMatrix x = detail::random_block(n, b);
        for (std::size_t i = 0; i < kKrylovBlocks; ++i) {
            const RowMatrix y = a.dot(kompa::view_of(x));                  // m x b
            const ColMatrix z = kompa::dot(detail::transposed_view(y), a); // b x n
            const ColMatrix q = thin_q(z.transpose());                     // n x b
            kt.middleCols(static_cast<Eigen::Index>(i) * bi, bi) = q;
            x = q;
        }
        const ColMatrix q = thin_q(std::move(kt));     // n x q
        const ColMatrix bm = a.dot(kompa::view_of(q)); // m x q
        ThinSvd svd = thin_svd(bm);
        out.u = svd.u.leftCols(ki);
        out.s = svd.s.head(ki);
        out.vt = svd.vt.topRows(ki) * q.transpose();
    }
    return out;
}

} // namespace tessik::pca
