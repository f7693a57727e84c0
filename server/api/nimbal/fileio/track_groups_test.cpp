/*
 * Checks the parts of the track group code that need no reader: palette generation, colour
 * conversion, the choice of the selected group and the merging of an override. Inputs are built in
 * memory, so record reading and the joining of owners are not exercised here.
 */
#include "server/api/nimbal/fileio/track_groups.h"

#include <gtest/gtest.h>

namespace server::api::nimbal::fileio {
namespace {

TEST(ReplaceColorsHCL, OneColourPerGroupWhateverWasStored) {
    peltakit::nimbal::Track track;
    track.GroupNames = {"a", "b", "c", "d"};
    // One stored colour against four names shows that the result's length follows the names.
    track.GroupColors = {{0, 0, 0}};
    ReplaceColorsHCL(track, 0.7, 0.6);
    ASSERT_EQ(track.GroupColors.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Expected hues are 39.375, 118.125, 196.875 and 275.625 degrees; chroma comes before
        // luminance in this call.
        EXPECT_EQ(track.GroupColors[i], HclToRgb((static_cast<double>(i) + 0.5) * 315.0 / 4.0, 0.6, 0.7));
        for (const auto c : track.GroupColors[i]) {
            EXPECT_GE(c, 0);
            EXPECT_LE(c, 255);
        }
    }
    EXPECT_NE(track.GroupColors[0], track.GroupColors[1]);
}

TEST(HclToRgb, KnownColours) {
    // Luminance 1 without chroma is the reference white; luminance 0 black.
    EXPECT_EQ(HclToRgb(0, 0, 1.0), (peltakit::nimbal::Color{255, 255, 255}));
    EXPECT_EQ(HclToRgb(0, 0, 0.0), (peltakit::nimbal::Color{0, 0, 0}));
    // L* 70, a* 60, b* 0 (hue 0): a saturated pink, red channel clamped.
    const auto pink = HclToRgb(0, 0.6, 0.7);
    EXPECT_EQ(pink[0], 255);
    EXPECT_LT(pink[1], pink[2]);
}

TEST(GetSelectedGroupIndex, PrefersGraphBasedOnlyBesideAntibodyGroup) {
    // Only the names are filled in, since the selection looks at nothing else in a group.
    const auto groups = [](std::vector<std::string> names) {
        std::vector<NimbalTrackGroup> out;
        for (auto& n : names) {
            out.push_back(NimbalTrackGroup{n, 0, {}, ""});
        }
        return out;
    };
    EXPECT_EQ(getSelectedGroupIndex(groups({"Graph-Based", "K-Means", "x", "Antibody Graph-Based"}), "GEX"), 0);
    // Without an antibody group the graph-based one is not preferred, hence -1 and not 0.
    EXPECT_EQ(getSelectedGroupIndex(groups({"Graph-Based", "K-Means"}), "GEX"), -1);
    EXPECT_EQ(getSelectedGroupIndex(groups({"ATAC Graph-Based", "GEX Graph-Based"}), "ATAC-GEX"), 1);
    EXPECT_EQ(getSelectedGroupIndex(groups({"ATAC Graph-Based"}), "ATAC-GEX"), -1);
}

TEST(LoadOverrideTrack, CopiesOnlyNonEmptyLists) {
    NimbalTrackState target;
    target.Track.GroupNames = {"a", "b"};
    target.Track.GroupAssignments = {0, 1};
    target.Track.GroupColors = {{1, 1, 1}, {2, 2, 2}};
    target.Track.UUID = "pipeline";
    NimbalTrackState over;
    // Only the names are set, so assignments and colours must survive from the target, while both
    // UUIDs must change.
    over.Track.GroupNames = {"x", "y"};
    over.Track.UUID = "override";
    over.Track.OverrideUUID = "pipeline";
    loadOverrideTrack(target, over);
    EXPECT_EQ(target.Track.GroupNames, over.Track.GroupNames);
    EXPECT_EQ(target.Track.GroupAssignments, (std::vector<std::int16_t>{0, 1}));
    EXPECT_EQ(target.Track.GroupColors.size(), 2u);
    EXPECT_EQ(target.Track.UUID, "override");
    EXPECT_EQ(target.Track.OverrideUUID, "pipeline");
}

} // namespace
} // namespace server::api::nimbal::fileio
