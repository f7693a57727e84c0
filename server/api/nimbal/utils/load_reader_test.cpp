#include "server/api/nimbal/utils/load_reader.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace server::api::nimbal::utils {
namespace {

TEST(FeatureDisplayName, PromoterSumRule) {
    struct Case {
        std::string name, type, expected;
    };
    for (const Case& c :
         {Case{"GATA1 Sum", "Promoter Sum", "GATA1 Promoter Sum"}, Case{"GATA1", "Promoter Sum", "GATA1 Promoter Sum"},
          Case{"GATA1 Promoter Sum", "Promoter Sum", "GATA1 Promoter Sum"},
          Case{"ABC Promoter X", "Promoter Sum", "ABC Promoter X"}, Case{"chr1:100-200", "Peaks", "chr1:100-200"},
          Case{"GATA1 Sum", "Gene Expression", "GATA1 Sum"}}) {
        SCOPED_TRACE(c.name + " / " + c.type);
        EXPECT_EQ(FeatureDisplayName(c.name, c.type), c.expected);
    }
}

TEST(GetFeatureInfoState, OneEntryPerFeatureInRowOrder) {
    testsupport::TempDir dir;
    const auto gex = peltakit::testing::WriteGeneExpressionDataset(dir.path() / "gex.nimbal");
    auto reader = peltakit::nimbal::NewNimbalReader(gex.Path.string());
    const std::vector<NimbalFeature> features = GetFeatureInfoState(*reader);
    ASSERT_EQ(features.size(), gex.Matrix.FeatureIds.size());
    const std::vector<std::int64_t> counts = gex.Matrix.NonZeroCounts();
    for (std::size_t i = 0; i < features.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(features[i].Id, gex.Matrix.FeatureIds[i]);
        EXPECT_EQ(features[i].Name, gex.Matrix.FeatureNames[i]);
        EXPECT_EQ(features[i].Type, gex.Matrix.FeatureTypes[i]);
        EXPECT_EQ(features[i].Count, counts[i]);
    }
    const nlohmann::json j = features[0];
    EXPECT_FALSE(j.contains("contigIndex"));
    EXPECT_TRUE(j.contains("secondaryName"));
}

} // namespace
} // namespace server::api::nimbal::utils
