#pragma once

// Value maps: lazy element-wise transforms applied to a stored count whenever
// a matrix is read, so that normalised, log-transformed, scaled and
// transposed views exist without a second copy of the counts.
//
// Every map is a small copyable value type with
//   using Input  = ...;   // the value type it takes
//   using Output = ...;   // the value type it yields
//   Output apply(Input value, std::size_t row, std::size_t col) const;
// (the MatrixMap concept below). Copying a map copies its factor arrays and
// its function (clone semantics); SizeNormalized shares its size factors
// through a reference-counted handle. Maps are composed at compile time with
// ComposedMap, so their arithmetic is inlined into every walk and kernel.
//
// Readers visit only stored non-zero counts, so every map must send 0 to 0.
//
// The normalisation chain of the principal-component analysis, built inside
// out (a count x at (feature r, cell c) reads as f(x * a[c]) * b[r]):
//   auto chain = kompa::compose(kompa::compose(kompa::compose(
//                    kompa::CountMap{}, kompa::ScaleAxis(1, a)),
//                    kompa::ScalarMap<>(f)), kompa::ScaleAxis(0, b));
// scale_and_center (low_rank_offset.h) appends the per-row ScaleAxis and the
// final DoubleMap itself.

#include "kompa/errors.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kompa {

/// What every value map provides.
template <class Map_>
concept MatrixMap = std::copy_constructible<Map_> && requires(const Map_& map, typename Map_::Input value) {
                                                         typename Map_::Input;
                                                         typename Map_::Output;
                                                         {
                                                             map.apply(value, std::size_t{}, std::size_t{})
                                                             } -> std::convertible_to<typename Map_::Output>;
                                                     };

/// Converts the value from In_ to Out_ (static_cast); the identity map on
/// counts and on doubles.
template <class In_, class Out_>
struct MatrixIntoMap {
    using Input = In_;
    using Output = Out_;
    Output apply(Input value, std::size_t, std::size_t) const noexcept { return static_cast<Output>(value); }
};

/// The identity map on unsigned 32-bit counts (the map of a loaded matrix).
using CountMap = MatrixIntoMap<std::uint32_t, std::uint32_t>;
/// The identity map on doubles.
using DoubleMap = MatrixIntoMap<double, double>;

/// Multiplies a value by the factor of its row (axis 0) or of its column
/// (axis 1). Callers that want a division store reciprocals.
class ScaleAxis {
public:
    using Input = double;
    using Output = double;

    /// @param axis     0 (factor per row) or 1 (factor per column)
    /// @param factors  one factor per row or column; owned
    /// @throws InvalidInput when axis is neither 0 nor 1.
    ScaleAxis(std::size_t axis, std::vector<double> factors) : my_axis(axis), my_factors(std::move(factors)) {
        if (axis > 1) {
            throw InvalidInput("ScaleAxis: axis must be 0 or 1, not " + std::to_string(axis));
        }
    }

    /// value × factors[row] (axis 0) or × factors[col] (axis 1).
    /// @throws IndexOutOfRange when the factor index is not below the number
    ///         of factors.
    double apply(double value, std::size_t row, std::size_t col) const {
        const std::size_t index = my_axis == 0 ? row : col;
        if (index >= my_factors.size()) [[unlikely]] {
            throw_out_of_range(index);
        }
        return value * my_factors[index];
    }

    std::size_t axis() const noexcept { return my_axis; }
    const std::vector<double>& factors() const noexcept { return my_factors; }

private:
    [[noreturn]] void throw_out_of_range(std::size_t index) const {
        throw IndexOutOfRange("ScaleAxis: factor index " + std::to_string(index) + " out of range for " +
                              std::to_string(my_factors.size()) + " factors");
    }

    std::size_t my_axis;
    std::vector<double> my_factors;
};

/// Applies a function double -> double to every value. The function is owned
/// and called as it is (through a function pointer by default; a lambda type
/// given as Fn_ is inlined instead).
template <class Fn_ = double (*)(double)>
class ScalarMap {
public:
    using Input = double;
    using Output = double;

    /// @throws InvalidMapFunction ("Function must map 0 to 0") unless
    ///         function(0.0) == 0.0 (a NaN result fails too).
    explicit ScalarMap(Fn_ function) : my_function(std::move(function)) {
        if (!(my_function(0.0) == 0.0)) {
            throw InvalidMapFunction();
        }
    }

    double apply(double value, std::size_t, std::size_t) const { return my_function(value); }

    const Fn_& function() const noexcept { return my_function; }

private:
    Fn_ my_function;
};

/// Applies Inner_, converts its result to Outer_'s input type, applies Outer_
/// with the same row and column.
template <class Inner_, class Outer_>
class ComposedMap {
public:
    using Input = typename Inner_::Input;
    using Output = typename Outer_::Output;
    using InnerMap = Inner_;
    using OuterMap = Outer_;

