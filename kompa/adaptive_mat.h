#pragma once

// AdaptiveMat: a sparse matrix made of stored AdaptiveVec vectors, a logical
// shape, a transposed flag and a value map applied lazily to every stored
// count that is read.
//
//   transposed() == false: stored vector i is logical row i; its positions
//                          are column indices and its length is cols().
//   transposed() == true:  stored vector j is logical column j; its positions
//                          are row indices and its length is rows().
//
// The value of logical element (r, c) is map.apply(count, r, c) where a
// non-zero count is stored, and 0 elsewhere.
//
// Building the count matrix (features as rows, cells as columns) from
// per-row (indices, values) data:
//
//   std::vector<kompa::AdaptiveVec> rows;
//   rows.reserve(n_features);
//   for (each feature) {
//       // cols: strictly increasing cell indices below n_cells,
//       // counts: one uint32_t per index (see kompa::saturate_count)
//       rows.emplace_back(n_cells, counts, cols);
//   }
//   kompa::AdaptiveMat<> m(n_features, n_cells, std::move(rows));
//
// or in one call from CSR arrays with kompa::from_csr (below).
//
// Views (t(), with_map(), compose_map(), and the operator of
// low_rank_offset.h) borrow the stored vectors of the matrix they come from
// and must not outlive it; each owns its own copy of the value map. Moving
// the owning matrix keeps its views valid (the vector storage moves with it);
// destroying it does not.
//
// Matrices and maps are immutable after construction and may be read by any
// number of threads at once.

#include "kompa/adaptive_vec.h"
#include "kompa/errors.h"
#include "kompa/value_maps.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kompa {

template <MatrixMap Map_ = CountMap>
class AdaptiveMat {
public:
    using Map = Map_;
    /// The type of the values the matrix yields.
    using Value = typename Map_::Output;

    /// An owning matrix.
    /// @param rows, cols    logical shape
    /// @param vectors       one vector per logical row (per logical column when
    ///                      `transposed`), each of length cols (rows)
    /// @param map           value map, owned
    /// @param transposed    storage orientation, see above
    /// @throws InvalidInput when the number or the lengths of the vectors do
    ///         not match the shape.
    AdaptiveMat(std::size_t rows, std::size_t cols, std::vector<AdaptiveVec> vectors, Map_ map = Map_(),
                bool transposed = false)
        : my_rows(rows), my_cols(cols), my_owned(std::move(vectors)), my_vectors(my_owned), my_owning(true),
          my_map(std::move(map)), my_transposed(transposed) {
        check_shape();
    }

    /// A view borrowing `vectors` (same rules as the owning constructor).
    /// The vectors must outlive the view.
    static AdaptiveMat borrow(std::size_t rows, std::size_t cols, std::span<const AdaptiveVec> vectors, Map_ map,
                              bool transposed) {
        return AdaptiveMat(BorrowTag{}, rows, cols, vectors, std::move(map), transposed);
    }

