/*
 * Clusters rows in three stages: input checks, seeding that draws well-spread rows as first means,
 * and alternating assignment and averaging until nothing moves. The distance passes run in
 * parallel with one result slot per row, while random draws, sums over rows and averages stay
 * serial in row order, which keeps the floating-point results independent of the thread count. The
 * seeding carries each row's distance to its nearest chosen mean from round to round. The cancel
 * callback is polled between rounds, outside the parallel passes.
 */
#include "tessik/rkm/kmeans.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/core/pcg.h"
#include "tessik/merge_clusters/merge_clusters.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessik::rkm {

namespace {

/// Squared distance between row a of `x` and row b of `y`, in column order.
double squared_distance(const DenseMat& x, Eigen::Index a, const DenseMat& y, Eigen::Index b) {
    // The column count is taken from x alone, so y must have at least as many columns.
    double sum = 0.0;
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        const double diff = x(a, j) - y(b, j);
        sum += diff * diff;
    }
    return sum;
}

/// Calls body(i) for every row on the pool; each row's work is independent,
/// so the result does not depend on the split.
template <class Body_>
void for_rows(Eigen::Index n, Body_&& body) {
    // Ranges of 1024 rows or fewer are not split further, which keeps scheduling cost small. The
    // body runs concurrently for different rows and so may write only to what belongs to its own
    // row.
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<Eigen::Index>(0, n, 1024),
                              [&](const oneapi::tbb::blocked_range<Eigen::Index>& range) {
                                  for (Eigen::Index i = range.begin(); i < range.end(); ++i) {
                                      body(i);
                                  }
                              });
}

/// The seeding generator's start state.
core::Pcg128 seeding_generator() { return core::Pcg128(0x0CD795EE171A6E5CULL, 0x0BC33785378FB067ULL); }

/// floor((dist / sum) · (2^32 - 1)) clamped to 32 bits; NaN gives 0.
std::uint32_t weight_of(double dist, double sum) {
    // For example, dist 1 of sum 4 gives floor(1073741823.75) = 1073741823, a quarter of the
    // 32-bit range.
    const double w = std::floor((dist / sum) * 4294967295.0);
    // The negated comparison also catches NaN, which 0 / 0 produces when all distances are zero; w
    // <= 0.0 would let it through to the cast.
    if (!(w > 0.0)) {
        return 0;
    }
    // Reached when one row holds the whole sum. Converting a double beyond the 32-bit range would
    // be undefined behaviour, so the limit is returned directly.
    if (w >= 4294967295.0) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(w);
}

} // namespace

std::vector<double> closest_distance(const DenseMat& means, const DenseMat& data) {
    std::vector<double> out(static_cast<std::size_t>(data.rows()));
    for_rows(data.rows(), [&](Eigen::Index i) {
        double best = squared_distance(data, i, means, 0);
        for (Eigen::Index c = 1; c < means.rows(); ++c) {
            best = std::min(best, squared_distance(data, i, means, c));
        }
        out[static_cast<std::size_t>(i)] = best;
    });
    return out;
}

std::vector<std::size_t> calculate_clusters(const DenseMat& data, const DenseMat& means) {
    std::vector<std::size_t> out(static_cast<std::size_t>(data.rows()));
    for_rows(data.rows(), [&](Eigen::Index i) {
        std::size_t best = 0;
        double best_d = squared_distance(data, i, means, 0);
        for (Eigen::Index c = 1; c < means.rows(); ++c) {
            const double d = squared_distance(data, i, means, c);
            // The strict comparison leaves a tie with the mean seen first, which has the lower
            // index.
            if (d < best_d) {
                best = static_cast<std::size_t>(c);
                best_d = d;
            }
        }
        out[static_cast<std::size_t>(i)] = best;
    });
    return out;
}

DenseMat calculate_means(const DenseMat& data, const std::vector<std::size_t>& clusters, const DenseMat& old_means,
                         std::size_t k) {
    // The zeros are the start of the running average: a cluster's first row gives (0·0 + x) / 1 =
    // x. Rows 1, 3, 5 then lead to 1, (1·1 + 3) / 2 = 2 and (2·2 + 5) / 3 = 3.
    DenseMat means = DenseMat::Zero(old_means.rows(), old_means.cols());
    std::vector<std::uint32_t> counts(k, 0);
    for (Eigen::Index i = 0; i < data.rows(); ++i) {
        const std::size_t c = clusters[static_cast<std::size_t>(i)];
        // The count before this row is needed for all columns, so it is raised only after the
        // inner loop. The cluster index must be below both k and the row count of old_means.
        const double count = counts[c];
        const auto row = static_cast<Eigen::Index>(c);
        for (Eigen::Index j = 0; j < data.cols(); ++j) {
            means(row, j) = (means(row, j) * count + data(i, j)) / (count + 1.0);
        }
        ++counts[c];
    }
    return means;
}

