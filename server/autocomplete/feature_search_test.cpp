/*
 * Checks the feature search from two sides. Indices built straight from small in-memory lists pin
 * the entry order and the ranking of RankedMatch; a FeatureSearch driven through GetIndexFor with
 * plain keys and read callbacks pins caching, eviction and failed reads. Going through GetIndexFor
 * keeps DatasetKey and a real NimbalReader out of the tests. The functions that pick or make
 * features for a kind of search are checked on literal lists.
 */
#include "server/autocomplete/feature_search.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace server::autocomplete {
namespace {

NimbalFeature Feature(std::string id, std::string name, std::string secondary = "",
                      std::string type = "Gene Expression") {
    NimbalFeature f;
    f.Id = std::move(id);
    f.Name = std::move(name);
    f.SecondaryName = std::move(secondary);
    f.Type = std::move(type);
    return f;
}

// The index shares ownership of the list, so the list outlives this call.
FeatureIndex IndexOf(FeatureList features) {
    return FeatureIndex(std::make_shared<const FeatureList>(std::move(features)));
}

// Keeps the order and repeats of its input, so comparing the result checks ranking as well as
// membership.
std::vector<std::string> Names(const std::vector<NimbalFeature>& features) {
    std::vector<std::string> names;
    for (const NimbalFeature& f : features) {
        names.push_back(f.Name);
    }
    return names;
}

TEST(FeatureIndex, RanksByNameLengthThenName) {
    const FeatureIndex index = IndexOf({Feature("1", "CD3E"), Feature("2", "CD3D"), Feature("3", "CD38"),
                                        Feature("4", "CD3G"), Feature("5", "CD300A"), Feature("6", "MS4A1")});
    // Limit 3 asks the index for 6 hits and gets all five CD3 names; four of them have 4 bytes,
    // and byte order puts '8' before 'D', so CD38 leads.
    EXPECT_EQ(Names(index.RankedMatch("cd3", 3)), (std::vector<std::string>{"CD38", "CD3D", "CD3E"}));
    EXPECT_EQ(Names(index.RankedMatch("CD3", 10)),
              (std::vector<std::string>{"CD38", "CD3D", "CD3E", "CD3G", "CD300A"}));
    EXPECT_TRUE(index.RankedMatch("cd9", 10).empty());
    EXPECT_TRUE(index.RankedMatch("cd3", 0).empty());
}

TEST(FeatureIndex, IndexesSecondaryNamesOnceAndReturnsEachFeatureOnce) {
    const FeatureIndex index = IndexOf({Feature("1", "CD4", "CD4"), Feature("2", "CD8A"),
                                        Feature("3", "T-cell surface", "CD8B"), Feature("4", "Cd8b-alt", "CD8B")});
    // Names of all four, then only the secondary names that add a word.
    EXPECT_EQ(index.EntryCount(), 6u);
    // Entries 0 to 3 are the names, 4 and 5 the secondary names of features 3 and 4; feature 1
    // adds none because its two names are equal.
    EXPECT_EQ(index.Payload(4).Id, "3");
    EXPECT_EQ(index.ResultText(5), "4");
    // Feature 4 matches through its name and its secondary name; it is
    // taken once.
    const std::vector<NimbalFeature> found = index.RankedMatch("cd8b", 10);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Id, "4"); // "Cd8b-alt" is shorter than "T-cell surface"
    EXPECT_EQ(found[1].Id, "3");
}

TEST(FeatureIndex, FewerThanTwoHitsScanTheFeatureList) {
    const FeatureIndex index =
        IndexOf({Feature("1", "NKG7"), Feature("2", "GZMB", "granzyme"), Feature("3", "Caf\xC3\xA9-1")});
    // One hit, through the secondary name.
    const std::vector<NimbalFeature> one = index.RankedMatch("RANZ", 5);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Id, "2");
    // The index folds accents, the plain scan does not: the index's single
    // hit is still returned.
    const std::vector<NimbalFeature> folded = index.RankedMatch("cafe", 5);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].Id, "3");
    EXPECT_TRUE(index.RankedMatch("zzz", 5).empty());
}

