#pragma once

// The sparse-plus-low-rank operator S + U·V and scale_and_center, which turns
// a matrix into the operator of its rows centred to mean 0 and scaled to
// variance 1 without ever forming the dense, centred matrix.
//
//   auto op = kompa::scale_and_center(normalised);   // R x C operator
//   kompa::RowMatrix y = op.dot(b);                  // (S + U·V)·B, R x p
//   auto opt = kompa::t(op);                         // C x R operator
//   kompa::ColMatrix z = kompa::dot(a, op);          // A·(S + U·V), m x C
//
// The operator borrows the stored vectors of the matrix it was made from and
// must not outlive it; it owns U, V and its value map.

#include "kompa/adaptive_mat.h"
#include "kompa/dense_view.h"
#include "kompa/errors.h"
#include "kompa/prod.h"
#include "kompa/stats.h"
#include "kompa/value_maps.h"

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace kompa {

namespace detail {
using StridedRowMap = Eigen::Map<const RowMatrix, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
/// A DenseView seen as an Eigen expression (no copy).
inline StridedRowMap as_eigen(DenseView<const double> b) {
    return StridedRowMap(b.data, static_cast<Eigen::Index>(b.rows), static_cast<Eigen::Index>(b.cols),
                         Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(b.row_stride, b.col_stride));
}
} // namespace detail

template <class Map_>
class LowRankOffset {
public:
    using SparseMatrix = AdaptiveMat<Map_>;

    /// The operator sparse + u·v.
    /// @param sparse  R x C matrix yielding doubles (usually a borrowing view)
    /// @param u       R x k
    /// @param v       k x C
    /// @throws DimensionMismatch unless, checked in this order, sparse's rows
    ///         equal u's rows, sparse's columns equal v's columns and u's
    ///         columns equal v's rows.
    LowRankOffset(AdaptiveMat<Map_> sparse, RowMatrix u, RowMatrix v)
        : my_sparse(std::move(sparse)), my_u(std::move(u)), my_v(std::move(v)) {
        if (my_sparse.rows() != static_cast<std::size_t>(my_u.rows()) ||
            my_sparse.cols() != static_cast<std::size_t>(my_v.cols()) || my_u.cols() != my_v.rows()) {
            throw DimensionMismatch();
        }
    }

    const AdaptiveMat<Map_>& sparse() const noexcept { return my_sparse; }
    const RowMatrix& u() const noexcept { return my_u; }
    const RowMatrix& v() const noexcept { return my_v; }
    std::size_t rows() const noexcept { return my_sparse.rows(); }
    std::size_t cols() const noexcept { return my_sparse.cols(); }
    std::array<std::size_t, 2> shape() const noexcept { return my_sparse.shape(); }

    /// (S + U·V)·B for B of C rows and p columns (any strides): the sparse
    /// product into zeros, then U·(V·B) added element by element.
    /// @throws DimensionMismatch when B's row count is not C.
    RowMatrix dot(DenseView<const double> b) const {
        if (b.rows != cols()) {
            throw DimensionMismatch();
        }
        RowMatrix y = RowMatrix::Zero(static_cast<Eigen::Index>(rows()), static_cast<Eigen::Index>(b.cols));
        // Strided operands are copied once into row-major order so the
        // kernels take their vectorised path; the bits are the same either way.
        RowMatrix b_copy;
        if (!b.row_major_contiguous()) {
            b_copy = detail::as_eigen(b);
            b = view_of(b_copy);
        }
        mat_densemat_mult(my_sparse, b, mutable_view_of(y));
        const RowMatrix vb = my_v * detail::as_eigen(b);
        y.noalias() += my_u * vb;
        return y;
    }
    template <class Derived_>
    RowMatrix dot(const Eigen::DenseBase<Derived_>& b) const {
        return dot(view_of(b));
    }

private:
    AdaptiveMat<Map_> my_sparse;
    RowMatrix my_u;
    RowMatrix my_v;
};

/// (S + U·V)ᵀ = Sᵀ + Vᵀ·Uᵀ: the sparse part as a transposed view (no copy of
/// the counts), U and V transposed, swapped and copied into fresh storage.
template <class Map_>
LowRankOffset<TransposeMap<Map_>> t(const LowRankOffset<Map_>& op) {
    return LowRankOffset<TransposeMap<Map_>>(t(op.sparse()), op.v().transpose(), op.u().transpose());
}

/// A·(S + U·V) for a dense m x R matrix A (any strides), computed as
/// (Sᵀ·Aᵀ)ᵀ + (A·U)·V. The m x C result is column-major: it is the memory of
/// the row-major C x m product the kernels wrote.
/// @throws DimensionMismatch when A's column count is not R.
template <class Map_>
ColMatrix dot(DenseView<const double> a, const LowRankOffset<Map_>& op) {
    if (a.cols != op.rows()) {
        throw DimensionMismatch();
    }
    const std::size_t m = a.rows;
    const std::size_t c = op.cols();
    ColMatrix y = ColMatrix::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(c));
    // Aᵀ as a contiguous row-major R x m array (the transposed view of a
    // row-major A is strided; the bits are the same on either path).
    const RowMatrix at = detail::as_eigen(a).transpose();
    DenseView<double> z{y.data(), c, m, static_cast<std::ptrdiff_t>(m), 1};
    mat_densemat_mult(t(op.sparse()), view_of(at), z);
    const RowMatrix au = detail::as_eigen(a) * op.u();
    y.noalias() += au * op.v();
    return y;
}

