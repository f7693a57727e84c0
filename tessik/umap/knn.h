#pragma once

// Exact k-nearest-neighbour search for the UMAP graph: a vantage-point tree
// over the rows, searched for every row in parallel with a bounded candidate
// list ordered by (distance, index).

#include "tessik/core/dense.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tessik::umap {

/// `distance` between two rows, the true metric `search_distance` the tree
/// searches with, and the `correction` that maps a search distance back.
struct Metric {
    enum class Kind { Euclidean, Pearson };
    Kind kind;
    double (*distance)(std::span<const double>, std::span<const double>);
    double (*search_distance)(std::span<const double>, std::span<const double>);
    double (*correction)(double);

    static Metric euclidean();
    static Metric pearson();
};

/// Marks a slot of knn_indices without a neighbour.
inline constexpr std::uint64_t kNoNeighbor = std::numeric_limits<std::uint64_t>::max();

/// The n × k neighbour table: row i lists point i's neighbours nearest first
/// (kNoNeighbor and +∞ in empty slots), the point itself left out.
struct KnnResult {
    std::size_t n = 0;
    std::size_t k = 0;
    std::vector<std::uint64_t> indices;
    std::vector<double> distances;
};

/// The k nearest other rows of every row of `x` (rows searched in parallel;
/// the result does not depend on the split). Distances are the metric's
/// distance (the search distance corrected). Needs k ≥ 1 and fewer than
/// 2^31 − 1 rows.
KnnResult knn_search(const DenseMat& x, std::size_t k, const Metric& metric);

} // namespace tessik::umap
