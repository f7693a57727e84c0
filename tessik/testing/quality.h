#pragma once

// Test and benchmark helpers for the embeddings: seeded well-separated
// Gaussian blobs and the trustworthiness of an embedding (how well its
// k-neighbourhoods keep to the input's), by brute force.

#include "tessik/core/dense.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace tessik::testing {

/// n points in `dims` dimensions around `centres` centres (point i belongs to
/// centre i mod centres); centres are spread `separation` apart per
/// coordinate, points have unit standard deviation. Seeded and repeatable.
inline DenseMat make_blobs(Eigen::Index n, Eigen::Index dims, int centres, double separation, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    DenseMat centre_pos(centres, dims);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (Eigen::Index c = 0; c < centres; ++c) {
        for (Eigen::Index d = 0; d < dims; ++d) {
            centre_pos(c, d) = uniform(gen) * separation;
        }
    }
    DenseMat x(n, dims);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index d = 0; d < dims; ++d) {
            x(i, d) = centre_pos(i % centres, d) + normal(gen);
        }
    }
    return x;
}

/// Trustworthiness with k neighbours (Euclidean in both spaces):
/// 1 − 2/(n·k·(2n − 3k − 1)) · Σ_i Σ_{j in the embedding's k-neighbourhood of i
/// but not the input's} (rank of j among i's input neighbours − k).
inline double trustworthiness(const DenseMat& input, const DenseMat& embedding, int k) {
    const Eigen::Index n = input.rows();
    const auto sq = [](const DenseMat& m, Eigen::Index a, Eigen::Index b) { return (m.row(a) - m.row(b)).squaredNorm(); };
    double penalty = 0.0;
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    std::vector<Eigen::Index> rank(static_cast<std::size_t>(n));
    std::vector<double> dist(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) {
            dist[static_cast<std::size_t>(j)] = j == i ? -1.0 : sq(input, i, j);
        }
        std::iota(order.begin(), order.end(), Eigen::Index{0});
        std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
            return dist[static_cast<std::size_t>(a)] < dist[static_cast<std::size_t>(b)] ||
                   (dist[static_cast<std::size_t>(a)] == dist[static_cast<std::size_t>(b)] && a < b);
        });
        for (Eigen::Index r = 0; r < n; ++r) {
            rank[static_cast<std::size_t>(order[static_cast<std::size_t>(r)])] = r; // self has rank 0
        }
        for (Eigen::Index j = 0; j < n; ++j) {
            dist[static_cast<std::size_t>(j)] = j == i ? -1.0 : sq(embedding, i, j);
        }
        std::iota(order.begin(), order.end(), Eigen::Index{0});
        std::partial_sort(order.begin(), order.begin() + k + 1, order.end(), [&](Eigen::Index a, Eigen::Index b) {
            return dist[static_cast<std::size_t>(a)] < dist[static_cast<std::size_t>(b)] ||
                   (dist[static_cast<std::size_t>(a)] == dist[static_cast<std::size_t>(b)] && a < b);
        });
        for (int r = 1; r <= k; ++r) {
            const Eigen::Index j = order[static_cast<std::size_t>(r)];
            const Eigen::Index input_rank = rank[static_cast<std::size_t>(j)];
            if (input_rank > k) {
                penalty += static_cast<double>(input_rank - k);
            }
        }
    }
    const double dn = static_cast<double>(n);
    return 1.0 - 2.0 / (dn * k * (2.0 * dn - 3.0 * k - 1.0)) * penalty;
}

} // namespace tessik::testing
