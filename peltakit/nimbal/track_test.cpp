/*
 * Pins down how Track derives clusters, looks up names and colours, reports bad indices and maps
 * to JSON, and that ClusteringTrack shares its track instead of copying it. Error cases compare
 * the exact message text, so rewording an exception breaks them.
 */
#include "peltakit/nimbal/track.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal {
namespace {

using Clusters = std::vector<std::vector<std::int64_t>>;
using Indices = std::map<std::int16_t, std::vector<std::int64_t>>;

TEST(Track, ClustersAndAssignmentIndices) {
    Track t;
    t.GroupNames = {"a"}; // fewer names than groups: G follows the assignments
    t.GroupAssignments = {1, -1, 1, 0};
    t.PopulateClusters();
    // Barcode 3 holds 0, and barcodes 0 and 2 hold 1. Barcode 1 is left out of the clusters but
    // appears under -1 in the indices.
    EXPECT_EQ(t.GroupClusters, (Clusters{{3}, {0, 2}}));
    EXPECT_EQ(t.GetAssignmentIndices(), (Indices{{-1, {1}}, {0, {3}}, {1, {0, 2}}}));

    Track unassigned;
    unassigned.GroupAssignments = {-1, -1};
    unassigned.PopulateClusters();
    // An optional holding an empty list, which is not the same as one holding nothing.
    EXPECT_EQ(unassigned.GroupClusters, Clusters{});

    // With no assignments the call returns early, so the clusters set by hand must survive.
    Track empty;
    empty.GroupClusters = Clusters{{7}};
    empty.PopulateClusters();
    EXPECT_EQ(empty.GroupClusters, (Clusters{{7}}));
}

// The largest value is 1, hence size 2 in the message. The value -2 is met before anything is
// stored, so GroupClusters stays null.
TEST(Track, AssignmentBelowMinusOneIsAnError) {
    Track t;
    t.GroupAssignments = {0, -2, 1};
    testsupport::expect_error_exact<TrackIndexError>([&] { t.PopulateClusters(); },
                                                     "Invalid assignment index (size: 2): -2");
    EXPECT_FALSE(t.GroupClusters.has_value());
}

TEST(Track, ColoursCycleAndOutOfRangeIsBlackWithAnError) {
    Track t;
    for (int i = 0; i < 12; ++i) {
        std::string name = "g";
        name += std::to_string(i);
        t.GroupNames.push_back(name);
    }
    t.GroupColors.assign(PlotlyColorPalette.begin(), PlotlyColorPalette.end());
    EXPECT_EQ(t.ColorAt(11), (Color{255, 127, 15}));
    // Caught by hand because the accessors are checked as well as the text. Index 12 is the first
    // one past the 12 names.
    try {
        t.ColorAt(12);
        ADD_FAILURE() << "no exception";
    } catch (const TrackIndexError& e) {
        EXPECT_STREQ(e.what(), "Invalid group index (size: 12): 12");
        EXPECT_EQ(e.Length(), 12);
        EXPECT_EQ(e.Index(), 12);
        EXPECT_EQ(e.Struct(), "group");
    }
    EXPECT_EQ(t.ColorAtOrBlack(12), ColorBlack);
    EXPECT_EQ(t.ColorAtOrBlack(-1), ColorBlack);
    testsupport::expect_error_exact<TrackIndexError>([&] { t.GroupNameAt(-1); }, "Invalid group index (size: 12): -1");
    EXPECT_EQ(t.GroupNameAt(3), "g3");
}

// Index 1 is valid for two groups, so the call passes the group check and reaches the colour
// check, which reports size 0.
TEST(Track, NoColoursIsAnErrorNotADivisionByZero) {
    Track t;
    t.GroupNames = {"a", "b"};
    testsupport::expect_error_exact<TrackIndexError>([&] { t.ColorAt(1); }, "Invalid color index (size: 0): 1");
    EXPECT_EQ(t.ColorAtOrBlack(1), ColorBlack);
}

TEST(Track, GroupIndexAndJsonKeys) {
    Track t;
    t.Name = "clusters";
    t.GroupNames = {"x", "y", "x"};
    t.GroupAssignments = {0, 2};
    t.GroupColors = {{1, 2, 3}};
    t.UUID = "u";
    // "x" occurs at 0 and 2 and the first match wins; the comparison is case-sensitive, so "X" is
    // not found.
    EXPECT_EQ(t.GetGroupIndex("x"), 0);
    EXPECT_EQ(t.GetGroupIndex("X"), -1);
    // Comparing the whole text fixes the key order too. "clusters" is null because
    // PopulateClusters was not called.
    EXPECT_EQ(WriteRecord(t).dump(), R"({"name":"clusters","names":["x","y","x"],"assignments":[0,2],"clusters":null,)"
                                     R"("colors":[[1,2,3]],"uuid":"u","overrideUUID":""})");
    EXPECT_EQ(ReadRecord<Track>(WriteRecord(t)).GroupNames, t.GroupNames);
}

TEST(ClusteringTrack, SharesItsTrack) {
    auto track = std::make_shared<Track>();
    track->GroupNames = {"a"};
    ClusteringTrack c(track, 0.5, "graph");
    // Added after construction, so the wrapper sees two groups only if it holds the same object.
    track->GroupNames.push_back("b");
    EXPECT_EQ(c.NumGroups(), 2);
    EXPECT_EQ(c.GroupNameAt(1), "b");
    EXPECT_EQ(c.ClusterType, "graph");
}

} // namespace
} // namespace peltakit::nimbal
