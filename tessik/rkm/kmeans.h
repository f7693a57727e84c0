#pragma once

// k-means clustering of the rows of a dense matrix (cells x components):
// greedy k-means++ seeding from a fixed-seed PCG generator, then Lloyd
// iterations, and labels renumbered by cluster size. Squared Euclidean
// distances throughout, summed in column order; no square root is taken.
// Log records go to the target "workflow::incremental".

#include "tessik/core/dense.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessik::rkm {

/// The log target of the k-means lines.
inline constexpr const char* kLogTarget = "workflow::incremental";

/// Labels are signed 16-bit, so at most this many clusters.
inline constexpr std::size_t kMaxClusters = 32768;

/// Lloyd iterations stop after this many even when the means still move.
inline constexpr std::size_t kMaxLloydIterations = 300;

/// Per data row, the smallest squared distance to any row of `means` (at
/// least one row), computed on the oneTBB pool.
std::vector<double> closest_distance(const DenseMat& means, const DenseMat& data);

/// Per data row, the index of the nearest mean row, ties to the lower index.
std::vector<std::size_t> calculate_clusters(const DenseMat& data, const DenseMat& means);

/// The mean of every cluster's rows as a running average in row order
/// (mean ← (mean·count + x) / (count + 1)); a cluster without rows gets
/// zeros. The result has the shape of `old_means`, whose values are not read.
DenseMat calculate_means(const DenseMat& data, const std::vector<std::size_t>& clusters, const DenseMat& old_means,
                         std::size_t k);

/// The k-means++ seeds (k x d): a uniformly drawn first row, then each next
/// mean the best of 2 + floor(ln k) candidates drawn with probability
/// proportional to their squared distance from the chosen means.
/// @throws QueryError when every remaining row coincides with a chosen mean
///         (fewer distinct rows than clusters).
/// `cancel` is called before each next mean; what it throws ends the seeding.
DenseMat seed_means(const DenseMat& data, std::size_t k, const CancelCheck& cancel = {});

/// Result of the Lloyd iterations.
struct LloydResult {
    DenseMat means;
    std::vector<std::size_t> clusters;
    std::size_t iterations = 0;
};

/// Lloyd iterations from `means` until the assignments (and so the means) no
/// longer change, at most kMaxLloydIterations. `cancel` is called before each
/// further iteration.
LloydResult lloyd(const DenseMat& data, DenseMat means, const CancelCheck& cancel = {});

/// One label per row of `data` (n cells x d components), 0 .. m-1 with m the
/// number of non-empty clusters, the largest cluster 0; equally large
/// clusters keep the order of their cluster indices. The same data and k
/// always give the same labels, for any number of threads.
/// @throws QueryError when k < 2, k > 32768, n < k, a value is not finite,
///         or there are fewer distinct rows than clusters; and whatever
///         `cancel` throws (called during the seeding and between iterations).
std::vector<std::int16_t> run_kmeans(const DenseMat& data, std::size_t k, const CancelCheck& cancel = {});

} // namespace tessik::rkm
