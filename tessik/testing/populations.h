#pragma once

// Test aid: count matrices of well-separated cell populations drawn from
// negative-binomial distributions, and the adjusted Rand index to score a
// clustering of them against the populations.

#include "kompa/adaptive_mat.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace tessik::testing {

struct Populations {
    kompa::CountMatrix counts; ///< features x cells
    std::vector<int> truth;    ///< the population of every cell
};

/// `populations` groups of `cells_each` cells over `features` features. Each
/// population has its own block of marker features (negative binomial with
/// mean about 30); every other count has mean about 0.5; 5 failures, seeded.
inline Populations make_populations(std::size_t populations, std::size_t cells_each, std::size_t features,
                                    unsigned seed) {
    std::mt19937_64 gen(seed);
    const std::size_t block = features / (populations + 1);
    std::vector<std::vector<std::uint32_t>> values(features), cols(features);
    Populations out{kompa::CountMatrix(0, 0, {}), {}};
    const std::size_t cells = populations * cells_each;
    for (std::size_t c = 0; c < cells; ++c) {
        const std::size_t p = c / cells_each;
        out.truth.push_back(static_cast<int>(p));
        for (std::size_t f = 0; f < features; ++f) {
            const bool marker = f >= p * block && f < (p + 1) * block;
            // mean = r (1 - q) / q with r = 5 failures
            std::negative_binomial_distribution<int> nb(5, marker ? 5.0 / 35.0 : 5.0 / 5.5);
            const int x = nb(gen);
            if (x > 0) {
                values[f].push_back(static_cast<std::uint32_t>(x));
                cols[f].push_back(static_cast<std::uint32_t>(c));
            }
        }
    }
    std::vector<kompa::AdaptiveVec> rows;
    for (std::size_t f = 0; f < features; ++f) {
        rows.emplace_back(cells, values[f], cols[f]);
    }
    out.counts = kompa::CountMatrix(features, cells, std::move(rows));
    return out;
}

/// The adjusted Rand index of two labelings of the same items (Hubert and
/// Arabie): 1 for identical partitions, about 0 for independent ones.
template <class A_, class B_>
double adjusted_rand_index(const std::vector<A_>& a, const std::vector<B_>& b) {
    std::map<std::pair<long long, long long>, double> table;
    std::map<long long, double> rows, cols;
    for (std::size_t i = 0; i < a.size(); ++i) {
        table[{static_cast<long long>(a[i]), static_cast<long long>(b[i])}] += 1;
        rows[static_cast<long long>(a[i])] += 1;
        cols[static_cast<long long>(b[i])] += 1;
    }
    auto pairs = [](double x) { return x * (x - 1) / 2; };
    double index = 0, sum_a = 0, sum_b = 0;
    for (const auto& [key, n] : table) {
        index += pairs(n);
    }
    for (const auto& [key, n] : rows) {
        sum_a += pairs(n);
    }
    for (const auto& [key, n] : cols) {
        sum_b += pairs(n);
    }
    const double expected = sum_a * sum_b / pairs(static_cast<double>(a.size()));
    const double max_index = (sum_a + sum_b) / 2;
    if (max_index == expected) {
        return 1.0;
    }
    return (index - expected) / (max_index - expected);
}

} // namespace tessik::testing
