/*
 * Checks the chart and isotype counters in memory, with no dataset or server. The chart is sized
 * first and filled afterwards, so later indexes are judged against those sizes, and the final JSON
 * shows that the refused calls changed nothing. The isotype test feeds rows by hand and reads the
 * totals back.
 */
#include "server/api/trevik/summary/charts.h"
#include "server/api/trevik/summary/isotypes.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace server::api::trevik::summary {
namespace {

using nlohmann::ordered_json;

TEST(ChartTest, LabelsAndRangeChecks) {
    EXPECT_EQ(ChainLabel("IGH", "IGHV3-23", "IGHD3-10", "IGHJ4"), "IGH: IGHV3-23, IGHD3-10, IGHJ4");
    EXPECT_EQ(ChainLabel("IGK", "IGKV1-39", "", "IGKJ1"), "IGK: IGKV1-39, IGKJ1");
    TopSampleClonotypes chart;
    // One sample row of two clonotypes: valid clonotype indexes are 0 and 1, and the sole sample
    // index is 0.
    chart.AddCounts(2, 1);
    chart.Chains.emplace(2);
    // Clonotype 0 gets one chain slot; clonotype 1 gets none, so AddChain refuses it and it prints
    // as null.
    chart.InitChains(0, 1);
    chart.AddChain(0, 0, "IGK", "V", "", "J");
    EXPECT_THROW(chart.AddChain(0, 1, "IGK", "V", "", "J"), std::out_of_range);
    EXPECT_THROW(chart.AddChain(1, 0, "IGK", "V", "", "J"), std::out_of_range);
    EXPECT_THROW(chart.AddClonotype(2, 1, 0), std::out_of_range);
    EXPECT_THROW(chart.AddClonotype(0, 1, 1), std::out_of_range);
    chart.AddClonotype(1, 7, 0);
    // Abundances summed past the 64-bit range (a hostile file) are refused.
    EXPECT_THROW(chart.AddClonotype(1, std::numeric_limits<std::int64_t>::max(), 0), std::overflow_error);
    EXPECT_EQ(ordered_json(chart).dump(),
              R"({"samples":null,"frequency":[[0,7]],"chains":[["IGK: V, J"],null],"numClonotypes":0,)"
              R"("barcodeCounts":null})");
}

TEST(IsotypeTest, UnpairedIgnoresCasePairedDoesNot) {
    UnpairedIsotypeCounts u;
    addUnpairedIsotype(u, "ighg", 3);
    addUnpairedIsotype(u, "IGKC", 2);
    addUnpairedIsotype(u, "IGHG1", 5); // not four letters
    addUnpairedIsotype(u, "TRAC", 9);
    EXPECT_EQ(u.IGHG, 3);
    EXPECT_EQ(u.IGK, 2);
    IsosPerExactCl map;
    // Exact subclonotype 1 has one heavy and one light isotype, so its 12 barcodes go to IGHG
    // under IGK.
    populateIsoCounts(map, "IGHG", 1, 12);
    populateIsoCounts(map, "IGKC", 1, 12);
    populateIsoCounts(map, "ighg", 2, 4); // lower case is not classified
    populateIsoCounts(map, "IGKC", 2, 4);
    populateIsoCounts(map, "IGHM", 3, 6); // two heavy isotypes: ambiguous
    populateIsoCounts(map, "IGHG", 3, 6);
    populateIsoCounts(map, "IGLC", 3, 6);
    IsotypeCounts c;
    c.IGK.emplace();
    c.IGL.emplace();
    updateCountsFromIsosPerExactCl(c, map);
    EXPECT_EQ(ordered_json(c).dump(), R"({"IGK":{"IGHA":0,"IGHD":0,"IGHE":0,"IGHG":12,"IGHM":0,"IGK":0,"IGL":0},)"
                                      R"("IGL":{"IGHA":0,"IGHD":0,"IGHE":0,"IGHG":0,"IGHM":0,"IGK":0,"IGL":0}})");
}

} // namespace
} // namespace server::api::trevik::summary
