#pragma once

// Log normalisation of a count matrix (features x barcodes) into the lazy,
// centred operator the principal-component analysis decomposes: every
// barcode scaled to a common total, a logarithm of one plus the scaled count,
// every feature centred and scaled to unit variance. Nothing is densified:
// the scaling and the logarithm are value maps evaluated inside the products,
// the centring is a rank-one offset.

#include "kompa/adaptive_mat.h"
#include "kompa/low_rank_offset.h"
#include "kompa/value_maps.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace tessik::normalize {

/// The fixed per-barcode total of use_fixed_target.
inline constexpr double kFixedTarget = 10000.0;

/// log2(1 + x), the logarithm of the median-target normalisation.
inline double log2_1p(double x) { return std::log2(1.0 + x); }
/// ln(1 + x), the logarithm of the fixed-target normalisation.
inline double ln_1p(double x) { return std::log1p(x); }

/// The value map of the normalised counts before centring: the count cast,
/// times its column's factor, through the logarithm; for the plain count maps
/// the values of the small counts are tabulated per column (the same bits,
/// without a logarithm for every stored count in every product).
template <class Map_>
using LogMap =
    kompa::ColumnTabulated<kompa::ComposedMap<kompa::ComposedMap<Map_, kompa::ScaleAxis>, kompa::ScalarMap<>>>;

/// Counts below this are looked up in LogMap's table (limit x barcodes
/// doubles: 12.8 MB for 100,000 barcodes).
inline constexpr std::uint32_t kTabulatedCounts = 16;

/// Whether Map_ gives a count regardless of its row and column, so that a
/// per-column table of LogMap is exact.
template <class Map_>
inline constexpr bool kCoordinateFree =
    std::is_same_v<Map_, kompa::CountMap> || std::is_same_v<Map_, kompa::TransposeMap<kompa::CountMap>>;

/// The operator log_normalize returns.
template <class Map_>
using LogNormalized = kompa::LowRankOffset<kompa::ScaledMap<LogMap<Map_>>>;

/// Per logical column, the sum of its counts in unsigned 32-bit arithmetic
/// that wraps on overflow (implicit zeros add nothing). Runs on the oneTBB
/// pool; wrapping sums do not depend on the order of the additions, so the
/// result is the same for any number of threads.
template <class Map_>
std::vector<std::uint32_t> column_totals(const kompa::AdaptiveMat<Map_>& counts) {
    const std::size_t cols = counts.cols();
    const auto vectors = counts.vectors();
    const Map_& map = counts.map();
    if (counts.transposed()) {
        // Each stored vector is one logical column.
        std::vector<std::uint32_t> totals(cols, 0);
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, cols, 64),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                      for (std::size_t c = range.begin(); c < range.end(); ++c) {
                                          std::uint32_t t = 0;
                                          vectors[c].for_each_nonzero([&](std::size_t r, std::uint32_t x) {
                                              t += static_cast<std::uint32_t>(map.apply(x, r, c));
                                          });
                                          totals[c] = t;
                                      }
                                  });
        return totals;
    }
    oneapi::tbb::enumerable_thread_specific<std::vector<std::uint32_t>> partial(
        [cols] { return std::vector<std::uint32_t>(cols, 0); });
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, vectors.size(), 16),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                  std::vector<std::uint32_t>& t = partial.local();
                                  for (std::size_t r = range.begin(); r < range.end(); ++r) {
                                      vectors[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) {
                                          t[c] += static_cast<std::uint32_t>(map.apply(x, r, c));
                                      });
                                  }
                              });
    std::vector<std::uint32_t> totals(cols, 0);
    for (const std::vector<std::uint32_t>& t : partial) {
        for (std::size_t c = 0; c < cols; ++c) {
            totals[c] += t[c];
        }
    }
    return totals;
}

/// The median of the totals as the normalisation target: with p = (N-1)/2,
/// the totals of rank floor(p) and ceil(p) (ascending), their midpoint
/// rounded down in 32-bit integers, at least 1.0; 1.0 for no totals.
inline double median_target(std::span<const std::uint32_t> totals) {
    if (totals.empty()) {
        return 1.0;
    }
    std::vector<std::uint32_t> sorted(totals.begin(), totals.end());
    const std::size_t lo_rank = (sorted.size() - 1) / 2;
    const std::size_t hi_rank = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(lo_rank), sorted.end());
    const std::uint32_t lo = sorted[lo_rank];
    std::uint32_t hi = lo;
    if (hi_rank != lo_rank) {
        // The next order statistic is the smallest value above the lower one.
        hi = *std::min_element(sorted.begin() + static_cast<std::ptrdiff_t>(hi_rank), sorted.end());
    }
    const std::uint32_t median = lo + (hi - lo) / 2;
    return std::max(static_cast<double>(median), 1.0);
}

/// The normalised, centred and scaled expression matrix of `counts`
/// (features x barcodes, stored by rows or as a transposed view): entry
/// (i, j) is (g(c_ij · T / t_j) - m_i) · s_i with t_j the barcode's total,
/// T = 10000 (use_fixed_target) or the median total, g = log2(1 + x)
/// (use_log2) or ln(1 + x), m_i and s_i = 1/sqrt(v_i) the row's mean and
/// population variance over all barcodes (s_i = 1 when v_i is 0).
/// The operator borrows the stored vectors of `counts`, which must outlive it.
template <class Map_>
LogNormalized<Map_> log_normalize(const kompa::AdaptiveMat<Map_>& counts, bool use_fixed_target, bool use_log2) {
    const std::vector<std::uint32_t> totals = column_totals(counts);
    const double target = use_fixed_target ? kFixedTarget : median_target(totals);
    std::vector<double> factors(totals.size());
    for (std::size_t j = 0; j < totals.size(); ++j) {
        // A total of 0 gives +inf; such a column has no stored value to scale.
        factors[j] = target / static_cast<double>(totals[j]);
    }
    const std::size_t cols = factors.size();
    typename LogMap<Map_>::InnerMap chain(
        kompa::ComposedMap<Map_, kompa::ScaleAxis>(counts.map(), kompa::ScaleAxis(1, std::move(factors))),
        kompa::ScalarMap<>(use_log2 ? &log2_1p : &ln_1p));
    LogMap<Map_> map(std::move(chain), cols, kCoordinateFree<Map_> ? kTabulatedCounts : 0);
    return kompa::scale_and_center(counts.with_map(std::move(map)));
}

} // namespace tessik::normalize
