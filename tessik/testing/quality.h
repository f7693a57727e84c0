#pragma once

// Test and benchmark helpers for the embeddings: seeded well-separated
// Gaussian blobs and the trustworthiness of an embedding (how well its
// k-neighbourhoods keep to the input's), by brute force.

#include "tessik/core/dense.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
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
/// 1 − 2/(n·k·(2n − 3k − 1)) · Σ_i Σ_{j in the embedding's k-neighbourhood of i}
/// max(0, r(i, j) − k), r(i, j) the rank (from 1, ties by index) of j among
/// i's input-space neighbours. Rows are scored in parallel.
inline double trustworthiness(const DenseMat& input, const DenseMat& embedding, int k) {
    const Eigen::Index n = input.rows();
    const auto uk = static_cast<std::size_t>(k);
    std::vector<double> penalty(static_cast<std::size_t>(n), 0.0);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, n), [&](const tbb::blocked_range<Eigen::Index>& range) {
        std::vector<double> din(static_cast<std::size_t>(n));
        std::vector<std::pair<double, Eigen::Index>> demb(static_cast<std::size_t>(n));
        for (Eigen::Index i = range.begin(); i < range.end(); ++i) {
            for (Eigen::Index j = 0; j < n; ++j) {
                din[static_cast<std::size_t>(j)] = (input.row(i) - input.row(j)).squaredNorm();
                demb[static_cast<std::size_t>(j)] = {
                    j == i ? -1.0 : (embedding.row(i) - embedding.row(j)).squaredNorm(), j};
            }
            std::partial_sort(demb.begin(), demb.begin() + static_cast<std::ptrdiff_t>(uk + 1), demb.end());
            double sum = 0.0;
            for (std::size_t r = 1; r <= uk; ++r) {
                const Eigen::Index j = demb[r].second;
                const double dj = din[static_cast<std::size_t>(j)];
                Eigen::Index rank = 1;
                for (Eigen::Index m = 0; m < n; ++m) {
                    const double dm = din[static_cast<std::size_t>(m)];
                    if (m != i && m != j && (dm < dj || (dm == dj && m < j))) {
                        ++rank;
                    }
                }
                if (rank > k) {
                    sum += static_cast<double>(rank - k);
                }
            }
            penalty[static_cast<std::size_t>(i)] = sum;
        }
    });
    double total = 0.0;
    for (double p : penalty) {
        total += p;
    }
    const double dn = static_cast<double>(n);
    return 1.0 - 2.0 / (dn * k * (2.0 * dn - 3.0 * k - 1.0)) * total;
}

} // namespace tessik::testing