TEST(FeatureIndex, EmptyQueryGivesTheShortestNames) {
    const FeatureIndex index = IndexOf(
        {Feature("1", "BBBB"), Feature("2", "A"), Feature("3", "EEEEE"), Feature("4", "CC"), Feature("5", "DDD")});
    // 2N = 4 hits: the starts of A, CC, DDD and BBBB; then by length.
    EXPECT_EQ(Names(index.RankedMatch("", 2)), (std::vector<std::string>{"A", "CC"}));
    // Six hits are asked for, more than there are names, so all five names are candidates and
    // length alone picks the three.
    EXPECT_EQ(Names(index.RankedMatch("", 3)), (std::vector<std::string>{"A", "CC", "DDD"}));
}

TEST(FeatureSearch, KeepsFiveDatasetsAndRebuildsAnEvictedOne) {
    int builds = 0;
    // This builder is not called here: GetIndexFor takes its features from `read`, which also
    // counts the builds.
    FeatureSearch search([](peltakit::nimbal::NimbalReader&) { return FeatureList{}; });
    auto read = [&] {
        ++builds;
        return FeatureList{Feature("1", "CD3E"), Feature("2", "CD3D")};
    };
    for (int i = 0; i < 5; ++i) {
        search.GetIndexFor("/data/" + std::to_string(i), read);
    }
    EXPECT_EQ(builds, 5);
    const auto first = search.GetIndexFor("/data/0", read); // a hit: now the most recent
    EXPECT_EQ(builds, 5);
    search.GetIndexFor("/data/5", read); // evicts /data/1, the least recently used
    EXPECT_EQ(builds, 6);
    // IsCached leaves the order of use alone, so these checks do not affect what is evicted next.
    EXPECT_TRUE(search.IsCached("/data/0"));
    EXPECT_FALSE(search.IsCached("/data/1"));
    // Evicts /data/2, which leaves /data/3, /data/4 and /data/0 as the next three to go.
    search.GetIndexFor("/data/1", read);
    EXPECT_EQ(builds, 7);
    // An index stays usable after its eviction.
    for (int i = 6; i < 12; ++i) {
        // The third of these six, /data/8, evicts /data/0; `first` still shares ownership of its
        // index.
        search.GetIndexFor("/data/" + std::to_string(i), read);
    }
    EXPECT_FALSE(search.IsCached("/data/0"));
    EXPECT_EQ(Names(first->RankedMatch("cd3", 5)), (std::vector<std::string>{"CD3D", "CD3E"}));
}

// The exception leaves GetIndexFor before anything is added, and the lock guard frees the mutex on
// the way out; without that the retry under the same key would block.
TEST(FeatureSearch, ReadErrorCachesNothing) {
    FeatureSearch search([](peltakit::nimbal::NimbalReader&) { return FeatureList{}; });
    testsupport::expect_error<std::runtime_error>(
        [&] {
            search.GetIndexFor("/data/bad", []() -> FeatureList { throw std::runtime_error("cannot read features"); });
        },
        "cannot read features");
    EXPECT_FALSE(search.IsCached("/data/bad"));
    search.GetIndexFor("/data/bad", [] { return FeatureList{Feature("1", "A")}; });
    EXPECT_TRUE(search.IsCached("/data/bad"));
}

TEST(FeatureSearch, KindsFilterTheirFeatures) {
    const FeatureList all = {Feature("p1", "chr1:1-100", "", "Peaks"), Feature("m1", "RUNX1", "", "Motifs"),
                             Feature("g1", "CD3E", "", "Gene Expression"),
                             Feature("s", "Sum", "", "Gene Expression Sum")};
    // Types are compared whole, so "Gene Expression Sum" is left out though it begins with an
    // accepted type.
    EXPECT_EQ(Names(PeakGeneFeatures(all)), (std::vector<std::string>{"chr1:1-100", "CD3E"}));
    const FeatureList genes = ReferenceGeneFeatures({{"ENSG1", "GATA1"}, {"ENSG2", "TAL1"}});
    ASSERT_EQ(genes.size(), 2u);
    EXPECT_EQ(genes[1].Id, "ENSG2");
    EXPECT_EQ(genes[1].Name, "TAL1");
    EXPECT_EQ(genes[1].Type, "Gene Expression");
    EXPECT_EQ(genes[1].SecondaryName, "");
}

} // namespace
} // namespace server::autocomplete
