#include "tessik/louvain/louvain.h"

#include "tessik/core/chacha.h"
#include "tessik/core/display.h"
#include "tessik/core/error.h"
#include "tessik/core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace tessik::louvain {

Network::Network(std::vector<std::vector<DiEdge>> adjacency, std::vector<float> node_weights, std::size_t edge_count)
    : my_weights(std::move(node_weights)), my_edge_count(edge_count) {
    if (adjacency.size() != my_weights.size()) {
        throw QueryError("Network: one adjacency list per node is needed");
    }
    my_offsets.assign(adjacency.size() + 1, 0);
    for (std::size_t j = 0; j < adjacency.size(); ++j) {
        my_offsets[j + 1] = my_offsets[j] + adjacency[j].size();
    }
    my_edges.reserve(my_offsets.back());
    for (std::vector<DiEdge>& list : adjacency) {
        my_edges.insert(my_edges.end(), list.begin(), list.end());
        std::vector<DiEdge>().swap(list);
    }
}

Network Network::from_neighbors(const ball_tree::NeighborTable& table) {
    const std::size_t n = table.rows;
    if (n > ball_tree::NeighborTable::kUnfilled) {
        throw QueryError(fmt::format("graph clustering: {} cells exceed the 32-bit node range", n));
    }
    // The links (lo, hi) in the order they are first met. A pair is only
    // met in the rows of its two ends, so it is already linked when an
    // earlier slot of the same row named it, or when it comes from row i
    // with lo = v < i and row v (done before, its indices checked) holds i.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    links.reserve(n * table.k);
    std::vector<std::size_t> count(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const std::uint32_t> row = table.row(i);
        for (std::size_t s = 0; s < row.size(); ++s) {
            const std::uint32_t v = row[s];
            if (v == ball_tree::NeighborTable::kUnfilled) {
                continue;
            }
            if (v >= n) {
                throw QueryError(fmt::format("graph clustering: neighbour {} of cell {} is not a cell", v, i));
            }
            const auto me = static_cast<std::uint32_t>(i);
            if (std::find(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(s), v) !=
                row.begin() + static_cast<std::ptrdiff_t>(s)) {
                continue;
            }
            if (v < i) {
                const std::span<const std::uint32_t> other = table.row(v);
                if (std::find(other.begin(), other.end(), me) != other.end()) {
                    continue;
                }
            }
            const std::uint32_t lo = std::min(me, v), hi = std::max(me, v);
            links.emplace_back(lo, hi);
            ++count[lo + 1];
            ++count[hi + 1];
        }
    }
    // Each list takes its entries in the order the links were met: the
    // higher end into the list of lo, then lo into the list of hi.
    Network network;
    network.my_edge_count = links.size();
    network.my_weights.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        // The degree as single-precision sums of 1.0 give it: exact up to
        // 2^24, where adding 1.0 no longer changes a float.
        network.my_weights[j] = static_cast<float>(std::min<std::size_t>(count[j + 1], std::size_t{1} << 24));
        count[j + 1] += count[j];
    }
    network.my_offsets = count;
    network.my_edges.resize(count[n]);
    for (const auto& [lo, hi] : links) {
        network.my_edges[count[lo]++] = {hi, 1.0f};
        network.my_edges[count[hi]++] = {lo, 1.0f};
    }
    return network;
}

namespace {

/// Twice the total edge weight, each edge counted once (entries t >= s).
double twice_total_weight(const Network& network) {
    double total = 0.0;
    for (std::uint32_t s = 0; s < network.node_count(); ++s) {
        for (const DiEdge& e : network.neighbors(s)) {
            if (e.target >= s) {
                total += e.weight;
            }
        }
    }
    return 2.0 * total;
}

/// The fixed key of the node-order generator.
constexpr core::ChaCha20::Key kSeed = {0xfd, 0xdf, 0x6f, 0x70, 0x89, 0xfe, 0x38, 0xf9, 0x1d, 0x1e, 0xa8,
                                       0x16, 0x28, 0xa9, 0xff, 0x7d, 0xbe, 0x10, 0x95, 0xbf, 0x61, 0x6d,
                                       0xf7, 0x0f, 0x03, 0xb7, 0x79, 0x28, 0x7b, 0xc3, 0xa4, 0xe6};

/// The resolution of the gain.
constexpr double kResolution = 1.0;

} // namespace

double cpm(const Network& network, const leiden::SimpleClustering& clustering) {
    const std::vector<std::size_t>& cluster = clustering.node_labels();
    if (cluster.size() != network.node_count()) {
        throw QueryError("cpm: one cluster label per node is needed");
    }
    double total = 0.0, internal = 0.0;
    for (std::uint32_t s = 0; s < network.node_count(); ++s) {
        for (const DiEdge& e : network.neighbors(s)) {
            if (e.target >= s) {
                total += e.weight;
                if (cluster[s] == cluster[e.target]) {
                    internal += 2.0 * e.weight;
                }
            }
        }
    }
    std::vector<double> weight(clustering.cluster_count(), 0.0);
    for (std::uint32_t s = 0; s < network.node_count(); ++s) {
        if (cluster[s] >= weight.size()) {
            throw QueryError("cpm: a cluster label is not below the cluster count");
        }
        weight[cluster[s]] += network.node_weight(s);
    }
    double q = internal;
    for (const double w : weight) {
        q -= w * w / (2.0 * total);
    }
    return q / (2.0 * total);
}

