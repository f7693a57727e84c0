#pragma once

// Sparse-times-dense products: C := C + A·B for an AdaptiveMat A and dense
// operands B and C of doubles with any strides (DenseView, or any Eigen dense
// object with direct memory access).
//
// The driver mat_densemat_mult checks shapes, then hands every stored vector
// to the kernel of its layout:
//   row kernels  vec_mulacc_dense_rowmaj     (A stored by rows):
//                C[i, :] += apply(x, i, k) × B[k, :] for each entry (k, x) of row i
//   column kernels colvec_mulacc_dense_rowmaj (A a transposed view):
//                C[k, :] += apply(x, k, j) × B[j, :] for each entry (k, x) of column j
// Each kernel runs a strided path for non-contiguous operands, or hands
// contiguous ones to a dispatcher (the *_std functions) that picks the
// baseline, AVX or AVX-with-FMA build on every call (cpu_features.h).
//
// Results are bit-identical across the three builds, between strided and
// contiguous operands, between a matrix stored by rows and the same matrix
// held as a transposed view, and for any number of threads: every element of
// C receives its contributions in ascending column of A, each as one rounded
// multiplication w × B-element followed by one rounded addition.
//
// The driver splits its work over the oneTBB pool by disjoint rows of C (row
// storage: by stored vector; transposed views: by ranges of positions), which
// keeps that order. Nothing is allocated in the kernels. C is accumulated
// into, never cleared.

#include "kompa/adaptive_mat.h"
#include "kompa/cpu_features.h"
#include "kompa/dense_view.h"
#include "kompa/detail/parallel.h"
#include "kompa/errors.h"

#include <immintrin.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

// The three processor builds of the contiguous kernel bodies.
namespace kompa::detail::build_baseline {
#define KOMPA_WALK_INLINE inline __attribute__((always_inline))
#define KOMPA_BODY_AVX 0
#include "kompa/detail/prod_body.inc"
#undef KOMPA_BODY_AVX
#undef KOMPA_WALK_INLINE
} // namespace kompa::detail::build_baseline

#pragma GCC push_options
#pragma GCC target("avx")
namespace kompa::detail::build_avx {
#define KOMPA_WALK_INLINE inline __attribute__((always_inline))
#define KOMPA_BODY_AVX 1
#include "kompa/detail/prod_body.inc"
#undef KOMPA_BODY_AVX
#undef KOMPA_WALK_INLINE
} // namespace kompa::detail::build_avx
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx,fma")
namespace kompa::detail::build_avx_fma {
#define KOMPA_WALK_INLINE inline __attribute__((always_inline))
#define KOMPA_BODY_AVX 1
#include "kompa/detail/prod_body.inc"
#undef KOMPA_BODY_AVX
#undef KOMPA_WALK_INLINE
} // namespace kompa::detail::build_avx_fma
#pragma GCC pop_options

