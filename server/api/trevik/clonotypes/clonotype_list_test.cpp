/*
 * Checks that AppendJSON, which writes clonotype lists and barcode groups straight to text,
 * produces the same bytes as dumping the matching ordered_json tree. Each value is rendered both
 * ways and the strings compared, so key order, spacing and escaping must all agree.
 */
#include "server/api/trevik/clonotypes/clonotype_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace server::api::trevik::clonotypes {
namespace {

using nlohmann::ordered_json;

// Indent -1 gives the compact form. The replace handler turns invalid UTF-8 into U+FFFD, where the
// default one would throw on the lone \xff below.
std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

TEST(ClonotypeListText, SameBytesAsTheJSONTree) {
    ClonotypeList full;
    full.ChainCount = 5;
    full.Chains = std::vector<Chain>{{1, "IGH", 7, "IGHV1", "", "IGHJ4", "CAR\"x\\"},
                                     {2, "IGK", 7, "IGKV3", "", "IGKJ1", "CQ\xc3\xa9\xff"}};
    // A negative key and one beyond 32 bits must both come out in full.
    full.ClonotypeChainOffsets = std::map<std::int64_t, std::int64_t>{{-3, 0}, {7, 2}, {1234567890123, 4}};
    full.ClonotypesById = {{7, Clonotype{7, 3, 2}}, {9, Clonotype{9, 1, 3}}};
    full.ClonotypeCount = 2;
    full.BarcodeCount = 4;
    full.MaxFrequency = 3;
    full.StartIdx = 0;
    full.StopIdx = 1000;
    full.BarcodeIds = {4, 8};
    ClonotypeList bare; // no chains, no offsets, no barcode ids
    ClonotypeList empty_offsets;
    // Present but empty, unlike the absent optional in bare.
    empty_offsets.ClonotypeChainOffsets.emplace();
    for (const ClonotypeList* list : {&full, &bare, &empty_offsets}) {
        std::string text;
        AppendJSON(text, *list);
        EXPECT_EQ(text, Dump(ordered_json(*list)));
    }

    // Covers a group without barcodes and a control byte that JSON must escape.
    const peltakit::trevikds::ClonotypeBarcodeGroups groups = {{3, {"AAAC-1", "GG\"T-2"}}, {5, {}}, {-1, {"TT\x01"}}};
    for (const auto& g : {groups, peltakit::trevikds::ClonotypeBarcodeGroups{}}) {
        ordered_json tree = ordered_json::array();
        for (const auto& group : g) {
            tree.push_back(ordered_json(group));
        }
        std::string text;
        AppendJSON(text, g);
        EXPECT_EQ(text, Dump(tree));
    }
}

} // namespace
} // namespace server::api::trevik::clonotypes