LouvainResult run_louvain(const Network& network, const CancelCheck& cancel) {
    const std::uint32_t n = network.node_count();
    std::vector<std::size_t> cluster(n);
    for (std::uint32_t j = 0; j < n; ++j) {
        cluster[j] = j;
    }
    std::size_t cluster_count = n;
    core::ChaCha20 rng(kSeed);

    double previous = cpm(network, leiden::SimpleClustering(cluster, cluster_count));
    log::info(kLogTarget, "louvain starting cpm score: " + display_double(previous));

    // Scratch arrays, allocated once and cleared between sweeps.
    std::vector<double> cluster_weight(n);
    std::vector<std::size_t> nodes_per_cluster(n);
    std::vector<std::size_t> free_clusters;
    free_clusters.reserve(n);
    std::vector<std::uint32_t> order(n);
    std::vector<double> edge_weight(n, 0.0);
    std::vector<std::size_t> candidates;
    candidates.reserve(n);
    // The clusters of the nodes in 32 bits, kept equal to `cluster`: the
    // lookups of the neighbours' clusters then touch half the memory.
    std::vector<std::uint32_t> label(n);
    // Nodes are visited in a random order, so their adjacency lists are
    // fetched ahead: the list of the node this many positions on, and the
    // place of the list of the node twice as far.
    constexpr std::size_t kAhead = 8;
    // The same every sweep.
    const double two_m = twice_total_weight(network);

    double score = previous;
    std::size_t sweep = 1;
    for (;; ++sweep) {
        check_cancel(cancel);
        std::fill(cluster_weight.begin(), cluster_weight.end(), 0.0);
        std::fill(nodes_per_cluster.begin(), nodes_per_cluster.end(), 0);
        for (std::uint32_t j = 0; j < n; ++j) {
            cluster_weight[cluster[j]] += network.node_weight(j);
            ++nodes_per_cluster[cluster[j]];
            label[j] = static_cast<std::uint32_t>(cluster[j]);
        }
        free_clusters.clear();
        for (std::size_t c = n; c-- > 0;) {
            if (nodes_per_cluster[c] == 0) {
                free_clusters.push_back(c);
            }
        }
        for (std::uint32_t j = 0; j < n; ++j) {
            order[j] = j;
        }
        for (std::uint32_t i = n; i-- > 1;) {
            const auto j = static_cast<std::uint32_t>(rng.uniform_index(std::uint64_t{i} + 1));
            std::swap(order[i], order[j]);
        }

        bool changed = false;
        for (std::size_t position = 0; position < n; ++position) {
            if (position + 2 * kAhead < n) {
                network.prefetch_offsets(order[position + 2 * kAhead]);
            }
            if (position + kAhead < n) {
                network.prefetch_neighbors(order[position + kAhead]);
                __builtin_prefetch(cluster.data() + order[position + kAhead]);
            }
            const std::uint32_t j = order[position];
            const std::size_t c = cluster[j];
            const double wj = network.node_weight(j);
            cluster_weight[c] -= wj;
            if (--nodes_per_cluster[c] == 0) {
                free_clusters.push_back(c);
            }
            candidates.clear();
            candidates.push_back(free_clusters.back());
            for (const DiEdge& e : network.neighbors(j)) {
                const std::size_t l = label[e.target];
                if (edge_weight[l] == 0.0) {
                    candidates.push_back(l);
                }
                edge_weight[l] += e.weight;
            }
            auto gain = [&](std::size_t l) {
                return edge_weight[l] - ((wj * cluster_weight[l]) * kResolution) / two_m;
            };
            std::size_t best = c;
            double best_gain = gain(c);
            for (const std::size_t l : candidates) {
                const double g = gain(l);
                if (g > best_gain || (g == best_gain && l < best)) {
                    best = l;
                    best_gain = g;
                }
                edge_weight[l] = 0.0;
            }
            // The current cluster may have collected weight without being a
            // candidate (its entry was already non-zero); clear it too.
            edge_weight[c] = 0.0;
            cluster_weight[best] += wj;
            ++nodes_per_cluster[best];
            if (best == free_clusters.back()) {
                free_clusters.pop_back();
            }
            if (best != c) {
                cluster[j] = best;
                label[j] = static_cast<std::uint32_t>(best);
                cluster_count = std::max(cluster_count, best + 1);
                changed = true;
            }
        }
        leiden::SimpleClustering current(std::move(cluster), cluster_count);
        if (changed) {
            current.remove_empty_clusters();
        }
        score = cpm(network, current);
        cluster = current.node_labels();
        cluster_count = current.cluster_count();
        if (!changed || score - previous <= kMinImprovement) {
            break;
        }
        previous = score;
    }
    log::info(kLogTarget, fmt::format("louvain optimized in {} iterations", sweep));
    return LouvainResult{leiden::SimpleClustering(std::move(cluster), cluster_count), score, sweep};
}

} // namespace tessik::louvain
