// End-to-end reads of complete datasets written by the shared fixture writer,
// which shares no code with this reader: what the analysis server's request
// runner, matrix setter and differential-expression request read.

#include "vantu/pelta/matrix_reader.h"
#include "vantu/pelta/nimbal_reader.h"
#include "vantu/pelta/track.h"

#include "peltakit/testing/nimbal_fixtures.h"

#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace vantu::pelta {
namespace {

namespace fx = peltakit::testing;
using Tag = PeltaDataBlock::Tag;

// One way of writing the same dataset. The name becomes the suffix of the test's name, so it must
// be unique and hold only letters, digits and underscores, as GoogleTest requires.
struct Variant {
    const char* name;
    fx::DatasetOptions options;
};

// The format version is set only together with the old layout; otherwise the fixture writer's
// default stays.
fx::DatasetOptions variant(bool old_layout, bool saved, fx::Compression ranges) {
    fx::DatasetOptions o;
    o.Matrix.OldLayout = old_layout;
    if (old_layout) {
        o.Matrix.FormatVersion = "1.5.0";
    }
    o.SavedSection = saved;
    o.Matrix.RangeCompression = ranges;
    return o;
}

class GeneExpressionDataset : public ::testing::TestWithParam<Variant> {};

// Writes a dataset, reads it back and compares the result with the values the fixture writer
// returned in memory. The ASSERT checks on sizes guard the indexing that follows them, since
// EXPECT would let the test run on past a mismatch.
TEST_P(GeneExpressionDataset, ReadsWhatTheAnalysisServerNeeds) {
    const testsupport::TempDir dir;
    const fx::GeneExpressionFixture f = fx::WriteGeneExpressionDataset(dir / "gex.nimbal", GetParam().options);
    const NimbalReader reader = NimbalReader::open(f.Path.string());
    // A saved section adds a second header, yet the section read below must still hold the one run
    // and the one matrix.
    EXPECT_EQ(reader.headers().size(), GetParam().options.SavedSection ? 2u : 1u);
    const NimbalSection section = reader.get_section();
    ASSERT_EQ(section.Runs.size(), 1u);
    EXPECT_EQ(section.Runs[0].get_type(), NimbalRunType::Gex);
    ASSERT_EQ(section.Matrices.size(), 1u);
    const NimbalFeatureBarcodeMatrix& m = section.Matrices[0];
    const fx::CountMatrix& counts = f.Matrix;

    EXPECT_EQ(m.get_feature_count(), counts.NumFeatures());
    EXPECT_EQ(m.get_barcode_count(), counts.NumBarcodes());
    EXPECT_EQ(read_feature_ids(reader, m), counts.FeatureIds);
    EXPECT_EQ(read_umi_counts(reader, m), counts.ColumnSumsWithoutTypeSums());
    for (std::size_t r = 0; r < counts.Counts.size(); ++r) {
        EXPECT_EQ(read_expression_counts(reader, m, r), counts.Counts[r]) << "feature " << r;
    }
    std::vector<std::string> labels;
    std::vector<std::int64_t> offsets, indices;
    counts.TypeLabelClass(labels, offsets, indices);
    const LabelClass types = _read_feature_barcode_feature_types(reader, m);
    EXPECT_EQ(types.labels, labels);
    EXPECT_EQ(types.offsets, offsets);
    EXPECT_EQ(types.indices, indices);

    // The matrix setter's load: gene expression only (the per-type sums are
    // of type "Sum"), totals of at least 3.
    const auto [loaded, features] =
        read_adaptive_csr_matrix(reader, m, "Gene Expression", std::nullopt, std::nullopt, 3.0);
    // Works out the expected rows from the fixture's dense counts with the rule the reader was
    // asked to apply. The threshold is inclusive: a row of 1, 0, 2 totals 3 and stays, while 1, 0,
    // 1 is dropped. Rows are added in ascending order, and the comparison below also requires that
    // order of the reader.
    std::vector<std::size_t> expected;
    for (std::size_t r = 0; r < counts.Counts.size(); ++r) {
        double total = 0;
        for (const double v : counts.Counts[r]) {
            total += v;
        }
        if (counts.FeatureTypes[r] == "Gene Expression" && total >= 3.0) {
            expected.push_back(r);
        }
    }
    EXPECT_EQ(features, expected);
    EXPECT_EQ(loaded.barcodes, counts.Barcodes);
    ASSERT_EQ(loaded.matrix.rows(), expected.size());
    // Here i counts rows of the loaded matrix and expected[i] is the row in the fixture. With
    // expected = {0, 2}, loaded row 1 is compared with fixture row 2. Barcodes are not filtered,
    // so c means the same column in both.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(loaded.feature_names[i], counts.FeatureNames[expected[i]]);
        for (std::size_t c = 0; c < counts.Barcodes.size(); ++c) {
            EXPECT_EQ(loaded.matrix.at(i, c), static_cast<std::uint32_t>(counts.Counts[expected[i]][c]));
        }
    }

