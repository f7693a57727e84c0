#pragma once

// Per-row statistics of an AdaptiveMat, in either storage orientation. They
// always follow the logical rows and columns, give bit-identical results for
// a matrix stored by rows and the same matrix held as a transposed view of its
// columns (each row's values are added in ascending column order in both),
// and do not depend on the number of threads.
//
// Statistics are population statistics (divisor n). Column lists are
// ascending lists of column indices; a column listed k times counts k times
// in every statistic and orientation.

#include "kompa/adaptive_mat.h"
#include "kompa/detail/parallel.h"
#include "kompa/errors.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kompa {

/// Per-row sums over two column lists (sum_rows_dual).
struct DualSums {
    std::vector<std::uint32_t> a; ///< per row, the sum over the columns of list A
    std::vector<std::uint32_t> b; ///< per row, the sum over the columns of list B
};

/// Per-row mean and population variance over a column list (mean_var_rows).
struct MeanVar {
    std::vector<double> mean;
    std::vector<double> var;
};

namespace detail {

/// Calls fn(r, c, count) for every stored non-zero count, split over the pool
/// by disjoint logical rows; each row sees its entries in ascending column.
template <class Map_, class Fn_>
void walk_by_rows(const AdaptiveMat<Map_>& m, Fn_&& fn) {
    const auto vectors = m.vectors();
    const bool parallel = stored_entries(vectors) > serial_work_limit;
    if (!m.transposed()) {
        run_chunks(vectors.size(), 16, parallel, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                vectors[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) { fn(r, c, x); });
            }
        });
    } else {
        run_position_ranges(m.rows(), parallel, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = 0; c < vectors.size(); ++c) {
                vectors[c].for_each_nonzero_in(begin, end, [&](std::size_t r, std::uint32_t x) { fn(r, c, x); });
            }
        });
    }
}

/// Checks a column list: every column below `cols`, ascending (repeats
/// allowed).
inline void check_column_list(std::span<const std::size_t> columns, std::size_t cols, const char* what) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] >= cols) {
            throw IndexOutOfRange(std::string(what) + ": column " + std::to_string(columns[i]) + " out of range for " +
                                  std::to_string(cols) + " columns");
        }
        if (i > 0 && columns[i] < columns[i - 1]) {
            throw InvalidInput(std::string(what) + ": column list is not ascending");
        }
    }
}

/// Per-row sums of the mapped values, squared first when Square_.
template <bool Square_, class Map_>
std::vector<double> row_sums(const AdaptiveMat<Map_>& m) {
    std::vector<double> sums(m.rows(), 0.0);
    const Map_& map = m.map();
    walk_by_rows(m, [&](std::size_t r, std::size_t c, std::uint32_t x) {
        const double y = static_cast<double>(map.apply(static_cast<typename Map_::Input>(x), r, c));
        if constexpr (Square_) {
            sums[r] += y * y;
        } else {
            sums[r] += y;
        }
    });
    return sums;
}

} // namespace detail

/// Per logical row, the sum of its values.
template <class Map_>
std::vector<double> sum_axis(const AdaptiveMat<Map_>& m) {
    return detail::row_sums<false>(m);
}

/// Per logical row, its sum divided by the column count (zeros count in the
/// denominator; no columns gives NaN).
template <class Map_>
std::vector<double> mean_axis(const AdaptiveMat<Map_>& m) {
    std::vector<double> sums = detail::row_sums<false>(m);
    const double n = static_cast<double>(m.cols());
    for (double& s : sums) {
        s /= n;
    }
    return sums;
}

