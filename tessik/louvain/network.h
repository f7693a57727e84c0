#pragma once

// The undirected, unweighted k-nearest-neighbour graph of graph clustering: a
// cell is linked to each of its k nearest cells and to every cell that has it
// among its own k nearest; each undirected edge is stored once in the list of
// each end, in insertion order, and a node's weight is its degree.

#include "tessik/ball_tree/ball_tree.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessik::louvain {

/// One end of an edge as seen from the other: target node and weight.
struct DiEdge {
    std::uint32_t target;
    float weight;
};

class Network {
public:
    /// A graph of `node_weights.size()` nodes with the given adjacency lists
    /// (every undirected edge listed at both ends) and edge count.
    Network(std::vector<std::vector<DiEdge>> adjacency, std::vector<float> node_weights, std::size_t edge_count);

    /// The symmetrised graph of a neighbour table: nodes of weight 1.0 at
    /// first; for each row i and slot s, in order, the pair (min, max) of i
    /// and the slot's index is linked with weight 1.0 unless already linked;
    /// then every node's weight becomes its number of distinct neighbours.
    /// Unfilled slots (a table from no more points than neighbours) are
    /// skipped, so every cell keeps the neighbours that exist.
    /// @throws QueryError when a slot holds an index that is neither a row
    ///         of the table nor the unfilled mark.
    static Network from_neighbors(const ball_tree::NeighborTable& table);

    std::uint32_t node_count() const noexcept { return static_cast<std::uint32_t>(my_weights.size()); }
    std::size_t edge_count() const noexcept { return my_edge_count; }
    float node_weight(std::uint32_t node) const noexcept { return my_weights[node]; }
    std::span<const DiEdge> neighbors(std::uint32_t node) const noexcept {
        return {my_edges.data() + my_offsets[node], my_offsets[node + 1] - my_offsets[node]};
    }

    /// Asks the processor to fetch the place of node's adjacency list, so
    /// that a later prefetch_neighbors or neighbors does not wait for it.
    void prefetch_offsets(std::uint32_t node) const noexcept { __builtin_prefetch(my_offsets.data() + node); }
    /// Asks the processor to fetch node's adjacency list (its first four
    /// 64-byte lines, which most lists of a neighbour graph fit in) and its
    /// weight. The lines are fetched whatever the list's length: a prefetch
    /// past the end does no harm, and the compiler drops prefetches that
    /// hang on a condition read from memory. The addresses are integers so
    /// that no pointer leaves the array.
    void prefetch_neighbors(std::uint32_t node) const noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(my_edges.data() + my_offsets[node]);
        __builtin_prefetch(my_weights.data() + node);
        __builtin_prefetch(reinterpret_cast<const void*>(at));
        __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
        __builtin_prefetch(reinterpret_cast<const void*>(at + 128));
        __builtin_prefetch(reinterpret_cast<const void*>(at + 192));
    }

private:
    Network() = default;

    /// The adjacency lists one after another: node j's entries are
    /// my_edges[my_offsets[j], my_offsets[j + 1]).
    std::vector<std::size_t> my_offsets;
    std::vector<DiEdge> my_edges;
    std::vector<float> my_weights;
    std::size_t my_edge_count = 0;
};

} // namespace tessik::louvain
