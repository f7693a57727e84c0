/*
 * Checks that remove_empty_clusters closes gaps in the numbering while keeping the old order, and
 * that a rejected partition stays as it was.
 */
#include "tessik/leiden/simple_clustering.h"

#include "tessik/core/error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tessik::leiden::SimpleClustering;

TEST(RemoveEmptyClusters, RenumbersUsedClustersInOrder) {
    struct Case {
        std::vector<std::size_t> labels;
        std::size_t count;
        std::vector<std::size_t> want;
        std::size_t want_count;
    };
    // In the third case cluster 1 becomes 0 and cluster 4 becomes 1, although node 0 is in cluster
    // 4: old numbers decide, not node order. Without nodes the count drops to 0.
    const Case cases[] = {
        {{0, 2, 2, 5}, 6, {0, 1, 1, 2}, 3},
        {{1, 0, 2, 1}, 3, {1, 0, 2, 1}, 3}, // nothing empty: unchanged
        {{4, 4, 1}, 7, {1, 1, 0}, 2},       // order of the old numbers kept
        {{}, 4, {}, 0},
    };
    for (const Case& c : cases) {
        SimpleClustering clustering(c.labels, c.count);
        clustering.remove_empty_clusters();
        EXPECT_EQ(clustering.node_labels(), c.want);
        EXPECT_EQ(clustering.cluster_count(), c.want_count);
    }
}

TEST(RemoveEmptyClusters, RejectsALabelAtTheCount) {
    SimpleClustering clustering({0, 3, 1}, 3);
    testsupport::expect_error_exact<tessik::QueryError>(
        [&] { clustering.remove_empty_clusters(); },
        "remove_empty_clusters: node 1 has cluster 3, not below the cluster count 3");
    // Labels and count survive because the whole partition is checked before the first write.
    EXPECT_EQ(clustering.node_labels(), (std::vector<std::size_t>{0, 3, 1}));
    EXPECT_EQ(clustering.cluster_count(), 3u);
}

} // namespace