/// Per logical row, the sums of its counts over the columns in `a` and over
/// the columns in `b` (a column in both lists counts in both). The map must
/// yield unsigned 32-bit counts (the plain count map). Sums are accumulated in
/// 64 bits.
/// @throws IndexOutOfRange when a listed column is not below cols();
///         InvalidInput when a list is not ascending; SumOverflow when a sum
///         exceeds 4294967295.
template <class Map_>
DualSums sum_rows_dual(const AdaptiveMat<Map_>& m, std::span<const std::size_t> a, std::span<const std::size_t> b) {
    static_assert(std::is_same_v<typename Map_::Output, std::uint32_t>, "sum_rows_dual sums 32-bit counts");
    detail::check_column_list(a, m.cols(), "sum_rows_dual");
    detail::check_column_list(b, m.cols(), "sum_rows_dual");
    const std::size_t rows = m.rows();
    std::vector<std::uint64_t> sa(rows, 0), sb(rows, 0);
    const Map_& map = m.map();
    const auto vectors = m.vectors();
    const bool parallel = detail::stored_entries(vectors) > detail::serial_work_limit;
    if (!m.transposed()) {
        detail::run_chunks(rows, 16, parallel, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                std::size_t ia = 0, ib = 0;
                vectors[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) {
                    while (ia < a.size() && a[ia] < c) {
                        ++ia;
                    }
                    while (ib < b.size() && b[ib] < c) {
                        ++ib;
                    }
                    if ((ia < a.size() && a[ia] == c) || (ib < b.size() && b[ib] == c)) {
                        const std::uint64_t y = map.apply(static_cast<typename Map_::Input>(x), r, c);
                        for (; ia < a.size() && a[ia] == c; ++ia) {
                            sa[r] += y;
                        }
                        for (; ib < b.size() && b[ib] == c; ++ib) {
                            sb[r] += y;
                        }
                    }
                });
            }
        });
    } else {
        detail::run_position_ranges(rows, parallel, [&](std::size_t begin, std::size_t end) {
            // Walk the merged ascending sequence of both lists; a column
            // listed k times in a list adds its vector k times to that list.
            std::size_t ia = 0, ib = 0;
            while (ia < a.size() || ib < b.size()) {
                const std::size_t c = (ib >= b.size() || (ia < a.size() && a[ia] <= b[ib])) ? a[ia] : b[ib];
                std::uint64_t ka = 0, kb = 0;
                for (; ia < a.size() && a[ia] == c; ++ia) {
                    ++ka;
                }
                for (; ib < b.size() && b[ib] == c; ++ib) {
                    ++kb;
                }
                vectors[c].for_each_nonzero_in(begin, end, [&](std::size_t r, std::uint32_t x) {
                    const std::uint64_t y = map.apply(static_cast<typename Map_::Input>(x), r, c);
                    sa[r] += ka * y;
                    sb[r] += kb * y;
                });
            }
        });
    }
    DualSums out{std::vector<std::uint32_t>(rows), std::vector<std::uint32_t>(rows)};
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t r = 0; r < rows; ++r) {
        if (sa[r] > limit || sb[r] > limit) {
            throw SumOverflow("sum_rows_dual: the sum of row " + std::to_string(r) + " exceeds the 32-bit range (" +
                              std::to_string(std::max(sa[r], sb[r])) + ")");
        }
        out.a[r] = static_cast<std::uint32_t>(sa[r]);
        out.b[r] = static_cast<std::uint32_t>(sb[r]);
    }
    return out;
}

/// Per logical row, the mean and the population variance (s2/n - mean²) of
/// its values over the listed columns, n being the length of the list. An
/// empty list gives NaN for both.
/// @throws IndexOutOfRange when a listed column is not below cols();
///         InvalidInput when the list is not ascending.
template <class Map_>
MeanVar mean_var_rows(const AdaptiveMat<Map_>& m, std::span<const std::size_t> columns) {
    detail::check_column_list(columns, m.cols(), "mean_var_rows");
    const std::size_t rows = m.rows();
    std::vector<double> s1(rows, 0.0), s2(rows, 0.0);
    const Map_& map = m.map();
    const auto vectors = m.vectors();
    const bool parallel = detail::stored_entries(vectors) > detail::serial_work_limit;
    auto add = [&](std::size_t r, std::size_t c, std::uint32_t x) {
        const double y = static_cast<double>(map.apply(static_cast<typename Map_::Input>(x), r, c));
        s1[r] += y;
        s2[r] += y * y;
    };
    if (!m.transposed()) {
        detail::run_chunks(rows, 16, parallel, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                std::size_t i = 0;
                vectors[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) {
                    while (i < columns.size() && columns[i] < c) {
                        ++i;
                    }
                    // Every occurrence of a repeated column counts, as it does
                    // in column storage and in n.
                    for (; i < columns.size() && columns[i] == c; ++i) {
                        add(r, c, x);
                    }
                });
            }
        });
    } else {
        detail::run_position_ranges(rows, parallel, [&](std::size_t begin, std::size_t end) {
            for (const std::size_t c : columns) {
                vectors[c].for_each_nonzero_in(begin, end, [&](std::size_t r, std::uint32_t x) { add(r, c, x); });
            }
        });
    }
    const double n = static_cast<double>(columns.size());
    MeanVar out{std::move(s1), std::move(s2)};
    for (std::size_t r = 0; r < rows; ++r) {
        const double mean = out.mean[r] / n;
        out.var[r] = out.var[r] / n - mean * mean;
        out.mean[r] = mean;
    }
    return out;
}

} // namespace kompa