    AdaptiveMat(const AdaptiveMat& other)
        : my_rows(other.my_rows), my_cols(other.my_cols), my_owned(other.my_owned),
          my_vectors(other.my_owning ? std::span<const AdaptiveVec>(my_owned) : other.my_vectors),
          my_owning(other.my_owning), my_map(other.my_map), my_transposed(other.my_transposed) {}
    AdaptiveMat(AdaptiveMat&& other) noexcept
        : my_rows(other.my_rows), my_cols(other.my_cols), my_owned(std::move(other.my_owned)),
          my_vectors(other.my_owning ? std::span<const AdaptiveVec>(my_owned) : other.my_vectors),
          my_owning(other.my_owning), my_map(std::move(other.my_map)), my_transposed(other.my_transposed) {
        other.my_vectors = {};
    }
    AdaptiveMat& operator=(const AdaptiveMat& other) {
        if (this != &other) {
            AdaptiveMat copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    AdaptiveMat& operator=(AdaptiveMat&& other) noexcept {
        if (this != &other) {
            my_rows = other.my_rows;
            my_cols = other.my_cols;
            my_owning = other.my_owning;
            my_owned = std::move(other.my_owned);
            my_vectors = my_owning ? std::span<const AdaptiveVec>(my_owned) : other.my_vectors;
            other.my_vectors = {};
            my_map = std::move(other.my_map);
            my_transposed = other.my_transposed;
        }
        return *this;
    }

    std::size_t rows() const noexcept { return my_rows; }
    std::size_t cols() const noexcept { return my_cols; }
    /// (rows, columns).
    std::array<std::size_t, 2> shape() const noexcept { return {my_rows, my_cols}; }
    /// The stored vectors (rows, or columns when transposed).
    std::span<const AdaptiveVec> vectors() const noexcept { return my_vectors; }
    const Map_& map() const noexcept { return my_map; }
    bool transposed() const noexcept { return my_transposed; }
    /// Whether this matrix owns its stored vectors (false for views).
    bool owns_vectors() const noexcept { return my_owning; }

    /// The value of logical element (r, c).
    /// @throws IndexOutOfRange when (r, c) lies outside the shape.
    Value at(std::size_t r, std::size_t c) const {
        if (r >= my_rows || c >= my_cols) {
            throw IndexOutOfRange("AdaptiveMat: element (" + std::to_string(r) + ", " + std::to_string(c) +
                                  ") outside a " + std::to_string(my_rows) + " x " + std::to_string(my_cols) +
                                  " matrix");
        }
        const std::uint32_t x = my_transposed ? my_vectors[c].count_at(r) : my_vectors[r].count_at(c);
        if (x == 0) {
            return Value{};
        }
        return my_map.apply(static_cast<typename Map_::Input>(x), r, c);
    }

    /// Calls fn(row, col, value) for every stored non-zero count: stored
    /// vectors in index order, entries in ascending position; the map is
    /// applied once per entry.
    template <class Fn_>
    void for_each(Fn_&& fn) const {
        for (std::size_t k = 0; k < my_vectors.size(); ++k) {
            my_vectors[k].for_each_nonzero([&](std::size_t p, std::uint32_t x) {
                const std::size_t r = my_transposed ? p : k;
                const std::size_t c = my_transposed ? k : p;
                fn(r, c, my_map.apply(static_cast<typename Map_::Input>(x), r, c));
            });
        }
    }

    /// A view over the same stored vectors, shape and orientation with
    /// another value map.
    template <MatrixMap NewMap_>
    AdaptiveMat<NewMap_> with_map(NewMap_ map) const {
        return AdaptiveMat<NewMap_>::borrow(my_rows, my_cols, my_vectors, std::move(map), my_transposed);
    }

private:
    template <MatrixMap>
    friend class AdaptiveMat;

    struct BorrowTag {};
    AdaptiveMat(BorrowTag, std::size_t rows, std::size_t cols, std::span<const AdaptiveVec> vectors, Map_ map,
                bool transposed)
        : my_rows(rows), my_cols(cols), my_vectors(vectors), my_owning(false), my_map(std::move(map)),
          my_transposed(transposed) {
        check_shape();
    }

    void check_shape() const {
        const std::size_t want_count = my_transposed ? my_cols : my_rows;
        const std::size_t want_len = my_transposed ? my_rows : my_cols;
        if (my_vectors.size() != want_count) {
            throw InvalidInput("AdaptiveMat: " + std::to_string(my_vectors.size()) + " stored vectors for a " +
                               std::to_string(my_rows) + " x " + std::to_string(my_cols) +
                               (my_transposed ? " column-stored" : " row-stored") + " matrix");
        }
        for (std::size_t k = 0; k < my_vectors.size(); ++k) {
            if (my_vectors[k].len() != want_len) {
                throw InvalidInput("AdaptiveMat: stored vector " + std::to_string(k) + " has length " +
                                   std::to_string(my_vectors[k].len()) + ", expected " + std::to_string(want_len));
            }
        }
    }

    std::size_t my_rows;
    std::size_t my_cols;
    std::vector<AdaptiveVec> my_owned;
    std::span<const AdaptiveVec> my_vectors;
    bool my_owning;
    Map_ my_map;
    bool my_transposed;
};

/// The count matrix as the dataset reader builds it.
using CountMatrix = AdaptiveMat<CountMap>;

/// Builds a row-stored count matrix from CSR arrays: row r holds counts[k]
/// at column indices[k] for k in [indptr[r], indptr[r+1]).
/// @param indptr   rows + 1 non-decreasing offsets, indptr[0] == 0 and
///                 indptr[rows] == the number of indices
/// @param indices  column indices, strictly increasing within each row and
///                 below cols
/// @param counts   one count per index
/// @throws InvalidInput, IndexOutOfRange on inconsistent arrays.
CountMatrix from_csr(std::size_t rows, std::size_t cols, std::span<const std::uint64_t> indptr,
                     std::span<const std::uint32_t> indices, std::span<const std::uint32_t> counts);

/// The transposed view: shape (cols, rows), the same stored vectors
/// (borrowed), the map cloned and wrapped in TransposeMap, the flag inverted.
template <class Map_>
AdaptiveMat<TransposeMap<Map_>> t(const AdaptiveMat<Map_>& m) {
    return AdaptiveMat<TransposeMap<Map_>>::borrow(m.cols(), m.rows(), m.vectors(), TransposeMap<Map_>(m.map()),
                                                   !m.transposed());
}

/// A view whose map is `m`'s map followed by `outer`.
template <class Map_, MatrixMap Outer_>
AdaptiveMat<ComposedMap<Map_, Outer_>> compose_map(const AdaptiveMat<Map_>& m, Outer_ outer) {
    return m.with_map(ComposedMap<Map_, Outer_>(m.map(), std::move(outer)));
}

} // namespace kompa