namespace kompa {

namespace detail {
template <class Layout_, class Map_>
void vec_std_range(const Layout_& v, std::size_t i, const Map_& map, std::span<const double> b, std::span<double> y,
                   std::size_t k_begin, std::size_t k_end);
template <class Layout_, class Map_>
void vec_range(const Layout_& v, std::size_t i, const Map_& map, DenseView<const double> b, VecView<double> y,
               std::size_t k_begin, std::size_t k_end);
} // namespace detail

// ---------------------------------------------------------------------------
// Row kernels (A stored by rows)
// ---------------------------------------------------------------------------

/// Contiguous row kernel built for AVX with FMA (the same multiply-then-add
/// instruction sequence as the AVX build). Only for processors that have both.
/// @param v    one stored row (Dense4, Dense8, Dense16, Sparse4 or Sparse8)
/// @param i    its row index in A
/// @param map  A's value map
/// @param b    the dense operand, row-major, rows × y.size() doubles
/// @param y    row i of C, contiguous
/// @param k_begin, k_end  only entries with position in [k_begin, k_end)
///                        (the driver's cache tiles); all by default
template <class Layout_, class Map_>
__attribute__((target("avx,fma"))) void
vec_mulacc_dense_rowmaj_std_avx_fma_version(const Layout_& v, std::size_t i, const Map_& map, std::span<const double> b,
                                            std::span<double> y, std::size_t k_begin = 0,
                                            std::size_t k_end = std::numeric_limits<std::size_t>::max()) {
    detail::build_avx_fma::row_body(v, i, map, b.data(), b.size(), y.data(), y.size(), k_begin, k_end);
}

/// Contiguous row kernel built for AVX. Only for processors with AVX.
template <class Layout_, class Map_>
__attribute__((target("avx"))) void
vec_mulacc_dense_rowmaj_std_avx_version(const Layout_& v, std::size_t i, const Map_& map, std::span<const double> b,
                                        std::span<double> y, std::size_t k_begin = 0,
                                        std::size_t k_end = std::numeric_limits<std::size_t>::max()) {
    detail::build_avx::row_body(v, i, map, b.data(), b.size(), y.data(), y.size(), k_begin, k_end);
}

/// Contiguous row kernel: y += Σ apply(x, i, k) × b[k·n .. k·n+n) over the
/// non-zero entries (k, x) of v, n = y.size(). Picks the processor build.
/// @throws IndexOutOfRange when a row k lies beyond b (cannot happen through
///         the driver).
template <class Layout_, class Map_>
void vec_mulacc_dense_rowmaj_std(const Layout_& v, std::size_t i, const Map_& map, std::span<const double> b,
                                 std::span<double> y) {
    detail::vec_std_range(v, i, map, b, y, 0, v.len());
}

/// Row kernel: y += Σ apply(x, i, k) × B[k, :] over the non-zero entries
/// (k, x) of v. Contiguous operands go to vec_mulacc_dense_rowmaj_std; others
/// are walked through their strides with the same arithmetic.
/// @throws DimensionMismatch when v's length differs from B's row count.
template <class Layout_, class Map_>
void vec_mulacc_dense_rowmaj(const Layout_& v, std::size_t i, const Map_& map, DenseView<const double> b,
                             VecView<double> y) {
    detail::vec_range(v, i, map, b, y, 0, v.len());
}

namespace detail {

template <class Layout_, class Map_>
void vec_std_range(const Layout_& v, std::size_t i, const Map_& map, std::span<const double> b, std::span<double> y,
                   std::size_t k_begin, std::size_t k_end) {
    switch (active_kernel_build()) {
    case KernelBuild::AvxFma: vec_mulacc_dense_rowmaj_std_avx_fma_version(v, i, map, b, y, k_begin, k_end); return;
    case KernelBuild::Avx: vec_mulacc_dense_rowmaj_std_avx_version(v, i, map, b, y, k_begin, k_end); return;
    case KernelBuild::Baseline: break;
    }
    build_baseline::row_body(v, i, map, b.data(), b.size(), y.data(), y.size(), k_begin, k_end);
}

/// The row kernel restricted to entries with position in [k_begin, k_end).
template <class Layout_, class Map_>
void vec_range(const Layout_& v, std::size_t i, const Map_& map, DenseView<const double> b, VecView<double> y,
               std::size_t k_begin, std::size_t k_end) {
    if (v.len() != b.rows) {
        throw DimensionMismatch();
    }
    if (b.row_major_contiguous() && y.contiguous()) {
        vec_std_range(v, i, map, std::span<const double>(b.data, b.rows * b.cols), std::span<double>(y.data, y.len),
                      k_begin, k_end);
        return;
    }
    const std::size_t n = y.len < b.cols ? y.len : b.cols;
    auto fn = [&](std::size_t k, std::uint32_t x) {
        const double w = static_cast<double>(map.apply(static_cast<typename Map_::Input>(x), i, k));
        const VecView<const double> bk = b.row(k);
        for (std::size_t c = 0; c < n; ++c) {
            const double prod = w * bk[c];
            y[c] = y[c] + prod;
        }
    };
    walk_base::walk(v, k_begin, k_end, fn);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Column kernels (A a transposed view)
// ---------------------------------------------------------------------------

namespace detail {

template <class Layout_, class Map_>
void colvec_std_range(const Layout_& v, std::size_t j, const Map_& map, std::span<const double> x, std::span<double> c,
                      std::size_t k_begin, std::size_t k_end);

template <class Layout_, class Map_>
void colvec_range(const Layout_& v, std::size_t j, const Map_& map, VecView<const double> x, DenseView<double> c,
                  std::size_t k_begin, std::size_t k_end);

} // namespace detail

/// Contiguous column kernel built for AVX with FMA (multiply, then add; no
/// fused multiply-add). Only for processors that have both.
/// @param v  stored vector of logical column j (any layout)
/// @param x  row j of B, p = x.size() consecutive doubles
/// @param c  C as one flat row-major run; row k is c[k·p .. k·p+p)
/// @param k_begin, k_end  only entries with position in [k_begin, k_end); all
///                        by default
template <class Layout_, class Map_>
__attribute__((target("avx,fma"))) void
colvec_mulacc_dense_rowmaj_std_avx_fma_version(const Layout_& v, std::size_t j, const Map_& map,
                                               std::span<const double> x, std::span<double> c, std::size_t k_begin = 0,
                                               std::size_t k_end = std::numeric_limits<std::size_t>::max()) {
    detail::build_avx_fma::col_body(v, j, map, x.data(), x.size(), c.data(), c.size(), k_begin, k_end);
}

/// Contiguous column kernel built for AVX. Only for processors with AVX.
template <class Layout_, class Map_>
__attribute__((target("avx"))) void
colvec_mulacc_dense_rowmaj_std_avx_version(const Layout_& v, std::size_t j, const Map_& map, std::span<const double> x,
                                           std::span<double> c, std::size_t k_begin = 0,
                                           std::size_t k_end = std::numeric_limits<std::size_t>::max()) {
    detail::build_avx::col_body(v, j, map, x.data(), x.size(), c.data(), c.size(), k_begin, k_end);
}

/// Contiguous column kernel: c[k·p + i] += apply(x_k, k, j) × x[i] for every
/// non-zero entry (k, x_k) of v. Picks the processor build.
/// @throws IndexOutOfRange when a row k lies beyond c.
template <class Layout_, class Map_>
void colvec_mulacc_dense_rowmaj_std(const Layout_& v, std::size_t j, const Map_& map, std::span<const double> x,
                                    std::span<double> c) {
    detail::colvec_std_range(v, j, map, x, c, 0, v.len());
}

/// Column kernel: C[k, :] += apply(x_k, k, j) × x for every non-zero entry
/// (k, x_k) of v.
/// @throws DimensionMismatch when v's length differs from C's row count
///         (before anything is written).
template <class Layout_, class Map_>
void colvec_mulacc_dense_rowmaj(const Layout_& v, std::size_t j, const Map_& map, VecView<const double> x,
                                DenseView<double> c) {
    detail::colvec_range(v, j, map, x, c, 0, v.len());
}

namespace detail {

template <class Layout_, class Map_>
void colvec_std_range(const Layout_& v, std::size_t j, const Map_& map, std::span<const double> x, std::span<double> c,
                      std::size_t k_begin, std::size_t k_end) {
    switch (active_kernel_build()) {
    case KernelBuild::AvxFma: colvec_mulacc_dense_rowmaj_std_avx_fma_version(v, j, map, x, c, k_begin, k_end); return;
    case KernelBuild::Avx: colvec_mulacc_dense_rowmaj_std_avx_version(v, j, map, x, c, k_begin, k_end); return;
    case KernelBuild::Baseline: break;
    }
    build_baseline::col_body(v, j, map, x.data(), x.size(), c.data(), c.size(), k_begin, k_end);
}

/// The column kernel restricted to entries with position in [k_begin, k_end).
template <class Layout_, class Map_>
void colvec_range(const Layout_& v, std::size_t j, const Map_& map, VecView<const double> x, DenseView<double> c,
                  std::size_t k_begin, std::size_t k_end) {
    if (v.len() != c.rows) {
        throw DimensionMismatch();
    }
    if (x.contiguous() && c.row_major_contiguous()) {
        colvec_std_range(v, j, map, std::span<const double>(x.data, x.len), std::span<double>(c.data, c.rows * c.cols),
                         k_begin, k_end);
        return;
    }
    const std::size_t n = x.len < c.cols ? x.len : c.cols;
    auto fn = [&](std::size_t k, std::uint32_t count) {
        const double w = static_cast<double>(map.apply(static_cast<typename Map_::Input>(count), k, j));
        const VecView<double> ck = c.row(k);
        for (std::size_t i = 0; i < n; ++i) {
            const double prod = w * x[i];
            ck[i] = ck[i] + prod;
        }
    };
    walk_base::walk(v, k_begin, k_end, fn);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

namespace detail {

/// Prefetches what a walk of `v` from position `begin` reads first: with
/// `data` clear only the block table entry that locates it (sparse layouts),
/// with `data` set the codes and low bytes it starts at (which needs the
/// table entry, prefetched by an earlier call).
inline void prefetch_piece(const AdaptiveVec& v, std::size_t begin, bool data) {
    v.visit([&](const auto& layout) {
        using L = std::decay_t<decltype(layout)>;
        if constexpr (std::is_same_v<L, Sparse4> || std::is_same_v<L, Sparse8>) {
            const auto offsets = layout.block_offsets();
            const std::size_t block = begin / 256;
            if (block >= offsets.size()) {
                return;
            }
            if (!data) {
                _mm_prefetch(reinterpret_cast<const char*>(offsets.data() + block), _MM_HINT_T0);
                return;
            }
            const std::size_t slot = offsets[block];
            if (slot < layout.low_bytes().size()) {
                _mm_prefetch(reinterpret_cast<const char*>(layout.low_bytes().data() + slot), _MM_HINT_T0);
                const auto codes = layout.values().codes();
                const std::size_t byte = std::is_same_v<L, Sparse4> ? slot / 2 : slot;
                _mm_prefetch(reinterpret_cast<const char*>(codes.data() + std::min(byte, codes.size() - 1)),
                             _MM_HINT_T0);
            }
        } else if constexpr (std::is_same_v<L, Dense4>) {
            if (data && begin / 2 < layout.codes().size()) {
                _mm_prefetch(reinterpret_cast<const char*>(layout.codes().data() + begin / 2), _MM_HINT_T0);
            }
        } else {
            if (data && begin < layout.codes().size()) {
                _mm_prefetch(reinterpret_cast<const char*>(layout.codes().data() + begin), _MM_HINT_T0);
            }
        }
    });
}

} // namespace detail

/// C := C + A·B.
/// @param a  sparse matrix, stored by rows or a transposed view
/// @param b  dense operand with a.cols() rows, any strides
/// @param c  dense result with a.rows() rows and b.cols columns, any strides
/// @throws DimensionMismatch ("Dimension mismatch") when the shapes do not
///         fit; checked first, even when A has no stored vectors, and before
///         anything is written.
template <class Map_>
void mat_densemat_mult(const AdaptiveMat<Map_>& a, DenseView<const double> b, DenseView<double> c) {
    if (a.cols() != b.rows || a.rows() != c.rows || b.cols != c.cols) {
        throw DimensionMismatch();
    }
    const auto vectors = a.vectors();
    if (vectors.empty()) {
        return;
    }
    // Every stored vector has the length the shape gives it (checked when the
    // matrix was built), so no kernel can stop part-way on a length check.
    const Map_& map = a.map();
    const std::size_t work = detail::stored_entries(vectors) * (b.cols > 0 ? b.cols : 1);
    const bool parallel = work > detail::serial_work_limit && b.cols > 0;
    if (!a.transposed()) {
        // Rows of B are read in tiles that stay in the core's cache while
        // every row of the task adds its entries from that tile; each row of
        // C still receives its contributions in ascending column of A.
        const std::size_t tile = detail::cache_tile(b.cols, b.rows, detail::row_tile_bytes);
        const std::size_t grain = detail::row_grain(vectors.size(), parallel);
        detail::run_chunks(vectors.size(), grain, parallel, [&](std::size_t first, std::size_t last) {
            for (std::size_t k0 = 0; k0 < b.rows; k0 += tile) {
                const std::size_t k1 = std::min(b.rows, k0 + tile);
                for (std::size_t i = first; i < last; ++i) {
                    // The rows' stored data is read a tile-sized piece at a
                    // time, which the hardware does not foresee: ask for the
                    // pieces of the next rows ahead.
                    if (i + 4 < last) {
                        detail::prefetch_piece(vectors[i + 4], k0, false);
                    }
                    if (i + 2 < last) {
                        detail::prefetch_piece(vectors[i + 2], k0, true);
                    }
                    vectors[i].visit(
                        [&](const auto& layout) { detail::vec_range(layout, i, map, b, c.row(i), k0, k1); });
                }
            }
        });
    } else {
        // Rows of C are updated in tiles that stay in cache while every stored
        // vector adds its entries for that tile, in ascending j.
        const std::size_t tile = detail::cache_tile(c.cols, c.rows, detail::column_tile_bytes);
        detail::run_position_ranges(c.rows, parallel, tile, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = 0; j < vectors.size(); ++j) {
                vectors[j].visit(
                    [&](const auto& layout) { detail::colvec_range(layout, j, map, b.row(j), c, begin, end); });
            }
        });
    }
}

/// The same for Eigen operands (any dense object with direct memory access,
/// e.g. RowMatrix, ColMatrix, Eigen::Map, blocks and transposes of those).
template <class Map_, class DerivedB_, class DerivedC_>
void mat_densemat_mult(const AdaptiveMat<Map_>& a, const Eigen::DenseBase<DerivedB_>& b,
                       Eigen::DenseBase<DerivedC_>& c) {
    mat_densemat_mult(a, view_of(b), mutable_view_of(c));
}

} // namespace kompa