    // The request runner's clusterings and projections.
    std::vector<const fx::TrackData*> tracks = {&f.GraphClustering};
    // The loop variable must be a reference: the address of a copy would dangle after each round.
    // The order, graph clustering first and then k-means, is the order the section must list them
    // in.
    for (const auto& k : f.KMeansClusterings) {
        tracks.push_back(&k);
    }
    ASSERT_EQ(section.Clusterings.size(), tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const NimbalClustering& c = section.Clusterings[i];
        EXPECT_EQ(c.Name, tracks[i]->Name);
        EXPECT_EQ(read_clustering_assignments(reader, c), tracks[i]->Assignments);
        ASSERT_TRUE(c.Metadata);
        const PeltaDataBlock meta = reader.read_block(*c.Metadata);
        // get_if gives null when the block holds another element type, so this is checked before
        // the bytes are used.
        const auto* bytes = meta.get_if<Tag::Bytes>();
        ASSERT_NE(bytes, nullptr);
        // The view borrows the bytes inside meta, which therefore has to outlive the parsing.
        const auto parsed = NimbalClusteringMetadata::from_json(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        // A track without a cluster type is expected to read back as an empty string.
        EXPECT_EQ(parsed.clusterType, tracks[i]->ClusterType.value_or(""));
        EXPECT_EQ(parsed.groups, tracks[i]->Groups);
    }
    // Projections are looked up by name, so unlike the clusterings their order in the section is
    // not tested.
    for (const fx::ProjectionData* p : {&f.Tsne, &f.Umap}) {
        const auto it = std::find_if(section.Projections.begin(), section.Projections.end(),
                                     [&](const NimbalProjection& q) { return q.Name == p->Name; });
        ASSERT_NE(it, section.Projections.end()) << p->Name;
        EXPECT_EQ(it->Dims, std::vector<std::uint64_t>(p->Dims.begin(), p->Dims.end()));
        ASSERT_TRUE(it->Matrix);
        // The temporary block lives until the whole comparison is done, so the pointer taken from
        // it stays valid.
        EXPECT_EQ(*reader.read_block(*it->Matrix).get_if<Tag::Float64>(), p->Data);
    }
}

// Each later variant differs from the first in a single argument, so a failure in just one of them
// points to that option.
INSTANTIATE_TEST_SUITE_P(Layouts, GeneExpressionDataset,
                         ::testing::Values(Variant{"bgzf", variant(false, false, fx::Compression::Bgzf)},
                                           Variant{"raw_ranges", variant(false, false, fx::Compression::Raw)},
                                           Variant{"before_version_2", variant(true, false, fx::Compression::Bgzf)},
                                           Variant{"with_saved_section", variant(false, true, fx::Compression::Bgzf)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The threshold is a tiny positive number, so a peak with a single count is kept and a row of
// zeros is not. The loop checks the rows that came back, mapping each through features to its
// fixture row.
TEST(ChromatinDataset, RunTypeAndPeakMatrix) {
    const testsupport::TempDir dir;
    const fx::ChromatinFixture f = fx::WriteChromatinDataset(dir / "atac.nimbal");
    const NimbalReader reader = NimbalReader::open(f.Path.string());
    const NimbalSection section = reader.get_section();
    ASSERT_FALSE(section.Runs.empty());
    EXPECT_EQ(section.Runs[0].get_type(), NimbalRunType::Atac);
    const auto [loaded, features] = read_adaptive_csr_matrix(reader, section.Matrices.at(0), "Peaks", std::nullopt,
                                                             std::nullopt, 2.220446049250313e-16);
    for (std::size_t i = 0; i < features.size(); ++i) {
        EXPECT_EQ(f.Matrix.FeatureTypes[features[i]], "Peaks");
        for (std::size_t c = 0; c < f.Matrix.Barcodes.size(); ++c) {
            EXPECT_EQ(loaded.matrix.at(i, c), static_cast<std::uint32_t>(f.Matrix.Counts[features[i]][c]));
        }
    }
    // With no rows the loop above would compare nothing and pass, so an empty result has to fail
    // here.
    EXPECT_FALSE(features.empty());
}

} // namespace
} // namespace vantu::pelta
