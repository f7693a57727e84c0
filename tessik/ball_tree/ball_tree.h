#pragma once

// Ball tree over the rows of a dense matrix and the k-nearest-neighbour
// search of graph clustering. Every leaf holds one distinct position (with
// the indices of all rows at it); a branch holds a sphere around everything
// below it. A query walks the tree nearest-first, so it yields rows in
// non-decreasing Euclidean distance and can stop after the first k + 1.
// Log records of the search go to the target "tessik::nn".

#include "tessik/core/dense.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace tessik::ball_tree {

/// The log target of the neighbour search.
inline constexpr const char* kLogTarget = "tessik::nn";

/// n rows x k columns of row indices, row-major; row i lists the neighbours of
/// row i by non-decreasing distance, never i itself. A slot no neighbour
/// fills (only when n <= k) holds kUnfilled.
struct NeighborTable {
    static constexpr std::uint32_t kUnfilled = std::numeric_limits<std::uint32_t>::max();

    std::size_t rows = 0;
    std::size_t k = 0;
    std::vector<std::uint32_t> indices;

    std::uint32_t at(std::size_t row, std::size_t slot) const { return indices[row * k + slot]; }
    std::span<const std::uint32_t> row(std::size_t i) const { return {indices.data() + i * k, k}; }
};

/// The tree over the rows of a matrix; row i carries the value i.
class BallTree {
public:
    /// Builds the tree over every row of `points` (copied; the matrix need
    /// not outlive the tree).
    /// @throws QueryError when a coordinate is not finite or there are more
    ///         than 4294967295 rows.
    explicit BallTree(const DenseMat& points);

    /// Calls visit(value, distance) for the rows by non-decreasing distance
    /// from `query` (d coordinates) until visit returns false or every row
    /// has been visited.
    void query(std::span<const double> query, const std::function<bool(std::uint32_t, double)>& visit) const;

    /// The number of leaves (distinct positions); 0 for an empty tree.
    std::size_t leaf_count() const noexcept;

    /// The values of the leaf at the root when the whole tree is one leaf
    /// (all rows identical), in stored order; empty otherwise.
    std::vector<std::uint32_t> root_leaf_values() const;

    /// Node of the tree: Empty, Leaf or Branch.
    struct Node {
        enum class Kind : std::uint8_t { Empty, Leaf, Branch };
        Kind kind = Kind::Empty;
        /// Leaf: the row holding its position. Branch: the offset of the
        /// sphere's centre in my_centres.
        std::size_t point = 0;
        double radius = 0.0;
        /// Branch: the children's node indices.
        std::uint32_t left = 0, right = 0;
        /// Leaf: its values are my_leaf_values[first, last).
        std::size_t first = 0, last = 0;
    };

private:
    double bound(std::span<const double> query, const Node& node) const;

    std::size_t my_dims = 0;
    std::vector<double> my_points;      // row-major copy of the rows
    std::vector<double> my_centres;     // branch centres, my_dims each
    std::vector<Node> my_nodes;         // my_nodes[0] is the root
    std::vector<std::uint32_t> my_leaf_values;
};

/// The k nearest other rows of every row of `points` (n x d, finite), found
/// with a ball tree on the oneTBB pool. The table is the same for any number
/// of threads.
/// @throws QueryError as BallTree does.
NeighborTable find_neighbors(const DenseMat& points, std::size_t k);

} // namespace tessik::ball_tree
