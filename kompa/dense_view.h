#pragma once

// Non-owning views of dense arrays of doubles with arbitrary strides, the
// operand type of the sparse-times-dense products. Strides are in elements.
// A view stores a raw pointer: the array must outlive every use of the view.

#include <Eigen/Core>

#include <cstddef>
#include <type_traits>

namespace kompa {

/// A one-dimensional strided view: element i is data[i * stride].
template <class T_>
struct VecView {
    T_* data = nullptr;
    std::size_t len = 0;
    std::ptrdiff_t stride = 1;

    T_& operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
    /// Stride 1, or fewer than two elements.
    bool contiguous() const noexcept { return stride == 1 || len < 2; }
};

/// A two-dimensional strided view: element (r, c) is
/// data[r * row_stride + c * col_stride].
template <class T_>
struct DenseView {
    T_* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    T_& operator()(std::size_t r, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
    /// Row r as a one-dimensional view.
    VecView<T_> row(std::size_t r) const {
        return {data + static_cast<std::ptrdiff_t>(r) * row_stride, cols, col_stride};
    }
    /// The same memory seen transposed (shape and strides swapped).
    DenseView transposed() const { return {data, cols, rows, col_stride, row_stride}; }
    /// Standard row-major layout: a zero dimension, or (one column or column
    /// stride 1) and (one row or row stride equal to the column count).
    bool row_major_contiguous() const noexcept {
        if (rows == 0 || cols == 0) {
            return true;
        }
        return (cols == 1 || col_stride == 1) && (rows == 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
    }
    operator DenseView<const T_>() const { return {data, rows, cols, row_stride, col_stride}; }
};

/// Row-major dense matrix of doubles, the result type of the operator products.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
/// Column-major dense matrix of doubles.
using ColMatrix = Eigen::MatrixXd;

/// A read-only view of any Eigen dense object with direct memory access
/// (Matrix of either storage order, Map, Block, Ref, transpose of those).
template <class Derived_>
DenseView<const double> view_of(const Eigen::DenseBase<Derived_>& m) {
    static_assert(static_cast<bool>(Derived_::Flags & Eigen::DirectAccessBit), "needs direct memory access");
    static_assert(std::is_same_v<typename Derived_::Scalar, double>);
    const Derived_& d = m.derived();
    return {d.data(), static_cast<std::size_t>(d.rows()), static_cast<std::size_t>(d.cols()),
            static_cast<std::ptrdiff_t>(d.rowStride()), static_cast<std::ptrdiff_t>(d.colStride())};
}

/// A writable view of any Eigen dense object with direct memory access.
template <class Derived_>
DenseView<double> mutable_view_of(Eigen::DenseBase<Derived_>& m) {
    static_assert(static_cast<bool>(Derived_::Flags & Eigen::DirectAccessBit), "needs direct memory access");
    static_assert(std::is_same_v<typename Derived_::Scalar, double>);
    Derived_& d = m.derived();
    return {d.data(), static_cast<std::size_t>(d.rows()), static_cast<std::size_t>(d.cols()),
            static_cast<std::ptrdiff_t>(d.rowStride()), static_cast<std::ptrdiff_t>(d.colStride())};
}

/// Overload for temporaries such as Eigen::Map or a Block expression.
template <class Derived_>
DenseView<double> mutable_view_of(Eigen::DenseBase<Derived_>&& m) {
    return mutable_view_of(m);
}

} // namespace kompa