    ComposedMap(Inner_ inner, Outer_ outer) : my_inner(std::move(inner)), my_outer(std::move(outer)) {}

    Output apply(Input value, std::size_t row, std::size_t col) const {
        return my_outer.apply(static_cast<typename Outer_::Input>(my_inner.apply(value, row, col)), row, col);
    }

    const Inner_& inner() const noexcept { return my_inner; }
    const Outer_& outer() const noexcept { return my_outer; }

private:
    Inner_ my_inner;
    Outer_ my_outer;
};

/// `inner` then `outer`.
template <class Inner_, class Outer_>
ComposedMap<Inner_, Outer_> compose(Inner_ inner, Outer_ outer) {
    return ComposedMap<Inner_, Outer_>(std::move(inner), std::move(outer));
}

/// The map of a transposed view: hands the inner map the row and column
/// swapped, so that it sees the coordinates before transposition.
template <class Inner_>
class TransposeMap {
public:
    using Input = typename Inner_::Input;
    using Output = typename Inner_::Output;
    using InnerMap = Inner_;

    explicit TransposeMap(Inner_ inner) : my_inner(std::move(inner)) {}

    Output apply(Input value, std::size_t row, std::size_t col) const { return my_inner.apply(value, col, row); }

    const Inner_& inner() const noexcept { return my_inner; }

private:
    Inner_ my_inner;
};

/// Divides a count by the size factor of its column: value / s[col]. The size
/// factors are shared (reference-counted) with whoever else holds them.
class SizeNormalized {
public:
    using Input = double;
    using Output = double;

    /// @throws InvalidInput when `size_factors` is null.
    explicit SizeNormalized(std::shared_ptr<const std::vector<double>> size_factors)
        : my_size_factors(std::move(size_factors)) {
        if (!my_size_factors) {
            throw InvalidInput("SizeNormalized: no size factors");
        }
    }

    /// @throws IndexOutOfRange when col is not below the number of factors.
    double apply(double value, std::size_t, std::size_t col) const {
        const std::vector<double>& s = *my_size_factors;
        if (col >= s.size()) [[unlikely]] {
            throw IndexOutOfRange("SizeNormalized: column " + std::to_string(col) + " out of range for " +
                                  std::to_string(s.size()) + " size factors");
        }
        return value / s[col];
    }

    const std::shared_ptr<const std::vector<double>>& size_factors() const noexcept { return my_size_factors; }

private:
    std::shared_ptr<const std::vector<double>> my_size_factors;
};

/// Inner_ with its values for the counts below `limit` of every column read
/// from a table made once with Inner_ itself: the same doubles, a load in
/// place of the work of Inner_ (a logarithm, say) for the small counts that
/// make up most of a count matrix. Only for an Inner_ on unsigned counts
/// whose value depends on the count and the column, never on the row; a
/// limit of 0 makes no table. The table (limit x cols values) is shared by
/// copies.
template <class Inner_>
class ColumnTabulated {
public:
    using Input = typename Inner_::Input;
    using Output = typename Inner_::Output;
    using InnerMap = Inner_;
    static_assert(std::is_unsigned_v<Input>, "ColumnTabulated looks up unsigned counts");

    ColumnTabulated(Inner_ inner, std::size_t cols, std::uint32_t limit)
        : my_inner(std::move(inner)), my_cols(cols), my_limit(limit) {
        if (limit == 0 || cols == 0) {
            my_limit = 0;
            return;
        }
        auto table = std::make_shared<std::vector<Output>>(static_cast<std::size_t>(limit) * cols);
        for (std::uint32_t x = 0; x < limit; ++x) {
            for (std::size_t c = 0; c < cols; ++c) {
                (*table)[x * cols + c] = my_inner.apply(static_cast<Input>(x), 0, c);
            }
        }
        my_values = table->data();
        my_table = std::move(table);
    }

    Output apply(Input value, std::size_t row, std::size_t col) const {
        if (value < my_limit && col < my_cols) [[likely]] {
            return my_values[static_cast<std::size_t>(value) * my_cols + col];
        }
        return my_inner.apply(value, row, col);
    }

    const Inner_& inner() const noexcept { return my_inner; }
    std::uint32_t limit() const noexcept { return my_limit; }

private:
    Inner_ my_inner;
    std::size_t my_cols;
    std::uint32_t my_limit;
    std::shared_ptr<const std::vector<Output>> my_table;
    const Output* my_values = nullptr;
};

static_assert(MatrixMap<CountMap> && MatrixMap<DoubleMap> && MatrixMap<ScaleAxis> && MatrixMap<ScalarMap<>> &&
              MatrixMap<SizeNormalized> && MatrixMap<ComposedMap<CountMap, ScaleAxis>> &&
              MatrixMap<TransposeMap<ScaleAxis>>);

} // namespace kompa