DenseMat seed_means(const DenseMat& data, std::size_t k, const CancelCheck& cancel) {
    const auto n = static_cast<std::size_t>(data.rows());
    // For k = 3, ln 3 is about 1.1, giving 3 trials; for k = 100 it is about 4.6, giving 6.
    const std::size_t trials = 2 + static_cast<std::size_t>(std::floor(std::log(static_cast<double>(k))));
    core::Pcg128 rng = seeding_generator();
    DenseMat means = DenseMat::Zero(static_cast<Eigen::Index>(k), data.cols());
    means.row(0) = data.row(static_cast<Eigen::Index>(rng.uniform_below_u64(n)));
    // dist is closest_distance to the means chosen so far, kept up to date
    // one mean at a time (a minimum is exact, so this equals recomputing it).
    std::vector<double> dist = closest_distance(means.topRows(1), data);
    // Holds the upper bounds of all rows but the last, whose bound is the total itself. Weights 2,
    // 0, 3 give the bounds 2, 2 and the total 5.
    std::vector<std::uint32_t> cumulative(n > 0 ? n - 1 : 0);
    for (std::size_t c = 1; c < k; ++c) {
        check_cancel(cancel);
        double sum = 0.0;
        for (const double d : dist) {
            sum += d;
        }
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            total += weight_of(dist[i], sum); // wraps as 32-bit arithmetic does
            if (i + 1 < n) {
                cumulative[i] = total;
            }
        }
        // Once all rows lie on chosen means, the sum is 0 and so are the weights. This must be
        // tested before a number below total is drawn.
        if (total == 0) {
            throw QueryError(fmt::format("k-means: fewer distinct cells than the {} clusters asked for", k));
        }
        std::size_t chosen = 0;
        double chosen_potential = 0.0;
        std::vector<double> chosen_dist;
        for (std::size_t t = 0; t < trials; ++t) {
            const std::uint32_t r = rng.uniform_below_u32(total);
            // Finds the first bound strictly above r, so a row is hit in proportion to its weight
            // and a row of weight 0 is skipped. With bounds 2, 2 and total 5, r = 1 gives row 0,
            // while r = 2 runs past the end and gives row 2.
            const auto candidate = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), r) -
                                                            cumulative.begin());
            std::vector<double> cand = closest_distance(data.row(static_cast<Eigen::Index>(candidate)), data);
            double potential = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                // After this, cand holds the distances as they would be with the candidate added,
                // and their sum is what the trials compete on.
                cand[i] = std::min(dist[i], cand[i]);
                potential += cand[i];
            }
            // The first trial is taken unconditionally so that chosen_dist is filled; later ones
            // must be strictly better, so ties keep the earlier draw.
            if (t == 0 || potential < chosen_potential) {
                chosen = candidate;
                chosen_potential = potential;
                chosen_dist = std::move(cand);
            }
        }
        means.row(static_cast<Eigen::Index>(c)) = data.row(static_cast<Eigen::Index>(chosen));
        dist = std::move(chosen_dist);
    }
    return means;
}

LloydResult lloyd(const DenseMat& data, DenseMat means, const CancelCheck& cancel) {
    const auto k = static_cast<std::size_t>(means.rows());
    LloydResult out;
    // The first iteration runs without a cancel check. From here on, out.means are the averages of
    // out.clusters, also when the iteration limit ends the loop, though some rows may then have a
    // nearer mean.
    out.clusters = calculate_clusters(data, means);
    out.means = calculate_means(data, out.clusters, means, k);
    out.iterations = 1;
    while (out.iterations < kMaxLloydIterations && out.means != means) {
        check_cancel(cancel);
        std::vector<std::size_t> clusters = calculate_clusters(data, out.means);
        // The previous means are saved before out.means is overwritten, since the loop condition
        // compares the two.
        means = out.means;
        if (clusters == out.clusters) {
            // The same assignments give the same means again.
            break;
        }
        out.clusters = std::move(clusters);
        out.means = calculate_means(data, out.clusters, means, k);
        ++out.iterations;
    }
    return out;
}

std::vector<std::int16_t> run_kmeans(const DenseMat& data, std::size_t k, const CancelCheck& cancel) {
    log::info(kLogTarget, "running k-means");
    const auto n = static_cast<std::size_t>(data.rows());
    if (k < 2) {
        throw QueryError(fmt::format("k-means needs at least 2 clusters, not {}", k));
    }
    // Tested before the row count, so a k that is too large in itself is reported as such even for
    // little data.
    if (k > kMaxClusters) {
        throw QueryError(fmt::format("k-means supports at most {} clusters, not {}", kMaxClusters, k));
    }
    if (n < k) {
        throw QueryError(fmt::format("k-means needs at least as many cells as clusters: {} cells, {} clusters", n, k));
    }
    // A row with NaN would lose every distance comparison, silently stay in cluster 0 and spoil
    // that mean.
    if (!data.allFinite()) {
        throw QueryError("k-means: the input has a value that is not finite");
    }
    const LloydResult result = lloyd(data, seed_means(data, k, cancel), cancel);
    log::info(kLogTarget, fmt::format("k-means result: [{}, {}], cluster labels: {}", result.means.rows(),
                                      result.means.cols(), result.clusters.size()));
    std::vector<std::int16_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Indices are below k, which is at most 32768, so the largest is 32767 and fits.
        labels[i] = static_cast<std::int16_t>(result.clusters[i]);
    }
    return merge_clusters::relabel_by_size(std::move(labels));
}

} // namespace tessik::rkm
