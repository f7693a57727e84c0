#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tessik::leiden {

/// A partition of graph nodes into clusters: one cluster number per node and
/// the count of cluster numbers in use, an upper bound on the largest number
/// plus one.
class SimpleClustering {
public:
    SimpleClustering() = default;

    /// @param node_labels    the cluster of node i at position i
    /// @param cluster_count  every label must stay below it
    SimpleClustering(std::vector<std::size_t> node_labels, std::size_t cluster_count)
        : my_labels(std::move(node_labels)), my_cluster_count(cluster_count) {}

    const std::vector<std::size_t>& node_labels() const noexcept { return my_labels; }
    std::size_t cluster_count() const noexcept { return my_cluster_count; }

    /// Renumbers the clusters that have nodes as 0, 1, 2, ... in the order of
    /// their old numbers, rewrites every node's label, and sets the cluster
    /// count to the number of such clusters.
    /// @throws QueryError (and changes nothing) when a node label is at or
    ///         above the cluster count.
    void remove_empty_clusters();

private:
    std::vector<std::size_t> my_labels;
    std::size_t my_cluster_count = 0;
};

} // namespace tessik::leiden
