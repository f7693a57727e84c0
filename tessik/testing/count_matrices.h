#pragma once

// Seeded random count matrices in the adaptive sparse forms, for the tests
// of the numeric kernels.

#include "kompa/adaptive_mat.h"
#include "kompa/adaptive_vec.h"
#include "kompa/dense_view.h"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tessik::testing {

/// One row (or column) of stored entries.
struct Entries {
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> values;
};

/// A count drawn mostly small, sometimes at or around the escape codes of
/// every layout (14, 15, 16, 254, 255, 256, 65534, 65535, 65536, 70000), and
/// sometimes 0 (stored zeros).
inline std::uint32_t random_count(std::mt19937_64& rng) {
    static constexpr std::uint32_t special[] = {0, 14, 15, 16, 254, 255, 256, 65534, 65535, 65536, 70000};
    const std::uint32_t pick = static_cast<std::uint32_t>(rng() % 100);
    if (pick < 80) {
        return 1 + static_cast<std::uint32_t>(rng() % 6);
    }
    if (pick < 90) {
        return static_cast<std::uint32_t>(rng() % 300);
    }
    return special[rng() % std::size(special)];
}

/// A rows x cols matrix as row entries, each position stored with
/// probability `density`.
inline std::vector<Entries> random_rows(std::size_t rows, std::size_t cols, double density, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Entries> out(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            if (u(rng) < density) {
                out[r].indices.push_back(static_cast<std::uint32_t>(c));
                out[r].values.push_back(random_count(rng));
            }
        }
    }
    return out;
}

/// The same entries regrouped by column.
inline std::vector<Entries> to_columns(const std::vector<Entries>& rows, std::size_t cols) {
    std::vector<Entries> out(cols);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t k = 0; k < rows[r].indices.size(); ++k) {
            out[rows[r].indices[k]].indices.push_back(static_cast<std::uint32_t>(r));
            out[rows[r].indices[k]].values.push_back(rows[r].values[k]);
        }
    }
    return out;
}

/// Vectors of length `len`, in `layout` or in the chosen one.
inline std::vector<kompa::AdaptiveVec> to_vectors(const std::vector<Entries>& entries, std::size_t len,
                                                  std::optional<kompa::VecLayout> layout = std::nullopt) {
    std::vector<kompa::AdaptiveVec> out;
    out.reserve(entries.size());
    for (const Entries& e : entries) {
        out.push_back(layout ? kompa::AdaptiveVec::with_layout(*layout, len, e.values, e.indices)
                             : kompa::AdaptiveVec(len, e.values, e.indices));
    }
    return out;
}

/// Row-stored count matrix of the entries.
inline kompa::CountMatrix row_matrix(const std::vector<Entries>& rows, std::size_t cols,
                                     std::optional<kompa::VecLayout> layout = std::nullopt) {
    return kompa::CountMatrix(rows.size(), cols, to_vectors(rows, cols, layout));
}

/// The same logical matrix stored by columns (transposed flag set).
inline kompa::CountMatrix column_matrix(const std::vector<Entries>& rows, std::size_t cols,
                                        std::optional<kompa::VecLayout> layout = std::nullopt) {
    return kompa::CountMatrix(rows.size(), cols, to_vectors(to_columns(rows, cols), rows.size(), layout),
                              kompa::CountMap{}, true);
}

/// The matrix densely, values as doubles.
inline kompa::RowMatrix dense_counts(const std::vector<Entries>& rows, std::size_t cols) {
    kompa::RowMatrix d =
        kompa::RowMatrix::Zero(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t k = 0; k < rows[r].indices.size(); ++k) {
            d(static_cast<Eigen::Index>(r), rows[r].indices[k]) = rows[r].values[k];
        }
    }
    return d;
}

/// Bitwise equality of two double arrays of the same shape (NaNs compare by
/// their bits too).
template <class A_, class B_>
bool same_bits(const A_& a, const B_& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) {
        return false;
    }
    for (Eigen::Index r = 0; r < a.rows(); ++r) {
        for (Eigen::Index c = 0; c < a.cols(); ++c) {
            const double x = a(r, c), y = b(r, c);
            if (std::memcmp(&x, &y, sizeof x) != 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace tessik::testing
