#include "vantu/workflow/diff_exp_group.h"

#include "tessik/core/error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <string>

namespace vantu::workflow {
namespace {

using Cells = std::vector<std::size_t>;

TEST(GroupsFromAssignments, OneGroupPerLabelOfAtLeastZero) {
    struct Case {
        std::string name;
        std::vector<std::int16_t> labels;
        std::vector<DiffExpGroup> groups;
    };
    const Case cases[] = {
        {"labels 0 1 2", {0, 1, 2, 1}, {{{0}, 0, {1, 2, 3}}, {{1, 3}, 1, {0, 2}}, {{2}, 2, {0, 1, 3}}}},
        // Unassigned barcodes (-1) are compared with every group and form none.
        {"label -1", {-1, 0, 1, -1}, {{{1}, 0, {0, 2, 3}}, {{2}, 1, {0, 1, 3}}}},
        // Labels need not start at 0: {1, 2} tests clusters 1 and 2, not a
        // phantom cluster 0.
        {"labels 1 2", {2, 1, 2}, {{{1}, 1, {0, 2}}, {{0, 2}, 2, {1}}}},
        {"gaps keep the label as id", {7, 3, 7}, {{{1}, 3, {0, 2}}, {{0, 2}, 7, {1}}}},
        {"only unassigned", {-1, -1}, {}},
        {"largest label", {32767, 0}, {{{1}, 0, {0}}, {{0}, 32767, {1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groups_from_assignments(c.labels, std::nullopt), c.groups);
    }
}

TEST(GroupsFromAssignments, CellListRestrictsMembersNotGroups) {
    const std::vector<std::int16_t> labels = {0, 1, 0, 2, 1};
    const Cells cells = {0, 1, 1, 4};
    // Label 2 is not among the listed cells; its group stays, with no members.
    const std::vector<DiffExpGroup> expected = {{{0}, 0, {1, 1, 4}}, {{1, 1, 4}, 1, {0}}, {{}, 2, {0, 1, 1, 4}}};
    EXPECT_EQ(groups_from_assignments(labels, Cells(cells)), expected);

    const Cells beyond = {0, 5};
    testsupport::expect_error<tessik::QueryError>([&] { groups_from_assignments(labels, Cells(beyond)); },
                                                  "cell index 5 is not below the 5 barcodes");
}

TEST(GroupsFromTrack, SplitsTheCellsTakingPart) {
    const std::vector<std::uint32_t> g0 = {3, 1, 9};
    const std::vector<std::uint32_t> g1 = {0, 2};
    const std::vector<std::span<const std::uint32_t>> track = {g0, g1};

    // Request order of the cluster indices is kept; members beyond the cells
    // (9) play no part; a cell listed twice stays twice.
    const Cells cells = {0, 1, 1, 2, 3, 4};
    const std::vector<std::uint32_t> indices = {1, 0, 1};
    const std::vector<DiffExpGroup> expected = {
        {{0, 2}, 1, {1, 1, 3, 4}}, {{1, 1, 3}, 0, {0, 2, 4}}, {{0, 2}, 1, {1, 1, 3, 4}}};
    EXPECT_EQ(groups_from_track(track, indices, cells), expected);

    // Only the cells taking part are split.
    const Cells some = {1, 2};
    const std::vector<std::uint32_t> first = {0};
    EXPECT_EQ(groups_from_track(track, first, some), (std::vector<DiffExpGroup>{{{1}, 0, {2}}}));
    EXPECT_EQ(groups_from_track(track, first, {}), (std::vector<DiffExpGroup>{{{}, 0, {}}}));
    EXPECT_TRUE(groups_from_track(track, {}, cells).empty());
}

TEST(GroupsFromTrack, RefusesClusterIndicesBeyondTheLimits) {
    const std::vector<std::uint32_t> members = {0};
    const std::vector<std::span<const std::uint32_t>> two = {members, members};
    const std::vector<std::uint32_t> beyond = {0, 2};
    testsupport::expect_error<tessik::QueryError>([&] { groups_from_track(two, beyond, Cells{0}); },
                                                  "cluster index 2 is not below the 2 groups of the track");

    // Group ids are 16-bit: a track with more groups still cannot name 32768.
    const std::vector<std::span<const std::uint32_t>> many(32769, std::span<const std::uint32_t>(members));
    const std::vector<std::uint32_t> largest = {32767};
    EXPECT_EQ(groups_from_track(many, largest, Cells{0}).at(0).cluster, 32767);
    const std::vector<std::uint32_t> too_large = {32768};
    testsupport::expect_error<tessik::QueryError>([&] { groups_from_track(many, too_large, Cells{0}); },
                                                  "cluster index 32768 is above the largest group id 32767");
}

} // namespace
} // namespace vantu::workflow
