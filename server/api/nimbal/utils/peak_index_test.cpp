#include "server/api/nimbal/utils/peak_index.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace server::api::nimbal::utils {
namespace {

namespace pio = peltakit::peltaio;

pio::Scaffold TwoContigs() {
    pio::Scaffold s;
    s.Name = "test";
    for (const auto& [name, end] : {std::pair<std::string, std::int64_t>{"chr1", 1000}, {"chr2", 500}, {"chr3", 500}}) {
        pio::Contig c;
        c.Name = name;
        c.BinWidth = 100;
        c.Bins = (end + 99) / 100;
        c.Coordinates = {name, 1, end};
        s.Contigs.push_back(c);
    }
    return s;
}

std::vector<std::int64_t> Ids(const PeakArray& peaks) {
    std::vector<std::int64_t> ids;
    for (const auto& p : peaks) ids.push_back(p->Id);
    return ids;
}

TEST(PeakQuery, WindowLookup) {
    // Stored out of order on purpose: the index sorts each contig's peaks.
    PeakData data{{0, 0, 1, 2, 2}, {300, 100, 50, 10, 200}, {400, 200, 60, 20, 300}};
    std::vector<std::optional<std::map<std::string, std::string>>> attributes(5);
    const PeakQuery q = NewPeakQuery(TwoContigs(), data, attributes, {10, 11, 12, 13, 14});
    struct Case {
        pio::Coordinate start, end;
        std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {{"chr1", 150}, {"chr1", 350}, {11, 10}},
        {{"chr1", 201}, {"chr1", 299}, {}},
        {{"1", 100}, {"chr1", 100}, {}},          // a peak starting at the end base is left out
        {{"chr1", 350}, {"chr3", 15}, {10, 12, 13}},
        {{"chr1", 1}, {"chr3", 1000}, {11, 10, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.Chrom + ":" + std::to_string(c.start.Base) + "-" + c.end.Chrom + ":" +
                     std::to_string(c.end.Base));
        EXPECT_EQ(Ids(q.PeaksIn(c.start, c.end)), c.ids);
    }
    testsupport::expect_error<api::utils::GeneQueryError>([&] { q.PeaksIn({"chr2", 1}, {"chr1", 5}); },
                                                          "End comes before start");
    EXPECT_THROW(q.PeaksIn({"chrX", 1}, {"chr1", 5}), pio::ContigNameError);
}

TEST(PeakQuery, MalformedListsFail) {
    std::vector<std::optional<std::map<std::string, std::string>>> attributes(2);
    EXPECT_THROW(NewPeakQuery(TwoContigs(), PeakData{{0, 0}, {1}, {2, 3}}, attributes, {0, 1}), std::runtime_error);
    EXPECT_THROW(NewPeakQuery(TwoContigs(), PeakData{{0, 0}, {1, 2}, {2, 3}}, attributes, {0}), std::runtime_error);
}

TEST(PeakQuery, DatasetIndexIsBuiltOnceAndCached) {
    testsupport::TempDir dir;
    const auto fx = peltakit::testing::WriteChromatinDataset(dir / "atac.nimbal");
    auto reader = peltakit::nimbal::NewNimbalReader(fx.Path.string());
    const auto first = GetPeakQuery(*reader);
    std::size_t peaks = 0;
    for (const auto& [contig, list] : first->RefMap) {
        for (const auto& p : list) {
            ++peaks;
            EXPECT_EQ(fx.Matrix.FeatureTypes.at(static_cast<std::size_t>(p->Id)), "Peaks");
        }
    }
    EXPECT_EQ(peaks, fx.PeakStarts.size());
    auto again = peltakit::nimbal::NewNimbalReader(fx.Path.string());
    EXPECT_EQ(GetPeakQuery(*again), first); // the cached index itself
    ASSERT_TRUE(GetRunScaffold(*again).has_value());
    EXPECT_NE(GetGeneQuery(*again), nullptr);
}

} // namespace
} // namespace server::api::nimbal::utils
