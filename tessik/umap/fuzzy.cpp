/*
 * Turns a table of neighbour distances into a symmetric weighted graph. Each row first gets an
 * offset and a bandwidth, found by bisection so that its summed memberships approach log2(k).
 * These scale the distances into directed strengths between 0 and 1, and the last step blends the
 * union and the intersection of the two directions. The steps run in that order, each on the
 * previous one's result.
 */
#include "tessik/umap/fuzzy.h"

#include "tessik/core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tessik::umap {

Smoothing smooth_knn_dist(const KnnResult& knn, double local_connectivity) {
    const std::size_t n = knn.n;
    const std::size_t k = knn.k;
    const double target = std::log2(static_cast<double>(k));
    Smoothing out;
    out.rho.assign(n, 0.0);
    out.sigma.assign(n, 0.0);
    double mean_all = 0.0;
    for (double d : knn.distances) {
        mean_all += d;
    }
    mean_all /= static_cast<double>(knn.distances.size());
    const double whole = std::floor(local_connectivity);
    const double frac = local_connectivity - whole;
    const auto m = static_cast<std::size_t>(whole);
    std::vector<double> positive;
    positive.reserve(k);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = knn.distances.data() + i * k;
        positive.clear();
        for (std::size_t j = 0; j < k; ++j) {
            if (row[j] > 0.0) {
                positive.push_back(row[j]);
            }
        }
        double rho = 0.0;
        if (static_cast<double>(positive.size()) >= local_connectivity) {
            if (m > 0) {
                // Rows are sorted nearest first, so `positive` ascends. With local_connectivity
                // 1.5 and positives 0.2 and 0.4, rho is 0.2 + 0.5·0.2 = 0.3; the size test above
                // guarantees that positive[m] exists when a fraction remains.
                rho = positive[m - 1];
                if (frac > 1e-5) {
                    rho += frac * (positive[m] - positive[m - 1]);
                }
            } else {
                rho = frac * positive[0];
            }
        } else if (!positive.empty()) {
            // Too few positive distances: the largest one serves. A row of zeros keeps rho at 0.
            rho = *std::max_element(positive.begin(), positive.end());
        }
        double lo = 0.0;
        double hi = DBL_MAX;
        double mid = 1.0;
        for (int iter = 0; iter < 64; ++iter) {
            double s = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                const double excess = row[j] - rho;
                s += std::exp(-(excess > 0.0 ? excess : 0.0) / mid);
            }
            if (std::fabs(s - target) < 1e-5) {
                break;
            }
            // s grows with mid. Until an upper bound is known mid doubles (1, 2, 4); once 4 proves
            // too large, the next try is 3.
            if (s > target) {
                hi = mid;
                mid = lo + (hi - lo) / 2.0;
            } else {
                lo = mid;
                mid = hi == DBL_MAX ? mid * 2.0 : mid + (hi - mid) / 2.0;
            }
        }
        double mean = mean_all;
        if (rho > 0.0) {
            mean = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                mean += row[j];
            }
            mean /= static_cast<double>(k);
        }
        out.rho[i] = rho;
        // The floor matters when no bandwidth reaches the target. Four distances of 0.5 with rho
        // 0.5 give s = 4 against a target of 2, so mid halves 64 times to almost nothing and sigma
        // becomes 0.001·0.5 = 0.0005.
        out.sigma[i] = 0.001 * mean > mid ? 0.001 * mean : mid;
    }
    return out;
}

SparseMat compute_membership_strengths(const KnnResult& knn, const Smoothing& smoothing) {
    const std::size_t n = knn.n;
    const std::size_t k = knn.k;
    std::vector<Eigen::Triplet<double, std::int64_t>> triplets;
    triplets.reserve(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint64_t p = knn.indices[i * k + j];
            if (p == kNoNeighbor) {
                continue;
            }
            const double delta = knn.distances[i * k + j];
            double v = 0.0;
            if (p != i) {
                const double excess = delta - smoothing.rho[i];
                // Neighbours within rho get full strength, and testing sigma for 0 avoids a
                // division by zero. An excess equal to sigma gives about 0.37.
                v = (excess <= 0.0 || smoothing.sigma[i] == 0.0) ? 1.0 : std::exp(-excess / smoothing.sigma[i]);
            }
            triplets.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(p), v);
        }
    }
    SparseMat a(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    a.setFromTriplets(triplets.begin(), triplets.end());
    return a;
}

SparseMat fuzzy_union(const SparseMat& a, double set_op_mix_ratio) {
    // Eigen does not combine sparse operands of different storage orders, so the transpose is
    // copied into the same type first.
    const SparseMat at = a.transpose();
    const SparseMat prod = a.cwiseProduct(at).pruned();
    const SparseMat sum = SparseMat(a + at).pruned();
    const SparseMat diff = SparseMat(sum - prod).pruned();
    // Strengths 0.6 and 0.5 have product 0.3 and union 0.8; a ratio of 1 gives 0.8, 0 gives 0.3
    // and 0.5 gives 0.55. At ratio 0 an edge present in one direction disappears.
    const SparseMat left = SparseMat(set_op_mix_ratio * diff).pruned();
    const SparseMat right = SparseMat((1.0 - set_op_mix_ratio) * prod).pruned();
    SparseMat g = SparseMat(left + right).pruned();
    // make_edges walks the raw value array up to nonZeros(), which needs the entries packed
    // without gaps.
    g.makeCompressed();
    log::info("umap::fuzzy", fmt::format(">>>>>>non_zero rows counts {}", g.nonZeros()));
    return g;
}

} // namespace tessik::umap
