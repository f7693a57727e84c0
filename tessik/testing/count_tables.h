#pragma once

// Small count matrices for the tests of the sSeq functions and of their
// callers, built from dense tables in both storage orientations.

#include "kompa/adaptive_mat.h"
#include "kompa/adaptive_vec.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tessik::testing {

/// A dense table of counts: table[feature][cell].
using CountTable = std::vector<std::vector<std::uint32_t>>;

namespace detail {

inline std::vector<kompa::AdaptiveVec> vectors_of(const CountTable& table, bool by_cells) {
    const std::size_t rows = table.size();
    const std::size_t cols = rows == 0 ? 0 : table[0].size();
    const std::size_t outer = by_cells ? cols : rows;
    const std::size_t inner = by_cells ? rows : cols;
    std::vector<kompa::AdaptiveVec> vectors;
    vectors.reserve(outer);
    for (std::size_t i = 0; i < outer; ++i) {
        std::vector<std::uint32_t> values;
        std::vector<std::uint32_t> positions;
        for (std::size_t j = 0; j < inner; ++j) {
            const std::uint32_t x = by_cells ? table[j][i] : table[i][j];
            if (x != 0) {
                values.push_back(x);
                positions.push_back(static_cast<std::uint32_t>(j));
            }
        }
        vectors.emplace_back(inner, values, positions);
    }
    return vectors;
}

} // namespace detail

/// Features as stored rows.
inline kompa::CountMatrix by_features(const CountTable& table) {
    const std::size_t cols = table.empty() ? 0 : table[0].size();
    return kompa::CountMatrix(table.size(), cols, detail::vectors_of(table, false));
}

/// Cells as stored rows; kompa::t of it is the features x cells view stored
/// by columns.
inline kompa::CountMatrix by_cells(const CountTable& table) {
    const std::size_t cols = table.empty() ? 0 : table[0].size();
    return kompa::CountMatrix(cols, table.size(), detail::vectors_of(table, true));
}

/// A seeded table with mostly small counts and a share of zeros.
inline CountTable random_table(std::size_t features, std::size_t cells, double density, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    CountTable table(features, std::vector<std::uint32_t>(cells, 0));
    for (auto& row : table) {
        for (auto& x : row) {
            if (u(rng) < density) {
                x = 1 + static_cast<std::uint32_t>(rng() % 12);
            }
        }
    }
    return table;
}

} // namespace tessik::testing