template <class Derived_, class Map_>
ColMatrix dot(const Eigen::DenseBase<Derived_>& a, const LowRankOffset<Map_>& op) {
    return dot(view_of(a), op);
}

/// The map of the operator scale_and_center makes from a matrix with map M.
template <class Map_>
using ScaledMap = ComposedMap<ComposedMap<Map_, ScaleAxis>, DoubleMap>;

/// Row statistics of scale_and_center, exposed for callers that log them.
struct RowScaling {
    std::vector<double> mean;  ///< μ_r over all columns
    std::vector<double> var;   ///< q_r - μ_r² as computed (may round below 0)
    std::vector<double> sigma; ///< √var_r, or 1 where var_r <= 0
};

/// The per-row mean, variance and scale used by scale_and_center.
template <class Map_>
RowScaling row_scaling(const AdaptiveMat<Map_>& m) {
    RowScaling s;
    s.mean = mean_axis(m);
    s.var = detail::row_sums<true>(m);
    const double n = static_cast<double>(m.cols());
    s.sigma.resize(s.mean.size());
    for (std::size_t r = 0; r < s.mean.size(); ++r) {
        const double q = s.var[r] / n;
        s.var[r] = q - s.mean[r] * s.mean[r];
        // A variance that rounds below zero (a constant row of non-integer
        // values) is zero: scaling by 1 keeps the row at 0 instead of making
        // it NaN.
        s.sigma[r] = s.var[r] <= 0.0 ? 1.0 : std::sqrt(s.var[r]);
    }
    return s;
}

/// The operator whose element (r, c) is (y_rc - μ_r) / σ_r: y the matrix's
/// values (0 where nothing is stored), μ_r and σ_r the mean and the standard
/// deviation of row r over all columns (σ_r = 1 when the variance is 0 or
/// rounds below 0). Its sparse part borrows m's vectors with m's map followed
/// by ScaleAxis(0, 1/σ) and DoubleMap; u = -μ/σ (R x 1); v = ones (1 x C).
template <class Map_>
LowRankOffset<ScaledMap<Map_>> scale_and_center(const AdaptiveMat<Map_>& m) {
    const RowScaling s = row_scaling(m);
    const std::size_t rows = m.rows();
    std::vector<double> factor(rows);
    RowMatrix u(static_cast<Eigen::Index>(rows), 1);
    for (std::size_t r = 0; r < rows; ++r) {
        const double centre = s.mean[r] / s.sigma[r];
        factor[r] = 1.0 / s.sigma[r];
        u(static_cast<Eigen::Index>(r), 0) = -centre;
    }
    RowMatrix v = RowMatrix::Ones(1, static_cast<Eigen::Index>(m.cols()));
    auto sparse = m.with_map(
        ScaledMap<Map_>(ComposedMap<Map_, ScaleAxis>(m.map(), ScaleAxis(0, std::move(factor))), DoubleMap{}));
    return LowRankOffset<ScaledMap<Map_>>(std::move(sparse), std::move(u), std::move(v));
}

} // namespace kompa
