/*
 * Builds a complete-linkage dendrogram in two steps. complete_linkage grows a chain in which each
 * cluster is followed by its nearest one, merges the top two once they are nearest to each other,
 * and updates the distance list in place. Its merges come out in chain order and name points, so
 * number_merges has to sort them and then uses UnionFind to turn those points into dendrogram
 * nodes.
 */
#include "tessik/merge_clusters/linkage.h"

#include "tessik/core/error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tessik::linkage {

UnionFind::UnionFind(std::size_t nodes) : my_parent(nodes), my_size(nodes, 1) {
    for (std::size_t i = 0; i < nodes; ++i) {
        my_parent[i] = i;
    }
}

std::size_t UnionFind::find(std::size_t node) {
    std::size_t root = node;
    while (my_parent[root] != root) {
        root = my_parent[root];
    }
    // Path compression: every node on the way now points at the root.
    while (my_parent[node] != root) {
        const std::size_t next = my_parent[node];
        my_parent[node] = root;
        node = next;
    }
    return root;
}

// Both a and b must be roots and node must not yet be in use: the sizes are read from the roots,
// and whatever node held before is overwritten.
void UnionFind::join(std::size_t a, std::size_t b, std::size_t node) {
    my_parent[a] = node;
    my_parent[b] = node;
    my_size[node] = my_size[a] + my_size[b];
}

std::vector<Merge> complete_linkage(std::vector<double> distances, std::size_t k) {
    std::vector<Merge> merges;
    if (k < 2) {
        return merges;
    }
    merges.reserve(k - 1);
    auto distance = [&](std::size_t i, std::size_t j) -> double& { return distances[condensed_index(i, j, k)]; };
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> size(k, 1); // 0 marks a cluster merged away
    std::vector<std::size_t> chain;
    chain.reserve(k);

    while (merges.size() < k - 1) {
        if (chain.empty()) {
            std::size_t first = 0;
            while (size[first] == 0) {
                ++first;
            }
            chain.push_back(first);
        }
        std::size_t c = 0;
        std::size_t candidate = none;
        double best = std::numeric_limits<double>::infinity();
        for (;;) {
            c = chain.back();
            const bool has_below = chain.size() >= 2;
            candidate = none;
            best = std::numeric_limits<double>::infinity();
            // The cluster below is taken as candidate first and replaced only by a strictly
            // smaller distance. Without this, equal distances could send the chain round in
            // circles instead of ending at a mutual pair.
            if (has_below) {
                candidate = chain[chain.size() - 2];
                best = distance(c, candidate);
            }
            for (std::size_t w = 0; w < k; ++w) {
                if (w == c || size[w] == 0) {
                    continue;
                }
                const double d = distance(c, w);
                if (best > d) {
                    candidate = w;
                    best = d;
                }
            }
            if (has_below && candidate == chain[chain.size() - 2]) {
                break;
            }
            // Reached only with a single cluster on the chain, when its distances to the others
            // are all infinite or NaN.
            if (candidate == none) {
                throw QueryError("complete linkage: cluster " + std::to_string(c) +
                                 " has no finite distance to any other cluster");
            }
            chain.push_back(candidate);
        }

        const std::size_t x = std::min(c, candidate);
        const std::size_t y = std::max(c, candidate);
        merges.push_back(Merge{x, y, best, size[x] + size[y]});
        size[y] = size[x] + size[y];
        size[x] = 0;
        // The distance to the merged cluster is the larger of the two old ones: with 1 to x and 2
        // to y, it stays 2.
        for (std::size_t w = 0; w < k; ++w) {
            if (w == y || size[w] == 0) {
                continue;
            }
            const double dx = distance(w, x);
            double& dy = distance(w, y);
            if (std::isnan(dy) || (!std::isnan(dx) && dx > dy)) {
                dy = dx;
            }
        }
        // Only the merged pair leaves the chain. The rest stays valid, because a maximum never
        // brings the merged cluster nearer than its parts were.
        chain.pop_back();
        chain.pop_back();
    }
    return merges;
}

std::vector<Merge> number_merges(std::vector<Merge> merges, std::size_t k) {
    std::stable_sort(merges.begin(), merges.end(),
                     [](const Merge& a, const Merge& b) { return a.distance < b.distance; });
    // k leaves and k - 1 merges need 2k - 1 nodes; for k = 0 that unsigned expression would wrap.
    UnionFind sets(k == 0 ? 0 : 2 * k - 1);
    for (std::size_t m = 0; m < merges.size(); ++m) {
        const std::size_t a = sets.find(merges[m].first);
        const std::size_t b = sets.find(merges[m].second);
        const std::size_t joined = sets.size(a) + sets.size(b);
        merges[m].first = std::min(a, b);
        merges[m].second = std::max(a, b);
        merges[m].size = joined;
        sets.join(a, b, k + m);
    }
    return merges;
}

} // namespace tessik::linkage
