/*
 * Compacts the cluster numbers of a partition in place, by checking the labels, counting members,
 * building an old-to-new table and rewriting the labels through it.
 */
#include "tessik/leiden/simple_clustering.h"

#include "tessik/core/error.h"

#include <string>

namespace tessik::leiden {

void SimpleClustering::remove_empty_clusters() {
    // Check first so that a broken partition is left as it was.
    for (std::size_t i = 0; i < my_labels.size(); ++i) {
        if (my_labels[i] >= my_cluster_count) {
            throw QueryError("remove_empty_clusters: node " + std::to_string(i) + " has cluster " +
                             std::to_string(my_labels[i]) + ", not below the cluster count " +
                             std::to_string(my_cluster_count));
        }
    }
    std::vector<std::size_t> members(my_cluster_count, 0);
    for (const std::size_t label : my_labels) {
        ++members[label];
    }
    // Labels {0, 2, 2, 5} with count 6 map 0 to 0, 2 to 1 and 5 to 2. Empty clusters keep a 0 that
    // is not read, since no node carries their number.
    std::vector<std::size_t> renumbered(my_cluster_count, 0);
    std::size_t next = 0;
    for (std::size_t c = 0; c < my_cluster_count; ++c) {
        if (members[c] > 0) {
            renumbered[c] = next++;
        }
    }
    for (std::size_t& label : my_labels) {
        label = renumbered[label];
    }
    my_cluster_count = next;
}

} // namespace tessik::leiden
