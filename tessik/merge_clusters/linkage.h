#pragma once

// Complete-linkage clustering of k points given their pairwise distances, by
// the nearest-neighbour chain, and the numbering of its merges into a
// dendrogram.
//
// Condensed distances: the k(k-1)/2 distances of the pairs i < j in the order
// (0,1), (0,2), ..., (0,k-1), (1,2), ..., (k-2,k-1).
//
// Dendrogram: k - 1 merges sorted by distance. Points are the leaves 0 .. k-1;
// the merge at sorted position m creates the node k + m.

#include <cstddef>
#include <vector>

namespace tessik::linkage {

/// One merge of the dendrogram.
struct Merge {
    std::size_t first = 0;  ///< the smaller id of the two merged clusters
    std::size_t second = 0; ///< the larger id
    double distance = 0.0;  ///< complete-linkage distance between them
    std::size_t size = 0;   ///< number of points of the merged cluster
};

/// Position of the distance between points i and j (i != j) in the condensed
/// list of k points.
inline std::size_t condensed_index(std::size_t i, std::size_t j, std::size_t k) {
    if (i > j) {
        const std::size_t t = i;
        i = j;
        j = t;
    }
    return j + (k - 1) * i - i * (i + 1) / 2 - 1;
}

/// Disjoint sets over the 2k - 1 nodes of a dendrogram of k leaves.
class UnionFind {
public:
    /// `nodes` entries, each its own parent with size 1.
    explicit UnionFind(std::size_t nodes);

    /// The root of the set holding `node`.
    std::size_t find(std::size_t node);

    /// Makes `node` the parent of the roots a and b; its size becomes the sum
    /// of theirs.
    void join(std::size_t a, std::size_t b, std::size_t node);

    std::size_t size(std::size_t node) const { return my_size[node]; }

private:
    std::vector<std::size_t> my_parent;
    std::vector<std::size_t> my_size;
};

/// Complete linkage by the nearest-neighbour chain over `distances` (the
/// condensed list of k points, consumed as working storage). Returns the
/// k - 1 merges in the order the chain produces them, with the ids of the
/// points that each merge keeps (the larger index carries the merged
/// cluster). Ties go to the cluster just below in the chain, then to the
/// lower index; NaN distances never win and give way in the updates.
/// @throws QueryError when a cluster has no finite distance to any other.
std::vector<Merge> complete_linkage(std::vector<double> distances, std::size_t k);

/// Sorts the merges stably by distance and renumbers them as dendrogram
/// nodes: each row names the two nodes it joins (smaller first) and the size
/// of the new node.
std::vector<Merge> number_merges(std::vector<Merge> merges, std::size_t k);

} // namespace tessik::linkage
