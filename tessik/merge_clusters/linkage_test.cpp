/*
 * Checks the dendrogram code against a reference result and against small inputs whose merges can
 * be followed by hand. pairwise turns points into the condensed list that complete_linkage takes,
 * and expect_rows compares the resulting rows field by field. The tie tests look at the raw chain
 * output, the others at the numbered rows.
 */
#include "tessik/merge_clusters/linkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace tessik::linkage;

// Euclidean distances, with i < j and j running fastest, which is the order condensed_index
// assumes.
std::vector<double> pairwise(const std::vector<std::vector<double>>& points) {
    std::vector<double> d;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            double s = 0.0;
            for (std::size_t c = 0; c < points[i].size(); ++c) {
                s += (points[i][c] - points[j][c]) * (points[i][c] - points[j][c]);
            }
            d.push_back(std::sqrt(s));
        }
    }
    return d;
}

void expect_rows(const std::vector<Merge>& got, const std::vector<Merge>& want) {
    // A fatal check, so the loop below does not index past the end of a shorter result.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t m = 0; m < want.size(); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(got[m].first, want[m].first);
        EXPECT_EQ(got[m].second, want[m].second);
        // The tolerance is relative to the expected distance, so an expected distance of 0 would
        // have to match exactly.
        EXPECT_NEAR(got[m].distance, want[m].distance, 1e-12 * want[m].distance);
        EXPECT_EQ(got[m].size, want[m].size);
    }
}

TEST(Linkage, CondensedIndexOrder) {
    // (0,1), (0,2), (0,3), (1,2), (1,3), (2,3) for four points.
    EXPECT_EQ(condensed_index(0, 1, 4), 0u);
    EXPECT_EQ(condensed_index(0, 3, 4), 2u);
    // The arguments are given in reverse and get swapped: 2 + 3 * 1 - 1 - 1 = 3.
    EXPECT_EQ(condensed_index(2, 1, 4), 3u);
    EXPECT_EQ(condensed_index(2, 3, 4), 5u);
}

TEST(Linkage, MatchesScipyCompleteLinkage) {
    // Expected: scipy.cluster.hierarchy.linkage(points, method="complete")
    // (python3-scipy 1.10) on these nine points.
    const std::vector<std::vector<double>> points = {
        {8.164, -10.223, 1.672}, {-2.271, -1.811, -0.862}, {-8.08, -0.928, -3.461},
        {13.292, 0.903, -1.411}, {-1.125, -2.672, -4.221}, {-1.563, 1.928, -0.954},
        {3.831, -0.799, 0.097},  {6.183, 2.18, -2.021},    {-0.731, 2.162, 7.74},
    };
    const std::vector<Merge> want = {
        {1, 4, 3.6520566808306794, 2},  {6, 7, 4.346523783438899, 2},    {5, 9, 5.659075277817039, 3},
        {2, 11, 7.544075423801117, 4},  {3, 10, 9.73043621838199, 3},    {0, 13, 13.091868430441853, 4},
        {8, 12, 13.748392706058407, 5}, {14, 15, 21.548026475758746, 9},
    };
    // Ids from 9 up are merged nodes: row 0 creates node 9 from points 1 and 4, which row 2 joins
    // with point 5 to make three points.
    expect_rows(number_merges(complete_linkage(pairwise(points), 9), 9), want);
}

TEST(Linkage, TiesPreferTheChainThenTheLowerIndex) {
    // D(0,1) = D(0,2) = 1, D(1,2) = 2: from 0, clusters 1 and 2 tie and the
    // lower index wins; the chain [0, 1] then merges.
    std::vector<Merge> merges = complete_linkage({1.0, 1.0, 2.0}, 3);
    // The second row names point 1, which carries the cluster {0, 1}, and not a dendrogram node.
    // Its distance is max(1, 2) = 2.
    expect_rows(merges, {{0, 1, 1.0, 2}, {1, 2, 2.0, 3}});

    // D(0,2) = D(1,2) = 1, D(0,1) = 5: the chain [0, 2] stops at 2, whose
    // distance to 0 (below it in the chain) ties with its distance to 1.
    merges = complete_linkage({5.0, 1.0, 1.0}, 3);
    // Point 2 carries {0, 2}, and its distance to 1 rises from 1 to max(5, 1) = 5.
    expect_rows(merges, {{0, 2, 1.0, 2}, {1, 2, 5.0, 3}});
}

TEST(Linkage, NumberingSortsStablyAndNamesNewNodes) {
    const std::vector<Merge> chain_order = {{2, 3, 0.5, 2}, {0, 1, 0.2, 2}, {1, 3, 0.9, 4}};
    // After sorting, {0, 1} becomes node 4 and {2, 3} node 5, so the last merge, given by points 1
    // and 3, reads 4 and 5.
    expect_rows(number_merges(chain_order, 4), {{0, 1, 0.2, 2}, {2, 3, 0.5, 2}, {4, 5, 0.9, 4}});
    // Equal distances keep the chain's order.
    const std::vector<Merge> tied = {{2, 3, 0.5, 2}, {0, 1, 0.5, 2}, {1, 3, 0.5, 4}};
    expect_rows(number_merges(tied, 4), {{2, 3, 0.5, 2}, {0, 1, 0.5, 2}, {4, 5, 0.5, 4}});
    EXPECT_TRUE(number_merges({}, 1).empty());
    EXPECT_TRUE(complete_linkage({}, 1).empty());
}

} // namespace
