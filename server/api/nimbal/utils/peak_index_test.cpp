/*
 * Checks the peak index from two sides. Hand-made lists go straight into NewPeakQuery to test
 * window lookup and length checks, while small datasets are written to a temporary directory,
 * opened with a reader and passed to GetPeakFeatureAttributes and GetPeakQuery. The index cache
 * outlives a reader and is shared by the tests, so every labelled dataset gets its own
 * peak-locations UUID; with a reused one, GetPeakQuery could return an earlier test's index
 * instead of building from the new file.
 */
#include "server/api/nimbal/utils/peak_index.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace server::api::nimbal::utils {
namespace {

namespace pio = peltakit::peltaio;

// Despite the name there are three contigs, so a window can have a whole contig between its ends.
// Coordinates run from 1 to the contig's length, and the bin count is rounded up: (1000 + 99) /
// 100 gives 10 bins for chr1, (500 + 99) / 100 gives 5 for the others.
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

// Keeps the order of the peaks, so comparing ids also checks the sorting.
std::vector<std::int64_t> Ids(const PeakArray& peaks) {
    std::vector<std::int64_t> ids;
    for (const auto& p : peaks) {
        ids.push_back(p->Id);
    }
    return ids;
}

// Peak i takes the i-th feature index, so ids 10 and 11 lie on chr1 at 300-400 and 100-200, 12 on
// chr2 at 50-60, and 13 and 14 on chr3 at 10-20 and 200-300. Sorted by start, chr1 holds 11 before
// 10.
TEST(PeakQuery, WindowLookup) {
    // Stored out of order on purpose: the index sorts each contig's peaks.
    PeakData data{{0, 0, 1, 2, 2}, {300, 100, 50, 10, 200}, {400, 200, 60, 20, 300}};
    std::vector<std::optional<std::map<std::string, std::string>>> attributes(5);
    const PeakQuery q = NewPeakQuery(TwoContigs(), data, attributes, {10, 11, 12, 13, 14});
    struct Case {
        pio::Coordinate start, end;
        std::vector<std::int64_t> ids;
    };
    // For chr1 150-350, peak 11 counts because its end 200 is not before 150, and peak 10 because
    // its start 300 is below 350. The window 201-299 falls in the gap between them. From chr1:350
    // to chr3:15, peak 11 ends too early and 14 starts too late, while 12 on the contig between is
    // taken whatever its bases. The last window ends at base 1000, past the 500 bases of chr3, and
    // is still answered.
    const std::vector<Case> cases = {
        {{"chr1", 150}, {"chr1", 350}, {11, 10}},
        {{"chr1", 201}, {"chr1", 299}, {}},
        {{"1", 100}, {"chr1", 100}, {}}, // a peak starting at the end base is left out
        {{"chr1", 350}, {"chr3", 15}, {10, 12, 13}},
        {{"chr1", 1}, {"chr3", 1000}, {11, 10, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.Chrom + ":" + std::to_string(c.start.Base) + "-" + c.end.Chrom + ":" +
                     std::to_string(c.end.Base));
        EXPECT_EQ(Ids(q.PeaksIn(c.start, c.end)), c.ids);
    }
    testsupport::expect_error<api::utils::GeneQueryError>(
        [&] {
            // Contig order decides before bases do: chr2 comes after chr1, so the window is
            // reversed although base 1 is less than base 5.
            q.PeaksIn({"chr2", 1}, {"chr1", 5});
        },
        "End comes before start");
    // An unknown contig must be reported as a name error, not as a window in the wrong order.
    EXPECT_THROW(q.PeaksIn({"chrX", 1}, {"chr1", 5}), pio::ContigNameError);
}

// The first call has two contig ids but one start. In the second the three lists agree and there
// are two attribute maps, but one feature index cannot name two peaks.
TEST(PeakQuery, MalformedListsFail) {
    std::vector<std::optional<std::map<std::string, std::string>>> attributes(2);
    EXPECT_THROW(NewPeakQuery(TwoContigs(), PeakData{{0, 0}, {1}, {2, 3}}, attributes, {0, 1}), std::runtime_error);
    EXPECT_THROW(NewPeakQuery(TwoContigs(), PeakData{{0, 0}, {1, 2}, {2, 3}}, attributes, {0}), std::runtime_error);
}

// The second reader is a separate object over the same file, so getting the same pointer back
// shows that the cache key comes from the dataset's contents and not from the reader.
TEST(PeakQuery, DatasetIndexIsBuiltOnceAndCached) {
    testsupport::TempDir dir;
    const auto fx = peltakit::testing::WriteChromatinDataset(dir / "atac.nimbal");
    auto reader = peltakit::nimbal::NewNimbalReader(fx.Path.string());
    const auto first = GetPeakQuery(*reader);
    std::size_t peaks = 0;
    for (const auto& [contig, list] : first->RefMap) {
        for (const auto& p : list) {
            ++peaks;
            // A peak's Id is a row of the matrix, so it can be used directly to look up the
            // feature type; a gene row here would mean peak ordinals had been mistaken for feature
            // indices.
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

namespace server::api::nimbal::utils {
namespace {

namespace pt = peltakit::testing;

using AttributeMap = std::optional<std::map<std::string, std::string>>;

// Offsets[i] is where label i's feature indices begin in Indices; they run up to the next label's
// offset, or to the end of Indices for the last label.
struct FeatureClassData {
    std::string Name;
    std::vector<std::string> Labels;
    std::vector<std::int64_t> Offsets;
    std::vector<std::int64_t> Indices;
};

// Contigs, Starts and Ends are parallel lists. Whether they hold one entry per peak or one per
// feature depends on RunType.
struct LabelledPeaksData {
    std::string RunType = "ATAC";
    std::vector<std::string> FeatureTypes;
    std::vector<std::uint32_t> Contigs, Starts, Ends;
    std::vector<FeatureClassData> Classes;
};

// A chromatin dataset reduced to what the peak index reads: a run with the
// fixture scaffold, a matrix of the given feature types, peak locations and
// feature classes. `uuid_number` names the peak-locations record, so that
// datasets of different tests never share a cached index.
std::filesystem::path WriteLabelledPeaks(const testsupport::TempDir& dir, std::uint64_t uuid_number,
                                         const LabelledPeaksData& d) {
    pt::CountMatrix m;
    for (std::size_t f = 0; f < d.FeatureTypes.size(); ++f) {
        m.FeatureIds.push_back("feature" + std::to_string(f));
    }
    m.FeatureNames = m.FeatureIds;
    m.FeatureTypes = d.FeatureTypes;
    m.Barcodes = {"AAACGAAAGACAATAC-1", "AAACGAAAGACACTTC-1"};
    // Every feature gets the same two counts, one per barcode; the tests here look at feature
    // types and labels, not at counts.
    m.Counts.assign(d.FeatureTypes.size(), std::vector<double>{1, 0});

    pt::NimbalFileBuilder b;
    b.AddRun("sample", d.RunType, std::nullopt, pt::FixtureScaffold());
    b.AddMatrix(m);
    auto peaks = b.AddPeakLocations("peaks", pt::FixtureScaffold(), d.Contigs, d.Starts, d.Ends);
    // The builder's record gets the chosen UUID and is then put back in place 0 by Replace. This
    // UUID is the cache key that the tests later pass to GetCachedPeakQuery.
    peaks["Uuid"] = pt::FixtureUuid(uuid_number);
    b.Replace("PeakLocations", 0, peaks);
    for (std::size_t i = 0; i < d.Classes.size(); ++i) {
        const FeatureClassData& c = d.Classes[i];
        // Multiplying by ten keeps class UUID numbers apart between datasets and away from the
        // peak-locations numbers, as long as a dataset has at most ten classes: dataset 602 uses
        // 6020, 6021 and 6022.
        b.AddLabelClass(false, c.Name, pt::FixtureUuid(uuid_number * 10 + i), c.Labels, c.Offsets, c.Indices);
    }
    const auto path = dir / ("peaks" + std::to_string(uuid_number) + ".nimbal");
    b.WriteTo(path);
    return path;
}

// Peaks sit at features 2, 4 and 5, so a peak's ordinal (0, 1, 2) never equals its feature index
// and a mix-up of the two shows.
const std::vector<std::string> kMixedTypes = {"Gene Expression", "Gene Expression", "Peaks",
                                              "Gene Expression", "Peaks",           "Peaks"};

TEST(PeakFeatureAttributes, LabelsJoinedPerClassOnPeakFeaturesOnly) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        std::vector<FeatureClassData> classes;
        std::vector<AttributeMap> expected; // per peak ordinal (features 2, 4, 5)
    };
    // In the third case label b owns the first index, {4}, and label a the rest, {4, 2}. Feature 4
    // therefore gets "b,a", in the order of the labels and not of the alphabet, and feature 2 gets
    // "a". Feature 5 has no label and so no map at all, rather than an empty one.
    const std::vector<Case> cases = {
        {"no feature classes", {}, {std::nullopt, std::nullopt, std::nullopt}},
        {"labels joined in label order; gene features and derivation ignored",
         {// K: a → {4, 0, 2}, b → {2}, c → {1} (a gene only)
          {"K", {"a", "b", "c"}, {0, 3, 4}, {4, 0, 2, 2, 1}},
          {"L", {"x"}, {0}, {2}},
          {"derivation", {"d"}, {0}, {2, 4, 5}}},
         {Map{{"K", "a,b"}, {"L", "x"}}, Map{{"K", "a"}}, std::nullopt}},
        {"label order, not index order, decides the joined text",
         {{"K", {"b", "a"}, {0, 1}, {4, 4, 2}}},
         {Map{{"K", "a"}}, Map{{"K", "b,a"}}, std::nullopt}},
        {"only gene features labelled", {{"K", {"g"}, {0}, {0, 1, 3}}}, {std::nullopt, std::nullopt, std::nullopt}},
    };
    testsupport::TempDir dir;
    // Each test that writes labelled datasets starts from its own hundred (600, 700, 800), which
    // keeps their cache keys apart.
    std::uint64_t uuid = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelledPeaksData d;
        d.FeatureTypes = kMixedTypes;
        d.Contigs = {0, 0, 1};
        d.Starts = {10, 20, 30};
        d.Ends = {15, 25, 35};
        d.Classes = c.classes;
        auto reader = peltakit::nimbal::NewNimbalReader(WriteLabelledPeaks(dir, ++uuid, d).string());
        const PeakFeatureAttributes got = GetPeakFeatureAttributes(*reader);
        EXPECT_EQ(got.FeatureIndices, (std::vector<std::int64_t>{2, 4, 5}));
        EXPECT_EQ(got.Attributes, c.expected);

        // The index carries each peak's attributes under its feature index;
        // an unlabelled peak is sent with "attributes": null.
        const auto query = GetPeakQuery(*reader);
        // RefMap is unordered and groups peaks by contig, so they are collected by feature index
        // before comparing.
        std::map<std::int64_t, AttributeMap> by_id;
        for (const auto& [contig, list] : query->RefMap) {
            for (const auto& p : list) {
                by_id[p->Id] = p->Attributes;
                const nlohmann::json j = *p;
                EXPECT_EQ(j.at("attributes").is_null(), !p->Attributes.has_value());
            }
        }
        EXPECT_EQ(by_id,
                  (std::map<std::int64_t, AttributeMap>{{2, c.expected[0]}, {4, c.expected[1]}, {5, c.expected[2]}}));
    }
}

// Label b would start at offset 5 of a two-entry index list. Both the attribute read and the index
// build must fail, and the failed build must leave nothing in the cache.
TEST(PeakFeatureAttributes, UnreadableClassFails) {
    // Every class is read, also the one whose labels are left out.
    std::uint64_t uuid = 700;
    for (const std::string name : {"K", "derivation"}) {
        SCOPED_TRACE(name);
        ++uuid;
        testsupport::TempDir dir;
        LabelledPeaksData d;
        d.FeatureTypes = kMixedTypes;
        d.Contigs = {0, 0, 1};
        d.Starts = {10, 20, 30};
        d.Ends = {15, 25, 35};
        d.Classes = {{name, {"a", "b"}, {0, 5}, {2, 4}}}; // offset 5 lies past the two indices
        auto reader = peltakit::nimbal::NewNimbalReader(WriteLabelledPeaks(dir, uuid, d).string());
        EXPECT_ANY_THROW(GetPeakFeatureAttributes(*reader));
        EXPECT_ANY_THROW(GetPeakQuery(*reader));
        EXPECT_EQ(GetCachedPeakQuery(pt::FixtureUuid(uuid)), nullptr);
    }
}

// A peak without its attributes; the defaulted comparison lets whole lists be compared at once.
struct PeakRow {
    std::int64_t Id, RefId;
    std::uint32_t Start, End;
    bool operator==(const PeakRow&) const = default;
};

// Walks contig numbers upwards because RefMap has no order of its own, and keeps each contig's
// peak order. Contigs from 16 on would be left out; the datasets here use 0 and 1.
std::vector<PeakRow> Rows(const PeakQuery& q) {
    std::vector<PeakRow> rows;
    for (std::int64_t contig = 0; contig < 16; ++contig) {
        const auto it = q.RefMap.find(contig);
        if (it == q.RefMap.end()) {
            continue;
        }
        for (const auto& p : it->second) {
            rows.push_back({p->Id, p->RefId, p->Start, p->End});
        }
    }
    return rows;
}

TEST(PeakQuery, CombinedRunKeepsThePeakFeaturesEntries) {
    // Features [gene, gene, peak, gene, peak]: a combined run stores one
    // location entry per feature (the gene entries, on contig 1, must not
    // appear); other runs store one entry per peak.
    const std::vector<std::string> types = {"Gene Expression", "Gene Expression", "Peaks", "Gene Expression", "Peaks"};
    struct Case {
        std::string run_type;
        std::vector<std::uint32_t> contigs, starts, ends;
        std::optional<std::vector<PeakRow>> expected; // none: the build fails
    };
    // In the first case features 2 and 4 pick entries 500-600 and 100-200 on contig 0, and sorting
    // by start puts feature 4 first. In the second, entry 0 belongs to feature 2 and entry 1 to
    // feature 4, each on its own contig.
    const std::vector<Case> cases = {
        {"ATAC-GEX",
         {1, 1, 0, 1, 0},
         {1, 2, 500, 3, 100},
         {1, 2, 600, 3, 200},
         std::vector<PeakRow>{{4, 0, 100, 200}, {2, 0, 500, 600}}},
        {"ATAC", {0, 1}, {500, 100}, {600, 200}, std::vector<PeakRow>{{2, 0, 500, 600}, {4, 1, 100, 200}}},
        // Too short to hold an entry at feature 4.
        {"ATAC-GEX", {1, 1, 0, 1}, {1, 2, 500, 3}, {1, 2, 600, 3}, std::nullopt},
        // The run type must match exactly; as stored, five entries are more
        // than the two peak features.
        {"atac-gex", {1, 1, 0, 1, 0}, {1, 2, 500, 3, 100}, {1, 2, 600, 3, 200}, std::nullopt},
        {"ATAC", {0, 0, 0}, {1, 2, 3}, {4, 5, 6}, std::nullopt},
    };
    testsupport::TempDir dir;
    std::uint64_t uuid = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run_type + " with " + std::to_string(c.contigs.size()) + " entries");
        LabelledPeaksData d;
        d.RunType = c.run_type;
        d.FeatureTypes = types;
        d.Contigs = c.contigs;
        d.Starts = c.starts;
        d.Ends = c.ends;
        // Label a names peak feature 4 and gene feature 1, so among the peaks just feature 4 may
        // carry an attribute.
        d.Classes = {{"K", {"a"}, {0}, {4, 1}}};
        auto reader = peltakit::nimbal::NewNimbalReader(WriteLabelledPeaks(dir, ++uuid, d).string());
        if (!c.expected) {
            EXPECT_THROW(GetPeakQuery(*reader), std::runtime_error);
            EXPECT_EQ(GetCachedPeakQuery(pt::FixtureUuid(uuid)), nullptr);
            continue;
        }
        const auto query = GetPeakQuery(*reader);
        EXPECT_EQ(Rows(*query), *c.expected);
        for (const auto& [contig, list] : query->RefMap) {
            for (const auto& p : list) {
                EXPECT_EQ(p->Attributes,
                          p->Id == 4 ? AttributeMap(std::map<std::string, std::string>{{"K", "a"}}) : AttributeMap());
            }
        }
        EXPECT_EQ(GetCachedPeakQuery(pt::FixtureUuid(uuid)), query);
    }
}

} // namespace
} // namespace server::api::nimbal::utils
