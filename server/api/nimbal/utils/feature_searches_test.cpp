#include "server/api/nimbal/utils/feature_searches.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "server/autocomplete/dataset_key.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::api::nimbal::utils {
namespace {

using autocomplete::GeneNameList;
using autocomplete::NimbalFeature;

std::vector<std::string> Names(const std::vector<NimbalFeature>& features) {
    std::vector<std::string> names;
    for (const NimbalFeature& f : features) {
        names.push_back(f.Name);
    }
    return names;
}

TEST(FeatureSearches, ProcessWideKindsReadTheDataset) {
    testsupport::TempDir dir;
    const auto fx = peltakit::testing::WriteChromatinDataset(dir.path() / "atac.nimbal");
    auto reader = peltakit::nimbal::NewNimbalReader(fx.Path.string());
    SetFeatureSources({});

    // The dataset's own feature list: five peaks, two motifs, two sums.
    EXPECT_EQ(Names(NimbalFeatureSearch().GetPrefixMatch(*reader, "CHR1", 10)),
              (std::vector<std::string>{"chr1:101-200", "chr1:301-450", "chr1:801-1000"}));
    EXPECT_EQ(Names(NimbalFeatureSearch().GetPrefixMatch(*reader, "runx", 10)), (std::vector<std::string>{"RUNX1"}));
    EXPECT_TRUE(NimbalFeatureSearch().IsCached(autocomplete::DatasetKey(*reader)));
    // Motifs are not peak or gene features.
    EXPECT_TRUE(NimbalPeakGeneSearch().GetPrefixMatch(*reader, "runx", 10).empty());
    EXPECT_EQ(NimbalPeakGeneSearch().GetPrefixMatch(*reader, "chr2", 10).size(), 2u);

    // By default the reference genes come from the dataset's gene annotation.
    const auto other = peltakit::testing::WriteChromatinDataset(dir.path() / "other.nimbal");
    auto other_reader = peltakit::nimbal::NewNimbalReader(other.Path.string());
    EXPECT_NE(NimbalReferenceGeneSearch().GetIndex(*other_reader), nullptr);
    EXPECT_TRUE(NimbalReferenceGeneSearch().IsCached(autocomplete::DatasetKey(*other_reader)));
    EXPECT_FALSE(NimbalReferenceGeneSearch().IsCached(autocomplete::DatasetKey(*reader)));
    std::vector<std::string> paths;
    SetFeatureSources({nullptr, [&](peltakit::nimbal::NimbalReader& r) {
                           paths.push_back(r.Path());
                           return GeneNameList{{"ENSG3", "RUNX3"}, {"ENSG1", "RUNX1"}, {"ENSG2", "GATA1"}};
                       }});
    const std::vector<NimbalFeature> genes = NimbalReferenceGeneSearch().GetPrefixMatch(*reader, "runx", 10);
    ASSERT_EQ(genes.size(), 2u);
    EXPECT_EQ(genes[0].Id, "ENSG1");
    EXPECT_EQ(genes[0].Type, "Gene Expression");
    NimbalReferenceGeneSearch().GetPrefixMatch(*reader, "gata", 10);
    EXPECT_EQ(paths, (std::vector<std::string>{fx.Path.string()})); // built once
    SetFeatureSources({});
}

} // namespace
} // namespace server::api::nimbal::utils
