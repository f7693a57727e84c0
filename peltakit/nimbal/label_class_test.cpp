/*
 * Exercises label runs and value ranking with lists small enough to trace by hand. The label tests
 * cover lookup, the table of contents with its later attached indices, and offsets that do not
 * fit. The ranking test covers sorted, unsorted, NaN, tied and mismatched lists.
 */
#include "peltakit/nimbal/indexed_slice.h"
#include "peltakit/nimbal/label_class.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace peltakit::nimbal {
namespace {

using Ints = std::vector<std::int64_t>;

TEST(LabelClass, LabelsOwnRunsOfTheIndexList) {
    LabelClass c{{"a", "b"}, {0, 2}, Ints{5, 6, 7}};
    EXPECT_EQ(c.GetIndices("a"), (Ints{5, 6}));
    EXPECT_EQ(c.GetIndices("b"), (Ints{7}));
    EXPECT_EQ(c.GetIndices("c"), Ints{});
    EXPECT_EQ(c.GetMultiFeatureLabels(), std::vector<std::string>{"a"});
    EXPECT_TRUE(c.DistinctIndices().Equals(util::set::Int64s({5, 6, 7})));

    LabelClass toc = c.GetTableOfContents();
    EXPECT_FALSE(toc.IndicesAttached());
    EXPECT_EQ(WriteRecord(toc).dump(), R"({"labels":["a","b"],"offsets":[0,2],"indices":null})");
    // The table of contents has no indices, so the first attach succeeds and the second must be
    // refused.
    toc.AttachIndices({1, 2, 3});
    testsupport::expect_error_exact<LabelClassError>([&] { toc.AttachIndices({4}); },
                                                     "indices already attached to LabelClass object");
}

TEST(LabelClass, OffsetsThatDoNotFitAreErrors) {
    struct Case {
        const char* name;
        LabelClass c;
        const char* bad_label;
    };
    // bad_label names a label whose own run is invalid. In the decreasing case that is "a" with
    // [2, 1), since "b" still has the valid run [1, 3).
    for (const Case& k : {
             Case{"past the end", {{"a", "b"}, {0, 4}, Ints{1, 2}}, "b"},
             Case{"negative", {{"a"}, {-1}, Ints{1}}, "a"},
             Case{"decreasing", {{"a", "b"}, {2, 1}, Ints{1, 2, 3}}, "a"},
             Case{"label without offset", {{"a", "b"}, {0}, Ints{1}}, "b"},
         }) {
        SCOPED_TRACE(k.name);
        EXPECT_THROW(k.c.CheckOffsets(), LabelClassError);
        EXPECT_THROW(k.c.GetMultiFeatureLabels(), LabelClassError);
        EXPECT_THROW(k.c.GetIndices(k.bad_label), LabelClassError);
    }
    // The run [0, 2) fits, so the failure comes from the index value 3, which is not below the
    // count.
    LabelClass c{{"a"}, {0}, Ints{0, 3}};
    testsupport::expect_error<LabelClassError>([&] { c.CheckIndicesBelow(3); }, "index 3 outside [0, 3)");
}

TEST(IndexedSlice, RankAfterStableSort) {
    IndexedFloat64Slice s{{3.0, 1.0, 2.0}, {0, 1, 2}};
    s.StableSort();
    EXPECT_EQ(s.Values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(s.Indices, (Ints{1, 2, 0}));
    // Read by initial position: 3.0 was first and ranks 2, 1.0 ranks 0, 2.0 ranks 1.
    EXPECT_EQ(s.Rank(), (Ints{2, 0, 1}));

    IndexedFloat64Slice unsorted{{3.0, 1.0}, {7, 8}};
    // Without sorting first, descending values make Rank hand back the indices.
    EXPECT_EQ(unsorted.Rank(), (Ints{7, 8}));

    IndexedFloat64Slice nan{{2.0, NAN, 1.0}, {0, 1, 2}};
    nan.StableSort();
    EXPECT_TRUE(std::isnan(nan.Values[0]));
    EXPECT_EQ(nan.Indices, (Ints{1, 2, 0}));

    IndexedIntSlice ints{{5, 5, 1}, {0, 1, 2}};
    ints.StableSort();
    EXPECT_EQ(ints.Indices, (Ints{2, 0, 1}));
    // The two fives do not share a rank; they get 1 and 2 in their initial order.
    EXPECT_EQ(ints.Rank(), (Ints{1, 2, 0}));

    IndexedIntSlice mismatched{{1, 2}, {0}};
    EXPECT_THROW(mismatched.StableSort(), std::invalid_argument);
}

} // namespace
} // namespace peltakit::nimbal
