/*
 * Checks the pairing threshold, the barcode lookup and the cluster text on small hand-made inputs.
 * No dataset is opened: the counts, barcodes and track groups are built in place and passed
 * straight to the functions.
 */
#include "server/api/trevik/pairing/pairing.h"

#include <gtest/gtest.h>

namespace server::api::trevik::pairing {
namespace {

using Pairs = std::map<std::int64_t, std::map<std::int64_t, std::int64_t>>;
using Counts = std::map<std::int64_t, std::int64_t>;

TEST(PairingTest, OverlapThresholdInSinglePrecision) {
    struct Case {
        std::int64_t shared;
        bool ignore;
        std::optional<PairedGems> want;
    };
    // Repertoire group 1 with 100 barcodes, expression group 2 with 80:
    // m = 80, threshold 80 - 48 = 32.
    const std::vector<Case> cases = {
        {33, false, PairedGems{{1, 2}}},
        {32, false, std::nullopt},
        {32, true, PairedGems{{1, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getPairedGems(Pairs{{1, {{2, c.shared}}}}, Counts{{1, 100}}, Counts{{2, 80}}, c.ignore), c.want)
            << c.shared << " " << c.ignore;
    }
    // m = 1: threshold 1, one shared barcode does not pass.
    EXPECT_EQ(getPairedGems(Pairs{{1, {{1, 1}}}}, Counts{{1, 1}}, Counts{{1, 5}}, false), std::nullopt);
    // Only the passing group is kept, flag or not.
    const Pairs two{{1, {{1, 9}}}, {2, {{1, 1}}}};
    // Here m is 10 for both repertoire groups, so the threshold is 10 - 6 = 4. Nine shared
    // barcodes pass and one does not.
    EXPECT_EQ(getPairedGems(two, Counts{{1, 10}, {2, 10}}, Counts{{1, 10}}, true), (PairedGems{{1, 1}}));
}

TEST(PairingTest, BarcodeLookup) {
    const NimbalBarcodeInfo info =
        NewNimbalBarcodeInfo({"AAAACCCCGGGGTTTT-1", "AAAACCCCGGGGTTTA-1", "AAAACCCCGGGGTTTT-2"});
    EXPECT_EQ(info.GemCounts, (Counts{{1, 2}, {2, 1}}));
    // Repertoire group 5 is paired with expression group 2, so only barcodes of that group can be
    // found.
    const PairedGems paired{{5, 2}};
    // The sequence is in groups 1 and 2, at indices 0 and 2; the pairing selects index 2.
    EXPECT_EQ(GetVDJBarcode("AAAACCCCGGGGTTTT-5", paired, info.BarcodeToGemToIdx), std::optional<std::int64_t>(2));
    // This sequence exists only in group 1. The next two lines cover a group without a partner and
    // an unknown sequence.
    EXPECT_EQ(GetVDJBarcode("AAAACCCCGGGGTTTA-5", paired, info.BarcodeToGemToIdx), std::nullopt);
    EXPECT_EQ(GetVDJBarcode("AAAACCCCGGGGTTTT-6", paired, info.BarcodeToGemToIdx), std::nullopt);
    EXPECT_EQ(GetVDJBarcode("CCCCCCCCGGGGTTTT-5", paired, info.BarcodeToGemToIdx), std::nullopt);
}

TEST(PairingTest, ClusterHashNamesCluster) {
    nimbal::fileio::NimbalTrackGroupInfo info;
    nimbal::fileio::NimbalTrackGroup group;
    group.Name = "g";
    for (const char* name : {"a", "b"}) {
        nimbal::fileio::NimbalTrackState t;
        t.Track.Name = name;
        t.Track.GroupNames = {"c0", "c1"};
        // Both tracks get the same assignments, so their digests must agree while the names and
        // indices after them differ.
        t.Track.GroupAssignments = {0, 1, 1, -1};
        group.Tracks.push_back(t);
    }
    info.TrackGroups.push_back(group);
    const std::string h0 = NewClusterHash(info, 0, 0, 1);
    const std::string h1 = NewClusterHash(info, 0, 1, 1);
    // A SHA-1 digest in hexadecimal has 40 characters.
    EXPECT_EQ(h0.size(), 40u + std::string(":0:g:0:a:1:c1").size());
    EXPECT_EQ(h0.substr(40), ":0:g:0:a:1:c1");
    EXPECT_EQ(h1.substr(40), ":0:g:1:b:1:c1");
    EXPECT_EQ(h0.substr(0, 40), h1.substr(0, 40));
    // Each call uses the first index past the end of one list: groups, then tracks, then clusters.
    EXPECT_THROW(NewClusterHash(info, 1, 0, 0), ClusterSourceError);
    EXPECT_THROW(NewClusterHash(info, 0, 2, 0), ClusterSourceError);
    EXPECT_THROW(NewClusterHash(info, 0, 0, 2), ClusterSourceError);
}

} // namespace
} // namespace server::api::trevik::pairing
